/*
 * Test support for a private PulseAudio-compatible server. A launcher process is forked before any
 * test runs. It starts programs on request over a pair of pipes, so each DetachedProcess is born
 * outside the test's process tree, in a process group of its own, and is killed with that group.
 * Tones are written as WAV files, and the helper's JSON output is decoded back into float samples
 * and judged block by block with a Goertzel filter. Queries through pactl report the server's kind
 * and the PIDs of its streams. TestServerLife runs the server script to stop and start the server,
 * and SuspendedServer freezes the PIDs listed in the server's folder.
 */
#include "tests/audio-helper/pulse/pulse_test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fd_write.h"

namespace norvi::helper::pulsetest {

namespace {

// Gathers 6 bits per character and emits a byte whenever 8 or more are pending. Bits shifted out
// of the 32-bit word never matter, because at most 13 low bits are still pending. Decoding ends at
// the first character outside the alphabet, so '=' padding stops it. Example: 'T' (19) then 'Q'
// (16) give bits 1232 with count 12, then count 4, and byte 1232 >> 4 = 77.
std::vector<std::uint8_t> base64Decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const std::size_t value = alphabet.find(c);
        if (value == std::string::npos)
            break;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace

// An unset or empty variable both count as no test server.
std::optional<std::string> testServer() {
    const char* server = std::getenv("NORVI_TEST_PULSE_SERVER");
    if (server == nullptr || *server == '\0')
        return std::nullopt;
    return std::string(server);
}

namespace {

// Every detached program is started by one launcher process that left the test's process tree
// before the first test ran. A program the test forked itself would be, for a moment, a
// descendant of the test, which is the helper's parent, and the helper leaves out for good
// whatever it once saw descend from its parent.
class Launcher {
  public:
    // The function-local static forks the launcher on the first call, which LauncherEnvironment
    // makes before any test.
    static Launcher& instance() {
        static Launcher launcher;
        return launcher;
    }

    // A request is a native-order 32-bit length, then each argument followed by a NUL. The reply
    // is the started PID. The mutex keeps each request paired with its reply across threads. A
    // failed write or a short read gives -1, and so does a failed fork in the launcher, which
    // replies -1.
    pid_t launch(const std::vector<std::string>& arguments) {
        std::lock_guard lock(mutex_);
        std::string request;
        for (const std::string& argument : arguments)
            request += argument + '\0';
        const auto size = static_cast<std::uint32_t>(request.size());
        pid_t pid = -1;
        if (!norvi::writeAll(requests_, bytesOf(size)) || !norvi::writeAll(requests_, request) ||
            ::read(replies_, &pid, sizeof pid) != sizeof pid) {
            return -1;
        }
        return pid;
    }

  private:
    // Double fork: the middle child forks the server loop and exits at once. It is then reaped
    // below, so the launcher's parent is no longer the test. O_CLOEXEC keeps all four pipe ends
    // out of the programs the launcher executes.
    Launcher() {
        int requests[2];
        int replies[2];
        if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const pid_t middle = ::fork();
        if (middle == 0) {
            if (::fork() == 0) {
                ::close(requests[1]);
                ::close(replies[0]);
                // With the test's write end closed here, the test process's exit leaves the
                // request pipe with no writer, and readAll then sees end of file.
                serve(requests[0], replies[1]);
            }
            ::_exit(0);
        }
        ::close(requests[0]);
        ::close(replies[1]);
        requests_ = requests[1];
        replies_ = replies[0];
        // Waiting for the middle child keeps it from lingering as a zombie of the test.
        int status = 0;
        ::waitpid(middle, &status, 0);
    }

    // The bytes of a plain value, as norvi::writeAll takes them.
    template <typename T>
    static std::string_view bytesOf(const T& value) {
        return {reinterpret_cast<const char*>(&value), sizeof value};
    }

    // Loops over short reads. It returns false on end of file or on any read error, which ends the
    // launcher.
    static bool readAll(int descriptor, void* data, std::size_t size) {
        char* bytes = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t got = ::read(descriptor, bytes, size);
            if (got <= 0)
                return false;
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    // The launcher's loop: one program per request, until the test process has gone. Its
    // children are reaped by the system.
    [[noreturn]] static void serve(int requests, int replies) {
        ::signal(SIGCHLD, SIG_IGN);
        for (;;) {
            std::uint32_t size = 0;
            if (!readAll(requests, &size, sizeof size))
                ::_exit(0);
            std::string request(size, '\0');
            if (!readAll(requests, request.data(), size))
                ::_exit(0);
            // Each request gets one fork. The child joins a new group, then executes the request.
            const pid_t child = ::fork();
            if (child == 0) {
                ::setpgid(0, 0);
                std::vector<char*> argv;
                // Each argument begins just past the previous NUL. The request ends in a NUL, so
                // the last find gives size - 1 and ends the loop. Example: "a\0bc\0" pushes
                // offsets 0 and 2, then at becomes 5.
                for (std::size_t at = 0; at < request.size(); at = request.find('\0', at) + 1)
                    argv.push_back(request.data() + at);
                argv.push_back(nullptr);
                // All three standard streams go to /dev/null, so the program writes nothing into
                // the streams the launcher inherited from the test.
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, STDIN_FILENO);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                // The launcher kept the test's environment, so programs reach the test server
                // through PULSE_SERVER.
                if (const char* server = std::getenv("NORVI_TEST_PULSE_SERVER"))
                    ::setenv("PULSE_SERVER", server, 1);
                ::execvp(argv[0], argv.data());
                ::_exit(127);
            }
            // Its own group from the start, so that stop() ends the whole of it at any moment.
            if (child > 0)
                ::setpgid(child, child);
            // The child's PID is sent back, or -1 if fork failed. A failed write means the test is
            // gone.
            if (!norvi::writeAll(replies, bytesOf(child)))
                ::_exit(0);
        }
    }

    // Guards the request/reply exchange. The two descriptors are the test's ends of the pipes.
    std::mutex mutex_;
    int requests_ = -1;
    int replies_ = -1;
};

// The launcher starts before the first test, while no helper runs.
class LauncherEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { Launcher::instance(); }
};
// Registered during static initialisation. gtest takes ownership of the environment and calls
// SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const launcherEnvironment =
    ::testing::AddGlobalTestEnvironment(new LauncherEnvironment);

}  // namespace

// A PID of zero or less means the launcher could not start the program. arguments must not be
// empty, since front() names it in the error.
DetachedProcess::DetachedProcess(const std::vector<std::string>& arguments) {
    pid_ = Launcher::instance().launch(arguments);
    if (pid_ <= 0)
        throw std::runtime_error("could not start " + arguments.front());
}

DetachedProcess::~DetachedProcess() {
    stop();
}

// The PID is also the group ID, so the negative PID kills the program together with any children
// it forked. Resetting pid_ makes a second call, and the destructor's call, do nothing.
void DetachedProcess::stop() {
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
}

// Frames are seconds × 48000, truncated. Each sample is scaled by 32767, rounded and stored as
// little-endian 16-bit. The 44-byte header holds a PCM fmt chunk (mono, byte rate rate × 2, block
// align 2, 16 bits). Example: 12 s gives 576000 frames, 1152000 data bytes and a RIFF size of
// 1152036.
std::string writeMonoWav(const testing::TemporaryDirectory& directory, const std::string& name,
                         double seconds, const std::function<double(std::uint32_t)>& sampleAt) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::string data;
    data.reserve(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto sample = static_cast<std::int16_t>(std::lround(sampleAt(i) * 32767));
        data.push_back(static_cast<char>(sample & 0xFF));
        data.push_back(static_cast<char>((sample >> 8) & 0xFF));
    }
    auto word = [](std::uint32_t value, int bytes) {
        std::string text;
        for (int i = 0; i < bytes; ++i)
            text.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return text;
    };
    const std::string header = "RIFF" + word(36 + static_cast<std::uint32_t>(data.size()), 4) +
                               "WAVEfmt " + word(16, 4) + word(1, 2) + word(1, 2) + word(rate, 4) +
                               word(rate * 2, 4) + word(2, 2) + word(16, 2) + "data" +
                               word(static_cast<std::uint32_t>(data.size()), 4);
    return directory.writeFile(name, header + data);
}

std::string writeTone(const testing::TemporaryDirectory& directory, double frequency,
                      double seconds) {
    // The file name uses the integer part of the frequency, so two tones that differ only in their
    // fractions share one file.
    return writeMonoWav(directory, "tone-" + std::to_string(static_cast<int>(frequency)) + ".wav",
                        seconds, [frequency](std::uint32_t i) {
                            return 0.3 * std::sin(2 * std::numbers::pi * frequency * i / 48000);
                        });
}

// With viaShell, each word is wrapped in single quotes and the line runs under /bin/sh -c.
std::vector<std::string> playerCommand(const std::string& tone, const std::string& sink,
                                       const std::string& applicationID, bool viaShell) {
    std::vector<std::string> command{"paplay", "--latency-msec=100", "-d", sink};
    if (!applicationID.empty())
        command.push_back("--property=application.id=" + applicationID);
    command.push_back(tone);
    if (!viaShell)
        return command;
    std::string line;
    for (const std::string& word : command)
        line += "'" + word + "' ";
    // The shell waits for its child instead of handing its PID over to it.
    return {"/bin/sh", "-c", line + "; true"};
}

std::vector<std::string> recorderCommand(const std::string& source,
                                         const std::string& applicationID) {
    return {"parec", "--latency-msec=20", "-d", source,
            "--property=application.id=" + applicationID};
}

// A block is blockSeconds × rate samples, e.g. 1600 at 16 kHz, and a trailing partial block is
// dropped. The recurrence s = x·w + c·s1 − s2 ends with s1² + s2² − c·s1·s2, the squared magnitude
// of the frequency's bin. For a sine of amplitude A that magnitude is A·N/2 unwindowed. With the
// window's half gain it is A·N/4, so 4·sqrt/N recovers A, e.g. 0.3 for a player's tone.
std::vector<double> toneLevels(const std::vector<float>& samples, double sampleRate,
                               double frequency) {
    const auto block = static_cast<std::size_t>(blockSeconds * sampleRate);
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
    std::vector<double> levels;
    for (std::size_t first = 0; first + block <= samples.size(); first += block) {
        double previous = 0;
        double beforePrevious = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const double window =
                0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) /
                                     static_cast<double>(block));
            const double current =
                samples[first + i] * window + coefficient * previous - beforePrevious;
            beforePrevious = previous;
            previous = current;
        }
        const double power = previous * previous + beforePrevious * beforePrevious -
                             coefficient * previous * beforePrevious;
        // The Hann window's gain is one half.
        levels.push_back(4 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(block));
    }
    return levels;
}

namespace {

// Each level is rounded to three decimals to keep failure messages short.
std::string describe(const std::vector<double>& levels) {
    std::ostringstream text;
    text << levels.size() << " blocks:";
    for (const double level : levels)
        text << ' ' << std::round(level * 1000) / 1000;
    return text.str();
}

}  // namespace

::testing::AssertionResult toneHeard(const std::vector<float>& samples, double sampleRate,
                                     double frequency) {
    const std::vector<double> levels = toneLevels(samples, sampleRate, frequency);
    const auto heard = std::count_if(levels.begin(), levels.end(),
                                     [](double level) { return level > 0.05; });
    // At least half the blocks must pass, e.g. 5 of 10. A capture shorter than one block gives no
    // levels and fails.
    if (!levels.empty() && 2 * static_cast<std::size_t>(heard) >= levels.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << frequency << " Hz is not heard in most blocks, " << describe(levels);
}

::testing::AssertionResult toneLeftOut(const std::vector<float>& samples, double sampleRate,
                                       double frequency) {
    // An empty level list fails, so a capture too short to judge never counts as left out.
    const std::vector<double> levels = toneLevels(samples, sampleRate, frequency);
    if (!levels.empty() &&
        std::all_of(levels.begin(), levels.end(), [](double level) { return level < 0.02; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << frequency << " Hz is not left out in every block, " << describe(levels);
}

// skip counts samples at 16 kHz, e.g. 0.5 s drops the first 8000 samples across all records. Lines
// that fail to parse come back as discarded values and are skipped. A trailing odd byte in a
// record is ignored.
std::vector<float> chunkSamples(const std::string& output, double skipSeconds) {
    std::vector<float> samples;
    std::size_t skip = static_cast<std::size_t>(skipSeconds * 16000);
    for (const std::string& line : testing::splitLines(output)) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object() || record.value("type", "") != "pcm_s16le")
            continue;
        const std::vector<std::uint8_t> bytes = base64Decode(record["data"].get<std::string>());
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto value = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
            if (skip > 0) {
                --skip;
                continue;
            }
            samples.push_back(static_cast<float>(value) / 32767.0f);
        }
    }
    return samples;
}

// done is checked again after the last sleep, so a condition met just past the deadline still
// succeeds. A condition that already holds returns without sleeping.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

namespace {

// Runs pactl list once per kind. It reads the number after the 26-character marker, and stoi stops
// at the closing quote. A process with several streams appears once per stream.
std::vector<pid_t> processesOf(std::initializer_list<const char*> kinds) {
    std::vector<pid_t> pids;
    const std::string server = testServer().value_or("");
    for (const char* kind : kinds) {
        testing::ProcessOptions options;
        options.arguments = {"list", kind};
        options.environment["PULSE_SERVER"] = server;
        const testing::ProcessResult result = testing::runProcess("/usr/bin/pactl", options);
        std::istringstream lines(result.standardOutput);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("application.process.id = \"");
            if (at != std::string::npos)
                pids.push_back(std::stoi(line.substr(at + 26)));
        }
    }
    return pids;
}

}  // namespace

// LC_ALL=C keeps pactl's "Server Name:" label untranslated. Without that line, the call throws
// with pactl's standard error.
TestServerKind testServerKind() {
    testing::ProcessOptions options;
    options.arguments = {"info"};
    options.environment["PULSE_SERVER"] = testServer().value_or("");
    options.environment["LC_ALL"] = "C";
    const testing::ProcessResult result = testing::runProcess("/usr/bin/pactl", options);
    std::istringstream lines(result.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Server Name: "))
            return line.find("PipeWire") != std::string::npos ? TestServerKind::pipeWire
                                                              : TestServerKind::pulseAudio;
    }
    throw std::runtime_error("pactl info names no server: " + result.standardError);
}

std::vector<pid_t> streamProcesses() {
    return processesOf({"source-outputs", "sink-inputs"});
}

std::vector<pid_t> playbackProcesses() {
    return processesOf({"sink-inputs"});
}

testing::ProcessOptions helperOptions(std::vector<std::string> arguments) {
    testing::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment["NORVI_SIMULATION"] = std::nullopt;
    // With no test server, PULSE_SERVER still names a unix socket path rather than being empty.
    options.environment["PULSE_SERVER"] =
        testServer().value_or("unix:/nonexistent/norvi-test-socket");
    return options;
}

}  // namespace norvi::helper::pulsetest

namespace norvi::helper::pulsetest {

// Example: "unix:/tmp/s/native" gives "/tmp/s". An address without the prefix or without a slash
// throws.
std::string testServerDirectory() {
    const std::string server = testServer().value_or("");
    const std::string prefix = "unix:";
    const std::size_t slash = server.rfind('/');
    if (!server.starts_with(prefix) || slash == std::string::npos)
        throw std::runtime_error("the test server is not at unix:DIR/native: " + server);
    return server.substr(prefix.size(), slash - prefix.size());
}

// The state letter follows the last ") ", because the command name in parentheses may itself
// contain ") ". Text with no ") " counts as not alive.
bool processAlive(pid_t pid) {
    const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(") ");
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// When server.kind cannot be read as a word, the kind defaults to pulseaudio.
TestServerLife::TestServerLife(std::string script)
    : script_(std::move(script)), directory_(testServerDirectory()) {
    // The script forgets the kind when it stops the server.
    std::istringstream kind(testing::readFile(directory_ + "/server.kind"));
    if (!(kind >> kind_))
        kind_ = "pulseaudio";
}

// Uses EXPECT rather than ASSERT, since a destructor cannot return early from the test.
TestServerLife::~TestServerLife() {
    if (stopped_) {
        EXPECT_TRUE(start());
    }
}

::testing::AssertionResult TestServerLife::run(const std::vector<std::string>& arguments) {
    // The script's standard error goes to a file: the daemons it starts keep a copy of it open,
    // and a pipe would never reach its end. It runs in a session of its own, so that those
    // daemons outlive whatever ends the test's process group.
    const testing::TemporaryDirectory scratch;
    // The log lives in a scratch folder that is local to this call, and it is read back only when
    // the script fails.
    const std::string log = scratch.path() + "/script.log";
    testing::ProcessOptions options;
    // The shell gets the script as $0 and the arguments as $@. The log path travels in the
    // environment, so it needs no quoting inside the command text.
    options.arguments = {"-c", "exec /usr/bin/setsid \"$0\" \"$@\" 2>\"$NORVI_SCRIPT_LOG\"",
                         script_};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment["NORVI_SCRIPT_LOG"] = log;
    // The script gets 40 s. A timeout is reported as a failure, together with the log.
    const testing::ProcessResult result =
        testing::runProcess("/bin/sh", options, std::chrono::seconds(40));
    if (result.exitStatus == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << script_ << " " << arguments.front() << " " << directory_ << " failed (status "
           << result.exitStatus << (result.timedOut ? ", timed out" : "")
           << "): " << testing::readFile(log);
}

::testing::AssertionResult TestServerLife::stop() {
    // stopped_ is set before the script runs, so even a failed stop leads the destructor to try a
    // start.
    stopped_ = true;
    return run({"stop", directory_});
}

::testing::AssertionResult TestServerLife::start() {
    ::testing::AssertionResult started = run({"start", directory_, kind_});
    if (started)
        stopped_ = false;
    return started;
}

::testing::AssertionResult TestServerLife::restart() {
    ::testing::AssertionResult stopped = stop();
    // A failed stop is returned as it is, and no start is attempted.
    if (!stopped)
        return stopped;
    return start();
}

// Both PID files are tried, and a missing or unreadable one is skipped. Only PIDs that SIGSTOP
// actually reached are kept for resume(). The constructor throws if none was reached.
SuspendedServer::SuspendedServer() {
    const std::string directory = testServerDirectory();
    for (const char* file : {"server.pid", "pulse-server.pid"}) {
        std::istringstream text(testing::readFile(directory + "/" + file));
        pid_t pid = 0;
        if (text >> pid && pid > 0 && ::kill(pid, SIGSTOP) == 0)
            pids_.push_back(pid);
    }
    if (pids_.empty())
        throw std::runtime_error("no test server process to stop in " + directory);
}

SuspendedServer::~SuspendedServer() {
    resume();
}

// Clearing the list makes later calls, including the destructor's, do nothing.
void SuspendedServer::resume() {
    for (const pid_t pid : pids_)
        ::kill(pid, SIGCONT);
    pids_.clear();
}

}  // namespace norvi::helper::pulsetest
