// The capture through the audio server's ups and downs, run as the host runs the helper: a
// server restarted or stopped for good mid-stream, a server that hangs (SIGSTOP) while the
// helper starts, stalls for a moment mid-stream or hangs while mic-watch's parent goes, and
// playback that reaches the speaker through virtual sinks.

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <numbers>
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
using Clock = std::chrono::steady_clock;

std::string helperProgram() {
    return testing::builtProgram("norvi-audio-helper");
}

std::vector<json> records(const std::string& output) {
    std::vector<json> parsed;
    for (const std::string& line : testing::splitLines(output))
        parsed.push_back(json::parse(line, nullptr, false));
    return parsed;
}

json streamEnded(const std::string& command) {
    return {{"command", command}, {"type", "stream_ended"}};
}

bool isChunk(const std::string& line) {
    return line.find("\"type\":\"pcm_s16le\"") != std::string::npos;
}

std::size_t chunkCount(const std::string& output) {
    const std::vector<std::string> lines = testing::splitLines(output);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), isChunk));
}

// The samples of the chunks from the `first`-th one on (counting from 0).
std::vector<float> samplesFromChunk(const std::string& output, std::size_t first) {
    std::string kept;
    std::size_t index = 0;
    for (const std::string& line : testing::splitLines(output)) {
        if (!isChunk(line) || index++ < first)
            continue;
        kept += line + "\n";
    }
    return pulsetest::chunkSamples(kept);
}

// The last `count` complete chunks written since chunk `first`; empty while there are fewer.
std::vector<float> lastChunksSince(const std::string& output, std::size_t first,
                                   std::size_t count) {
    const std::size_t written = chunkCount(output);
    if (written < first + count)
        return {};
    return samplesFromChunk(output, written - count);
}

std::size_t linesContaining(const std::string& text, const std::string& part) {
    const std::vector<std::string> lines = testing::splitLines(text);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
        return line.find(part) != std::string::npos;
    }));
}

struct ScopeExit {
    explicit ScopeExit(std::function<void()> action) : action(std::move(action)) {}
    ~ScopeExit() { action(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    std::function<void()> action;
};

// The last second written since chunk `first` holds `frequency`.
bool lastSecondHeard(const std::string& output, std::size_t first, double frequency) {
    const std::vector<float> samples = lastChunksSince(output, first, 10);
    return !samples.empty() && toneHeard(samples, 16000, frequency);
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A player whose stream the server already plays.
std::unique_ptr<DetachedProcess> playingPlayer(const std::string& tone, const std::string& sink) {
    auto player = std::make_unique<DetachedProcess>(pulsetest::playerCommand(tone, sink));
    const pid_t pid = player->pid();
    EXPECT_TRUE(pulsetest::eventually([pid] { return contains(pulsetest::playbackProcesses(), pid); }))
        << "the player into " << sink << " never played";
    return player;
}

testing::ProcessResult pactl(const std::vector<std::string>& arguments) {
    testing::ProcessOptions options;
    options.arguments = arguments;
    options.environment["PULSE_SERVER"] = pulsetest::testServer().value_or("");
    return testing::runProcess("/usr/bin/pactl", options);
}

// Modules loaded into the test server while the object lives.
class LoadedModules {
  public:
    ~LoadedModules() {
        for (auto index = indexes_.rbegin(); index != indexes_.rend(); ++index)
            pactl({"unload-module", *index});
    }
    ::testing::AssertionResult load(const std::vector<std::string>& module) {
        std::vector<std::string> arguments{"load-module"};
        arguments.insert(arguments.end(), module.begin(), module.end());
        const ProcessResult result = pactl(arguments);
        std::string index = result.standardOutput;
        index.erase(std::remove(index.begin(), index.end(), '\n'), index.end());
        if (result.exitStatus != 0 || index.empty())
            return ::testing::AssertionFailure()
                   << "pactl load-module " << module.front() << ": " << result.standardError;
        indexes_.push_back(index);
        return ::testing::AssertionSuccess();
    }

  private:
    std::vector<std::string> indexes_;
};

bool sinkExists(const std::string& name) {
    for (const std::string& line : testing::splitLines(pactl({"list", "short", "sinks"}).standardOutput)) {
        std::istringstream fields(line);
        std::string index, sink;
        if (fields >> index >> sink && sink == name)
            return true;
    }
    return false;
}

// Connecting to the server: the helper holds a socket.
bool holdsSocket(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(directory)) {
        char target[256] = {};
        const std::string path = folder + "/" + entry->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).starts_with("socket:"))
            found = true;
    }
    ::closedir(directory);
    return found;
}

class ServerLifeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NORVI_REQUIRE_TEST_SERVER();
        server = std::make_unique<pulsetest::TestServerLife>(NORVI_SOURCE_DIR
                                                             "/scripts/test-audio-server.sh");
    }
    std::string tone(double frequency) { return pulsetest::writeTone(directory, frequency); }

    testing::TemporaryDirectory directory;
    std::unique_ptr<pulsetest::TestServerLife> server;
};

class ServerLifeStreamTest : public ServerLifeTest,
                             public ::testing::WithParamInterface<const char*> {};

std::string commandName(const ::testing::TestParamInfo<const char*>& info) {
    return std::string(info.param) == "tap-stream" ? "TapStream" : "SckStream";
}

// ---- A server that goes away mid-stream ----

TEST_P(ServerLifeStreamTest, ReconnectsOnceTheServerIsBackAndCapturesWhatPlaysThen) {
    const std::string command = GetParam();
    auto player = playingPlayer(tone(440), "speaker");
    testing::RunningProcess helper(helperProgram(), pulsetest::helperOptions({command}));
    const auto lastSecondHas440 = [](std::size_t since) {
        return [since](const std::string& output) { return lastSecondHeard(output, since, 440); };
    };
    ASSERT_TRUE(helper.waitForOutput(lastSecondHas440(0), 10s)) << helper.standardError();

    ASSERT_TRUE(server->restart());
    // The player died with the old server.
    player.reset();
    ASSERT_TRUE(pulsetest::eventually(
        [&] { return helper.standardError().find("reconnected to the audio server") != std::string::npos; },
        15s))
        << helper.standardError();
    const std::size_t reconnectedAt = chunkCount(helper.standardOutput());
    player = playingPlayer(tone(440), "speaker");
    EXPECT_TRUE(helper.waitForOutput(lastSecondHas440(reconnectedAt), 10s))
        << toneHeard(lastChunksSince(helper.standardOutput(), reconnectedAt, 10), 16000, 440)
               .message();

    helper.sendSignal(SIGTERM);
    const ProcessResult result = helper.wait();
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(records(result.standardOutput).back(), streamEnded(command));
    EXPECT_EQ(linesContaining(result.standardError, "lost the audio server"), 1u)
        << result.standardError;
    EXPECT_EQ(linesContaining(result.standardError, "reconnected to the audio server"), 1u)
        << result.standardError;
}

struct ServerGoneRun {
    ProcessResult result;
    // From the moment the server was told to stop, and from the moment it was gone.
    Clock::duration sinceStopBegan{};
    Clock::duration sinceGone{};
};

// A capture during which the server stops for good; the server runs again afterwards.
ServerGoneRun captureWhileTheServerGoes(pulsetest::TestServerLife& server,
                                        const std::string& command, const std::string& tone) {
    const auto player = playingPlayer(tone, "speaker");
    testing::RunningProcess helper(helperProgram(), pulsetest::helperOptions({command}));
    EXPECT_TRUE(helper.waitForOutput([](const std::string& output) { return chunkCount(output) >= 5; },
                                     10s))
        << helper.standardError();
    ServerGoneRun run;
    const auto stopBegan = Clock::now();
    EXPECT_TRUE(server.stop());
    const auto gone = Clock::now();
    run.result = helper.wait(30s);
    run.sinceStopBegan = Clock::now() - stopBegan;
    run.sinceGone = Clock::now() - gone;
    EXPECT_TRUE(server.start());
    EXPECT_FALSE(run.result.timedOut) << "still running 30 s after the server went away";
    // It waits out the reconnect limit (10 s from noticing the loss, after the stop began), and
    // ends soon after it.
    EXPECT_GE(run.sinceStopBegan, 9500ms);
    EXPECT_LE(run.sinceGone, 15s);
    return run;
}

TEST_F(ServerLifeTest, TapStreamEndsAsAStoppedDeviceWhenTheServerDoesNotComeBack) {
    const ServerGoneRun run = captureWhileTheServerGoes(*server, "tap-stream", tone(494));
    const std::string message = "The tap aggregate device stopped running.";
    EXPECT_EQ(run.result.exitStatus, 1);
    EXPECT_TRUE(run.result.standardError.ends_with("norvi-audio-helper: " + message + "\n"))
        << run.result.standardError;
    const std::vector<json> lines = records(run.result.standardOutput);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], json({{"details", {{"message", message}}},
                                             {"name", "stream_stopped"},
                                             {"type", "stream_diagnostic"}}));
    EXPECT_EQ(lines.back(), streamEnded("tap-stream"));
}

TEST_F(ServerLifeTest, SckStreamEndsAsAStreamTheSystemStoppedWhenTheServerDoesNotComeBack) {
    const ServerGoneRun run = captureWhileTheServerGoes(*server, "sck-stream", tone(554));
    EXPECT_EQ(run.result.exitStatus, 0) << run.result.standardError;
    EXPECT_EQ(records(run.result.standardOutput).back(), streamEnded("sck-stream"));
    EXPECT_THAT(run.result.standardError, ::testing::HasSubstr("sck-stream: stream stopped with error:"));
}

// ---- A server that hangs while the helper starts ----

TEST_P(ServerLifeStreamTest, EndsAtOnceOnSigtermWhileTheServerHangsDuringItsStart) {
    const std::string command = GetParam();
    pulsetest::SuspendedServer suspended;
    testing::RunningProcess helper(helperProgram(), pulsetest::helperOptions({command}));
    ASSERT_TRUE(pulsetest::eventually([&] { return holdsSocket(helper.pid()); }, 5s))
        << "the helper never began to connect";
    // Well into its wait for the server's answer.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(helper.standardOutput(), "");
    const auto signalled = Clock::now();
    helper.sendSignal(SIGTERM);
    const ProcessResult result = helper.wait(10s);
    const auto took = Clock::now() - signalled;
    suspended.resume();
    // 1 s, with room for a busy machine.
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(result.exitStatus, 0) << "signal " << result.termSignal << "; " << result.standardError;
    EXPECT_EQ(records(result.standardOutput), std::vector<json>{streamEnded(command)})
        << result.standardOutput;
}

INSTANTIATE_TEST_SUITE_P(Commands, ServerLifeStreamTest, ::testing::Values("tap-stream", "sck-stream"),
                         commandName);

// ---- Virtual sinks between a player and the speaker ----

TEST_F(ServerLifeTest, TapStreamHearsWhatPlaysThroughVirtualSinksOnceAndLeavesOutTheExcluded) {
    const struct {
        const char* what;
        std::vector<std::vector<std::string>> modules;
        const char* sink;
    } cases[] = {
        {"null sink looped back into the speaker",
         {{"module-null-sink", "sink_name=chain", "rate=48000"},
          {"module-loopback", "source=chain.monitor", "sink=speaker", "latency_msec=20"}},
         "chain"},
        {"sink combining the speaker and the microphone feed",
         {{"module-combine-sink", "sink_name=both", "slaves=speaker,micfeed"}},
         "both"},
        // The test microphone is itself made of the feed's monitor.
        {"microphone made of a sink's monitor looped back into the speaker",
         {{"module-loopback", "source=testmic", "sink=speaker", "latency_msec=20"}},
         "micfeed"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        LoadedModules modules;
        for (const auto& module : entry.modules)
            ASSERT_TRUE(modules.load(module));
        ASSERT_TRUE(pulsetest::eventually([&] { return sinkExists(entry.sink); }));
        const auto captured = playingPlayer(tone(523), entry.sink);
        const auto excluded = playingPlayer(tone(784), entry.sink);
        testing::RunningProcess helper(
            helperProgram(),
            pulsetest::helperOptions({"tap-stream", "--exclude-pid", std::to_string(excluded->pid())}));
        // A sink that has just been made may sleep a while before it plays: the tone is
        // judged from when it is first heard, what comes before only for what must never be.
        ASSERT_TRUE(helper.waitForOutput(
            [](const std::string& output) { return lastSecondHeard(output, 0, 523); }, 10s))
            << toneHeard(lastChunksSince(helper.standardOutput(), 0, 10), 16000, 523).message();
        const std::size_t heardAt = chunkCount(helper.standardOutput());
        EXPECT_TRUE(helper.waitForOutput(
            [heardAt](const std::string& output) { return chunkCount(output) >= heardAt + 15; }, 10s));
        helper.sendSignal(SIGTERM);
        const ProcessResult result = helper.wait();
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(toneHeard(samplesFromChunk(result.standardOutput, heardAt), 16000, 523));
        const std::vector<float> samples = pulsetest::chunkSamples(result.standardOutput, 0.5);
        // One player measures about 0.3; heard twice, about 0.6.
        const std::vector<double> levels = pulsetest::toneLevels(samples, 16000, 523);
        EXPECT_THAT(levels, ::testing::Each(::testing::Lt(0.45)));
        EXPECT_TRUE(toneLeftOut(samples, 16000, 784));
    }
}

// ---- A server that stalls for a moment mid-stream ----

// A click track: a 5 ms burst of 2 kHz (amplitude 0.5) at the start of every second, as a mono
// 48 kHz 16-bit WAV file.
std::string writeClickTrack(const testing::TemporaryDirectory& directory, int seconds) {
    return pulsetest::writeMonoWav(directory, "clicks.wav", seconds, [](std::uint32_t i) {
        const std::uint32_t within = i % 48000;
        return within < 48000 / 200 ? 0.5 * std::sin(2 * std::numbers::pi * 2000 * within / 48000)
                                    : 0.0;
    });
}

// Where the clicks begin, in samples: the first sample above the threshold after at least half a
// second without one.
std::vector<std::size_t> clickOnsets(const std::vector<float>& samples) {
    std::vector<std::size_t> onsets;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 0.1f)
            continue;
        if (!last || i - *last > 8000)
            onsets.push_back(i);
        last = i;
    }
    return onsets;
}

std::vector<float> rawSamples(const std::string& bytes) {
    std::vector<float> samples;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                     (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
        samples.push_back(static_cast<float>(value) / 32767.0f);
    }
    return samples;
}

struct ClickTimes {
    // Each click's position within its second, relative to the first click, in ms, in (-500, 500].
    std::vector<long> offsets;
    // Each click's time in the recording, in ms.
    std::vector<long> times;
};

ClickTimes clickTimes(const std::vector<float>& samples) {
    ClickTimes clicks;
    const std::vector<std::size_t> onsets = clickOnsets(samples);
    for (const std::size_t onset : onsets) {
        const long time = static_cast<long>(onset / 16);
        long offset = (time - static_cast<long>(onsets.front() / 16)) % 1000;
        if (offset > 500)
            offset -= 1000;
        clicks.times.push_back(time);
        clicks.offsets.push_back(offset);
    }
    return clicks;
}

std::string describe(const ClickTimes& clicks) {
    std::ostringstream text;
    for (std::size_t i = 0; i < clicks.times.size(); ++i)
        text << ' ' << clicks.offsets[i] << " (at " << clicks.times[i] << " ms)";
    return text.str();
}

// The offset of the clicks from `from` ms on, which must agree among themselves.
std::optional<long> settledOffset(const ClickTimes& clicks, long from) {
    std::vector<long> offsets;
    for (std::size_t i = 0; i < clicks.times.size(); ++i) {
        if (clicks.times[i] >= from)
            offsets.push_back(clicks.offsets[i]);
    }
    if (offsets.empty())
        return std::nullopt;
    std::sort(offsets.begin(), offsets.end());
    return offsets[offsets.size() / 2];
}

TEST_F(ServerLifeTest, TapStreamComesBackInStepWithTheSpeakerAfterTheServerStalls) {
    if (pulsetest::testServerKind() == pulsetest::TestServerKind::pipeWire) {
        // PipeWire 0.3.65 keeps a stalled stream's delay in its own monitor of that stream (a
        // monitor opened after the stall lags as much), while the sink drops what came late:
        // the capture's buffer is back to its usual level, but what it is given stays behind.
        GTEST_SKIP() << "on PipeWire a stream's monitor keeps the stall's delay (the capture's own "
                        "buffer recovers); docs/linux-audio-backend.md, Limits";
    }
    const std::string clicks = writeClickTrack(directory, 12);
    const std::string referenceFile = directory.path() + "/reference.raw";
    // The speaker's own monitor, which shows how the stall shifted the server's own playback.
    DetachedProcess reference({"/bin/sh", "-c",
                               "exec parec --latency-msec=10 --raw --format=s16le --rate=16000 "
                               "--channels=1 -d speaker.monitor > '" +
                                   referenceFile + "'"});
    testing::RunningProcess helper(helperProgram(), pulsetest::helperOptions({"tap-stream"}));
    ASSERT_TRUE(helper.waitForLines(1, 10s));
    ASSERT_TRUE(pulsetest::eventually([&] { return contains(pulsetest::streamProcesses(), reference.pid()); }));
    const auto player = playingPlayer(clicks, "speaker");

    ASSERT_TRUE(helper.waitForOutput(
        [](const std::string& output) { return clickOnsets(pulsetest::chunkSamples(output)).size() >= 4; },
        15s));
    const long captureStall = static_cast<long>(pulsetest::chunkSamples(helper.standardOutput()).size() / 16);
    const long referenceStall = static_cast<long>(testing::readFile(referenceFile).size() / 32);
    {
        pulsetest::SuspendedServer stalled;
        std::this_thread::sleep_for(150ms);
    }
    // Four clicks from 3 s after the stall on, in both (the track's last is at 11 s).
    const auto clicksAfter = [](const std::vector<float>& samples, long from) {
        const std::vector<long> times = clickTimes(samples).times;
        return std::count_if(times.begin(), times.end(), [from](long time) { return time >= from; });
    };
    ASSERT_TRUE(helper.waitForOutput(
        [&](const std::string& output) {
            return clicksAfter(pulsetest::chunkSamples(output), captureStall + 3000) >= 4;
        },
        15s))
        << "capture:" << describe(clickTimes(pulsetest::chunkSamples(helper.standardOutput())));
    ASSERT_TRUE(pulsetest::eventually(
        [&] { return clicksAfter(rawSamples(testing::readFile(referenceFile)), referenceStall + 3000) >= 4; },
        5s))
        << "monitor:" << describe(clickTimes(rawSamples(testing::readFile(referenceFile))));
    helper.sendSignal(SIGTERM);
    const ProcessResult result = helper.wait();
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;

    const ClickTimes captured = clickTimes(pulsetest::chunkSamples(result.standardOutput));
    const ClickTimes monitored = clickTimes(rawSamples(testing::readFile(referenceFile)));
    const std::string both = "capture:" + describe(captured) + "\nmonitor:" + describe(monitored);
    // Before the stall: the difference at the last click both had heard by then.
    std::optional<long> before;
    for (std::size_t i = 0; i < std::min(captured.times.size(), monitored.times.size()); ++i) {
        if (captured.times[i] < captureStall && monitored.times[i] < referenceStall)
            before = captured.offsets[i] - monitored.offsets[i];
    }
    ASSERT_TRUE(before) << both;
    const std::optional<long> monitoredAfter = settledOffset(monitored, referenceStall + 3000);
    ASSERT_TRUE(monitoredAfter) << both;
    std::size_t judged = 0;
    for (std::size_t i = 0; i < captured.times.size(); ++i) {
        if (captured.times[i] < captureStall + 3000)
            continue;
        ++judged;
        EXPECT_LE(std::abs(captured.offsets[i] - *monitoredAfter - *before), 50)
            << "click at " << captured.times[i] << " ms\n"
            << both;
    }
    EXPECT_GE(judged, 3u) << both;
}

// ---- mic-watch when its parent goes while the server hangs ----

TEST_F(ServerLifeTest, MicWatchEndsWhenItsParentGoesWhileTheServerHangs) {
    const std::string pidFile = directory.path() + "/helper.pid";
    // The shell is the helper's parent; it waits until the test ends it.
    auto options = pulsetest::helperOptions({"-c", "\"$0\" mic-watch & echo $! > \"$1\"; wait",
                                             helperProgram(), pidFile});
    testing::RunningProcess parent("/bin/sh", options);
    ASSERT_TRUE(parent.waitForOutput(
        [](const std::string& output) { return output.find("\"mic-apps\"") != std::string::npos; }, 10s))
        << parent.standardError();
    pid_t watch = 0;
    std::istringstream(testing::readFile(pidFile)) >> watch;
    ASSERT_GT(watch, 0);
    const ScopeExit endWatch([watch] {
        if (pulsetest::processAlive(watch))
            ::kill(watch, SIGKILL);
    });
    pulsetest::SuspendedServer hung;
    parent.sendSignal(SIGKILL);
    EXPECT_TRUE(pulsetest::eventually([watch] { return !pulsetest::processAlive(watch); }, 2s))
        << "mic-watch still runs 2 s after its parent went";
    hung.resume();
    parent.wait();
}

}  // namespace
}  // namespace norvi::helper
