// transcribe over many seeds. Each seed chooses the input (empty, one block, odd byte counts,
// speech and silence), how it is written, whether a model is installed first, whether lines are
// translated, and a seeded timing of the simulated platform, so that every hand-back of the
// recognizer and the translator moves a little earlier or later from one seed to the next.
// Whatever the timing, a run must keep the order of its records: the model's progress before
// "ready", "ready" once, line ids going up one by one, every translated record after the
// untranslated record of its line state and never a stale one, every record a whole line, and
// the end, with status 0, within 5 s of the end of its input.
//
// NORVI_STRESS_SEED=N runs seed N alone; NORVI_STRESS_SEEDS=COUNT runs seeds from
// NORVI_STRESS_FIRST_SEED (default 0) on. A failing seed is reported with how to run it again.
//
// NORVI_STRESS_POCKETSPHINX_RUNS=COUNT also runs the real recognizer (NORVI_SIMULATION unset)
// that many times with empty and one-block input; bench/stress/engine_seeds.sh does so while
// another process keeps the processor busy.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process_runner.h"
#include "tests/support/stress_seeds.h"

namespace norvi::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

enum class Input { empty, oneBlock, oddBytes, speechAndSilence };

const char* inputName(Input input) {
    switch (input) {
        case Input::empty:
            return "empty";
        case Input::oneBlock:
            return "one block";
        case Input::oddBytes:
            return "odd byte count";
        case Input::speechAndSilence:
            return "speech and silence";
    }
    return "?";
}

// 10 ms of input: the recognizer's window, so that loud and quiet stretches are exact.
constexpr int windowFrames = 160;
// Quiet windows that end a stretch of speech (0.3 s).
constexpr int pauseWindows = 30;

// A stretch of the input, in 10 ms windows: a 440 Hz tone well above the recognizer's
// threshold, or digital silence.
struct Segment {
    bool speech = false;
    int windows = 0;
};

std::string pcm(const std::vector<Segment>& segments, bool oddByte) {
    std::string bytes;
    std::uint64_t frame = 0;
    for (const Segment& segment : segments) {
        for (int i = 0; i < segment.windows * windowFrames; ++i, ++frame) {
            const double value = segment.speech
                                     ? 0.3 * std::sin(2 * std::numbers::pi * 440.0 *
                                                      static_cast<double>(frame) / 16000.0)
                                     : 0.0;
            const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
            bytes.push_back(static_cast<char>(sample & 0xFF));
            bytes.push_back(static_cast<char>((sample >> 8) & 0xFF));
        }
    }
    if (oddByte) {
        // Half a frame: ignored at the end of the input.
        bytes.push_back('\x7F');
    }
    return bytes;
}

// Stretches of speech the recognizer hears: quiet shorter than its pause joins two of them.
std::size_t stretchesOfSpeech(const std::vector<Segment>& segments) {
    std::size_t stretches = 0;
    bool inSpeech = false;
    int quiet = 0;
    for (const Segment& segment : segments) {
        if (segment.windows == 0) {
            continue;
        }
        if (segment.speech) {
            if (!inSpeech) {
                ++stretches;
            }
            inSpeech = true;
            quiet = 0;
        } else if (inSpeech) {
            quiet += segment.windows;
            inSpeech = quiet < pauseWindows;
        }
    }
    return stretches;
}

// One seed's run: the input and how it is written, the machine and the command line.
struct Plan {
    std::uint64_t seed = 0;
    Input input = Input::empty;
    std::vector<Segment> segments;
    bool oddByte = false;
    // How the input is written: pieces of at most this many bytes (0: all at once), with a
    // pause of up to `pauseMicroseconds` after a few of them.
    int pieceBytes = 0;
    int pauseMicroseconds = 0;
    double maximumDelay = 0;
    bool target = false;
    std::optional<double> installDuration;
    std::vector<std::string> transcript;
    bool debug = false;

    static Plan draw(std::uint64_t seed) {
        Draw draw(seed);
        Plan plan;
        plan.seed = seed;
        plan.input = static_cast<Input>(seed % 4);
        switch (plan.input) {
            case Input::empty:
                break;
            case Input::oneBlock:
                plan.segments = {{draw.oneIn(2), 10}};
                break;
            case Input::oddBytes:
                plan.oddByte = true;
                switch (draw.between(0, 2)) {
                    case 0:  // the odd byte alone
                        break;
                    case 1:
                        plan.segments = {{draw.oneIn(2), draw.between(1, 25)}};
                        break;
                    default:
                        plan.segments = drawSegments(draw);
                        break;
                }
                break;
            case Input::speechAndSilence:
                plan.segments = drawSegments(draw);
                break;
        }
        plan.pieceBytes = draw.among({0, 0, 1, 7, 333, 3200, 3201, 4099});
        plan.pauseMicroseconds = draw.oneIn(2) ? 0 : draw.among({100, 1000, 5000});
        plan.maximumDelay = draw.among({0.0, 0.0005, 0.002, 0.01, 0.03});
        plan.target = draw.oneIn(2);
        if (draw.oneIn(3)) {
            plan.installDuration = draw.among({0.0, 0.05, 0.2, 0.6});
        }
        if (draw.oneIn(2)) {
            // Sentences whose volatile results can end with the final text, so that a
            // volatile translation may still be current after the final line.
            plan.transcript = {"hello there", "good", "see you later alligator"};
        }
        plan.debug = draw.oneIn(4);
        return plan;
    }

    // Up to about four seconds of tone and silence, starting with either.
    static std::vector<Segment> drawSegments(Draw& draw) {
        std::vector<Segment> segments;
        bool speech = draw.oneIn(2);
        const int count = draw.between(1, 7);
        for (int i = 0; i < count; ++i, speech = !speech) {
            segments.push_back(
                {speech, speech ? draw.between(1, 150) : draw.among({1, 10, 29, 30, 31, 60, 100})});
        }
        return segments;
    }

    std::vector<std::string> arguments() const {
        std::vector<std::string> arguments{"transcribe", "--language", "en"};
        if (target) {
            arguments.insert(arguments.end(), {"--target", "de"});
        }
        return arguments;
    }

    json scenario(const std::string& callsPath) const {
        json scenario = {{"recordCalls", callsPath},
                         {"timing", {{"seed", seed}, {"maximumDelaySeconds", maximumDelay}}}};
        json speech = json::object();
        if (installDuration) {
            speech["installedLocales"] = {"en_GB"};
            speech["installation"] = {{"duration", *installDuration}};
        }
        if (!transcript.empty()) {
            speech["transcript"] = transcript;
        }
        if (!speech.empty()) {
            scenario["speech"] = speech;
        }
        return scenario;
    }

    std::size_t expectedFinalLines() const { return stretchesOfSpeech(segments); }

    std::string describe() const {
        std::ostringstream text;
        text << "seed " << seed << ":";
        for (const std::string& argument : arguments()) {
            text << " " << argument;
        }
        text << ", " << inputName(input) << " input (";
        for (const Segment& segment : segments) {
            text << (segment.speech ? "tone " : "silence ") << segment.windows * 10 << " ms, ";
        }
        text << (oddByte ? "an odd byte, " : "") << "written "
             << (pieceBytes == 0 ? std::string("at once")
                                 : "in pieces of " + std::to_string(pieceBytes) + " bytes")
             << (pauseMicroseconds > 0
                     ? " with pauses up to " + std::to_string(pauseMicroseconds) + " us"
                     : std::string())
             << ")" << (debug ? ", debug log" : "") << ", scenario " << scenario("CALLS").dump();
        return text.str();
    }
};

struct SeedRun {
    ProcessResult result;
    std::vector<json> calls;
    std::vector<std::string> broken;
};

constexpr auto endLimit = std::chrono::seconds(5);

// Writes the plan's input as planned, closes it, and waits for the engine at most 5 s more.
SeedRun execute(const Plan& plan, const std::string& program, const TemporaryDirectory& directory) {
    SeedRun run;
    const std::string callsPath =
        directory.path() + "/calls-" + std::to_string(plan.seed) + ".jsonl";
    std::filesystem::remove(callsPath);
    ProcessOptions options;
    options.arguments = plan.arguments();
    options.keepStdinOpen = true;
    options.environment["NORVI_SIMULATION"] = directory.writeFile(
        "scenario-" + std::to_string(plan.seed) + ".json", plan.scenario(callsPath).dump());
    options.environment["NORVI_APPLE_ENGINE_DEBUG"] =
        plan.debug ? std::optional<std::string>("1") : std::nullopt;
    RunningProcess engine(program, options);
    const std::string input = pcm(plan.segments, plan.oddByte);
    Draw pacing(plan.seed ^ 0x5DEECE66Dull);
    const std::size_t piece =
        plan.pieceBytes == 0 ? input.size() : static_cast<std::size_t>(plan.pieceBytes);
    // About eight pauses however small the pieces, so that a seed costs well under a second.
    const int pauseOneIn =
        std::max(3, static_cast<int>(input.size() / std::max<std::size_t>(piece, 1) / 8));
    for (std::size_t offset = 0; offset < input.size(); offset += piece) {
        if (!engine.writeStdin(input.substr(offset, piece))) {
            run.broken.push_back("the engine stopped reading its input after " +
                                 std::to_string(offset) + " bytes");
            break;
        }
        if (plan.pauseMicroseconds > 0 && pacing.oneIn(pauseOneIn)) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(pacing.between(1, plan.pauseMicroseconds)));
        }
    }
    engine.closeStdin();
    run.result = engine.wait(endLimit);
    if (run.result.timedOut) {
        run.broken.push_back("still running 5 s after the end of its input (then killed)");
    }
    for (const std::string& line : splitLines(readFile(callsPath))) {
        json call = json::parse(line, nullptr, false);
        if (!call.is_discarded()) {
            run.calls.push_back(std::move(call));
        }
    }
    return run;
}

// The records of standard output, each a whole line and a JSON object with a type.
std::vector<json> records(const std::string& output, std::vector<std::string>& broken) {
    if (!output.empty() && output.back() != '\n') {
        broken.push_back("standard output ends inside a line");
    }
    std::vector<json> parsed;
    for (const std::string& line : splitLines(output)) {
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded() || !record.is_object() || !record["type"].is_string()) {
            broken.push_back("not a record: " + line.substr(0, 120));
            continue;
        }
        parsed.push_back(std::move(record));
    }
    return parsed;
}

// "model_download" records only before "ready", and "ready" exactly once.
void checkModelAndReady(const std::vector<json>& all, bool installs, bool target,
                        std::vector<std::string>& broken) {
    std::size_t readies = 0;
    std::size_t downloads = 0;
    bool complete = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const json& record = all[i];
        const std::string type = record["type"];
        if (type == "ready") {
            ++readies;
            const json expected = {
                {"speechLocale", "en_US"}, {"translation", target}, {"type", "ready"}};
            if (record != expected) {
                broken.push_back("ready record " + record.dump() + ", expected " + expected.dump());
            }
        } else if (type == "model_download") {
            ++downloads;
            const json fraction = record.value("fraction", json());
            if (!fraction.is_number() || fraction < 0 || fraction > 1) {
                broken.push_back("model_download with a wrong fraction: " + record.dump());
            }
            complete = complete || fraction == 1;
            if (readies > 0) {
                broken.push_back("model_download after ready (record " + std::to_string(i + 1) +
                                 "): " + record.dump());
            }
        } else if (type != "line") {
            broken.push_back("unexpected record: " + record.dump().substr(0, 160));
        } else if (readies == 0) {
            broken.push_back("line before ready: " + record.dump().substr(0, 160));
        }
    }
    if (readies != 1) {
        broken.push_back(std::to_string(readies) + " ready records");
    }
    if (installs && !complete) {
        broken.push_back("the model was installed without a model_download of fraction 1");
    }
    if (!installs && downloads > 0) {
        broken.push_back("model_download records for a model already installed");
    }
}

// Untranslated lines: ids from 1, kept by volatile results and going up by one after a final.
// Translated lines: only with a target, each after the untranslated record of its line state,
// never stale (the newest text of its line, whose final translation has not been written), in
// line order, and every final line translated once.
void checkLines(const Plan& plan, const std::vector<json>& all, std::vector<std::string>& broken) {
    std::int64_t currentId = 1;
    std::vector<std::string> finalTexts;
    std::map<std::int64_t, std::vector<json>> states;  // untranslated line states seen, by id
    std::map<std::int64_t, std::string> latestText;
    std::set<std::int64_t> finalTranslated;
    std::int64_t lastTranslatedId = 0;
    for (const json& record : all) {
        if (record["type"] != "line") {
            continue;
        }
        const std::string shown = record.dump().substr(0, 160);
        const json id = record.value("id", json());
        const json text = record.value("text", json());
        if (!id.is_number_integer() || !text.is_string() || !record["isFinal"].is_boolean()) {
            broken.push_back("malformed line: " + shown);
            continue;
        }
        const std::int64_t lineId = id;
        const bool isFinal = record["isFinal"];
        if (isFinal != (record.contains("startMs") && record.contains("endMs"))) {
            broken.push_back("line times do not match isFinal: " + shown);
        }
        json state = record;
        state.erase("translation");
        if (!record.contains("translation")) {
            if (lineId != currentId) {
                broken.push_back("line id " + std::to_string(lineId) + ", expected " +
                                 std::to_string(currentId) + ": " + shown);
            }
            states[lineId].push_back(state);
            latestText[lineId] = text;
            if (isFinal) {
                finalTexts.push_back(text);
                currentId = lineId + 1;
            }
            continue;
        }
        if (!plan.target) {
            broken.push_back("a translated line without --target: " + shown);
            continue;
        }
        if (record["translation"] != "[de] " + text.get<std::string>()) {
            broken.push_back("a translation of another text: " + shown);
        }
        const auto& seen = states[lineId];
        if (std::find(seen.begin(), seen.end(), state) == seen.end()) {
            broken.push_back("a translated line before the untranslated record of its state: " +
                             shown);
        } else if (latestText[lineId] != text || finalTranslated.contains(lineId)) {
            broken.push_back("a stale translated line: " + shown);
        }
        if (lineId < lastTranslatedId) {
            broken.push_back("a translated line after one of a later line: " + shown);
        }
        lastTranslatedId = std::max(lastTranslatedId, lineId);
        if (isFinal) {
            finalTranslated.insert(lineId);
        }
    }
    if (plan.target) {
        for (std::int64_t id = 1; id < currentId; ++id) {
            if (!finalTranslated.contains(id)) {
                broken.push_back("final line " + std::to_string(id) + " never translated");
            }
        }
    }
    if (finalTexts.size() != plan.expectedFinalLines()) {
        broken.push_back(std::to_string(finalTexts.size()) + " final lines for " +
                         std::to_string(plan.expectedFinalLines()) + " stretches of speech");
    }
    for (std::size_t i = 0; i < std::min(finalTexts.size(), plan.transcript.size()); ++i) {
        if (finalTexts[i] != plan.transcript[i]) {
            broken.push_back("final line " + std::to_string(i + 1) + " says \"" + finalTexts[i] +
                             "\", expected \"" + plan.transcript[i] + "\"");
        }
    }
}

void checkStandardError(const Plan& plan, const std::string& standardError,
                        std::vector<std::string>& broken) {
    for (const std::string& line : splitLines(standardError)) {
        if (!plan.debug || !line.starts_with("norvi-apple-engine: ")) {
            broken.push_back("standard error: " + line.substr(0, 160));
        }
    }
}

std::vector<std::string> check(const Plan& plan, const SeedRun& run) {
    std::vector<std::string> broken = run.broken;
    const ProcessResult& result = run.result;
    if (result.termSignal != 0 && !result.timedOut) {
        broken.push_back("ended by signal " + std::to_string(result.termSignal));
    } else if (!result.timedOut && result.exitStatus != 0) {
        broken.push_back("exit status " + std::to_string(result.exitStatus));
    }
    const std::vector<json> all = records(result.standardOutput, broken);
    checkModelAndReady(all, plan.installDuration.has_value(), plan.target, broken);
    checkLines(plan, all, broken);
    checkStandardError(plan, result.standardError, broken);
    return broken;
}

// Enough seeds to meet every kind of input under many timings, few enough for CI's two cores.
constexpr std::uint64_t defaultSeeds = 200;

TEST(TranscribeSeeds, EveryRunEndsInOrder) {
    const TemporaryDirectory directory;
    const std::vector<std::uint64_t> seeds = stressSeeds(defaultSeeds);
    int failed = 0;
    // The longest run, to keep an eye on what the seeds cost.
    std::chrono::milliseconds slowest{0};
    std::uint64_t slowestSeed = 0;
    for (const std::uint64_t seed : seeds) {
        const Plan plan = Plan::draw(seed);
        const auto began = Clock::now();
        const SeedRun run = execute(plan, ::norvi::testing::builtProgram("norvi-apple-engine"), directory);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        if (took > slowest) {
            slowest = took;
            slowestSeed = seed;
        }
        const std::vector<std::string> broken = check(plan, run);
        if (broken.empty()) {
            continue;
        }
        ++failed;
        std::string what;
        for (const std::string& line : broken) {
            what += "  " + line + "\n";
        }
        std::string calls;
        for (const json& call : run.calls) {
            calls += "  " + call.dump().substr(0, 160) + "\n";
        }
        ADD_FAILURE() << plan.describe() << "\nrun it again: NORVI_STRESS_SEED=" << seed
                      << " ctest --test-dir build -L stress -R TranscribeSeeds "
                         "--output-on-failure\nbroken:\n"
                      << what << "standard output:\n"
                      << excerpt(run.result.standardOutput, 12) << "standard error:\n"
                      << excerpt(run.result.standardError, 12) << "platform calls:\n"
                      << calls;
    }
    std::cout << seeds.size() << " seeds, " << failed << " failed; the longest run "
              << slowest.count() << " ms: " << Plan::draw(slowestSeed).describe() << "\n";
}

// The real recognizer with input that ends before, or as, its analyzer starts: the run must
// still write "ready" once and end with status 0. Loading the model takes about a second, more
// on a busy machine, so the 5 s run from "ready", which the engine writes once it reads its
// input.
TEST(PocketsphinxRuns, EmptyAndOneBlockInputEndTheRun) {
    const std::optional<std::uint64_t> runs = environmentNumber("NORVI_STRESS_POCKETSPHINX_RUNS");
    if (!runs) {
        GTEST_SKIP() << "set NORVI_STRESS_POCKETSPHINX_RUNS (bench/stress/engine_seeds.sh)";
    }
    const std::string block = pcm({{true, 10}}, false);
    int failed = 0;
    for (std::uint64_t index = 0; index < *runs; ++index) {
        const bool empty = index % 2 == 0;
        ProcessOptions options;
        options.arguments = {"transcribe", "--language", "en"};
        options.environment["NORVI_SIMULATION"] = std::nullopt;
        options.standardInput = empty ? std::string() : block;
        RunningProcess engine(::norvi::testing::builtProgram("norvi-apple-engine"), options);
        std::vector<std::string> broken;
        const bool ready = engine.waitForOutput(
            [](const std::string& output) {
                return output.find("\"type\":\"ready\"") != std::string::npos;
            },
            std::chrono::seconds(60));
        if (!ready) {
            broken.push_back("no ready record within 60 s");
        }
        const ProcessResult result = engine.wait(endLimit);
        if (result.timedOut) {
            broken.push_back("still running 5 s after ready (then killed)");
        } else if (result.exitStatus != 0) {
            broken.push_back("exit status " + std::to_string(result.exitStatus));
        }
        const std::vector<json> all = records(result.standardOutput, broken);
        checkModelAndReady(all, false, false, broken);
        std::int64_t currentId = 1;
        for (const json& record : all) {
            if (record["type"] == "line") {
                if (record.value("id", json()) != currentId) {
                    broken.push_back("line id out of order: " + record.dump());
                } else if (record.value("isFinal", false)) {
                    ++currentId;
                }
            }
        }
        if (broken.empty()) {
            continue;
        }
        ++failed;
        std::string what;
        for (const std::string& line : broken) {
            what += "  " + line + "\n";
        }
        ADD_FAILURE() << "pocketsphinx run " << index << ": "
                      << (empty ? "empty input" : "one block of tone") << "\nbroken:\n"
                      << what << "standard output:\n"
                      << excerpt(result.standardOutput, 12) << "standard error:\n"
                      << excerpt(result.standardError, 12);
    }
    std::cout << *runs << " pocketsphinx runs, " << failed << " failed\n";
}

}  // namespace
}  // namespace norvi::testing
