/*
 * Starts external programs with their standard input and output joined to one socket, and ends
 * them along with whatever they started. The constructor spawns the program in a new process
 * group, with the child end of a socket pair as its stdin and stdout, and keeps the other end.
 * stop() closes that end, waits out a grace period, kills the group and reaps the process; the
 * destructor calls it. runProgram pumps input into the socket and collects output with poll()
 * until the child closes its end, all under one deadline. isOnPath mirrors the PATH search
 * posix_spawnp performs.
 */
#include "apple-engine/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

// The engine's own environment, passed unchanged to every child.
extern char** environ;

namespace norvi::engine {
namespace {

using Clock = std::chrono::steady_clock;

std::string errorText(int error) {
    return std::strerror(error);
}

// Owns the spawn attributes for the length of one posix_spawnp call.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    explicit SpawnSettings(int childSocket) {
        posix_spawn_file_actions_init(&actions);
        // dup2 gives the child copies without close-on-exec, so stdin and stdout survive the exec
        // while the original socket, opened with SOCK_CLOEXEC, does not.
        posix_spawn_file_actions_adddup2(&actions, childSocket, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childSocket, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_init(&attributes);
        // Its own process group, every signal at its default and none blocked, whatever the
        // engine inherited from its parent.
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setsigmask(&attributes, &none);
        // Group 0 with POSIX_SPAWN_SETPGROUP makes the child the leader of a new group whose id is
        // its pid, which stop() relies on when it signals -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSettings() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// With WNOHANG a still-running child makes waitid return 0 without filling info, so the
// zero-initialised si_pid tells that case apart from an exit.
bool hasExited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the program a zombie, so its process group cannot be reused before the
    // rest of the group has been killed.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
    if (arguments.empty())
        throw ChildProcessError("No program to start.");
    int sockets[2];
    // SOCK_CLOEXEC keeps both ends out of every other program the engine spawns.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        throw ChildProcessError("Could not start " + arguments.front() + ": " + errorText(errno));
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int error = 0;
    {
        // Scoped so the file actions and attributes are destroyed right after the spawn.
        SpawnSettings settings(sockets[1]);
        error = ::posix_spawnp(&pid_, argv.front(), &settings.actions, &settings.attributes,
                               argv.data(), environ);
    }
    ::close(sockets[1]);
    // The child end is closed above whether or not the spawn worked, so the engine's end later
    // reads end-of-file once the child and its group have closed theirs.
    if (error != 0) {
        ::close(sockets[0]);
        // posix_spawnp leaves the pid unspecified on failure; -1 marks no process.
        pid_ = -1;
        throw ChildProcessError("Could not start " + arguments.front() + ": " + errorText(error));
    }
    socket_ = sockets[0];
}

ChildProcess::~ChildProcess() {
    stop();
}

int ChildProcess::releaseSocket() {
    return std::exchange(socket_, -1);
}

// With the default 500 ms, a child exiting after 120 ms is noticed within about 5 ms, then the
// group kill reaches only processes it left running; one still running at 500 ms is killed and its
// status shows SIGKILL.
std::optional<int> ChildProcess::stop(std::chrono::milliseconds grace) {
    // Closing our end is what lets the child see the end of its input.
    if (socket_ >= 0)
        ::close(std::exchange(socket_, -1));
    if (pid_ < 0)
        return std::nullopt;
    const auto deadline = Clock::now() + grace;
    while (!hasExited(pid_) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // Blocking wait, retried on EINTR; it reaps the zombie hasExited left in place.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // A second stop(), such as the destructor's after an explicit one, then returns nothing.
    pid_ = -1;
    return status;
}

bool isOnPath(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    // posix_spawnp's own default when PATH is unset.
    std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
    for (;;) {
        // For "/bin:/usr/bin" the first pass checks /bin/program and drops "/bin:"; the second
        // finds no colon, so end equals the size, checks /usr/bin/program and returns false if
        // that fails.
        const std::size_t end = std::min(directories.find(':'), directories.size());
        const std::string directory(directories.substr(0, end));
        // An empty entry, as in "/bin::/usr/bin" or a leading colon, means the current directory.
        if (::access(((directory.empty() ? "." : directory) + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (end == directories.size())
            return false;
        directories.remove_prefix(end + 1);
    }
}

std::optional<std::string> runProgram(const std::vector<std::string>& arguments,
                                      std::string_view input, std::chrono::milliseconds timeout) {
    // One deadline covers writing, reading and the wait for the exit.
    const auto deadline = Clock::now() + timeout;
    std::optional<ChildProcess> child;
    try {
        // Held in an optional so a start failure is caught here while every later return still
        // stops the child through its destructor.
        child.emplace(arguments);
    } catch (const ChildProcessError&) {
        return std::nullopt;
    }
    const int fd = child->socket();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (input.empty())
        ::shutdown(fd, SHUT_WR);
    std::string output;
    std::size_t written = 0;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            child->stop(std::chrono::milliseconds(0));
            return std::nullopt;
        }
        // POLLOUT only while input remains; otherwise poll would wake at once on a writable
        // socket.
        pollfd watched{fd, static_cast<short>(POLLIN | (written < input.size() ? POLLOUT : 0)), 0};
        if (::poll(&watched, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if ((watched.revents & POLLOUT) != 0) {
            const ssize_t sent = ::send(fd, input.data() + written, input.size() - written,
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                return std::nullopt;
            // A send that failed with EAGAIN or EINTR counts as zero bytes.
            written += sent > 0 ? static_cast<std::size_t>(sent) : 0;
            if (written == input.size())
                ::shutdown(fd, SHUT_WR);
        }
        // POLLHUP is read too, so the last read returns 0 and ends the loop.
        if ((watched.revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count == 0)
                break;
            if (count < 0 && errno != EAGAIN && errno != EINTR)
                return std::nullopt;
            if (count > 0)
                output.append(buffer, static_cast<std::size_t>(count));
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // What is left of the timeout becomes the grace for the exit: a 2000 ms timeout with 1400 ms
    // spent gives 600 ms, and an overrun gives 0.
    const std::optional<int> status = child->stop(std::max(left, std::chrono::milliseconds(0)));
    // Only a normal exit with status 0 yields the output.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::nullopt;
    return output;
}

}  // namespace norvi::engine
