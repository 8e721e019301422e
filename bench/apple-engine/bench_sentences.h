#pragma once

#include <string>
#include <vector>

namespace norvi::engine::bench {

// The sentences the PocketSphinx bench speaks with flite, a second of silence after each.
inline const std::vector<std::string> pocketsphinxBenchSentences{
    "the weather is nice today",
    "please open the door",
    "turn left at the next corner",
    "we will meet at the station after lunch",
    "the children played in the garden all afternoon",
    "can you send me the report by friday",
    "she bought three apples and a loaf of bread",
    "the train to the city leaves every hour",
    "my brother works at the hospital downtown",
    "it started to rain just before the game",
};

}  // namespace norvi::engine::bench
