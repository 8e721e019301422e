#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace norvi::webauth::linux_desktop {

// Runs `work` on a thread of its own and waits at most `limit` for its result: for a desktop
// service (an X server, a session bus) that may take a connection and never answer, which must
// not hold the host's main thread. Nothing when `work` has not finished by then; the thread then
// runs on by itself, and its result is dropped.
template <typename Result>
std::optional<Result> finishedWithin(std::chrono::milliseconds limit,
                                     std::function<Result()> work) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        Result result = work();
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->finished.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    shared->finished.wait_for(lock, limit, [&] { return shared->result.has_value(); });
    return shared->result;
}

}  // namespace norvi::webauth::linux_desktop
