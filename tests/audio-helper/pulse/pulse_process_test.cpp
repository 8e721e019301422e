/*
 * Runs the built norvi-audio-helper as a child process and checks what it writes, first with
 * PULSE_SERVER pointed at a socket that does not exist and then against the test server. Players
 * and recorders run as DetachedProcess and are awaited until the server lists their streams, so a
 * helper started next meets them already playing. Stream runs are ended with SIGTERM, and their
 * output must open with stream_started and close with stream_ended. After exit, the server must no
 * longer list any stream of the helper's PID. Tone checks decode the chunk samples at 16 kHz.
 */
#include <csignal>
#include <thread>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/audio-helper/pulse/pulse_test_support.h"

namespace norvi::helper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pulsetest::DetachedProcess;
using pulsetest::toneHeard;
using pulsetest::toneLeftOut;
using testing::ProcessResult;

// Until process-tap capture is merged, tap-stream and tap-access say that they are missing.
constexpr const char* notBuiltTap = " is not built yet";

// GTEST_SKIP returns from the function it is written in, so this must sit in the test body itself;
// the do/while(false) lets it stand after an unbraced if.
#define SKIP_UNTIL_TAP_STREAM_EXISTS(result)                                               \
    do {                                                                                   \
        if ((result).standardError.find(notBuiltTap) != std::string::npos) {               \
            GTEST_SKIP()                                                                   \
                << "tap-stream is not built yet in this tree; these tests run once it is"; \
        }                                                                                  \
    } while (false)

// Every output line must be one JSON document: json::parse throws on any other line, and the
// exception fails the test.
std::vector<json> records(const std::string& output) {
    std::vector<json> parsed;
    for (const std::string& line : testing::splitLines(output))
        parsed.push_back(json::parse(line));
    return parsed;
}

// A player of `tone` into the speaker whose stream the server already plays, so that what a
// helper started next captures holds the tone from its first chunk on, however slowly the
// player started on a loaded machine.
std::unique_ptr<DetachedProcess> playingPlayer(const std::string& tone) {
    // The player plays into the sink named speaker; the poll below waits until the server reports
    // a playback stream with the player's PID.
    auto player = std::make_unique<DetachedProcess>(pulsetest::playerCommand(tone, "speaker"));
    const pid_t pid = player->pid();
    // If the stream never shows up, only this expectation fails; the player is still returned and
    // the test goes on.
    EXPECT_TRUE(pulsetest::eventually([pid] {
        const auto pids = pulsetest::playbackProcesses();
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    }));
    return player;
}

// Polled rather than checked once, since the server may still list the helper's streams for a
// moment after the process has exited.
bool helperStreamsGone(pid_t helper) {
    return pulsetest::eventually([helper] {
        const auto pids = pulsetest::streamProcesses();
        return std::find(pids.begin(), pids.end(), helper) == pids.end();
    });
}

// ---- Without a server: a clear failure, never the simulation ----

TEST(PulseWithoutServer, StreamCommandsFailAtStartAndAccessIsRefusedWithTheReason) {
    const std::string reason =
        "PulseAudio backend: cannot reach the audio server: Connection refused\n";
    // screen-access does not fail without a server: it exits 0, reports denied with requested set,
    // and prints the backend's reason on standard error.
    const ProcessResult screen = testing::runProcess(::norvi::testing::builtProgram("norvi-audio-helper"), [] {
        auto options = pulsetest::helperOptions({"screen-access"});
        options.environment["PULSE_SERVER"] = "unix:/nonexistent/norvi-test-socket";
        return options;
    }());
    EXPECT_EQ(screen.exitStatus, 0);
    EXPECT_EQ(screen.standardOutput,
              "{\n  \"granted\" : false,\n  \"requested\" : true,\n  \"status\" : \"denied\",\n  "
              "\"type\" : \"screen_access\"\n}\n");
    EXPECT_EQ(screen.standardError, reason);

    // Every command below sees the same unreachable server.
    auto offline = [](std::vector<std::string> arguments) {
        auto options = pulsetest::helperOptions(std::move(arguments));
        options.environment["PULSE_SERVER"] = "unix:/nonexistent/norvi-test-socket";
        return testing::runProcess(::norvi::testing::builtProgram("norvi-audio-helper"), options);
    };
    // A stream command fails at start instead of running: exit status 1, one compact
    // stream_start_failed diagnostic on standard output, and the backend's reason followed by the
    // helper's own prefixed message on standard error.
    const ProcessResult sck = offline({"sck-stream", "--duration", "1"});
    EXPECT_EQ(sck.exitStatus, 1);
    EXPECT_EQ(sck.standardOutput,
              "{\"details\":{\"message\":\"PulseAudio: cannot reach the audio server: Connection "
              "refused\"},"
              "\"name\":\"stream_start_failed\",\"type\":\"stream_diagnostic\"}\n");
    EXPECT_EQ(
        sck.standardError,
        reason +
            "norvi-audio-helper: PulseAudio: cannot reach the audio server: Connection refused\n");

    const ProcessResult tap = offline({"tap-stream", "--duration", "1"});
    // Placed after the sck-stream checks, so that they are made even when the tap part is skipped.
    SKIP_UNTIL_TAP_STREAM_EXISTS(tap);
    const std::string message =
        "AudioHardwareCreateProcessTap failed with OSStatus 1937010544 ('stop').";
    EXPECT_EQ(tap.exitStatus, 1);
    EXPECT_EQ(tap.standardOutput,
              "{\"details\":{\"message\":\"" + message +
                  "\"},\"name\":\"stream_start_failed\",\"type\":\"stream_diagnostic\"}\n");
    EXPECT_EQ(tap.standardError, reason + "norvi-audio-helper: " + message + "\n");
    // tap-access reports the same message but still exits 0, like screen-access.
    const ProcessResult access = offline({"tap-access"});
    EXPECT_EQ(access.exitStatus, 0);
    EXPECT_EQ(access.standardOutput,
              "{\n  \"granted\" : false,\n  \"message\" : \"" + message +
                  "\",\n  \"requested\" : true,\n  \"type\" : \"tap_access\"\n}\n");
    EXPECT_EQ(access.standardError, reason);
}

// ---- Against the test server ----

class PulseProcessTest : public ::testing::Test {
  protected:
    // Skips every test of this fixture when no test server is available.
    void SetUp() override { NORVI_REQUIRE_TEST_SERVER(); }
    std::string tone(double frequency) { return pulsetest::writeTone(directory, frequency); }
    testing::TemporaryDirectory directory;
};

TEST_F(PulseProcessTest, AccessIsGrantedWhenTheServerCanBeReached) {
    const ProcessResult screen = testing::runProcess(::norvi::testing::builtProgram("norvi-audio-helper"),
                                                     pulsetest::helperOptions({"screen-access"}));
    EXPECT_EQ(screen.standardOutput,
              "{\n  \"granted\" : true,\n  \"requested\" : false,\n  \"status\" : \"granted\",\n  "
              "\"type\" : \"screen_access\"\n}\n");
    const ProcessResult access =
        testing::runProcess(::norvi::testing::builtProgram("norvi-audio-helper"), pulsetest::helperOptions({"tap-access"}));
    SKIP_UNTIL_TAP_STREAM_EXISTS(access);
    EXPECT_EQ(access.exitStatus, 0);
    EXPECT_EQ(
        access.standardOutput,
        "{\n  \"granted\" : true,\n  \"requested\" : true,\n  \"type\" : \"tap_access\"\n}\n");
    EXPECT_EQ(access.standardError, "");
}

// The monitor recorder starts before the watch, so the first line must already leave it out; only
// a recorder of the microphone source testmic changes the list.
TEST_F(PulseProcessTest, MicWatchListsMicrophoneRecordersButNotMonitorsOrItselfAndWritesTheChange) {
    DetachedProcess monitorRecorder(
        pulsetest::recorderCommand("speaker.monitor", "com.example.monitor-recorder"));
    testing::RunningProcess watch(::norvi::testing::builtProgram("norvi-audio-helper"),
                                  pulsetest::helperOptions({"mic-watch"}));
    ASSERT_TRUE(watch.waitForLines(1));
    EXPECT_EQ(watch.standardOutput(), "{\"bundleIds\":[],\"type\":\"mic-apps\"}\n");
    auto recorder = std::make_unique<DetachedProcess>(
        pulsetest::recorderCommand("testmic", "com.example.recorder"));
    // Each change of the recorder set must add exactly one line: the second line when the recorder
    // starts, the third when it goes away.
    ASSERT_TRUE(watch.waitForLines(2, 5s));
    recorder.reset();
    ASSERT_TRUE(watch.waitForLines(3, 5s));
    watch.sendSignal(SIGTERM);
    const ProcessResult result = watch.wait();
    EXPECT_EQ(result.standardOutput,
              "{\"bundleIds\":[],\"type\":\"mic-apps\"}\n"
              "{\"bundleIds\":[\"com.example.recorder\"],\"type\":\"mic-apps\"}\n"
              "{\"bundleIds\":[],\"type\":\"mic-apps\"}\n");
    EXPECT_EQ(result.standardError, "");
}

TEST_F(PulseProcessTest, SckStreamCapturesWhatAPlayerPlaysAndEndsOnSigterm) {
    const auto player = playingPlayer(tone(587));
    testing::RunningProcess helper(::norvi::testing::builtProgram("norvi-audio-helper"),
                                   pulsetest::helperOptions({"sck-stream"}));
    // The 15 lines include the stream_started record, so about 14 chunks are captured before
    // SIGTERM.
    ASSERT_TRUE(helper.waitForLines(15));
    helper.sendSignal(SIGTERM);
    const ProcessResult result = helper.wait();
    EXPECT_EQ(result.exitStatus, 0);
    const std::vector<json> lines = records(result.standardOutput);
    EXPECT_EQ(lines.front()["type"], "stream_started");
    EXPECT_EQ(lines.back(), json({{"command", "sck-stream"}, {"type", "stream_ended"}}));
    EXPECT_TRUE(toneHeard(pulsetest::chunkSamples(result.standardOutput, 0.5), 16000, 587));
    EXPECT_TRUE(helperStreamsGone(helper.pid()));
}

// The helper's run: waits for a few chunks, then SIGTERM; skips while tap-stream is missing.
struct TapRun {
    // The helper's exit status and output, taken after it ended.
    ProcessResult result;
    // Set only when the helper wrote no first line within 5 s and its standard error holds the
    // notBuiltTap text.
    bool skipped = false;
};

// arguments is taken by value so that the command name can be put in front. whileRunning runs
// after the first line, and chunks counts lines written after it returns.
TapRun runTapStream(std::vector<std::string> arguments, std::size_t chunks = 15,
                    const std::function<void()>& whileRunning = nullptr) {
    arguments.insert(arguments.begin(), "tap-stream");
    testing::RunningProcess helper(::norvi::testing::builtProgram("norvi-audio-helper"), pulsetest::helperOptions(arguments));
    // A helper that does not start within 5 s is waited for without SIGTERM. If its standard error
    // lacks the marker, the run comes back with skipped false and none of the checks below.
    if (!helper.waitForLines(1, 5s)) {
        TapRun run{helper.wait(), false};
        run.skipped = run.result.standardError.find(notBuiltTap) != std::string::npos;
        return run;
    }
    std::size_t written = 1;
    if (whileRunning) {
        whileRunning();
        // Counted again because the callback may take a while. For example, if 7 lines exist when
        // it returns, the wait is for 7 + 15 = 22 lines.
        written = testing::splitLines(helper.standardOutput()).size();
    }
    EXPECT_TRUE(helper.waitForLines(written + chunks));
    helper.sendSignal(SIGTERM);
    TapRun run{helper.wait(), false};
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.standardError;
    const std::vector<json> lines = records(run.result.standardOutput);
    EXPECT_EQ(lines.front()["type"], "stream_started");
    EXPECT_EQ(lines.back(), json({{"command", "tap-stream"}, {"type", "stream_ended"}}));
    EXPECT_TRUE(helperStreamsGone(helper.pid()));
    return run;
}

// Same constraint as the macro above: it skips by returning from the function it is written in.
#define SKIP_IF_NOT_BUILT(run)                                                             \
    do {                                                                                   \
        if ((run).skipped)                                                                 \
            GTEST_SKIP()                                                                   \
                << "tap-stream is not built yet in this tree; these tests run once it is"; \
    } while (false)

TEST_F(PulseProcessTest, TapStreamCapturesAToneThatOnePlayerPlays) {
    const auto player = playingPlayer(tone(440));
    const TapRun run = runTapStream({});
    SKIP_IF_NOT_BUILT(run);
    EXPECT_TRUE(toneHeard(pulsetest::chunkSamples(run.result.standardOutput, 0.5), 16000, 440));
}

TEST_F(PulseProcessTest, TapStreamLeavesOutExcludedPlayersByPidParentOrApplicationId) {
    const struct {
        const char* how;
        double excludedTone;
        double capturedTone;
    } cases[] = {{"pid", 349, 880}, {"parent", 415, 1046}, {"application id", 494, 1318}};
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.how);
        // In the parent case, the player runs under a shell and the excluded PID is the shell's.
        // The shell itself has no stream, so only the captured player's stream can be awaited by
        // PID.
        const bool viaShell = std::string(entry.how) == "parent";
        DetachedProcess excluded(pulsetest::playerCommand(tone(entry.excludedTone), "speaker",
                                                          "com.example.excluded-player", viaShell));
        DetachedProcess captured(
            pulsetest::playerCommand(tone(entry.capturedTone), "speaker", "com.example.captured"));
        ASSERT_TRUE(pulsetest::eventually([&] {
            const auto pids = pulsetest::streamProcesses();
            const bool excludedPlays =
                viaShell || std::find(pids.begin(), pids.end(), excluded.pid()) != pids.end();
            return excludedPlays &&
                   std::find(pids.begin(), pids.end(), captured.pid()) != pids.end();
        }));
        if (viaShell)
            std::this_thread::sleep_for(300ms);
        std::vector<std::string> arguments;
        // The application-id case passes the id given to the excluded player; the other two pass
        // its PID, or its shell's.
        if (std::string(entry.how) == "application id") {
            arguments = {"--exclude-bundle-id", "com.example.excluded-player"};
        } else {
            arguments = {"--exclude-pid", std::to_string(excluded.pid())};
        }
        const TapRun run = runTapStream(arguments);
        SKIP_IF_NOT_BUILT(run);
        const std::vector<float> samples = pulsetest::chunkSamples(run.result.standardOutput, 0.5);
        EXPECT_TRUE(toneLeftOut(samples, 16000, entry.excludedTone));
        EXPECT_TRUE(toneHeard(samples, 16000, entry.capturedTone));
    }
}

TEST_F(PulseProcessTest, TapStreamCapturesAPlayerStartedAfterTheStreamBegan) {
    std::unique_ptr<DetachedProcess> player;
    // The stream goes on for 20 chunks after the player has begun to play; the last 15 of them
    // hold its tone.
    const TapRun run = runTapStream({}, 20, [&] { player = playingPlayer(tone(622)); });
    SKIP_IF_NOT_BUILT(run);
    // Every sample the run wrote, without the 0.5 argument the other tests pass.
    std::vector<float> samples = pulsetest::chunkSamples(run.result.standardOutput);
    // Keeps the last 15 chunks of 1600 samples, each 100 ms at 16 kHz. For example, 20 chunks give
    // 32000 samples, of which the first 8000 are erased. std::min keeps the erase inside the
    // vector when fewer samples came.
    samples.erase(samples.begin(), samples.end() - std::min<std::ptrdiff_t>(
                                                      std::ssize(samples), 15 * 1600));
    EXPECT_TRUE(toneHeard(samples, 16000, 622));
}

TEST_F(PulseProcessTest, TapStreamMixesTheMicrophoneByNameAndByDefault) {
    // The tone reaches the test microphone by being played into the sink named micfeed.
    DetachedProcess feed(pulsetest::playerCommand(tone(700), "micfeed"));
    for (const char* label : {"Test_Microphone", "default"}) {
        SCOPED_TRACE(label);
        // What feeds the test microphone is itself a playback stream: the tap leaves it out.
        const TapRun run =
            runTapStream({"--microphone", label, "--exclude-pid", std::to_string(feed.pid())});
        SKIP_IF_NOT_BUILT(run);
        const std::vector<json> lines = records(run.result.standardOutput);
        // Both labels must select Test_Microphone: lines[1] names it, and lines[2] must be the
        // mix-format diagnostic.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], json({{"details", {{"name", "Test_Microphone"}}},
                                  {"name", "microphone_selected"},
                                  {"type", "stream_diagnostic"}}));
        EXPECT_EQ(lines[2]["name"], "microphone_mix_format");
        EXPECT_TRUE(
            toneHeard(pulsetest::chunkSamples(run.result.standardOutput, 0.5), 16000, 700));
    }
}

}  // namespace
}  // namespace norvi::helper
