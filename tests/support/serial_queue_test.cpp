#include "support/serial_queue.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norvi {
namespace {

TEST(SerialQueue, RunsBlocksInOrderAndFlushWaitsForThem) {
    SerialQueue queue("com.norvi.test-queue");
    std::vector<int> seen;  // touched only by the queue's worker until flush returns
    for (int i = 0; i < 1000; ++i) {
        queue.post([&seen, i] {
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            seen.push_back(i);
        });
    }
    queue.flush();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(SerialQueue, BlocksFromManyThreadsNeverOverlap) {
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> total{0};
    {
        SerialQueue queue("com.norvi.test-queue");
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p) {
            producers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    queue.post([&] {
                        if (running.fetch_add(1) != 0) ++overlaps;
                        ++total;
                        running.fetch_sub(1);
                    });
                }
            });
        }
        for (auto& producer : producers) producer.join();
        // Destroying the queue runs what is still queued.
    }
    EXPECT_EQ(total.load(), 800);
    EXPECT_EQ(overlaps.load(), 0);
}

// A block that holds the last reference to the queue's owner destroys the queue on its own
// worker: that must end cleanly, not abort the process on a thread joining itself.
TEST(SerialQueue, ABlockMayLetGoOfTheLastReferenceToItsQueue) {
    struct Owner {
        SerialQueue queue{"com.norvi.test-queue"};
    };
    auto owner = std::make_shared<Owner>();
    const std::weak_ptr<Owner> watched = owner;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> laterBlockRan{false};
    owner->queue.post([owner, released] { released.wait(); });
    owner->queue.post([&laterBlockRan] { laterBlockRan = true; });
    owner.reset();
    release.set_value();
    for (int i = 0; i < 1000 && !(watched.expired() && laterBlockRan); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(laterBlockRan);
}

}  // namespace
}  // namespace norvi
