#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"

// What the tests of the PulseAudio backend share: the private server that scripts/test.sh
// starts, players and recorders started outside the test's own process tree (the helper
// leaves out the descendants of its parent, which is the test), tones and their detection.

namespace norvi::helper::pulsetest {

// The server's address (NORVI_TEST_PULSE_SERVER), or none when no test server runs.
std::optional<std::string> testServer();

// The kinds of server the test server can be (scripts/test-audio-server.sh starts either). The
// backend serves both alike; a test that checks a choice the server makes itself, such as a
// source's sample format, expects each server's own.
enum class TestServerKind { pulseAudio, pipeWire };
// Told by the name the server gives itself: pipewire-pulse calls itself "PulseAudio (on
// PipeWire ...)".
TestServerKind testServerKind();

#define NORVI_REQUIRE_TEST_SERVER()                                                               \
    do {                                                                                          \
        if (!::norvi::helper::pulsetest::testServer()) {                                          \
            GTEST_SKIP() << "no test audio server: run scripts/test.sh, or export the line that " \
                            "scripts/test-audio-server.sh start DIR prints";                      \
        }                                                                                         \
    } while (false)

// A program running in a process group of its own, whose parent is not the test; ended with
// its whole group when the object goes.
class DetachedProcess {
  public:
    explicit DetachedProcess(const std::vector<std::string>& arguments);
    ~DetachedProcess();
    DetachedProcess(const DetachedProcess&) = delete;
    DetachedProcess& operator=(const DetachedProcess&) = delete;
    pid_t pid() const { return pid_; }
    void stop();

  private:
    pid_t pid_ = -1;
};

// A mono 48 kHz 16-bit WAV file `name` in `directory`, frame i being sampleAt(i) (-1 to 1).
std::string writeMonoWav(const testing::TemporaryDirectory& directory, const std::string& name,
                         double seconds, const std::function<double(std::uint32_t)>& sampleAt);
// A mono 48 kHz 16-bit WAV file of a sine, amplitude 0.3, in `directory`.
std::string writeTone(const testing::TemporaryDirectory& directory, double frequency,
                      double seconds = 12);

// paplay of a tone into a sink, with an optional application id; `viaShell` plays it from a
// child of a shell, whose PID the process then has.
std::vector<std::string> playerCommand(const std::string& tone, const std::string& sink,
                                       const std::string& applicationID = "",
                                       bool viaShell = false);
// parec from a source, with an application id.
std::vector<std::string> recorderCommand(const std::string& source,
                                         const std::string& applicationID);

// A tone is judged per block of samples (one 100 ms chunk), never over a whole capture: on a
// loaded machine a player or the server stalls for tens of milliseconds now and then, and the
// gaps and phase jumps would drag a level taken over everything far below the tone's own.
constexpr double blockSeconds = 0.1;

// The amplitude of `frequency` in each block (a Hann-windowed Goertzel filter): about 0.3 for
// a player's tone, under 0.005 for a tone that is not there. Test tones lie at least 400 Hz
// apart, so that even a gap in one tone leaves nothing at another's frequency.
std::vector<double> toneLevels(const std::vector<float>& samples, double sampleRate,
                               double frequency);
// Heard: above 0.05 in at least half the blocks (a microphone tone mixed with the tap's two
// channels measures half a player's level). Left out: below 0.02 in every block.
::testing::AssertionResult toneHeard(const std::vector<float>& samples, double sampleRate,
                                     double frequency);
::testing::AssertionResult toneLeftOut(const std::vector<float>& samples, double sampleRate,
                                       double frequency);
// The samples of the helper's "pcm_s16le" records, skipping the first `skipSeconds`.
std::vector<float> chunkSamples(const std::string& output, double skipSeconds = 0);

// Polls `done` until it holds or the time is up.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The PIDs of the processes recording (source outputs) or playing (sink inputs) on the server now.
std::vector<pid_t> streamProcesses();
// The PIDs of the processes playing.
std::vector<pid_t> playbackProcesses();

// The environment that runs the helper on the real backend against the test server.
testing::ProcessOptions helperOptions(std::vector<std::string> arguments);

}  // namespace norvi::helper::pulsetest

namespace norvi::helper::pulsetest {

// ---- The test server's life: stopped, started again, suspended ----

// The folder the test server lives in: its socket is unix:DIR/native.
std::string testServerDirectory();

// Stops and starts the test server with scripts/test-audio-server.sh (`script`), in its own
// folder and as the kind it is, so that it comes back at the same address. A server this object
// stopped is started again when the object goes: the next test finds it running.
class TestServerLife {
  public:
    explicit TestServerLife(std::string script);
    ~TestServerLife();
    TestServerLife(const TestServerLife&) = delete;
    TestServerLife& operator=(const TestServerLife&) = delete;
    // Each returns once the script is done: the server's processes are gone, or it serves again.
    ::testing::AssertionResult stop();
    ::testing::AssertionResult start();
    ::testing::AssertionResult restart();

  private:
    ::testing::AssertionResult run(const std::vector<std::string>& arguments);
    std::string script_;
    std::string directory_;
    std::string kind_;
    bool stopped_ = false;
};

// The test server frozen (SIGSTOP) until resume() or until the object goes: the server and, on
// PipeWire, pipewire-pulse, the process the clients talk to.
class SuspendedServer {
  public:
    SuspendedServer();
    ~SuspendedServer();
    SuspendedServer(const SuspendedServer&) = delete;
    SuspendedServer& operator=(const SuspendedServer&) = delete;
    void resume();

  private:
    std::vector<pid_t> pids_;
};

// A process that exists and is not a zombie.
bool processAlive(pid_t pid);

}  // namespace norvi::helper::pulsetest
