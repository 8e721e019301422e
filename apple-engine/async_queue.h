#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace norvi::engine {

// An unbounded queue filled from any thread and read by one coroutine on a single-threaded
// executor. The producer ends it with finish(), optionally with a failure the reader sees
// after the items before it.
//
// A producer may outlive the reader, its coroutine and its executor (a recognizer thread that
// delivers after the program's loop has gone): the wake is posted under the lock, and a
// waiting pop that goes away takes its wake back under the same lock, so nothing is ever
// posted to a reader or an executor that is gone.
template <typename T>
class AsyncQueue {
  public:
    void push(T item) {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        items_.push_back(std::move(item));
        wakeReader();
    }

    void finish(std::exception_ptr failure = nullptr) {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        failure_ = std::move(failure);
        wakeReader();
    }

    // The next item, or nothing once the queue has finished; rethrows the failure it
    // finished with.
    asio::awaitable<std::optional<T>> pop() {
        auto executor = co_await asio::this_coro::executor;
        for (;;) {
            auto signal = std::make_shared<asio::steady_timer>(
                executor, asio::steady_timer::time_point::max());
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    std::optional<T> item(std::move(items_.front()));
                    items_.pop_front();
                    co_return item;
                }
                if (finished_) {
                    if (failure_)
                        std::rethrow_exception(failure_);
                    co_return std::nullopt;
                }
                // The cancel runs on the reader's executor, after the wait below has begun, and
                // finds nothing to cancel once this pop has gone.
                wake_ = [executor, weakSignal = std::weak_ptr(signal)] {
                    asio::post(executor, [weakSignal] {
                        if (auto waiting = weakSignal.lock())
                            waiting->cancel();
                    });
                };
            }
            // Resumed or destroyed (its loop gone with it), the wait takes back a wake not used.
            WakeWithdrawal withdrawal{*this};
            std::error_code ignored;
            co_await signal->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }

  private:
    struct WakeWithdrawal {
        AsyncQueue& queue;
        ~WakeWithdrawal() {
            std::lock_guard lock(queue.mutex_);
            queue.wake_ = nullptr;
        }
    };

    // Called with the lock held.
    void wakeReader() {
        if (auto wake = std::exchange(wake_, nullptr))
            wake();
    }

    std::mutex mutex_;
    std::deque<T> items_;
    bool finished_ = false;
    std::exception_ptr failure_;
    std::function<void()> wake_;
};

}  // namespace norvi::engine
