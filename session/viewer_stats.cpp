/*
 * Turns decode and capture times into the viewer's shown figures: latency per picture, a window's
 * weighted latency sum and maximum, and at window close the picture rate, megabit rate and mean
 * latency.
 */
#include "session/viewer_stats.h"

#include <algorithm>

namespace remote {

double frame_latency_ms(int64_t decoded_us, int64_t captured_us) {
    return static_cast<double>(decoded_us - captured_us) / 1000.0;
}

void add_frame_latency(int64_t decoded_us, int64_t captured_us, uint64_t pictures, double& latency_sum_ms,
                       double& latency_max_ms) {
    const double latency = frame_latency_ms(decoded_us, captured_us);
    // All pictures of one Video message share one decode time, so its latency counts once per
    // picture: 2 pictures at 30 ms add 60.
    latency_sum_ms += latency * static_cast<double>(pictures);
    latency_max_ms = std::max(latency_max_ms, latency);
}

void close_video_window(double seconds, uint64_t frames, uint64_t bytes, double latency_sum_ms,
                        double latency_max_ms, ViewerStats& shown) {
    shown.fps = static_cast<double>(frames) / seconds;
    shown.mbps = static_cast<double>(bytes) * 8.0 / seconds / 1e6;
    // A window without pictures shows 0 instead of dividing by zero; 30 pictures summing 900 ms
    // give 30 ms.
    shown.latency_ms = frames > 0 ? latency_sum_ms / static_cast<double>(frames) : 0.0;
    shown.latency_max_ms = latency_max_ms;
}

}  // namespace remote
