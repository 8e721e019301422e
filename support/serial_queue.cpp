#include "support/serial_queue.h"

#include <future>
#include <pthread.h>

namespace norvi {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    worker_ = std::thread([state = state_, label = label_] { run(*state, label); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (worker_.get_id() == std::this_thread::get_id()) {
        worker_.detach();  // the last reference went in a block of this queue
    } else {
        worker_.join();
    }
}

void SerialQueue::post(std::function<void()> block) {
    {
        std::lock_guard lock(state_->mutex);
        state_->blocks.push_back(std::move(block));
    }
    state_->wake.notify_one();
}

void SerialQueue::flush() {
    std::promise<void> done;
    post([&done] { done.set_value(); });
    done.get_future().wait();
}

void SerialQueue::run(State& state, const std::string& label) {
    pthread_setname_np(pthread_self(),
                       label.substr(label.size() > 15 ? label.size() - 15 : 0).c_str());
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [&state] { return state.stopping || !state.blocks.empty(); });
        if (state.blocks.empty()) {
            return;
        }
        std::function<void()> block = std::move(state.blocks.front());
        state.blocks.pop_front();
        lock.unlock();
        block();
        // Gone before the next block runs (a flush relies on it), and outside the lock, since
        // whatever it held may post to this queue, or destroy it, as it goes.
        block = nullptr;
        lock.lock();
    }
}

}  // namespace norvi
