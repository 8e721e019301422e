#pragma once

#include <sys/types.h>
#include <cstddef>

namespace norvi::engine {

// One read of up to `size` bytes from the descriptor, retrying EINTR. On a non-blocking
// descriptor (one the parent handed over) with nothing to read yet, it waits until there is
// something, so 0 means the end of the input and nothing else. -1 (errno set) is a read error.
ssize_t readInput(int fd, char* buffer, std::size_t size);

}  // namespace norvi::engine
