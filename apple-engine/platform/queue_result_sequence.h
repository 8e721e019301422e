#pragma once

#include <memory>
#include <optional>

#include "apple-engine/async_queue.h"
#include "apple-engine/platform/speech.h"

namespace norvi::engine {

// A transcriber's results as its recognizer thread pushes them onto a queue.
class QueueResultSequence final : public SpeechResultSequence {
  public:
    explicit QueueResultSequence(std::shared_ptr<AsyncQueue<SpeechResult>> queue)
        : queue_(std::move(queue)) {}
    // The queue lives as long as the pop that waits on it, however long this sequence does.
    asio::awaitable<std::optional<SpeechResult>> next() override {
        const auto queue = queue_;
        co_return co_await queue->pop();
    }

  private:
    std::shared_ptr<AsyncQueue<SpeechResult>> queue_;
};

}  // namespace norvi::engine
