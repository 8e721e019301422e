/*
 * Tests the simulated speech platform that `makeSimulatedSpeech` builds from a JSON scenario: its
 * locales, its model installation, the results it gives for audio, its scripted failures and how
 * it checks the scenario. `speechOf` builds a platform from one "speech" section. `audio` makes
 * tone or silence blocks, and `recognize` feeds those blocks through a transcriber and analyzer.
 * The async calls run to completion on a private loop in `runOnLoop`, so errors thrown inside the
 * coroutines reach the tests as ordinary exceptions.
 */
#include "apple-engine/platform/speech_simulated.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace norvi::engine {
namespace {

using nlohmann::json;

// Places the section under the "speech" key of an otherwise empty scenario; errors from `fromJson`
// escape from here, which is what the refusal tests depend on.
std::shared_ptr<Speech> speechOf(json section) {
    return makeSimulatedSpeech(*simulation::Scenario::fromJson({{"speech", std::move(section)}}));
}

// Each call gets its own io_context, and `run` returns once the spawned coroutine is done. With
// `use_future`, an exception thrown inside the coroutine is rethrown by `future.get()`.
template <typename T>
T runOnLoop(asio::awaitable<T> task) {
    asio::io_context loop;
    auto future = asio::co_spawn(loop, std::move(task), asio::use_future);
    loop.run();
    return future.get();
}

// 16 kHz mono 16-bit audio: `seconds` of a 440 Hz tone (or silence when amplitude is 0).
std::shared_ptr<PcmBuffer> audio(double seconds, double amplitude) {
    // The fractional part is cut off; for example 1.0 s gives 16000 frames and 0.5 s gives 8000.
    const auto frames = static_cast<std::uint32_t>(seconds * 16000);
    auto buffer = std::make_shared<PcmBuffer>(
        AudioFormat{CommonFormat::pcmFormatInt16, 16000, 1, true}, frames);
    // The length is set to the full frame count before writing, so every sample written below is
    // counted as audio.
    buffer->setFrameLength(frames);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        // An amplitude of 0 gives exact digital silence, which is what the energy tests use as
        // quiet.
        buffer->setSample(frame, 0,
                          amplitude * std::sin(2 * std::numbers::pi * 440 * frame / 16000.0));
    }
    return buffer;
}

// Holds the results in the order they were delivered; `failure` stays empty unless the result
// stream threw a SpeechError.
struct Recognition {
    std::vector<SpeechResult> results;
    std::string failure;
};

// Feeds the blocks, ends the input, finalizes on another thread and collects every result.
Recognition recognize(Speech& speech, const std::vector<std::shared_ptr<PcmBuffer>>& blocks) {
    // Volatile results are turned on so that non-final results are delivered as well as finals.
    auto transcriber =
        speech.makeTranscriber(Locale::fromIdentifier("en_US"), {.volatileResults = true});
    auto analyzer = speech.makeAnalyzer({transcriber});
    auto input = std::make_shared<AnalyzerInputStream>();
    auto results = transcriber->results();
    analyzer->start(input);
    for (const auto& block : blocks)
        input->append({block});
    // Finalization runs on its own thread at the same time as the loop below, which takes results
    // until `next()` gives an empty value.
    input->finish();
    std::thread finalizer([&] { analyzer->finalizeAndFinishThroughEndOfInput(); });
    Recognition run;
    try {
        runOnLoop([&]() -> asio::awaitable<void> {
            // If the stream throws partway through, the results already pushed are kept;
            // FailuresOfTheAnalyzer expects one result together with the failure message.
            while (auto result = co_await results->next())
                run.results.push_back(*result);
        }());
    } catch (const SpeechError& error) {
        run.failure = error.what();
    }
    // The join comes after the try, so it happens both when the stream ends normally and when it
    // fails with a SpeechError.
    finalizer.join();
    return run;
}

TEST(SimulatedSpeech, DefaultMachineLocales) {
    auto speech = makeSimulatedSpeech(*simulation::Scenario::defaultMachine());
    EXPECT_TRUE(speech->isAvailable());
    std::vector<std::string> supported;
    for (const Locale& locale : speech->supportedLocales())
        supported.push_back(locale.identifier);
    EXPECT_EQ(supported, (std::vector<std::string>{"en_US", "en_GB", "de_DE", "fr_FR"}));
    EXPECT_EQ(speech->installedLocales().size(), 2u);
    // A hyphenated identifier is matched to the underscore form, but the bare language "en"
    // matches none of the supported locales.
    EXPECT_EQ(speech->supportedLocaleEquivalentTo(Locale::fromIdentifier("en-GB"))->identifier,
              "en_GB");
    EXPECT_EQ(speech->supportedLocaleEquivalentTo(Locale::fromIdentifier("fr_FR"))->identifier,
              "fr_FR");
    EXPECT_FALSE(speech->supportedLocaleEquivalentTo(Locale::fromIdentifier("en")));
    auto format = speech->bestAvailableAudioFormat({});
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, (AudioFormat{CommonFormat::pcmFormatInt16, 16000, 1, true}));
}

TEST(SimulatedSpeech, LocaleLanguageCodes) {
    // The expected language code is the first subtag in lower case; an empty subtag, digits or a
    // single letter give no code.
    EXPECT_EQ(Locale::fromIdentifier("en_US").languageCode, "en");
    EXPECT_EQ(Locale::fromIdentifier("EN-zz").languageCode, "en");
    EXPECT_EQ(Locale::fromIdentifier("zh-Hans").languageCode, "zh");
    EXPECT_EQ(Locale::fromIdentifier("xx").languageCode, "xx");
    EXPECT_EQ(Locale::fromIdentifier("").languageCode, std::nullopt);
    EXPECT_EQ(Locale::fromIdentifier("1234").languageCode, std::nullopt);
    EXPECT_EQ(Locale::fromIdentifier("e").languageCode, std::nullopt);
}

TEST(SimulatedSpeech, MissingModelInstallsWithLinearProgress) {
    // A 0.2 s install has progress 0 before it starts and 1 after it, takes at least 200 ms, and
    // once it is installed no request is offered.
    auto speech = speechOf({{"installation", {{"duration", 0.2}}}});
    auto transcriber = speech->makeTranscriber(Locale::fromIdentifier("de_DE"), {});
    EXPECT_EQ(speech->assetStatus({transcriber}), AssetStatus::supported);
    auto request = speech->assetInstallationRequest({transcriber});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->progress()->fractionCompleted(), 0);
    const auto started = std::chrono::steady_clock::now();
    runOnLoop(request->downloadAndInstall());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(request->progress()->fractionCompleted(), 1);
    EXPECT_EQ(speech->assetStatus({transcriber}), AssetStatus::installed);
    EXPECT_FALSE(speech->assetInstallationRequest({transcriber}));
}

TEST(SimulatedSpeech, InstallationFailures) {
    // `failAfter` stops the install partway with the given message, so progress stays below 1.
    // `requestFailure` instead makes the request call itself throw.
    auto failing = speechOf({{"installation", {{"failAfter", 0.05}, {"failure", "Disk full."}}}});
    auto transcriber = failing->makeTranscriber(Locale::fromIdentifier("fr_FR"), {});
    auto request = failing->assetInstallationRequest({transcriber});
    try {
        runOnLoop(request->downloadAndInstall());
        FAIL();
    } catch (const SpeechError& error) {
        EXPECT_STREQ(error.what(), "Disk full.");
    }
    EXPECT_LT(request->progress()->fractionCompleted(), 1);
    auto refusing = speechOf({{"installation", {{"requestFailure", "No network."}}}});
    EXPECT_THROW(refusing->assetInstallationRequest({transcriber}), SpeechError);
}

TEST(SimulatedSpeech, ScriptedResultsFollowTheAudioTimeLine) {
    // The first result ends at 0.1 s, inside the first 0.1 s block, so it arrives while the audio
    // is playing. The second ends at 5.0 s, past the 0.2 s of audio.
    auto speech =
        speechOf({{"results",
                   {{{"text", "one"}, {"start", 0.0}, {"end", 0.1}},
                    {{"text", "one two"}, {"start", 0.0}, {"end", 5.0}, {"isFinal", true}}}}});
    const Recognition run = recognize(*speech, {audio(0.1, 0), audio(0.1, 0)});
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_EQ(run.results[0].text, "one");
    EXPECT_FALSE(run.results[0].isFinal);
    // Not reached by the audio: handed over at finalization.
    EXPECT_TRUE(run.results[1].isFinal);
    EXPECT_EQ(run.results[1].end, 5.0);
}

TEST(SimulatedSpeech, EnergyRecognizerTurnsEachStretchIntoVolatileResultsAndOneFinal) {
    auto speech = makeSimulatedSpeech(*simulation::Scenario::defaultMachine());
    // The input is 1 s of silence, then 1 s of tone, then 0.5 s of silence, then 0.3 s of tone.
    // The 0.011 s tolerance allows for about one 10 ms window.
    const Recognition run =
        recognize(*speech, {audio(1.0, 0), audio(1.0, 0.3), audio(0.5, 0), audio(0.3, 0.3)});
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_EQ(run.results[0].text, "one");
    EXPECT_EQ(run.results[1].text, "one two");
    EXPECT_FALSE(run.results[1].isFinal);
    EXPECT_EQ(run.results[2].text, "one two");
    EXPECT_TRUE(run.results[2].isFinal);
    EXPECT_NEAR(run.results[2].start, 1.0, 0.011);
    EXPECT_NEAR(run.results[2].end, 2.0, 0.011);
    // The stretch still open at the end of the input is finalized.
    EXPECT_TRUE(run.results[3].isFinal);
    EXPECT_NEAR(run.results[3].start, 2.5, 0.011);
    // Silence alone gives no stretch and so no results at all.
    EXPECT_TRUE(recognize(*speech, {audio(2.0, 0)}).results.empty());
}

TEST(SimulatedSpeech, EnergyRecognizerSaysTheTranscriptOneSentencePerStretch) {
    auto speech = speechOf({{"transcript", {"Hello there, world.", "Bye."}}});
    // Each stretch speaks the next sentence, growing one word per volatile result. The first
    // stretch ends at 1.6 s, and after 0.5 s of quiet the second begins at 2.1 s. The third
    // stretch has no sentence left and gets the default "one".
    const Recognition run = recognize(
        *speech, {audio(1.6, 0.3), audio(0.5, 0), audio(0.6, 0.3), audio(0.5, 0), audio(0.6, 0.3)});
    std::vector<std::pair<std::string, bool>> said;
    for (const SpeechResult& result : run.results)
        said.emplace_back(result.text, result.isFinal);
    const std::vector<std::pair<std::string, bool>> expected{
        {"Hello", false},    {"Hello there,", false}, {"Hello there, world.", false},
        {"Hello there, world.", true},                 {"Bye.", false},
        {"Bye.", true},      {"one", false},          {"one", true}};
    EXPECT_EQ(said, expected);
    EXPECT_NEAR(run.results[3].end, 1.6, 0.011);
    EXPECT_NEAR(run.results[5].start, 2.1, 0.011);
}

TEST(SimulatedSpeech, FailuresOfTheAnalyzer) {
    // Each failure key makes its call throw. A null `audioFormat` leaves the platform with no best
    // format.
    auto speech = speechOf({{"setContextFailure", "Too many terms."},
                            {"startFailure", "Busy."},
                            {"audioFormat", nullptr}});
    auto transcriber = speech->makeTranscriber(Locale::fromIdentifier("en_US"), {});
    auto analyzer = speech->makeAnalyzer({transcriber});
    EXPECT_THROW(analyzer->setContext({{{"general", {"Norvi"}}}}), SpeechError);
    EXPECT_THROW(analyzer->start(std::make_shared<AnalyzerInputStream>()), SpeechError);
    EXPECT_FALSE(speech->bestAvailableAudioFormat({transcriber}));

    // With `afterResults` set to 1, one result is delivered and then the stream throws the
    // message. Both results end at 0 s, so neither has to wait for the audio.
    auto failing = speechOf(
        {{"results",
          {{{"text", "a"}, {"start", 0}, {"end", 0}}, {{"text", "b"}, {"start", 0}, {"end", 0}}}},
         {"resultsFailure", {{"afterResults", 1}, {"message", "Recognizer crashed."}}}});
    const Recognition run = recognize(*failing, {audio(0.1, 0)});
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_EQ(run.failure, "Recognizer crashed.");
}

TEST(SimulatedSpeech, UnknownKeysAreRefused) {
    // The scenario is refused for an unknown key, for an unknown value of `commonFormat`, and for
    // a result without `start` and `end`.
    EXPECT_THROW(speechOf({{"bogus", 1}}), simulation::ScenarioError);
    EXPECT_THROW(speechOf({{"audioFormat", {{"commonFormat", "int8"}}}}),
                 simulation::ScenarioError);
    EXPECT_THROW(speechOf({{"results", {{{"text", "a"}}}}}), simulation::ScenarioError);
}

TEST(SimulatedSpeech, NumbersOutsideTheirRangesAreRefusedNamingTheKey) {
    // Each message names the full dotted key, with an array index where there is one, and the
    // allowed range. Huge values such as 1e300 or the largest uint64 are refused in the same way
    // as negative ones.
    const struct {
        json section;
        std::string message;
    } cases[] = {
        {{{"installation", {{"duration", -1}}}},
         "\"speech.installation.duration\" must be between 0 and 86400 seconds."},
        {{{"installation", {{"failAfter", 1e300}}}},
         "\"speech.installation.failAfter\" must be between 0 and 86400 seconds."},
        {{{"audioFormat", {{"sampleRate", 0}}}},
         "\"speech.audioFormat.sampleRate\" must be between 1 and 1000000 Hz."},
        {{{"audioFormat", {{"channelCount", 65}}}},
         "\"speech.audioFormat.channelCount\" must be between 0 and 64."},
        {{{"resultsFailure", {{"afterResults", 18446744073709551615ull}}}},
         "\"speech.resultsFailure.afterResults\" must be between 0 and 1000000000000."},
        {{{"results", {{{"text", "a"}, {"start", 0}, {"end", 0}, {"deliverAt", -1}}}}},
         "\"speech.results[0].deliverAt\" must be between 0 and 86400 seconds."},
    };
    // A section that is accepted is reported with its JSON, and the loop goes on to the remaining
    // cases.
    for (const auto& c : cases) {
        try {
            speechOf(c.section);
            ADD_FAILURE() << c.section.dump();
        } catch (const simulation::ScenarioError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

}  // namespace
}  // namespace norvi::engine
