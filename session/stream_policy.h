// The decisions of a host stream thread, each a small class that is given the
// time instead of reading a clock: tick pacing, the acknowledgement window,
// the quality presets with the balanced mode, the refinement of unchanged
// pictures, the encoder's (re)opening and replacement, the capture-failure
// time-out and the rates for the status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace remote {

// Ticks one interval apart; a late tick is not made up for.
class TickPacer {
public:
    explicit TickPacer(int64_t now_us) : next_us_(now_us) {}
    // The time of the next tick: the later of now and the last tick plus
    // interval_us.
    int64_t next(int64_t now_us, int64_t interval_us);
    // The pacing starts afresh: the next tick is one interval after now.
    void restart(int64_t now_us) { next_us_ = now_us; }

private:
    int64_t next_us_;
};

// True when sent - acked (a wrapping 32-bit difference) has reached
// max_unacked: the tick is held until an acknowledgement comes.
bool ack_window_full(uint32_t sent, uint32_t acked, int32_t max_unacked);

// Frame rate, bits per pixel and the rate the automatic bitrate assumes.
struct QualitySettings {
    int32_t fps = 0;
    double bits_per_pixel = 0;
    int32_t rate_fps = 0;  // 0: the encoder derives it from fps
    int64_t interval_us() const { return 1'000'000 / fps; }
};

// The quality of one stream: a preset (0, 1 balanced, 2) or custom, and in
// the balanced preset the frame rate that follows the link. Every tick is
// counted, every held tick also as held; adapt() judges a window of
// window_us.
class StreamQuality {
public:
    // quality: the preset number; any value but 0, 1 and 2 is custom, with
    // custom_fps (clamped to 1..120) and custom_bits_per_pixel.
    StreamQuality(int32_t quality, int32_t custom_fps, double custom_bits_per_pixel, int64_t window_us,
                  int64_t now_us);

    // The preset the viewer asked for (2 for anything above); the balanced
    // mode starts again at its top rate.
    void request(int32_t preset);

    void count_tick() { ++ticks_in_window_; }
    void count_held() { ++held_in_window_; }

    enum class Change { None, Slower, Faster };
    // In the balanced preset, once window_us has passed since the window
    // began: the link is behind when more than a quarter of the window's
    // ticks were held or fewer than 0.7 of the ticks its rate makes came.
    // Behind steps the rate down the ladder 30, 20, 15, 10; three good
    // windows in a row step it up. A new window starts.
    Change adapt(int64_t now_us);

    int32_t preset() const { return preset_; }  // -1 for custom
    const QualitySettings& settings() const { return settings_; }

private:
    void set_preset(int32_t preset);

    int32_t preset_ = -1;
    QualitySettings settings_;
    int64_t window_us_;
    int step_ = 0;
    int good_windows_ = 0;
    int64_t window_start_us_;
    uint32_t ticks_in_window_ = 0;
    uint32_t held_in_window_ = 0;
};

// Re-encodes an unchanged picture a few times so that the encoder refines it:
// 15 times after each change, one every max(1, fps / 10) unchanged ticks. On
// a hardware encoder the last one is a key frame, at most one such every
// 10 s.
class Refiner {
public:
    enum class Action { Skip, Refine, RefineKey };

    // A changed picture was encoded: the refinements start again.
    void changed();
    // An unchanged picture at time now_us.
    Action unchanged(int64_t now_us, int32_t fps, bool hardware_encoder);

private:
    int refine_left_ = 0;
    int unchanged_ticks_ = 0;
    int64_t last_key_us_ = 0;
};

// When to open the encoder again and which encoders to leave out.
class EncoderChoice {
public:
    explicit EncoderChoice(int64_t reopen_wait_us) : reopen_wait_us_(reopen_wait_us) {}

    // Something the encoder was opened with changed (monitor, view size,
    // quality): open it again once reopen_wait_us has passed since the last
    // try.
    void want_reopen() { reopen_ = true; }
    bool reopen_wanted() const { return reopen_; }

    // True when the encoder must be opened for a picture of width x height:
    // none is open, the picture size differs from the last opened one, or a
    // reopen is wanted and due.
    bool should_open(int64_t now_us, bool encoder_open, int32_t width, int32_t height) const;
    // An open is tried now.
    void trying(int64_t now_us) { last_try_us_ = now_us; }
    // It worked for a picture of width x height.
    void opened(int32_t width, int32_t height);

    // An encode gave no packets: true when the encoder `name` gave nothing
    // max(5, fps) times in a row and is a hardware encoder; it is then left
    // out of the following opens and the count starts again.
    bool gave_nothing(const std::string& name, int32_t fps);
    // An encode gave packets.
    void gave_packets() { empty_results_ = 0; }
    int empty_results() const { return empty_results_; }

    const std::vector<std::string>& excluded() const { return excluded_; }
    int32_t encoded_width() const { return encoded_width_; }
    int32_t encoded_height() const { return encoded_height_; }

private:
    int64_t reopen_wait_us_;
    bool reopen_ = false;
    int64_t last_try_us_ = 0;
    int32_t encoded_width_ = 0;
    int32_t encoded_height_ = 0;
    int empty_results_ = 0;
    std::vector<std::string> excluded_;
};

// Waits for a burst of view-size changes to end.
class ViewSizeWait {
public:
    explicit ViewSizeWait(int64_t quiet_us) : quiet_us_(quiet_us) {}
    void changed(int64_t now_us) { changed_us_ = now_us; }
    // True once, when quiet_us has passed since the last change.
    bool settled(int64_t now_us);

private:
    int64_t quiet_us_;
    int64_t changed_us_ = 0;  // 0: nothing pending
};

// Failing grabs: retried until they have failed for more than give_up_us.
class CaptureWatch {
public:
    explicit CaptureWatch(int64_t give_up_us) : give_up_us_(give_up_us) {}
    enum class Verdict { FirstFailure, Retry, GiveUp };
    Verdict failed(int64_t now_us);
    // A grab worked: the milliseconds the failures lasted, or -1 when the
    // last grab worked too.
    int64_t worked(int64_t now_us);

private:
    int64_t give_up_us_;
    int64_t failed_since_us_ = 0;  // 0: the last grab worked
};

// Something that is due once every period_us.
class Period {
public:
    Period(int64_t period_us, int64_t now_us) : period_us_(period_us), start_us_(now_us) {}
    bool due(int64_t now_us) const { return now_us - start_us_ >= period_us_; }
    // Starts the next period at now; returns the seconds the last one lasted.
    double restart(int64_t now_us);

private:
    int64_t period_us_;
    int64_t start_us_;
};

// Video messages per second and Mbit/s over each period.
class RateMeter {
public:
    RateMeter(int64_t period_us, int64_t now_us) : period_(period_us, now_us) {}
    void count(uint64_t bytes) {
        ++messages_;
        bytes_ += bytes;
    }
    // When a period has passed: true with the rates over it; counting starts
    // again.
    bool update(int64_t now_us, double& fps, double& mbps);

private:
    Period period_;
    uint64_t messages_ = 0;
    uint64_t bytes_ = 0;
};

}  // namespace remote
