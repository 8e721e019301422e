// norvi-apple-engine on the non-blocking pipes a parent may hand over (its own, shared with
// the child): the engine waits for its input and for room on its output, and its input ends
// only where the parent closes it.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/apple-engine/engine_process.h"

extern char** environ;

namespace norvi::engine {
namespace {

using norvi::testing::readFile;
using norvi::testing::TemporaryDirectory;

const testing::Environment defaultMachine{{"NORVI_SIMULATION", "default"},
                                          {"NORVI_APPLE_ENGINE_DEBUG", std::nullopt}};

struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
};

Pipe makePipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {fds[0], fds[1]};
}

void setNonBlocking(int fd) {
    EXPECT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

int bytesWaiting(int readEnd) {
    int count = 0;
    EXPECT_EQ(::ioctl(readEnd, FIONREAD, &count), 0);
    return count;
}

// Checks the condition every millisecond; false when it has not held within 20 s.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Everything until the end of the pipe, or what came until nothing more came for 20 s.
std::string readToEnd(int readEnd) {
    std::string bytes;
    char buffer[65536];
    pollfd entry{.fd = readEnd, .events = POLLIN, .revents = 0};
    while (::poll(&entry, 1, 20000) > 0) {
        const ssize_t count = ::read(readEnd, buffer, sizeof buffer);
        if (count <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

// The engine on the default simulated machine with the given standard input and output; its
// standard error goes to a file.
class Engine {
  public:
    Engine(const std::vector<std::string>& arguments, int inputFd, int outputFd)
        : errorPath_(directory_.path() + "/stderr") {
        const int errorFd = ::open(errorPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (!text.starts_with("NORVI_SIMULATION=") &&
                !text.starts_with("NORVI_APPLE_ENGINE_DEBUG="))
                environment.push_back(text);
        }
        environment.push_back("NORVI_SIMULATION=default");
        std::vector<std::string> argv{::norvi::testing::builtProgram("norvi-apple-engine")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
        EXPECT_EQ(::posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr,
                                pointers(argv).data(), pointers(environment).data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(errorFd);
    }
    ~Engine() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // True once the process has ended; it stays to be waited for.
    bool hasEnded() const {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }

    // The exit status; -1 when the process had not ended within 20 s (it is killed then).
    int wait() {
        if (!waitFor([&] { return hasEnded(); }))
            ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *status_;
    }

    std::string standardError() const { return readFile(errorPath_); }

  private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> result;
        for (std::string& text : texts)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    TemporaryDirectory directory_;
    std::string errorPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// 16 kHz mono 16-bit little-endian: half a second of silence, a second of a loud 440 Hz tone
// (speech to the simulated recognizer), half a second of silence.
std::string speech() {
    std::string bytes;
    for (int frame = 0; frame < 32000; ++frame) {
        const bool loud = frame >= 8000 && frame < 24000;
        const auto sample = static_cast<std::int16_t>(
            loud ? std::lround(16000 * std::sin(2 * std::numbers::pi * 440 * frame / 16000.0)) : 0);
        bytes += static_cast<char>(sample & 0xFF);
        bytes += static_cast<char>((sample >> 8) & 0xFF);
    }
    return bytes;
}

std::vector<std::string> pieces(const std::string& bytes, std::size_t size) {
    std::vector<std::string> result;
    for (std::size_t offset = 0; offset < bytes.size(); offset += size)
        result.push_back(bytes.substr(offset, size));
    return result;
}

TEST(EnginePipes, ANonBlockingInputEndsWhereTheParentClosesItNotWhereItPauses) {
    std::string words;
    for (int index = 1; index <= 30; ++index)
        words += "word" + std::to_string(index) + " ";
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> input;
    } cases[] = {
        {{"translate", "--language", "en", "--target", "de"}, pieces(words, 6)},
        {{"transcribe", "--language", "en"}, pieces(speech(), 1000)},
    };
    TemporaryDirectory directory;
    for (const auto& [arguments, input] : cases) {
        SCOPED_TRACE(arguments.front());
        std::string whole;
        for (const std::string& piece : input)
            whole += piece;
        // What a blocking pipe gives.
        const auto expected = testing::runEngine(arguments, defaultMachine, whole);
        ASSERT_EQ(expected.exitStatus, 0) << expected.standardError;

        const std::string outputPath = directory.path() + "/" + arguments.front();
        const int outputFd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const Pipe pipe = makePipe();
        setNonBlocking(pipe.readEnd);
        Engine engine(arguments, pipe.readEnd, outputFd);
        ::close(outputFd);
        // Each piece is read before the next one comes: in between the input has nothing to
        // read, and only the close at the end ends it.
        for (const std::string& piece : input) {
            if (engine.hasEnded())
                break;
            ASSERT_EQ(::write(pipe.writeEnd, piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
            ASSERT_TRUE(
                waitFor([&] { return bytesWaiting(pipe.readEnd) == 0 || engine.hasEnded(); }));
        }
        ::close(pipe.writeEnd);
        EXPECT_EQ(engine.wait(), 0);
        EXPECT_EQ(readFile(outputPath), expected.standardOutput);
        EXPECT_EQ(engine.standardError(), "");
        ::close(pipe.readEnd);
    }
}

TEST(EnginePipes, AFullNonBlockingOutputIsWaitedOnAndGetsTheWholeRecord) {
    TemporaryDirectory directory;
    std::string text;
    while (text.size() < 256 * 1024)
        text += "a record far larger than the pipe ";
    const int inputFd = ::open(directory.writeFile("input", text).c_str(), O_RDONLY | O_CLOEXEC);
    const Pipe pipe = makePipe();
    setNonBlocking(pipe.writeEnd);
    Engine engine({"translate", "--language", "en", "--target", "de"}, inputFd, pipe.writeEnd);
    ::close(inputFd);
    ::close(pipe.writeEnd);
    // Read only once the pipe is full, so the engine meets a full output.
    const int capacity = ::fcntl(pipe.readEnd, F_GETPIPE_SZ);
    ASSERT_TRUE(
        waitFor([&] { return engine.hasEnded() || bytesWaiting(pipe.readEnd) >= capacity; }));
    const std::string output = readToEnd(pipe.readEnd);
    ::close(pipe.readEnd);
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_EQ(engine.standardError(), "");
    const std::string expected =
        nlohmann::json({{"translation", "[de] " + text}, {"type", "translation"}}).dump() + "\n";
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected);
}

}  // namespace
}  // namespace norvi::engine
