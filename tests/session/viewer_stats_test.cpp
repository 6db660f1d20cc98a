// The viewer's video statistics from given times and counts.
#include <gtest/gtest.h>

#include "session/viewer_stats.h"

namespace remote {
namespace {

TEST(ViewerStatsMath, FrameLatencyInMilliseconds) {
    struct Case {
        int64_t decoded_us, captured_us;
        double ms;
    };
    const Case cases[] = {
        {1'000'000'012'345, 1'000'000'000'000, 12.345},
        {5'000'250, 5'000'000, 0.25},
        {2'000'000, 2'000'000, 0.0},
        {3'000'000, 3'001'500, -1.5},  // a clock estimate a little off
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(frame_latency_ms(c.decoded_us, c.captured_us), c.ms) << c.decoded_us - c.captured_us;
}

TEST(ViewerStatsMath, EveryPictureCountsInTheWindowLatency) {
    struct Message {
        int64_t decoded_us, captured_us;
        uint64_t pictures;
    };
    // 10 ms for one picture, 40 ms for a message that gave two.
    const Message messages[] = {{1'010'000, 1'000'000, 1}, {2'040'000, 2'000'000, 2}};
    double sum = 0;
    double max = 0;
    uint64_t frames = 0;
    for (const Message& m : messages) {
        add_frame_latency(m.decoded_us, m.captured_us, m.pictures, sum, max);
        frames += m.pictures;
    }
    EXPECT_DOUBLE_EQ(sum, 90.0);
    EXPECT_DOUBLE_EQ(max, 40.0);
    ViewerStats shown;
    close_video_window(1.5, frames, 0, sum, max, shown);
    EXPECT_DOUBLE_EQ(shown.latency_ms, 30.0);
    EXPECT_DOUBLE_EQ(shown.latency_max_ms, 40.0);
    EXPECT_DOUBLE_EQ(shown.fps, 2.0);
}

TEST(ViewerStatsMath, ClosedWindowFigures) {
    struct Case {
        double seconds;
        uint64_t frames, bytes;
        double latency_sum, latency_max;
        double fps, mbps, latency, max;
    };
    const Case cases[] = {
        {1.0, 30, 750'000, 450.0, 22.5, 30.0, 6.0, 15.0, 22.5},
        {1.25, 30, 250'000, 300.0, 25.0, 24.0, 1.6, 10.0, 25.0},
        {2.0, 0, 1'000, 0.0, 0.0, 0.0, 0.004, 0.0, 0.0},  // bytes that made no picture
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        ViewerStats shown;
        shown.rtt_ms = 3.5;
        shown.frames = 77;
        close_video_window(c.seconds, c.frames, c.bytes, c.latency_sum, c.latency_max, shown);
        EXPECT_DOUBLE_EQ(shown.fps, c.fps);
        EXPECT_DOUBLE_EQ(shown.mbps, c.mbps);
        EXPECT_DOUBLE_EQ(shown.latency_ms, c.latency);
        EXPECT_DOUBLE_EQ(shown.latency_max_ms, c.max);
        EXPECT_EQ(shown.rtt_ms, 3.5);  // the rest is left alone
        EXPECT_EQ(shown.frames, 77u);
    }
}

}  // namespace
}  // namespace remote
