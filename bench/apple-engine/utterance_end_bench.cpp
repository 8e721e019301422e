// What the silence that ends an utterance costs and buys: for each length of it, the real
// recognizer (in process, fed as the engine feeds it) hears three kinds of speech, each sentence
// followed by a pause between sentences, and the table shows how many final lines each gave
// against its sentences, how many sentences were split into several lines, and the word error
// rate of the final lines. The final line comes that silence (plus at most a 100 ms block) after
// the end of speech, so the shorter the silence, the sooner the line; the longer, the fewer
// sentences a pause inside them splits.
//
//   build/bin/apple_engine_utterance_end_bench [silence in seconds ...]
//
// Speech: the latency bench's twelve sentences (flite, slt, 2 s after each), the pocketsphinx
// bench's ten (1 s after each), and PocketSphinx's five LibriVox recordings of read speech
// (a person reading Jane Austen, 1 s after each).
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "apple-engine/pcm_input_stream.h"
#include "apple-engine/platform/audio_conversion_linear.h"
#include "apple-engine/platform/speech_pocketsphinx.h"
#include "bench/apple-engine/bench_sentences.h"
#include "support/fd_write.h"
#include "tests/apple-engine/speech_clips.h"
#include "tests/support/process_runner.h"

namespace norvi::engine {
namespace {

struct Corpus {
    std::string name;
    testing::JoinedClips joined;
};

const std::string libriVox = "/usr/share/pocketsphinx/test/data/librivox/";

// The LibriVox recordings (16 kHz mono WAV) and their transcription, each followed by `gap`.
testing::JoinedClips readSpeech(double gapSeconds) {
    std::ifstream transcription(libriVox + "transcription");
    if (!transcription)
        throw std::runtime_error(libriVox + "transcription is missing (pocketsphinx-testdata)");
    testing::JoinedClips joined;
    std::string line;
    while (std::getline(transcription, line)) {
        const std::size_t open = line.rfind('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::string text = line.substr(0, open);
        for (const char* filler : {"<s>", "</s>"}) {
            for (std::size_t at; (at = text.find(filler)) != std::string::npos;)
                text.erase(at, std::string(filler).size());
        }
        const std::string wav =
            norvi::testing::readFile(libriVox + line.substr(open + 1, close - open - 1) + ".wav");
        // The samples follow the "data" chunk's header.
        const std::size_t data = wav.find("data");
        if (data == std::string::npos)
            throw std::runtime_error("a LibriVox recording without its data chunk");
        const std::string pcm = wav.substr(data + 8);
        const auto startMs = static_cast<std::int64_t>(joined.pcm.size() / 32);
        joined.pcm += pcm;
        joined.clips.push_back({text, startMs, static_cast<std::int64_t>(joined.pcm.size() / 32)});
        joined.pcm += testing::silence(gapSeconds);
    }
    return joined;
}

// The final results of the whole input, fed through a pipe and the engine's input reader.
std::vector<SpeechResult> finalResults(Speech& speech, const std::string& pcm) {
    const auto transcriber =
        speech.makeTranscriber(Locale::fromIdentifier("en_US"), {.volatileResults = true});
    const std::shared_ptr<SpeechAnalyzer> analyzer = speech.makeAnalyzer({transcriber});
    const std::shared_ptr<SpeechResultSequence> results = transcriber->results();
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("no pipe");
    std::thread writer([&] {
        writeAll(fds[1], pcm);
        ::close(fds[1]);
    });
    const auto input = makeInputStream(
        makeLinearAudioConversion(), AudioFormat{CommonFormat::pcmFormatInt16, 16000, 1, true},
        [analyzer] { std::thread([analyzer] { analyzer->finalizeAndFinishThroughEndOfInput(); }).detach(); },
        fds[0]);
    analyzer->start(input);
    std::vector<SpeechResult> finals;
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            while (std::optional<SpeechResult> result = co_await results->next()) {
                if (result->isFinal && !transcriptText(result->text).empty())
                    finals.push_back(std::move(*result));
            }
        },
        asio::detached);
    loop.run();
    writer.join();
    ::close(fds[0]);
    return finals;
}

struct Score {
    std::size_t lines = 0;
    std::size_t split = 0;
    double wer = 0;
};

Score score(const Corpus& corpus, const std::vector<SpeechResult>& finals) {
    Score result{.lines = finals.size()};
    std::string reference;
    std::string heard;
    for (const auto& clip : corpus.joined.clips) {
        reference += clip.text + " ";
        std::size_t inside = 0;
        for (const SpeechResult& line : finals) {
            const double middle = (line.start + line.end) / 2 * 1000;
            if (middle >= static_cast<double>(clip.startMs) &&
                middle < static_cast<double>(clip.endMs) + 500) {
                ++inside;
            }
        }
        result.split += inside > 1 ? 1 : 0;
    }
    for (const SpeechResult& line : finals)
        heard += line.text + " ";
    result.wer = testing::wordErrorRate(reference, heard) * 100;
    return result;
}

int run(int argc, char** argv) {
    std::vector<double> silences;
    for (int index = 1; index < argc; ++index)
        silences.push_back(std::strtod(argv[index], nullptr));
    if (silences.empty())
        silences = {0.5, 0.4, 0.3, 0.25, 0.2, 0.15};

    norvi::testing::TemporaryDirectory directory;
    std::vector<Corpus> corpora;
    corpora.push_back({"latency bench (12 sentences, flite)",
                       testing::joinedClips(
                           directory.path(),
                           {"good morning everyone", "let us review the numbers for this quarter",
                            "thank you all for listening", "the meeting starts at nine",
                            "please send me the report today", "we need more time for testing",
                            "the weather is nice this week", "I will call you tomorrow morning",
                            "our sales grew in the last year", "can you share your screen please",
                            "the team finished the project early", "see you next week"},
                           2.0)});
    corpora.push_back({"pocketsphinx bench (10 sentences, flite)",
                       testing::joinedClips(directory.path(), bench::pocketsphinxBenchSentences)});
    corpora.push_back({"read speech (5 LibriVox recordings)", readSpeech(1.0)});

    std::printf("| end-of-utterance silence | speech | final lines / sentences | sentences split | "
                "word error rate |\n|---|---|---|---|---|\n");
    for (const double silence : silences) {
        const std::shared_ptr<Speech> speech =
            makePocketsphinxSpeech({}, UtteranceBounds{.endSilence = silence});
        for (const Corpus& corpus : corpora) {
            const Score result = score(corpus, finalResults(*speech, corpus.joined.pcm));
            std::printf("| %.2f s | %s | %zu / %zu | %zu | %.1f %% |\n", silence,
                        corpus.name.c_str(), result.lines, corpus.joined.clips.size(),
                        result.split, result.wer);
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace
}  // namespace norvi::engine

int main(int argc, char** argv) {
    try {
        return norvi::engine::run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "utterance_end_bench: %s\n", error.what());
        return 1;
    }
}
