/*
 * Makes test audio by running flite and then sox, both found on PATH, and returns 16 kHz mono
 * signed 16-bit little-endian raw PCM. Files go into the given directory under numbered stems, so
 * repeated calls do not overwrite one another. Clips can be joined with silent gaps and their
 * millisecond positions, put together with their edge silence trimmed, or mixed with a delayed
 * copy of themselves into babble. wordErrorRate scores a transcript against its reference with a
 * word edit distance.
 */
#include "tests/apple-engine/speech_clips.h"

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/support/process_runner.h"

namespace norvi::engine::testing {
namespace {

// The program's path on PATH; setup installs every program the clips need.
std::string programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to /usr/bin and /bin.
    std::stringstream directories(path != nullptr ? path : "/usr/bin:/bin");
    std::string directory;
    while (std::getline(directories, directory, ':')) {
        // An empty PATH entry stands for the current directory.
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // Reached only when no directory holds an executable of that name.
    throw std::runtime_error(name + " is not installed (scripts/setup.sh installs it).");
}

void run(const std::string& program, const std::vector<std::string>& arguments) {
    norvi::testing::ProcessOptions options;
    options.arguments = arguments;
    const norvi::testing::ProcessResult result =
        norvi::testing::runProcess(programOnPath(program), options);
    // A non-zero exit status becomes an exception carrying the program's standard error.
    if (result.exitStatus != 0) {
        throw std::runtime_error(program + " failed: " + result.standardError);
    }
}

// Splits on whitespace and lowercases byte by byte through unsigned char, which avoids passing a
// negative char to tolower. Punctuation stays attached, so "door." and "door" count as different
// words.
std::vector<std::string> lowerCaseWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word) {
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        words.push_back(word);
    }
    return words;
}

}  // namespace

std::string spokenClip(const std::string& directory, const std::string& text) {
    // Every call takes the next number, so two clips made in one directory never share a file
    // name.
    static int clips = 0;
    const std::string stem = directory + "/clip" + std::to_string(++clips);
    run("flite", {"-voice", "slt", "-t", text, "-o", stem + ".wav"});
    // sox turns flite's WAV into headerless raw PCM at 16 kHz, one channel, 16-bit signed,
    // little-endian.
    run("sox", {stem + ".wav", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-L",
                "-t", "raw", stem + ".raw"});
    return norvi::testing::readFile(stem + ".raw");
}

std::string silence(double seconds) {
    // The sample count is truncated before doubling into bytes. For example, 0.1 s gives 1600
    // samples, which is 3200 bytes.
    return std::string(static_cast<std::size_t>(seconds * 16000) * 2, '\0');
}

JoinedClips joinedClips(const std::string& directory, const std::vector<std::string>& texts,
                        double gapSeconds) {
    JoinedClips joined;
    for (const std::string& text : texts) {
        const std::string clip = spokenClip(directory, text);
        // At 32 bytes per millisecond (16000 samples times 2 bytes, over 1000), a clip starting at
        // byte 64000 starts at 2000 ms. The start is taken before the clip is appended and the end
        // after it, so the following gap is outside the clip.
        const auto startMs = static_cast<std::int64_t>(joined.pcm.size() / 32);
        joined.pcm += clip;
        joined.clips.push_back({text, startMs, static_cast<std::int64_t>(joined.pcm.size() / 32)});
        joined.pcm += silence(gapSeconds);
    }
    return joined;
}

std::string unbrokenSpeech(const std::string& directory, const std::vector<std::string>& texts) {
    std::string pcm;
    for (const std::string& text : texts) {
        // A counter separate from spokenClip's, under the "unbroken" stem, so these files never
        // clash with the clips.
        static int clips = 0;
        const std::string stem = directory + "/unbroken" + std::to_string(++clips);
        run("flite", {"-voice", "slt", "-t", text, "-o", stem + ".wav"});
        // Silence trimmed from the start, then (the clip reversed) from the end.
        run("sox", {stem + ".wav", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                    "-L", "-t", "raw", stem + ".raw", "silence", "1", "0.01", "0.5%", "reverse",
                    "silence", "1", "0.01", "0.5%", "reverse"});
        pcm += norvi::testing::readFile(stem + ".raw");
    }
    return pcm;
}

std::string babble(const std::string& directory, double seconds) {
    const std::string voice = spokenClip(
        directory,
        "the train to the city leaves every hour and my brother works at the hospital downtown "
        "and she bought three apples and a loaf of bread and it started to rain just before the "
        "game and the children played in the garden all afternoon and we will meet at the "
        "station after lunch and can you send me the report by friday");
    const std::size_t samples = static_cast<std::size_t>(seconds * 16000);
    const std::size_t lag = 21000;  // 1.3 s
    const std::size_t length = voice.size() / 2;
    // The index wraps around the clip, so the babble can be longer than the spoken sentence.
    const auto sample = [&](std::size_t index) {
        const std::size_t at = (index % length) * 2;
        return static_cast<std::int16_t>(static_cast<unsigned char>(voice[at]) |
                                         (static_cast<unsigned char>(voice[at + 1]) << 8));
    };
    std::string pcm(samples * 2, '\0');
    for (std::size_t index = 0; index < samples; ++index) {
        // index + length - lag % length equals index - lag modulo length without an unsigned
        // underflow, so the second voice runs lag samples behind the first. The average of two
        // int16 values always fits in int16.
        const int mixed = (sample(index) + sample(index + length - lag % length)) / 2;
        // Written back low byte first, matching the little-endian input.
        pcm[index * 2] = static_cast<char>(mixed & 0xFF);
        pcm[index * 2 + 1] = static_cast<char>((mixed >> 8) & 0xFF);
    }
    return pcm;
}

// Each row holds the word edit distance from the first row words of the reference to every prefix
// of the hypothesis. The first row counts insertions and current[0] counts deletions. For example,
// "open the door" against "open a door" needs one substitution, giving 1 / 3. An empty reference
// gives 0 whatever the hypothesis holds.
double wordErrorRate(const std::string& reference, const std::string& hypothesis) {
    const std::vector<std::string> expected = lowerCaseWords(reference);
    const std::vector<std::string> heard = lowerCaseWords(hypothesis);
    // Edit distance over words, one row at a time.
    std::vector<std::size_t> previous(heard.size() + 1);
    for (std::size_t column = 0; column <= heard.size(); ++column)
        previous[column] = column;
    for (std::size_t row = 1; row <= expected.size(); ++row) {
        std::vector<std::size_t> current(heard.size() + 1);
        current[0] = row;
        for (std::size_t column = 1; column <= heard.size(); ++column) {
            const std::size_t substitution =
                previous[column - 1] + (expected[row - 1] == heard[column - 1] ? 0 : 1);
            current[column] =
                std::min({substitution, previous[column] + 1, current[column - 1] + 1});
        }
        previous = std::move(current);
    }
    return expected.empty()
               ? 0.0
               : static_cast<double>(previous.back()) / static_cast<double>(expected.size());
}

}  // namespace norvi::engine::testing
