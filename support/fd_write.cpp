#include "support/fd_write.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace norvi {
namespace {

// Blocks until the descriptor takes bytes again; false (errno set) when the wait itself fails.
// A descriptor whose reader has gone counts as writable: the next write reports EPIPE.
bool waitUntilWritable(int fd) {
    pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
    for (;;) {
        if (::poll(&entry, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (errno == EINTR)
            continue;
        // A non-blocking descriptor (one the parent handed over) is full, not broken.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd))
            continue;
        return false;
    }
    return true;
}

void holdClosedStandardDescriptors() {
    const struct {
        int descriptor;
        int flags;
    } standard[] = {{STDIN_FILENO, O_WRONLY}, {STDOUT_FILENO, O_RDONLY}, {STDERR_FILENO, O_RDONLY}};
    for (const auto& [descriptor, flags] : standard) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one, since the lower ones are open by now.
        const int held = ::open("/dev/null", flags);
        if (held >= 0 && held != descriptor) {
            ::dup2(held, descriptor);
            ::close(held);
        }
    }
}

std::string standardOutputWriteFailure(int errorNumber) {
    // The generic category gives the C library's text without its thread-unsafe buffer.
    return "Failed to write to standard output: " + std::generic_category().message(errorNumber);
}

}  // namespace norvi
