#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"

namespace norvi {
namespace {

using nlohmann::json;

// A 48 kHz mono 16-bit WAV file: silence and 300 Hz tone bursts of the given lengths, in turn
// (the first piece is silence).
std::string clip(const std::vector<double>& pieces) {
    constexpr std::uint32_t rate = 48000;
    std::string data;
    bool loud = false;
    std::uint32_t frame = 0;
    for (const double seconds : pieces) {
        const auto frames = static_cast<std::uint32_t>(seconds * rate);
        for (std::uint32_t i = 0; i < frames; ++i, ++frame) {
            const double value =
                loud ? 0.3 * std::sin(2 * std::numbers::pi * 300 * frame / rate) : 0.0;
            const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
            data.push_back(static_cast<char>(sample & 0xFF));
            data.push_back(static_cast<char>((sample >> 8) & 0xFF));
        }
        loud = !loud;
    }
    auto word = [](std::uint32_t value, int bytes) {
        std::string text;
        for (int i = 0; i < bytes; ++i)
            text.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return text;
    };
    const auto size = static_cast<std::uint32_t>(data.size());
    return "RIFF" + word(36 + size, 4) + "WAVEfmt " + word(16, 4) + word(1, 2) + word(1, 2) +
           word(rate, 4) + word(rate * 2, 4) + word(2, 2) + word(16, 2) + "data" + word(size, 4) +
           data;
}

std::uint64_t number(const std::string& text, const std::string& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex(pattern)))
        return 0;
    return std::stoull(match[1].str());
}

// The host runs tap-stream on a machine that plays two spoken stretches (3.2 s in all) and
// transcribe with translation to German, and stops the capture after 8 s: the clip is whole
// even when the capture takes seconds to start on a busy machine.
TEST(Road, EveryChunkReachesTheEngineAndEachStretchBecomesOneTranslatedLine) {
    testing::TemporaryDirectory directory;
    const std::string wav = directory.writeFile("clip.wav", clip({0.3, 0.8, 0.7, 0.8, 0.6}));
    const json scenario = {{"coreAudio", {{"plays", {{"signal", "wav"}, {"path", wav}}}}},
                           {"speech", {{"transcript", {"Good morning.", "Thank you all."}}}}};
    testing::ProcessOptions options;
    options.arguments = {::norvi::testing::testProgramFolder() + "/../host/norvi-host.js",   "--language", "en",     "--target", "de",
                         "--duration",        "8",          "--json", "--stats",  "--bin",
                         ::norvi::testing::testProgramFolder()};
    options.environment["NORVI_SIMULATION"] = directory.writeFile("scenario.json", scenario.dump());
    options.environment["NORVI_APPLE_ENGINE_DEBUG"] = "1";
    const testing::ProcessResult result =
        testing::runProcess(NORVI_NODE_PROGRAM, options, std::chrono::seconds(30));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    std::vector<json> records;
    for (const std::string& line : testing::splitLines(result.standardOutput))
        records.push_back(json::parse(line));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(),
              json({{"speechLocale", "en_US"}, {"translation", true}, {"type", "ready"}}));
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const json& record) { return record["type"] == "ready"; }),
              1);

    // Final lines in order, each followed later by its translation, times inside the clip.
    std::vector<std::string> texts;
    std::int64_t lastId = -1;
    for (std::size_t index = 0; index < records.size(); ++index) {
        const json& record = records[index];
        if (record["type"] != "line" || !record["isFinal"] || record.contains("translation"))
            continue;
        SCOPED_TRACE(record.dump());
        texts.push_back(record["text"]);
        EXPECT_GT(record["id"].get<std::int64_t>(), lastId);
        lastId = record["id"];
        EXPECT_GE(record["startMs"].get<std::int64_t>(), 0);
        EXPECT_LT(record["startMs"].get<std::int64_t>(), record["endMs"].get<std::int64_t>());
        EXPECT_LE(record["endMs"].get<std::int64_t>(), 3200);
        const json translated = {{"endMs", record["endMs"]},
                                 {"id", record["id"]},
                                 {"isFinal", true},
                                 {"startMs", record["startMs"]},
                                 {"text", record["text"]},
                                 {"translation", "[de] " + record["text"].get<std::string>()},
                                 {"type", "line"}};
        EXPECT_NE(std::find(records.begin() + static_cast<std::ptrdiff_t>(index) + 1, records.end(),
                            translated),
                  records.end());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Good morning.", "Thank you all."}));
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const json& record) { return record["type"] == "error"; }),
              0);

    // No byte lost between the two: what the helper sent is what the engine read.
    const std::string& log = result.standardError;
    const std::uint64_t chunks = number(log, R"(host: (\d+) chunks)");
    EXPECT_GE(chunks, 32u) << log;
    EXPECT_EQ(number(log, R"(chunks, (\d+) bytes to the engine)"), 3200 * chunks);
    EXPECT_EQ(number(log, R"(input ended after (\d+) bytes)"), 3200 * chunks) << log;
    EXPECT_NE(log.find(R"(norvi-audio-helper status 0 after "stream_ended", )"
                       "norvi-apple-engine status 0;"),
              std::string::npos)
        << log;
}

// The host in a session and process group of its own, as a shell starts a foreground job, so
// that a signal to the group reaches it and whatever else is still in the group, as a Ctrl-C
// does. The machine plays two stretches, the second one long (3 s), and the capture runs until
// it is stopped.
testing::ProcessOptions jobOptions(const testing::TemporaryDirectory& directory) {
    const std::string wav = directory.writeFile("clip.wav", clip({0.3, 0.8, 0.7, 3.0, 2.0}));
    const json scenario = {
        {"coreAudio", {{"plays", {{"signal", "wav"}, {"path", wav}}}}},
        {"speech",
         {{"transcript", {"Good morning.", "Let us review the numbers for this quarter."}}}}};
    testing::ProcessOptions options;
    options.arguments = {NORVI_NODE_PROGRAM,
                         ::norvi::testing::testProgramFolder() + "/../host/norvi-host.js",
                         "--language",
                         "en",
                         "--target",
                         "de",
                         "--json",
                         "--stats",
                         "--bin",
                         ::norvi::testing::testProgramFolder()};
    options.environment["NORVI_SIMULATION"] = directory.writeFile("scenario.json", scenario.dump());
    return options;
}

const char* const setsidProgram = "/usr/bin/setsid";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Road, ACtrlCToTheForegroundGroupStopsTheCaptureThenLetsTheEngineFinishTheLineInFlight) {
    testing::TemporaryDirectory directory;
    testing::RunningProcess host(setsidProgram, jobOptions(directory));
    // The second stretch is being heard: its first provisional line has arrived.
    ASSERT_TRUE(host.waitForOutput([](const std::string& output) {
        return contains(output, R"("id":2,"isFinal":false)");
    })) << host.standardOutput()
        << host.standardError();
    ASSERT_EQ(::kill(-host.pid(), SIGINT), 0);
    const testing::ProcessResult result = host.wait();
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;

    // The line in flight was finished and translated after the signal.
    bool final = false;
    bool translated = false;
    for (const std::string& line : testing::splitLines(result.standardOutput)) {
        const json record = json::parse(line);
        if (record["type"] == "line" && record["id"] == 2 && record["isFinal"]) {
            (record.contains("translation") ? translated : final) = true;
        }
    }
    EXPECT_TRUE(final && translated) << result.standardOutput;
    EXPECT_TRUE(contains(result.standardError,
                         R"(norvi-audio-helper status 0 after "stream_ended", )"
                         "norvi-apple-engine status 0;"))
        << result.standardError;
}

// The processes whose parent is `pid`, from the kernel's list of each of its threads' children.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;)
            children.push_back(child);
    }
    return children;
}

// Waits for a process that is not our child to end, by its pidfd, which becomes readable then.
bool ends(pid_t pid, std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd entry{fd, POLLIN, 0};
    const bool ended = ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
    ::close(fd);
    return ended;
}

TEST(Road, NeitherProgramOutlivesAKilledHost) {
    testing::TemporaryDirectory directory;
    testing::RunningProcess host(setsidProgram, jobOptions(directory));
    // Both are running and joined: the engine has had audio and said something.
    ASSERT_TRUE(host.waitForOutput([](const std::string& output) {
        return contains(output, R"("id":1,"isFinal":false)");
    })) << host.standardOutput()
        << host.standardError();
    const std::vector<pid_t> children = childrenOf(host.pid());
    ASSERT_EQ(children.size(), 2u);
    host.sendSignal(SIGKILL);
    EXPECT_EQ(host.wait().termSignal, SIGKILL);
    for (const pid_t child : children)
        EXPECT_TRUE(ends(child, std::chrono::seconds(20))) << "process " << child << " lives on";
}

std::string hostScript() {
    return ::norvi::testing::testProgramFolder() + "/../host/norvi-host.js";
}

// A folder of stand-ins for the two programs, each a shell script given by its body; a program
// left out is missing from the folder.
std::string standIns(const testing::TemporaryDirectory& directory,
                     const std::map<std::string, std::string>& bodies) {
    const std::filesystem::path folder = std::filesystem::path(directory.path()) / "bin";
    std::filesystem::create_directory(folder);
    for (const auto& [name, body] : bodies) {
        std::ofstream(folder / name) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
    }
    return folder.string();
}

// The host on `bin` with the given options after --language en.
testing::ProcessOptions hostOn(const std::string& bin, const std::vector<std::string>& more) {
    testing::ProcessOptions options;
    options.arguments = {hostScript(), "--language", "en", "--bin", bin};
    options.arguments.insert(options.arguments.end(), more.begin(), more.end());
    return options;
}

// This test process adopts whatever the host leaves behind, so that every program the host
// started can be found after it has gone, however early it went.
void adoptOrphans() {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

// Expects every process the host left behind (adopted by adoptOrphans) to end, and reaps them;
// one that lives on is killed after the failure.
void expectNoProgramLivesOn() {
    for (const pid_t orphan : childrenOf(::getpid())) {
        EXPECT_TRUE(ends(orphan, std::chrono::seconds(20))) << "process " << orphan << " lives on";
        ::kill(orphan, SIGKILL);
        ::waitpid(orphan, nullptr, 0);
    }
}

const std::string readsItsInput = "exec cat >/dev/null";
const std::string waitsToBeStopped = "exec sleep 600";

// Whatever ends the host early is one line of its own, status 1, and neither program outlives it.
TEST(Host, AProgramThatCannotStartOrBreaksItsProtocolEndsTheRunWithOneLineAndBothPrograms) {
    struct Case {
        const char* what;
        std::optional<std::string> helper;
        std::optional<std::string> engine;
        const char* culprit;
    };
    const Case cases[] = {
        {"the engine is missing", waitsToBeStopped, std::nullopt, "norvi-apple-engine"},
        {"the helper is missing", std::nullopt, readsItsInput, "norvi-audio-helper"},
        {"the helper writes a line that is not JSON", "echo 'not a record'\n" + waitsToBeStopped,
         readsItsInput, "norvi-audio-helper"},
        {"the helper writes a chunk without data", "echo '{\"type\":\"pcm_s16le\"}'\n" + waitsToBeStopped,
         readsItsInput, "norvi-audio-helper"},
        {"the engine writes null", waitsToBeStopped, "echo null\n" + readsItsInput, "norvi-apple-engine"},
        {"the engine writes a line that is not JSON", waitsToBeStopped,
         "echo 'not a record'\n" + readsItsInput, "norvi-apple-engine"},
    };
    adoptOrphans();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TemporaryDirectory directory;
        std::map<std::string, std::string> bodies;
        if (c.helper) bodies["norvi-audio-helper"] = *c.helper;
        if (c.engine) bodies["norvi-apple-engine"] = *c.engine;
        const testing::ProcessResult result =
            testing::runProcess(NORVI_NODE_PROGRAM, hostOn(standIns(directory, bodies), {}));
        EXPECT_EQ(result.exitStatus, 1) << result.standardError;
        EXPECT_TRUE(std::regex_match(result.standardError,
                                     std::regex(std::string("host: [^\n]*") + c.culprit + "[^\n]*\n")))
            << result.standardError;
        expectNoProgramLivesOn();
    }
}

// `| head -1`: the reader of the host's output goes away while the capture runs.
TEST(Host, AReaderOfItsOutputThatGoesAwayEndsTheHostQuietlyAndBothPrograms) {
    adoptOrphans();
    testing::TemporaryDirectory directory;
    testing::ProcessOptions options = jobOptions(directory);
    options.arguments.erase(options.arguments.begin());  // no setsid
    std::erase(options.arguments, std::string("--stats"));
    testing::RunningProcess host(NORVI_NODE_PROGRAM, options);
    ASSERT_TRUE(host.waitForLines(1)) << host.standardError();
    host.closeStdout();
    const testing::ProcessResult result = host.wait();
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_FALSE(contains(result.standardError, "host:")) << result.standardError;
    EXPECT_FALSE(contains(result.standardError, "EPIPE")) << result.standardError;
    expectNoProgramLivesOn();
}

// `2>&1 | head`: the reader that goes away may be the one of the host's standard error.
TEST(Host, AReaderOfItsStandardErrorThatGoesAwayEndsTheHostQuietly) {
    adoptOrphans();
    testing::TemporaryDirectory directory;
    testing::ProcessOptions options = jobOptions(directory);
    options.arguments.erase(options.arguments.begin());  // no setsid
    // Records to /dev/null, the lines for people into a reader that takes one byte and goes.
    options.arguments.insert(options.arguments.begin(),
                             {"-c", "\"$@\" 2>&1 >/dev/null | head -c 1 >/dev/null; exit \"${PIPESTATUS[0]}\"",
                              "bash"});
    const testing::ProcessResult result = testing::runProcess("/bin/bash", options);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    expectNoProgramLivesOn();
}

TEST(Host, AFinalLineWithoutTimesIsPrintedWithoutThem) {
    testing::TemporaryDirectory directory;
    const std::string bin = standIns(
        directory,
        {{"norvi-audio-helper", R"(echo '{"type":"stream_ended"}')"},
         {"norvi-apple-engine",
          R"(echo '{"id":1,"isFinal":true,"text":"No times here.","type":"line"}'
echo '{"endMs":2140,"id":2,"isFinal":true,"startMs":1320,"text":"Hello there.","type":"line"}'
)" + readsItsInput}});
    const testing::ProcessResult result = testing::runProcess(NORVI_NODE_PROGRAM, hostOn(bin, {}));
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "  1 No times here.\n  2 [00:01.32-00:02.14] Hello there.\n");
}

// Node's timers hold at most 2^31 - 1 ms; a longer --duration must not stop the capture at once.
TEST(Host, ADurationBeyondWhatATimerHoldsLetsTheCaptureRun) {
    for (const char* duration : {"Infinity", "3000000"}) {
        SCOPED_TRACE(duration);
        testing::TemporaryDirectory directory;
        testing::ProcessOptions options = jobOptions(directory);
        options.arguments.erase(options.arguments.begin());  // no setsid
        options.arguments.insert(options.arguments.end(), {"--duration", duration, "--chunks", "20"});
        const testing::ProcessResult result = testing::runProcess(NORVI_NODE_PROGRAM, options);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_GE(number(result.standardError, R"(host: (\d+) chunks)"), 20u) << result.standardError;
        EXPECT_FALSE(contains(result.standardError, "TimeoutOverflowWarning")) << result.standardError;
    }
}

// Waits until the standard error collected so far holds every one of `parts`.
bool waitForError(testing::RunningProcess& process, const std::vector<std::string>& parts) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const std::string log = process.standardError();
        if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) { return contains(log, part); }))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A warning of the helper reaches the user while the run goes on, not only after a failure.
TEST(Host, TheProgramsStandardErrorLinesArePassedOnAsTheyComeUnderTheirNames) {
    testing::TemporaryDirectory directory;
    const std::string warning =
        "tap-stream: the reader of standard output is 3000 chunks behind; dropping the oldest "
        "chunks until it catches up";
    const std::string bin = standIns(
        directory, {{"norvi-audio-helper", "echo '" + warning + "' >&2\n" + waitsToBeStopped},
                    {"norvi-apple-engine", "echo 'norvi-apple-engine: a line of its own' >&2\n"
                                           "echo 'a bare line' >&2\n" +
                                               readsItsInput}});
    testing::RunningProcess host(NORVI_NODE_PROGRAM, hostOn(bin, {}));
    const std::vector<std::string> expected = {"norvi-audio-helper: " + warning + "\n",
                                               "norvi-apple-engine: a line of its own\n",
                                               "norvi-apple-engine: a bare line\n"};
    EXPECT_TRUE(waitForError(host, expected)) << host.standardError();
    host.sendSignal(SIGTERM);
    const std::string log = host.wait().standardError;
    for (const std::string& line : expected) {
        const auto first = log.find(line);
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "twice: " << line << log;
    }
    EXPECT_FALSE(contains(log, "norvi-apple-engine: norvi-apple-engine:")) << log;
}

}  // namespace
}  // namespace norvi
