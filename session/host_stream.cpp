// The stream thread of an admitted viewer: paced capture, change detection,
// encoding and the Video, StreamInfo and CursorShape messages. What to do at
// which time is decided by the classes of stream_policy.h; this file does it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "session/host_session.h"
#include "session/stream_policy.h"

namespace remote {

namespace {

std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_line(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// A capturer that waits for changes returns this long before the next tick.
constexpr int64_t kGrabMarginUs = 2'000;

// Counts for the statistics line.
struct StreamCounts {
    uint32_t ticks = 0, held = 0, capture_failed = 0, changed = 0, refined = 0, key = 0, encoded = 0, packets = 0;
    uint64_t bytes = 0;
};

}  // namespace

class HostSession::Stream {
public:
    Stream(HostSession& host, Connection& connection, HostViewerState& viewer)
        : host_(host),
          options_(host.options_),
          connection_(connection),
          viewer_(viewer),
          capturer_(*viewer.capturer),
          clock_(options_.stream_clock ? options_.stream_clock : steady_stream_clock()),
          start_us_(clock_->now_us()),
          pacer_(start_us_),
          quality_(options_.quality, options_.fps, options_.bits_per_pixel, options_.timings.balance_window_us,
                   start_us_),
          choice_(options_.timings.reopen_wait_us),
          view_wait_(options_.timings.view_debounce_us),
          capture_watch_(options_.timings.capture_give_up_us),
          stats_period_(options_.timings.stats_period_us, start_us_),
          rates_(options_.timings.rate_period_us, start_us_),
          encoder_(host.make_encoder_ ? host.make_encoder_() : nullptr),
          screen_changes_seen_(capturer_.screen_changes()) {}

    void run() {
        while (!ended()) {
            pace();
            if (ended()) break;
            now_ = clock_->now_us();
            report();
            const bool go_on = tick();
            ++counts_.ticks;
            if (!go_on) break;
        }
        connection_.close();
        if (encoder_) encoder_->close();
    }

private:
    bool ended() const { return connection_.closed.load() || connection_.closing.load(); }
    bool encoder_open() const { return encoder_ && encoder_->is_open(); }

    void pace() {
        tick_us_ = pacer_.next(clock_->now_us(), quality_.settings().interval_us());
        clock_->sleep_until(tick_us_);
    }

    // The statistics line and the rates of the status.
    void report() {
        if (stats_period_.due(now_)) {
            host_log("%s", format_line("5s: ticks %u, held (waiting for acks) %u, capture failed %u, changed %u, "
                                       "refined %u, key %u, encoded %u, packets %u, %u kB, acked %u/%u",
                                       counts_.ticks, counts_.held, counts_.capture_failed, counts_.changed,
                                       counts_.refined, counts_.key, counts_.encoded, counts_.packets,
                                       static_cast<unsigned>(counts_.bytes / 1024), viewer_.acked_frame.load(), sent_));
            counts_ = StreamCounts();
            stats_period_.restart(now_);
        }
        double fps = 0;
        double mbps = 0;
        if (rates_.update(now_, fps, mbps)) {
            MutexLock lock(host_.mutex_);
            host_.state_.fps = fps;
            host_.state_.mbps = mbps;
        }
    }

    // One tick after the pacing; false ends the thread.
    bool tick() {
        quality_.count_tick();
        if (ack_window_full(sent_, viewer_.acked_frame.load(), options_.max_unacked_frames)) {
            ++counts_.held;
            quality_.count_held();
            return true;
        }
        take_monitor_request();
        take_view_size();
        take_quality_request();
        adapt_quality();
        match_cursor_mode();

        CaptureFrame frame;
        bool taken = false;
        if (!grab(frame, taken)) return false;
        if (!taken) return true;  // tried again next tick
        follow_screen_change();

        send_cursor_shape(frame);
        if (choice_.should_open(now_, encoder_open(), frame.width, frame.height)) return open_encoder(frame);
        if (shown_stale_) show_picture();
        return encode(frame);
    }

    void take_monitor_request() {
        const int32_t monitor = viewer_.monitor_request.exchange(-2);
        if (monitor == -2) return;
        std::string error;
        if (capturer_.select_monitor(monitor, error)) {
            note_shown_monitor();
            host_log("showing %s",
                     monitor < 0 ? std::string("all monitors") : "monitor " + std::to_string(monitor + 1));
            choice_.want_reopen();
        } else {
            host_log("monitor %s: %s", std::to_string(monitor), error);
            host_.send_monitor_list(connection_, capturer_);
        }
    }

    // The capturer followed a change of the screen by itself: the viewer's
    // input and monitor menu follow it as they follow a monitor request.
    void follow_screen_change() {
        const uint64_t changes = capturer_.screen_changes();
        if (changes == screen_changes_seen_) return;
        screen_changes_seen_ = changes;
        note_shown_monitor();
        const int index = capturer_.monitor_index();
        host_log("screen changed; showing %s",
                 index < 0 ? std::string("all monitors") : "monitor " + std::to_string(index + 1));
    }

    // The capturer shows another monitor (or list) from now on; the viewer
    // is told with the next picture.
    void note_shown_monitor() {
        shown_stale_ = true;
        const Monitor shown = capturer_.monitor();
        MutexLock lock(host_.mutex_);
        host_.state_.monitor = shown;
    }

    // Before a picture of the capturer's present area goes out: the receive
    // loop maps input onto that area and the encoder's size from now on, and
    // then the viewer learns of a changed selection or list, so that input
    // it sends after that lands where it pointed.
    void show_picture() {
        viewer_.show(ShownPicture{capturer_.monitor(), encoder_->width, encoder_->height});
        if (shown_stale_) host_.send_monitor_list(connection_, capturer_);
        shown_stale_ = false;
    }

    // A burst of view sizes reopens the encoder once, after a quiet time.
    void take_view_size() {
        if (viewer_.view_changed.exchange(false)) view_wait_.changed(now_);
        if (!view_wait_.settled(now_)) return;
        int32_t w = 0;
        int32_t h = 0;
        host_output_size(choice_.encoded_width(), choice_.encoded_height(), options_.max_width,
                         viewer_.view_width.load(), viewer_.view_height.load(), w, h);
        if (!encoder_open() || w != encoder_->width || h != encoder_->height) choice_.want_reopen();
    }

    void take_quality_request() {
        const int32_t wanted = viewer_.preset_request.exchange(-1);
        if (wanted < 0) return;
        viewer_.rate_request.exchange(0);  // read, not used
        quality_.request(wanted);
        choice_.want_reopen();
    }

    void adapt_quality() {
        const StreamQuality::Change change = quality_.adapt(now_);
        if (change == StreamQuality::Change::None) return;
        host_log("%s", format_line("balanced: %d fps (link %s)", quality_.settings().fps,
                                   change == StreamQuality::Change::Slower ? "behind" : "keeps up"));
        choice_.want_reopen();
    }

    // The capturer draws the cursor exactly when the viewer does not.
    void match_cursor_mode() {
        if (viewer_.viewer_draws_cursor.load() != capturer_draws_cursor_) return;
        capturer_draws_cursor_ = !capturer_draws_cursor_;
        capturer_.set_draw_cursor(capturer_draws_cursor_);
        cursor_shape_id_ = ~uint64_t{0};
    }

    // A capturer that learns of changes by itself waits for one until
    // shortly before the next tick, so that a change is taken when it comes
    // rather than at the tick. False ends the thread; taken says whether
    // the frame holds a picture (a failed grab is tried again next tick).
    bool grab(CaptureFrame& frame, bool& taken) {
        frame.dirty = -1;
        frame.changed_bottom = -1;
        const int64_t wait_us =
            std::max<int64_t>(tick_us_ + quality_.settings().interval_us() - kGrabMarginUs - clock_->now_us(), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(wait_us);
        std::string grab_error;
        if (!capturer_.grab_until(frame, grab_error, deadline)) return grab_failed(grab_error);
        taken = true;
        grab_worked();
        picture_us_ = clock_->now_us();
        note_changed_rows(frame);
        return true;
    }

    // Rows changed since the last encode, as the capturer reports them.
    void note_changed_rows(const CaptureFrame& frame) {
        if (frame.dirty < 0 || (frame.dirty > 0 && frame.changed_bottom < 0)) {
            rows_unknown_ = true;
        } else if (frame.dirty > 0) {
            rows_top_ = rows_bottom_ > rows_top_ ? std::min(rows_top_, frame.changed_top) : frame.changed_top;
            rows_bottom_ = std::max(rows_bottom_, frame.changed_bottom);
        }
    }

    bool grab_failed(const std::string& error) {
        ++counts_.capture_failed;
        switch (capture_watch_.failed(now_)) {
        case CaptureWatch::Verdict::FirstFailure:
            host_log("capture failed: %s (retrying)", error);
            return true;
        case CaptureWatch::Verdict::Retry:
            return true;
        case CaptureWatch::Verdict::GiveUp:
            break;
        }
        fail("capture failed: " + error, error, "host capture failed: " + error);
        return false;
    }

    void grab_worked() {
        const int64_t failed_ms = capture_watch_.worked(now_);
        if (failed_ms < 0) return;
        host_log("capture works again after %s ms", std::to_string(failed_ms));
        viewer_.keyframe_wanted.store(true);
    }

    // For a viewer that draws the cursor itself.
    void send_cursor_shape(const CaptureFrame& frame) {
        if (capturer_draws_cursor_ || !encoder_open() || frame.width <= 0 || frame.width != choice_.encoded_width())
            return;
        const double scale = static_cast<double>(encoder_->width) / frame.width;
        const CursorImage& cursor = capturer_.cursor();
        if (cursor.shape_id == cursor_shape_id_ && cursor.visible == cursor_visible_ &&
            std::fabs(scale - cursor_scale_) <= 0.01)
            return;
        connection_.send(MessageType::CursorShape, encode_cursor(scale_cursor(cursor, scale)));
        cursor_shape_id_ = cursor.shape_id;
        cursor_visible_ = cursor.visible;
        cursor_scale_ = scale;
    }

    // Opens the encoder for this picture; the tick ends without encoding.
    bool open_encoder(const CaptureFrame& frame) {
        choice_.trying(now_);
        const QualitySettings& quality = quality_.settings();
        EncoderParams params;
        params.source_width = frame.width;
        params.source_height = frame.height;
        host_output_size(frame.width, frame.height, options_.max_width, viewer_.view_width.load(),
                         viewer_.view_height.load(), params.width, params.height);
        params.fps = quality.fps;
        params.bitrate_kbps = options_.bitrate_kbps;
        params.bits_per_pixel = quality.bits_per_pixel;
        params.rate_fps = quality.rate_fps;
        params.bitrate_cap_kbps = options_.bitrate_cap_kbps;
        params.preferred = options_.encoder;
        params.excluded = choice_.excluded();
        std::string error = "no H.264 encoder";
        if (!encoder_ || !encoder_->open(params, error)) {
            fail(error, error, error);
            return false;
        }
        show_picture();
        viewer_.keyframe_wanted.store(true);
        {
            MutexLock lock(host_.mutex_);
            host_.state_.encoder = encoder_->name;
            host_.state_.stream_width = encoder_->width;
            host_.state_.stream_height = encoder_->height;
            host_log("%s", format_line("encoder %s %dx%d @%d fps, %d kbit/s", encoder_->name.c_str(), encoder_->width,
                                       encoder_->height, quality.fps, encoder_->bitrate_kbps));
            connection_.send(MessageType::StreamInfo, PayloadWriter()
                                                          .put_string(encoder_->name)
                                                          .put_u16(static_cast<uint16_t>(encoder_->width))
                                                          .put_u16(static_cast<uint16_t>(encoder_->height))
                                                          .put_u16(static_cast<uint16_t>(quality.fps))
                                                          .put_u32(static_cast<uint32_t>(encoder_->bitrate_kbps))
                                                          .bytes);
        }
        pacer_.restart(clock_->now_us());
        rows_unknown_ = true;
        previous_picture_.clear();
        choice_.opened(frame.width, frame.height);
        return true;
    }

    // Without a change hint: the picture equals the kept copy of the last
    // changed one, row by row.
    bool unchanged(const CaptureFrame& frame) const {
        if (frame.dirty >= 0) return frame.dirty == 0;
        const size_t row_bytes = static_cast<size_t>(frame.width) * 4;
        if (previous_picture_.size() != row_bytes * static_cast<size_t>(frame.height)) return false;
        for (int32_t y = 0; y < frame.height; ++y)
            if (std::memcmp(frame.pixels + static_cast<size_t>(y) * frame.stride,
                            previous_picture_.data() + y * row_bytes, row_bytes) != 0)
                return false;
        return true;
    }

    void keep_picture(const CaptureFrame& frame) {
        const size_t row_bytes = static_cast<size_t>(frame.width) * 4;
        previous_picture_.resize(row_bytes * static_cast<size_t>(frame.height));
        for (int32_t y = 0; y < frame.height; ++y)
            std::memcpy(previous_picture_.data() + y * row_bytes,
                        frame.pixels + static_cast<size_t>(y) * frame.stride, row_bytes);
    }

    // A changed picture, a wanted key frame or a refinement is encoded and
    // sent; anything else is skipped.
    bool encode(const CaptureFrame& frame) {
        bool key = viewer_.keyframe_wanted.exchange(false);
        if (unchanged(frame) && !key) {
            const Refiner::Action action =
                refiner_.unchanged(now_, quality_.settings().fps, is_hardware_encoder(encoder_->name));
            if (action == Refiner::Action::Skip) return true;
            key = action == Refiner::Action::RefineKey;
            ++counts_.refined;
        } else {
            if (frame.dirty < 0) keep_picture(frame);
            ++counts_.changed;
            refiner_.changed();
        }

        packets_.clear();
        if (!rows_unknown_) encoder_->set_changed_rows(rows_top_, rows_bottom_);
        rows_unknown_ = false;
        rows_top_ = rows_bottom_ = 0;
        std::string error;
        if (!encoder_->encode(frame.pixels, frame.stride, (now_ - start_us_) / 1000, key, packets_, error)) {
            fail(error, error, error);
            return false;
        }
        ++counts_.encoded;
        if (key) ++counts_.key;
        if (packets_.empty()) {
            const std::string name = encoder_->name;
            if (choice_.gave_nothing(name, quality_.settings().fps)) {
                host_log("encoder %s gave nothing for %s frames; trying the next one", name,
                         std::to_string(std::max(5, quality_.settings().fps)));
                encoder_->close();
            }
            return true;
        }
        send_packets();
        choice_.gave_packets();
        return true;
    }

    void send_packets() {
        for (const EncodedPacket& packet : packets_) {
            ++sent_;
            PayloadWriter video;
            video.bytes.reserve(20 + packet.bytes.size());
            video.put_u64(static_cast<uint64_t>(picture_us_))
                .put_u32(sent_)
                .put_u16(static_cast<uint16_t>(encoder_->width))
                .put_u16(static_cast<uint16_t>(encoder_->height))
                .put_bytes(packet.bytes.data(), packet.bytes.size());
            const bool queued =
                connection_.send(MessageType::Video, packet.key ? 1 : 0, video.bytes.data(), video.bytes.size());
            ++counts_.packets;
            counts_.bytes += video.bytes.size();
            if (!queued) break;
            rates_.count(video.bytes.size());
        }
    }

    void fail(const std::string& log_text, const std::string& error, const std::string& bye) {
        host_log("%s", log_text);
        {
            MutexLock lock(host_.mutex_);
            host_.state_.last_error = error;
        }
        connection_.send(MessageType::Bye, PayloadWriter().put_string(bye).bytes);
    }

    HostSession& host_;
    const HostOptions& options_;
    Connection& connection_;
    HostViewerState& viewer_;
    Capturer& capturer_;
    std::shared_ptr<StreamClock> clock_;
    const int64_t start_us_;  // the encoder's time base
    int64_t now_ = 0;         // time of the current tick
    int64_t tick_us_ = 0;     // when the current tick was due
    int64_t picture_us_ = 0;  // when the current picture was taken

    TickPacer pacer_;
    StreamQuality quality_;
    EncoderChoice choice_;
    ViewSizeWait view_wait_;
    CaptureWatch capture_watch_;
    Refiner refiner_;
    Period stats_period_;
    RateMeter rates_;
    StreamCounts counts_;

    std::unique_ptr<H264Encoder> encoder_;
    std::vector<EncodedPacket> packets_;  // reused from tick to tick
    std::vector<uint8_t> previous_picture_;
    // Rows changed since the last encode (unknown: the encoder converts all).
    bool rows_unknown_ = true;
    int32_t rows_top_ = 0;
    int32_t rows_bottom_ = 0;
    bool capturer_draws_cursor_ = true;
    uint64_t cursor_shape_id_ = ~uint64_t{0};
    bool cursor_visible_ = false;
    double cursor_scale_ = 0;
    uint32_t sent_ = 0;  // Video messages, the number of the last one
    uint64_t screen_changes_seen_;  // the capturer's count of screen changes followed here
    bool shown_stale_ = false;      // the capturer shows what the viewer has not been told
};

void HostSession::run_stream(Connection& connection, HostViewerState& viewer) {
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

void HostSession::stream_loop(Connection& connection, HostViewerState& viewer) {
    if (connection.closed.load() || connection.closing.load()) return;
    Stream(*this, connection, viewer).run();
}

}  // namespace remote
