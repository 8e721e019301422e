#pragma once

#include <string>
#include <string_view>

namespace norvi {

// Hands all of `bytes` to the descriptor, retrying short writes and EINTR, with no user-space
// buffering. On a non-blocking descriptor that is full it waits until it is writable and
// writes the rest. Returns false when the descriptor refused the bytes (for example EPIPE);
// what was written up to then stays written.
bool writeAll(int fd, std::string_view bytes);

// A standard descriptor the program was started without would be taken by the next descriptor
// it opens (a socket, an eventfd, a file), and the records meant for standard output would go
// there. Each closed one is held by /dev/null, opened the other way round: a write to a closed
// standard output or error (a read of a closed standard input) still fails with EBADF, as it
// would have. Called first thing in main, before any thread or descriptor exists.
void holdClosedStandardDescriptors();

// The message a program ends with once standard output refuses its records, for the error
// number of the failed write: "Failed to write to standard output: Broken pipe".
std::string standardOutputWriteFailure(int errorNumber);

}  // namespace norvi
