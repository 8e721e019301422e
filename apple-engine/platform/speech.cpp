/*
 * Names asset statuses and implements a bounded queue between one producing and one consuming
 * thread. changed_ wakes the consumer on a new item or the end of the stream, and space_ wakes the
 * producer on new room or the end. finish() lets the consumer drain what is queued before next()
 * returns nothing, while close() empties the queue at once.
 */
#include "apple-engine/platform/speech.h"

#include <algorithm>

namespace norvi::engine {

std::string_view assetStatusName(AssetStatus status) {
    switch (status) {
        case AssetStatus::unsupported:
            return "unsupported";
        case AssetStatus::supported:
            return "supported";
        case AssetStatus::downloading:
            return "downloading";
        case AssetStatus::installed:
            return "installed";
    }
    // Reached only for a value outside the four enumerators.
    return "unknown";
}

AnalyzerInputStream::AnalyzerInputStream(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

void AnalyzerInputStream::append(AnalyzerInput input) {
    {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return closed_ || finished_ || items_.size() < capacity_; });
        // Input after finish() or close() is dropped.
        if (closed_ || finished_)
            return;
        items_.push_back(std::move(input));
    }
    changed_.notify_one();
}

void AnalyzerInputStream::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_one();
    space_.notify_all();
}

std::optional<AnalyzerInput> AnalyzerInputStream::next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ || closed_ || !items_.empty(); });
    if (items_.empty() || closed_)
        return std::nullopt;
    AnalyzerInput input = std::move(items_.front());
    items_.pop_front();
    // Unlocked before notifying, so the woken producer does not block on the mutex at once.
    lock.unlock();
    space_.notify_one();
    return input;
}

void AnalyzerInputStream::close() {
    // The dropped items are destroyed when this goes out of scope, after the lock is released.
    std::deque<AnalyzerInput> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(items_);
    }
    changed_.notify_all();
    space_.notify_all();
}

std::size_t AnalyzerInputStream::buffered() {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace norvi::engine
