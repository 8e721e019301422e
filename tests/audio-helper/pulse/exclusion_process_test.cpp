#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/core/platform/process_lineage.h"
#include "tests/audio-helper/pulse/pulse_test_support.h"

// What the helper leaves out of the capture, run as the host runs it: excluded processes that
// play only later, from children they start, or from children that outlive them, and what the
// helper's own parent plays once the picker has chosen.

namespace norvi::helper {
namespace exclusion_test {
namespace {

using namespace std::chrono_literals;
using pulsetest::DetachedProcess;
using pulsetest::toneHeard;
using pulsetest::toneLeftOut;
using testing::ProcessResult;

// The tones each case plays: one left out, one heard.
constexpr double excludedTone = 523;
constexpr double capturedTone = 988;

// A command as one line for /bin/sh -c.
std::string shellLine(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& word : command)
        line += (line.empty() ? "'" : " '") + word + "'";
    return line;
}

bool isPlaying(pid_t pid) {
    const std::vector<pid_t> pids = pulsetest::playbackProcesses();
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The children of `parent` now, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const std::int32_t pid : pulse::listedProcesses()) {
        const std::optional<pulse::ProcessStat> stat = pulse::readProcessStat(pid);
        if (stat && stat->parent == parent)
            children.push_back(pid);
    }
    return children;
}

// The only child `parent` has started, once it has.
pid_t onlyChildOf(pid_t parent) {
    std::vector<pid_t> children;
    EXPECT_TRUE(pulsetest::eventually([&] {
        children = childrenOf(parent);
        return children.size() == 1;
    })) << parent << " has " << children.size() << " children";
    return children.empty() ? -1 : children.front();
}

bool hasLeft(pid_t child, pid_t parent) {
    return pulsetest::eventually([child, parent] {
        const std::optional<pulse::ProcessStat> stat = pulse::readProcessStat(child);
        return stat && stat->parent != parent;
    });
}

std::size_t chunkRecords(const std::string& output) {
    std::size_t count = 0;
    for (const std::string& line : testing::splitLines(output))
        count += line.find("\"pcm_s16le\"") != std::string::npos ? 1 : 0;
    return count;
}

// The helper run as the host runs it: a child of the test, ended with SIGTERM.
class HelperRun {
  public:
    HelperRun(const std::string& command, std::vector<std::string> arguments)
        : command_(command), helper_(testing::builtProgram("norvi-audio-helper"), [&] {
              arguments.insert(arguments.begin(), command);
              return pulsetest::helperOptions(std::move(arguments));
          }()) {}

    // Waits until the helper has written `count` more chunks than it had when called.
    bool waitForMoreChunks(std::size_t count) {
        const std::size_t target = chunkRecords(helper_.standardOutput()) + count;
        return helper_.waitForOutput(
            [target](const std::string& output) { return chunkRecords(output) >= target; });
    }
    bool waitForStandardError(const std::string& text) {
        return pulsetest::eventually([&] {
            return helper_.standardError().find(text) != std::string::npos;
        }, 20s);
    }
    std::size_t chunksSoFar() { return chunkRecords(helper_.standardOutput()); }

    // Ends the run; the samples of every chunk it wrote.
    std::vector<float> finish() {
        helper_.sendSignal(SIGTERM);
        const ProcessResult result = helper_.wait();
        standardError_ = result.standardError;
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_NE(result.standardOutput.find("\"type\":\"stream_ended\""), std::string::npos)
            << command_ << " did not end its stream";
        return pulsetest::chunkSamples(result.standardOutput);
    }
    // What the helper wrote to standard error, once finished: shown with a failed check.
    std::string log() const { return command_ + "'s standard error:\n" + standardError_; }

  private:
    std::string command_;
    testing::RunningProcess helper_;
    std::string standardError_;
};

// The samples of the chunks from the `first`-th on (chunks are 100 ms of 16 kHz mono).
std::vector<float> fromChunk(const std::vector<float>& samples, std::size_t first) {
    const std::size_t skip = std::min(samples.size(), first * 1600);
    return {samples.begin() + static_cast<std::ptrdiff_t>(skip), samples.end()};
}

class ExclusionProcessTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override { NORVI_REQUIRE_TEST_SERVER(); }

    std::string tone(double frequency) { return pulsetest::writeTone(directory, frequency); }
    std::vector<std::string> player(double frequency, const std::string& applicationID) {
        return pulsetest::playerCommand(tone(frequency), "speaker", applicationID);
    }
    std::string fifo(const std::string& name) {
        const std::string path = directory.path() + "/" + name;
        if (::mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo " + path + " failed");
        return path;
    }
    // Lets the shell that waits with `read x < fifo` go on, once it waits there.
    static void release(const std::string& fifo) {
        int writer = -1;
        // Opening a FIFO without blocking fails until its reader has opened it.
        ASSERT_TRUE(pulsetest::eventually([&] {
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return writer >= 0;
        })) << "nobody waits on " << fifo;
        ASSERT_EQ(::write(writer, "go\n", 3), 3);
        ::close(writer);
    }
    // A player of the captured tone outside the test's process tree, already playing. Started
    // before the helper: one started while the helper runs is, for a moment, a grandchild of the
    // test (DetachedProcess forks twice), and the helper leaves out whatever it once saw below
    // its parent.
    std::unique_ptr<DetachedProcess> capturedPlayer() {
        auto captured =
            std::make_unique<DetachedProcess>(player(capturedTone, "com.example.captured"));
        const pid_t pid = captured->pid();
        EXPECT_TRUE(pulsetest::eventually([pid] { return isPlaying(pid); }));
        return captured;
    }

    testing::TemporaryDirectory directory;
};

// An excluded process that plays nothing when the stream starts (a shell, the host before it
// plays) and then starts a child that plays: the child is left out from its first sample on.
TEST_P(ExclusionProcessTest, LeavesOutAChildThatAnExcludedProcessStartsLater) {
    const std::string go = fifo("go");
    // The shell waits for its child, so the child has a PID of its own.
    DetachedProcess shell({"/bin/sh", "-c",
                           "read x < '" + go + "'; " +
                               shellLine(player(excludedTone, "com.example.later")) + "; true"});
    const auto captured = capturedPlayer();
    HelperRun run(GetParam(), {"--exclude-pid", std::to_string(shell.pid())});
    ASSERT_TRUE(run.waitForMoreChunks(1));
    release(go);
    const pid_t child = onlyChildOf(shell.pid());
    ASSERT_TRUE(pulsetest::eventually([child] { return isPlaying(child); }));
    ASSERT_TRUE(run.waitForMoreChunks(20));
    const std::vector<float> samples = run.finish();
    EXPECT_TRUE(toneLeftOut(samples, 16000, excludedTone)) << run.log();
    EXPECT_TRUE(toneHeard(fromChunk(samples, 5), 16000, capturedTone)) << run.log();
}

// The fault: an excluded process starts a child and exits; the child, now an orphan that
// nothing in /proc ties to the excluded process, starts to play. It stays left out.
TEST_P(ExclusionProcessTest, LeavesOutTheChildOfAnExcludedProcessThatExitedBeforeItPlayed) {
    const std::string play = fifo("play");
    const std::string leave = fifo("leave");
    DetachedProcess shell(
        {"/bin/sh", "-c",
         "(read x < '" + play + "'; exec " +
             shellLine(player(excludedTone, "com.example.orphan")) + ") & read y < '" + leave +
             "'"});
    const pid_t child = onlyChildOf(shell.pid());
    const auto captured = capturedPlayer();
    HelperRun run(GetParam(), {"--exclude-pid", std::to_string(shell.pid())});
    // A few chunks, so that the capture has looked at the processes while the shell still ran.
    ASSERT_TRUE(run.waitForMoreChunks(5));
    release(leave);
    ASSERT_TRUE(hasLeft(child, shell.pid()));
    release(play);
    ASSERT_TRUE(pulsetest::eventually([child] { return isPlaying(child); }));
    ASSERT_TRUE(run.waitForMoreChunks(20));
    const std::vector<float> samples = run.finish();
    EXPECT_TRUE(toneLeftOut(samples, 16000, excludedTone)) << run.log();
    EXPECT_TRUE(toneHeard(fromChunk(samples, 5), 16000, capturedTone)) << run.log();
}

// A stream once left out stays out for its whole life: the excluded process's child plays
// already, then the process exits, and a new player makes the capture look at every stream
// again.
TEST_P(ExclusionProcessTest, KeepsLeavingOutAPlayingChildAfterItsExcludedParentExited) {
    const std::string leave = fifo("leave");
    const std::string play = fifo("play");
    DetachedProcess shell({"/bin/sh", "-c",
                           shellLine(player(excludedTone, "com.example.orphan")) +
                               " & read y < '" + leave + "'"});
    const pid_t child = onlyChildOf(shell.pid());
    ASSERT_TRUE(pulsetest::eventually([child] { return isPlaying(child); }));
    // The new player waits, outside the test's tree from the start, until it is let go.
    DetachedProcess captured({"/bin/sh", "-c",
                              "read x < '" + play + "'; exec " +
                                  shellLine(player(capturedTone, "com.example.captured"))});
    HelperRun run(GetParam(), {"--exclude-pid", std::to_string(shell.pid())});
    ASSERT_TRUE(run.waitForMoreChunks(5));
    release(leave);
    ASSERT_TRUE(hasLeft(child, shell.pid()));
    release(play);
    ASSERT_TRUE(pulsetest::eventually([&] { return isPlaying(captured.pid()); }));
    const std::size_t capturedFrom = run.chunksSoFar() + 5;
    ASSERT_TRUE(run.waitForMoreChunks(20));
    const std::vector<float> samples = run.finish();
    EXPECT_TRUE(toneLeftOut(samples, 16000, excludedTone)) << run.log();
    EXPECT_TRUE(toneHeard(fromChunk(samples, capturedFrom), 16000, capturedTone)) << run.log();
}

INSTANTIATE_TEST_SUITE_P(Commands, ExclusionProcessTest,
                         ::testing::Values("tap-stream", "sck-stream"),
                         [](const auto& info) {
                             return std::string(info.param) == "tap-stream" ? "TapStream"
                                                                            : "SckStream";
                         });

// The picker's choice replaces the stream's filter; what the helper left out before it (itself,
// its parent with every child, the excluded PIDs) stays out. The parent here is the test, and
// the player its child: the host's own audio.
TEST(ExclusionPickerTest, ThePickedContentStillLeavesOutTheChildrenOfTheHelpersParent) {
    NORVI_REQUIRE_TEST_SERVER();
    testing::TemporaryDirectory directory;
    testing::ProcessOptions hostPlayer;
    hostPlayer.arguments = pulsetest::playerCommand(pulsetest::writeTone(directory, excludedTone),
                                                    "speaker", "com.example.host-child");
    hostPlayer.environment["PULSE_SERVER"] = pulsetest::testServer();
    hostPlayer.arguments.erase(hostPlayer.arguments.begin());
    testing::RunningProcess host("/usr/bin/paplay", hostPlayer);
    DetachedProcess captured(pulsetest::playerCommand(pulsetest::writeTone(directory, capturedTone),
                                                      "speaker", "com.example.captured"));
    ASSERT_TRUE(pulsetest::eventually(
        [&] { return isPlaying(host.pid()) && isPlaying(captured.pid()); }));

    HelperRun run("sck-stream", {"--use-picker"});
    ASSERT_TRUE(run.waitForStandardError("sck-stream: picker selected"));
    const std::size_t picked = run.chunksSoFar();
    ASSERT_TRUE(run.waitForMoreChunks(20));
    const std::vector<float> samples = run.finish();
    EXPECT_TRUE(toneLeftOut(samples, 16000, excludedTone)) << run.log();
    EXPECT_TRUE(toneHeard(fromChunk(samples, picked + 5), 16000, capturedTone)) << run.log();
}

}  // namespace
}  // namespace exclusion_test
}  // namespace norvi::helper
