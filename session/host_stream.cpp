// The stream thread of an admitted viewer: paced capture, change detection,
// encoding and the Video, StreamInfo and CursorShape messages.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "session/host_session.h"

namespace remote {

namespace {

struct Preset {
    int32_t fps;
    double bits_per_pixel;
};

constexpr Preset kPresets[3] = {{5, 0.1}, {30, 0.1}, {60, 0.18}};
constexpr int32_t kBalancedLadder[4] = {30, 20, 15, 10};
constexpr int kRefinements = 15;
constexpr int64_t kRefineKeySpacingUs = 10'000'000;
// A capturer that waits for changes returns this long before the next tick.
constexpr int64_t kGrabMarginUs = 2'000;

bool is_hardware(const std::string& name) { return !name.empty() && name.rfind("lib", 0) != 0; }

std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

}  // namespace

void HostSession::run_stream(Connection& connection, ViewerState& viewer) {
    try {
        stream_loop(connection, viewer);
    } catch (...) {
        std::string what;
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown error";
        }
        host_log("stream failed: %s", what);
        connection.send(MessageType::Bye, PayloadWriter().put_string("host error: " + what).bytes);
        connection.close();
    }
}

void HostSession::stream_loop(Connection& connection, ViewerState& viewer) {
    using Clock = std::chrono::steady_clock;
    const HostTimings& timings = options_.timings;
    auto ended = [&] { return connection.closed.load() || connection.closing.load(); };
    if (ended()) return;

    Capturer& capturer = *viewer.capturer;
    std::unique_ptr<H264Encoder> encoder = make_encoder_ ? make_encoder_() : nullptr;

    // Quality: a preset of the table, or custom.
    int32_t preset = static_cast<uint32_t>(options_.quality) <= 2 ? options_.quality : -1;
    int32_t fps = 0;
    double bits_per_pixel = 0;
    int64_t interval_us = 0;
    auto set_rate = [&](int32_t rate) {
        fps = rate;
        interval_us = 1'000'000 / fps;
    };
    if (preset >= 0) {
        set_rate(kPresets[preset].fps);
        bits_per_pixel = kPresets[preset].bits_per_pixel;
    } else {
        set_rate(std::clamp(options_.fps, 1, 120));
        bits_per_pixel = options_.bits_per_pixel;
    }

    Clock::time_point next_tick = Clock::now();
    const int64_t start_us = now_us();
    bool capturer_draws_cursor = true;
    std::vector<std::string> excluded;
    bool reopen = false;
    int64_t last_open_try_us = 0;
    int32_t encoded_width = 0;
    int32_t encoded_height = 0;
    std::vector<uint8_t> previous_picture;
    int refine_left = 0;
    int unchanged_ticks = 0;
    int64_t last_refine_key_us = 0;
    int empty_results = 0;
    int64_t capture_failed_since_us = 0;
    uint64_t cursor_shape_id = ~uint64_t{0};
    bool cursor_visible = false;
    double cursor_scale = 0;
    int64_t view_change_us = 0;
    int step = 0;
    int good_windows = 0;
    int64_t window_start_us = start_us;
    uint32_t ticks_in_window = 0;
    uint32_t held_in_window = 0;
    uint32_t sent = 0;
    std::vector<EncodedPacket> packets;
    // Rows changed since the last encode, as the capturer reported them.
    bool rows_unknown = true;
    int32_t rows_top = 0;
    int32_t rows_bottom = 0;

    struct Counts {
        uint32_t ticks = 0, held = 0, capture_failed = 0, changed = 0, refined = 0, key = 0, encoded = 0,
                 packets = 0;
        uint64_t bytes = 0;
    } counts;
    int64_t stats_start_us = start_us;
    int64_t rates_start_us = start_us;
    uint64_t rate_messages = 0;
    uint64_t rate_bytes = 0;

    auto fail = [&](const std::string& log_text, const std::string& error, const std::string& bye) {
        host_log("%s", log_text);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_.last_error = error;
        }
        connection.send(MessageType::Bye, PayloadWriter().put_string(bye).bytes);
    };

    while (!ended()) {
        // 1. Pace: a late tick is not made up for.
        next_tick = std::max(Clock::now(), next_tick + std::chrono::microseconds(interval_us));
        std::this_thread::sleep_until(next_tick);
        if (ended()) break;
        const int64_t now = now_us();

        // 3. Statistics line.
        if (now - stats_start_us >= timings.stats_period_us) {
            host_log("%s", format_line("5s: ticks %u, held (waiting for acks) %u, capture failed %u, changed %u, "
                                       "refined %u, key %u, encoded %u, packets %u, %u kB, acked %u/%u",
                                       counts.ticks, counts.held, counts.capture_failed, counts.changed,
                                       counts.refined, counts.key, counts.encoded, counts.packets,
                                       static_cast<unsigned>(counts.bytes / 1024), acked_frame_.load(), sent));
            counts = Counts();
            stats_start_us = now;
        }
        // 4. Rates for the status.
        if (now - rates_start_us >= timings.rate_period_us) {
            const double seconds = static_cast<double>(now - rates_start_us) / 1e6;
            std::lock_guard<std::mutex> lock(mutex_);
            state_.fps = static_cast<double>(rate_messages) / seconds;
            state_.mbps = static_cast<double>(rate_bytes) * 8.0 / seconds / 1e6;
            rate_messages = 0;
            rate_bytes = 0;
            rates_start_us = now;
        }
        ++ticks_in_window;

        // The tick's body; `break` out of it ends the tick (counted below).
        bool finish = false;
        do {
            // 6. Acknowledgement window.
            if (sent - acked_frame_.load() >= static_cast<uint32_t>(std::max(options_.max_unacked_frames, 0))) {
                ++counts.held;
                ++held_in_window;
                break;
            }

            // 7. Monitor request.
            const int32_t monitor = viewer.monitor_request.exchange(-2);
            if (monitor != -2) {
                std::string error;
                if (capturer.select_monitor(monitor, error)) {
                    const Monitor shown = capturer.monitor();
                    {
                        std::lock_guard<std::mutex> lock(viewer.injector_mutex);
                        viewer.shown_monitor = shown;
                    }
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        state_.monitor = shown;
                    }
                    viewer.monitor_changed.store(true);
                    host_log("showing %s", monitor < 0 ? std::string("all monitors")
                                                       : "monitor " + std::to_string(monitor + 1));
                    reopen = true;
                } else {
                    host_log("monitor %s: %s", std::to_string(monitor), error);
                }
                send_monitor_list(connection, capturer);
            }

            // 8. View size, once it has been quiet for a while.
            if (viewer.view_changed.exchange(false)) view_change_us = now;
            if (view_change_us != 0 && now - view_change_us >= timings.view_debounce_us) {
                int32_t w = 0;
                int32_t h = 0;
                host_output_size(encoded_width, encoded_height, options_.max_width, viewer.view_width.load(),
                                 viewer.view_height.load(), w, h);
                if (!encoder || !encoder->is_open() || w != encoder->width || h != encoder->height) reopen = true;
                view_change_us = 0;
            }

            // 9. Quality request.
            const int32_t wanted = viewer.preset_request.exchange(-1);
            if (wanted >= 0) {
                viewer.rate_request.exchange(0);  // read, not used
                preset = std::min(wanted, 2);
                set_rate(kPresets[preset].fps);
                bits_per_pixel = kPresets[preset].bits_per_pixel;
                reopen = true;
                step = 0;
                good_windows = 0;
            }

            // 10. Balanced preset: follow the link.
            if (preset == 1 && now - window_start_us >= timings.balance_window_us) {
                const double elapsed_s = static_cast<double>(now - window_start_us) / 1e6;
                const bool behind = uint64_t{held_in_window} * 4 > ticks_in_window ||
                                    fps * (elapsed_s * 0.7) > static_cast<double>(ticks_in_window);
                const int old_step = step;
                if (behind) {
                    good_windows = 0;
                    if (step < 3) ++step;
                } else if (++good_windows >= 3 && step > 0) {
                    good_windows = 0;
                    --step;
                }
                if (step != old_step) {
                    set_rate(kBalancedLadder[step]);
                    host_log("%s", format_line("balanced: %d fps (link %s)", fps, behind ? "behind" : "keeps up"));
                    reopen = true;
                }
                ticks_in_window = 0;
                held_in_window = 0;
                window_start_us = now;
            }

            // 11. The capturer draws the cursor exactly when the viewer does not.
            if (viewer.viewer_draws_cursor.load() == capturer_draws_cursor) {
                capturer_draws_cursor = !capturer_draws_cursor;
                capturer.set_draw_cursor(capturer_draws_cursor);
                cursor_shape_id = ~uint64_t{0};
            }

            // 12-14. Grab. A capturer that learns of changes by itself waits
            // for one until shortly before the next tick, so that a change is
            // taken when it comes rather than at the tick.
            CaptureFrame frame;
            frame.dirty = -1;
            frame.changed_bottom = -1;
            std::string grab_error;
            const Clock::time_point grab_deadline =
                next_tick + std::chrono::microseconds(std::max<int64_t>(interval_us - kGrabMarginUs, 0));
            if (!capturer.grab_until(frame, grab_error, grab_deadline)) {
                ++counts.capture_failed;
                if (capture_failed_since_us == 0) {
                    capture_failed_since_us = now;
                    host_log("capture failed: %s (retrying)", grab_error);
                } else if (now - capture_failed_since_us > timings.capture_give_up_us) {
                    fail("capture failed: " + grab_error, grab_error, "host capture failed: " + grab_error);
                    finish = true;
                }
                break;
            }
            if (capture_failed_since_us != 0) {
                host_log("capture works again after %s ms", std::to_string((now - capture_failed_since_us) / 1000));
                keyframe_wanted_.store(true);
                capture_failed_since_us = 0;
            }
            const int64_t picture_us = now_us();
            if (frame.dirty < 0 || (frame.dirty > 0 && frame.changed_bottom < 0)) {
                rows_unknown = true;
            } else if (frame.dirty > 0) {
                rows_top = rows_bottom > rows_top ? std::min(rows_top, frame.changed_top) : frame.changed_top;
                rows_bottom = std::max(rows_bottom, frame.changed_bottom);
            }

            // 15. Cursor shape for a viewer that draws the cursor itself.
            if (!capturer_draws_cursor && encoder && encoder->is_open() && frame.width > 0 &&
                frame.width == encoded_width) {
                const double scale = static_cast<double>(encoder->width) / frame.width;
                const CursorImage& cursor = capturer.cursor();
                if (cursor.shape_id != cursor_shape_id || cursor.visible != cursor_visible ||
                    std::fabs(scale - cursor_scale) > 0.01) {
                    connection.send(MessageType::CursorShape, encode_cursor(scale_cursor(cursor, scale)));
                    cursor_shape_id = cursor.shape_id;
                    cursor_visible = cursor.visible;
                    cursor_scale = scale;
                }
            }

            // 16. Encoder (re)open.
            bool open_now = !encoder || !encoder->is_open() || frame.width != encoded_width ||
                            frame.height != encoded_height;
            if (!open_now && reopen && now - last_open_try_us >= timings.reopen_wait_us) open_now = true;
            if (open_now) {
                last_open_try_us = now;
                EncoderParams params;
                params.source_width = frame.width;
                params.source_height = frame.height;
                host_output_size(frame.width, frame.height, options_.max_width, viewer.view_width.load(),
                                 viewer.view_height.load(), params.width, params.height);
                params.fps = fps;
                params.bitrate_kbps = options_.bitrate_kbps;
                params.bits_per_pixel = bits_per_pixel;
                params.rate_fps = preset == 0 ? 15 : 0;
                params.bitrate_cap_kbps = options_.bitrate_cap_kbps;
                params.preferred = options_.encoder;
                params.excluded = excluded;
                std::string error = "no H.264 encoder";
                if (!encoder || !encoder->open(params, error)) {
                    fail(error, error, error);
                    finish = true;
                    break;
                }
                viewer.out_width.store(encoder->width);
                viewer.out_height.store(encoder->height);
                keyframe_wanted_.store(true);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    state_.encoder = encoder->name;
                    state_.stream_width = encoder->width;
                    state_.stream_height = encoder->height;
                    host_log("%s", format_line("encoder %s %dx%d @%d fps, %d kbit/s", encoder->name.c_str(),
                                               encoder->width, encoder->height, fps, encoder->bitrate_kbps));
                    connection.send(MessageType::StreamInfo, PayloadWriter()
                                                                 .put_string(encoder->name)
                                                                 .put_u16(static_cast<uint16_t>(encoder->width))
                                                                 .put_u16(static_cast<uint16_t>(encoder->height))
                                                                 .put_u16(static_cast<uint16_t>(fps))
                                                                 .put_u32(static_cast<uint32_t>(encoder->bitrate_kbps))
                                                                 .bytes);
                }
                next_tick = Clock::now();
                rows_unknown = true;
                previous_picture.clear();
                encoded_width = frame.width;
                encoded_height = frame.height;
                reopen = false;
                break;
            }

            // 17. Changed, refining or nothing to do.
            bool key = keyframe_wanted_.exchange(false);
            const size_t row_bytes = static_cast<size_t>(frame.width) * 4;
            const size_t picture_bytes = row_bytes * static_cast<size_t>(frame.height);
            bool unchanged = false;
            if (frame.dirty == 0) {
                unchanged = true;
            } else if (frame.dirty < 0 && previous_picture.size() == picture_bytes) {
                unchanged = true;
                for (int32_t y = 0; y < frame.height && unchanged; ++y)
                    unchanged = std::memcmp(frame.pixels + static_cast<size_t>(y) * frame.stride,
                                            previous_picture.data() + y * row_bytes, row_bytes) == 0;
            }
            if (unchanged && !key) {
                if (refine_left <= 0) break;
                ++unchanged_ticks;
                if (unchanged_ticks % std::max(1, fps / 10) != 0) break;
                --refine_left;
                if (refine_left == 0) {
                    key = is_hardware(encoder->name) && now - last_refine_key_us >= kRefineKeySpacingUs;
                    if (key) last_refine_key_us = now;
                }
                ++counts.refined;
            } else {
                if (frame.dirty < 0) {
                    previous_picture.resize(picture_bytes);
                    for (int32_t y = 0; y < frame.height; ++y)
                        std::memcpy(previous_picture.data() + y * row_bytes,
                                    frame.pixels + static_cast<size_t>(y) * frame.stride, row_bytes);
                }
                ++counts.changed;
                refine_left = kRefinements;
                unchanged_ticks = 0;
            }

            // 18. Encode and send.
            packets.clear();
            std::string error;
            if (!rows_unknown) encoder->set_changed_rows(rows_top, rows_bottom);
            rows_unknown = false;
            rows_top = rows_bottom = 0;
            if (!encoder->encode(frame.pixels, frame.stride, (now - start_us) / 1000, key, packets, error)) {
                fail(error, error, error);
                finish = true;
                break;
            }
            ++counts.encoded;
            if (key) ++counts.key;
            if (packets.empty()) {
                ++empty_results;
                const int limit = std::max(5, fps);
                if (empty_results >= limit && is_hardware(encoder->name)) {
                    host_log("encoder %s gave nothing for %s frames; trying the next one", encoder->name,
                             std::to_string(empty_results));
                    excluded.push_back(encoder->name);
                    encoder->close();
                    empty_results = 0;
                }
                break;
            }
            for (const EncodedPacket& packet : packets) {
                ++sent;
                PayloadWriter video;
                video.bytes.reserve(20 + packet.bytes.size());
                video.put_u64(static_cast<uint64_t>(picture_us))
                    .put_u32(sent)
                    .put_u16(static_cast<uint16_t>(encoder->width))
                    .put_u16(static_cast<uint16_t>(encoder->height))
                    .put_bytes(packet.bytes.data(), packet.bytes.size());
                const bool queued = connection.send(MessageType::Video, packet.key ? 1 : 0, video.bytes.data(),
                                                    video.bytes.size());
                ++counts.packets;
                counts.bytes += video.bytes.size();
                if (!queued) break;
                ++rate_messages;
                rate_bytes += video.bytes.size();
            }
            empty_results = 0;
        } while (false);

        ++counts.ticks;
        if (finish) break;
    }
    // 20. End.
    connection.close();
    if (encoder) encoder->close();
}

}  // namespace remote
