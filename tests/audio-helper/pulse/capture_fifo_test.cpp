#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "audio-helper/core/platform/pulse_capture.h"

namespace norvi::helper::pulse {
namespace {

std::vector<float> ramp(std::size_t count, float first) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

void push(CaptureFifo& fifo, const std::vector<float>& samples) {
    fifo.push(samples.data(), samples.size() * sizeof(float));
}

TEST(CaptureFifo, WaitsFor40MillisecondsThenDeliversInOrderAndRefillsAfterRunningShort) {
    CaptureFifo fifo(1);
    std::vector<float> out(480, 0.0f);
    push(fifo, ramp(1500, 0));
    fifo.take(out.data(), 480, false);
    EXPECT_EQ(out, std::vector<float>(480, 0.0f));  // 1500 frames: not yet primed
    push(fifo, ramp(420, 1500));
    for (float first : {0.0f, 480.0f, 960.0f, 1440.0f}) {
        fifo.take(out.data(), 480, false);
        EXPECT_EQ(out, ramp(480, first));
    }
    // A short cycle adds what there is and leaves the rest of the cycle as it was.
    push(fifo, ramp(100, 1920));
    std::vector<float> shortCycle(480, -1.0f);
    fifo.take(shortCycle.data(), 480, true);
    EXPECT_EQ(shortCycle[0], 1920 - 1.0f);
    EXPECT_EQ(shortCycle[99], 2019 - 1.0f);
    EXPECT_EQ(shortCycle[100], -1.0f);
    // Then the stream waits to refill to 40 ms before it is mixed again.
    push(fifo, ramp(500, 2020));
    std::vector<float> afterUnderrun(480, 0.0f);
    fifo.take(afterUnderrun.data(), 480, false);
    EXPECT_EQ(afterUnderrun, std::vector<float>(480, 0.0f));
    EXPECT_EQ(fifo.frames(), 500u);
}

TEST(CaptureFifo, KeepsWholeFramesAndDropsTheOldestAudioBeyondAQuarterSecond) {
    CaptureFifo fifo(2);
    push(fifo, ramp(2 * 48000, 0));  // one second of stereo
    EXPECT_EQ(fifo.frames(), 1920u);
    std::vector<float> out(2 * 480);
    fifo.take(out.data(), 480, false);
    // The newest 40 ms are what is left, starting on a frame boundary.
    EXPECT_EQ(out.front(), 2 * (48000 - 1920));
    const float odd[3] = {1, 2, 3};
    fifo.push(odd, sizeof odd);  // one and a half frames: the half is dropped
    EXPECT_EQ(fifo.frames(), 1441u);
}

// A stall of the server leaves a backlog behind (its deliveries catch up at once); the stream
// comes back to its usual level within a second instead of keeping the delay for good, while a
// stream that holds no more than a cycle beyond its usual level loses nothing. The cycles come
// two at a time, as the capture's cycle thread takes them.
TEST(CaptureFifo, DropsABacklogThatLastsAWholeSecondAndNothingElse) {
    struct Case {
        const char* name;
        std::size_t backlog;  // frames delivered at once before steady deliveries
        bool drops;
    };
    const Case cases[] = {
        {"steady", 0, false},
        {"one cycle early", 480, false},
        {"150 ms stall", 7200, true},
        {"200 ms stall", 9600, true},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        CaptureFifo fifo(1);
        std::vector<float> out(480);
        float delivered = 0;
        const auto deliver = [&](std::size_t frames) {
            push(fifo, ramp(frames, delivered));
            delivered += static_cast<float>(frames);
        };
        deliver(1920 + entry.backlog);
        // Whatever a take gives is in order, and only one take may skip ahead.
        float expected = -1;
        int skips = 0;
        for (int wake = 0; wake < 75; ++wake) {
            for (int cycle = 0; cycle < 2; ++cycle) {
                fifo.take(out.data(), 480, false);
                if (expected >= 0 && out.front() != expected)
                    ++skips;
                EXPECT_EQ(out.back(), out.front() + 479);
                expected = out.back() + 1;
            }
            deliver(960);
        }
        EXPECT_EQ(skips, entry.drops ? 1 : 0);
        // Before the next takes: the usual 40 ms, or that and what was kept.
        EXPECT_EQ(fifo.frames(), entry.drops ? 1920u : 1920u + entry.backlog);
    }
}

}  // namespace
}  // namespace norvi::helper::pulse
