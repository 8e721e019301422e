#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvi::engine::testing {

// 16 kHz mono 16-bit little-endian PCM of a sentence spoken by flite's "slt" voice (the
// clearest of its voices for the recognizer), made with flite and sox in `directory`. Throws
// std::runtime_error naming the missing program or the failed step.
std::string spokenClip(const std::string& directory, const std::string& text);

// PocketSphinx's own test recording ("go forward ten meters", 16 kHz mono 16-bit PCM).
inline const std::string goForwardRecording = "/usr/share/pocketsphinx/test/data/goforward.raw";

// Silence in the same format.
std::string silence(double seconds);

// Sentences spoken one after the other, each followed by `gapSeconds` of silence, and where
// each clip lies in the result.
struct JoinedClips {
    struct Clip {
        std::string text;
        std::int64_t startMs = 0;
        std::int64_t endMs = 0;
    };
    std::string pcm;
    std::vector<Clip> clips;
};
JoinedClips joinedClips(const std::string& directory, const std::vector<std::string>& texts,
                        double gapSeconds = 1.0);

// Sentences spoken one straight after the other: each clip without the silence flite puts
// before and after it, so that the speech never pauses between sentences.
std::string unbrokenSpeech(const std::string& directory, const std::vector<std::string>& texts);

// `seconds` of two voices talking at once without a pause (the same speaker, one a little
// behind the other), as a crowded room or a song sounds to a speech detector.
std::string babble(const std::string& directory, double seconds);

// Word error rate: word substitutions, insertions and deletions over the reference's words,
// ignoring case.
double wordErrorRate(const std::string& reference, const std::string& hypothesis);

}  // namespace norvi::engine::testing
