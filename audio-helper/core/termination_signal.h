#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

namespace norvi::helper {

// Returns once the process has received SIGINT or SIGTERM, or at once when the waiting
// operation is cancelled. The first signal switches both signals to "ignore" for the rest of the
// process, so a second one neither interrupts the shutdown nor ends the process, and it is kept:
// a wait that begins after it (or that an earlier, cancelled wait missed) returns at once. A
// cancelled wait leaves the signals caught, never at their default action. Never fails.
asio::awaitable<void> waitForTerminationSignal();

// Whether SIGINT or SIGTERM has arrived while caught. Lock-free; any thread may ask.
bool terminationSignalArrived();

// Starts catching SIGINT and SIGTERM now (once per process), so that a signal that arrives
// before the wait begins (while a stream is starting) is not lost: the wait then returns at once.
void catchTerminationSignals();

// For a wait that blocks its thread (a platform call that may never return): blocks until
// `descriptor` is readable, a termination signal has arrived (only while the signals are caught),
// `abandoned` holds (asked every 50 ms and at once: the output that would carry the result has
// gone away), or `limit` has passed (none: no limit). A signal is kept for the next wait, as
// above. Meant for a time when no other wait for the signals runs.
enum class BlockingWaitEnd { ready, terminationSignal, abandoned, timeLimit };
BlockingWaitEnd waitForDescriptorOrTerminationSignal(int descriptor,
                                                     std::optional<std::chrono::nanoseconds> limit,
                                                     const std::function<bool()>& abandoned = {});

}  // namespace norvi::helper
