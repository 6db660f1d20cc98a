// The arithmetic of the viewer's video statistics: frame latency and the
// figures of a closed window.
#pragma once

#include <cstdint>

#include "session/viewer_session.h"

namespace remote {

// Milliseconds from the capture of a picture to its decoding, both on this
// computer's clock (microseconds).
double frame_latency_ms(int64_t decoded_us, int64_t captured_us);

// Counts the pictures of one Video message, decoded at decoded_us from a
// capture at captured_us, into a window's latency sum (each picture counts)
// and largest latency.
void add_frame_latency(int64_t decoded_us, int64_t captured_us, uint64_t pictures, double& latency_sum_ms,
                       double& latency_max_ms);

// Fills the window's figures into shown: pictures per second, megabits per
// second of video data, and the mean and largest latency of its pictures.
void close_video_window(double seconds, uint64_t frames, uint64_t bytes, double latency_sum_ms,
                        double latency_max_ms, ViewerStats& shown);

}  // namespace remote
