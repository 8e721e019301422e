// The PocketSphinx analyzer fed by the engine's input reader, with the threads the engine
// gives it: the reader's end callback asks for finalization, the main thread starts it.
#include <unistd.h>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "apple-engine/pcm_input_stream.h"
#include "apple-engine/platform/audio_conversion_linear.h"
#include "apple-engine/platform/speech_pocketsphinx.h"
#include "tests/apple-engine/speech_clips.h"
#include "tests/support/process_runner.h"

namespace norvi::engine {
namespace {

// Every result until the sequence ends; nothing when it has not ended within 20 s.
std::optional<std::vector<SpeechResult>> allResults(
    const std::shared_ptr<SpeechResultSequence>& results) {
    std::vector<SpeechResult> all;
    bool ended = false;
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            while (std::optional<SpeechResult> result = co_await results->next())
                all.push_back(std::move(*result));
            ended = true;
        },
        asio::detached);
    loop.run_for(std::chrono::seconds(20));
    if (!ended)
        return std::nullopt;
    return all;
}

TEST(PocketsphinxAnalyzer, AnInputThatEndsBeforeTheStartIsStillFinalized) {
    norvi::testing::TemporaryDirectory directory;
    const struct {
        std::string name;
        std::string pcm;
        std::size_t finalLines;
    } cases[] = {
        {"empty", "", 0},
        {"one block of silence", std::string(inputBlockBytes, '\0'), 0},
        // Within the two seconds the input stream holds before it holds its reader back.
        {"a sentence",
         testing::silence(0.1) + testing::spokenClip(directory.path(), "please open the door") +
             testing::silence(0.3),
         1},
    };
    const std::shared_ptr<Speech> speech = makePocketsphinxSpeech();
    const auto format = AudioFormat{CommonFormat::pcmFormatInt16, 16000, 1, true};
    for (const auto& [name, pcm, finalLines] : cases) {
        SCOPED_TRACE(name);
        ASSERT_LE(pcm.size(), AnalyzerInputStream::defaultCapacity * inputBlockBytes);
        const auto transcriber =
            speech->makeTranscriber(Locale::fromIdentifier("en_US"), {.volatileResults = true});
        const std::shared_ptr<SpeechAnalyzer> analyzer = speech->makeAnalyzer({transcriber});
        const std::shared_ptr<SpeechResultSequence> results = transcriber->results();

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread writer([&] {
            for (std::size_t offset = 0; offset < pcm.size();) {
                const ssize_t written = ::write(fds[1], pcm.data() + offset, pcm.size() - offset);
                ASSERT_GT(written, 0);
                offset += static_cast<std::size_t>(written);
            }
            ::close(fds[1]);
        });
        // The engine's end callback, run to its end before the analyzer starts.
        std::promise<void> finalizeAsked;
        const auto input = makeInputStream(
            makeLinearAudioConversion(), format,
            [&] {
                try {
                    analyzer->finalizeAndFinishThroughEndOfInput();
                    finalizeAsked.set_value();
                } catch (...) {
                    finalizeAsked.set_exception(std::current_exception());
                }
            },
            fds[0]);
        writer.join();
        // Refused, the request would leave the results open for ever.
        ASSERT_NO_THROW(finalizeAsked.get_future().get());
        analyzer->start(input);

        const auto all = allResults(results);
        ASSERT_TRUE(all) << "the results did not end";
        std::vector<std::string> texts;
        for (const SpeechResult& result : *all) {
            if (result.isFinal && !result.text.empty())
                texts.push_back(result.text);
        }
        EXPECT_EQ(texts.size(), finalLines) << ::testing::PrintToString(texts);
        ::close(fds[0]);
    }
}

}  // namespace
}  // namespace norvi::engine
