#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace norvi {

// One worker thread that runs posted blocks one at a time, in the order they were posted.
// Blocks still queued when the queue is destroyed are run before the worker ends. A block may
// hold the last reference to the queue's owner: the queue then goes on its own worker, which
// finishes what is queued and ends by itself.
class SerialQueue {
public:
    // `label` names the worker thread (cut to the 15 bytes Linux keeps).
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> block);
    // Returns once every block posted before the call has run and been destroyed. Must not be
    // called from a block of this queue.
    void flush();

    const std::string& label() const { return label_; }

private:
    // Shared with the worker, which may outlive the queue (see above).
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> blocks;
        bool stopping = false;
    };
    static void run(State& state, const std::string& label);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace norvi
