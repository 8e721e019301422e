#include "apple-engine/input_read.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>

namespace norvi::engine {

ssize_t readInput(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        if (count >= 0)
            return count;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        // A closed writer or an error shows as readable too: the next read reports it.
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&entry, 1, -1) < 0 && errno != EINTR)
            return -1;
    }
}

}  // namespace norvi::engine
