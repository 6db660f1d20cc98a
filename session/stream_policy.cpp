/*
 * Holds the small policies a host stream thread steers by: a steady StreamClock, tick pacing, a
 * limit on unacknowledged frames, quality presets with stepping of the balanced preset, refinement
 * of an unchanged picture, when to reopen or exclude an encoder, a settle check for view size,
 * capture failure tracking and a rate meter. The ones that depend on time take now_us as an
 * argument instead of reading a clock, so a stepped clock can drive them.
 */
#include "session/stream_policy.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "session/h264_encoder.h"
#include "session/stream_clock.h"
#include "transport/socket.h"

namespace remote {

namespace {

struct Preset {
    int32_t fps;
    double bits_per_pixel;
};

// Indexed by preset 0, 1 and 2: frames per second and bits per pixel.
constexpr Preset kPresets[3] = {{5, 0.1}, {30, 0.1}, {60, 0.18}};
// The rate preset 0's automatic bitrate assumes, so that its few frames get
// a generous share of bits.
constexpr int32_t kSlowPresetRateFps = 15;
// Frame rates of the balanced preset, 1. Step 0 is its full 30 fps; kBalancedLowestStep is the
// last index.
constexpr int32_t kBalancedLadder[4] = {30, 20, 15, 10};
constexpr int kBalancedLowestStep = 3;
constexpr int kGoodWindowsToStepUp = 3;
// A window is behind when fewer than this share of its expected ticks ran.
constexpr double kLeastTickShare = 0.7;

constexpr int kRefinements = 15;
constexpr int64_t kRefineKeySpacingUs = 10'000'000;

class SteadyStreamClock : public StreamClock {
public:
    int64_t now_us() override { return remote::now_us(); }
    void sleep_until(int64_t time_us) override {
        const int64_t wait_us = time_us - remote::now_us();
        // A time already past returns at once.
        if (wait_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
    }
};

}  // namespace

std::shared_ptr<StreamClock> steady_stream_clock() { return std::make_shared<SteadyStreamClock>(); }


int64_t TickPacer::next(int64_t now_us, int64_t interval_us) {
    // Advances by one interval from the last tick to keep a steady cadence. When behind, it
    // restarts from now instead of bursting to catch up. Example: last 100000 with interval 33333
    // gives 133333 at now 120000, but 200000 at now 200000.
    next_us_ = std::max(now_us, next_us_ + interval_us);
    return next_us_;
}

bool ack_window_full(uint32_t sent, uint32_t acked, int32_t max_unacked) {
    // Unsigned subtraction keeps the count right across wraparound: sent 2 with acked 4294967295
    // gives 3. A max_unacked of 0 or below makes the window always full.
    return static_cast<uint32_t>(sent - acked) >= static_cast<uint32_t>(std::max(max_unacked, 0));
}

StreamQuality::StreamQuality(int32_t quality, int32_t custom_fps, double custom_bits_per_pixel, int64_t window_us,
                             int64_t now_us)
    : window_us_(window_us), window_start_us_(now_us) {
    // The cast sends negative qualities to the custom branch along with those above 2.
    if (static_cast<uint32_t>(quality) <= 2) {
        set_preset(quality);
    } else {
        settings_.fps = std::clamp(custom_fps, 1, 120);
        settings_.bits_per_pixel = custom_bits_per_pixel;
    }
}

void StreamQuality::set_preset(int32_t preset) {
    preset_ = preset;
    settings_.fps = kPresets[preset].fps;
    settings_.bits_per_pixel = kPresets[preset].bits_per_pixel;
    settings_.rate_fps = preset == 0 ? kSlowPresetRateFps : 0;
}

void StreamQuality::request(int32_t preset) {
    // A viewer's request resets the ladder, so the balanced preset starts again at 30 fps.
    set_preset(std::clamp(preset, 0, 2));
    step_ = 0;
    good_windows_ = 0;
}

StreamQuality::Change StreamQuality::adapt(int64_t now_us) {
    // Only preset 1 adapts, and only once a full window has passed.
    if (preset_ != 1 || now_us - window_start_us_ < window_us_) return Change::None;
    const double elapsed_s = static_cast<double>(now_us - window_start_us_) / 1e6;
    // Behind when more than a quarter of the window's ticks were held, or when ticks fell short of
    // fps × elapsed seconds × 0.7. Example: 30 fps over 2 s needs 42 ticks, so 40 ticks is behind.
    const bool behind = uint64_t{held_in_window_} * 4 > ticks_in_window_ ||
                        settings_.fps * (elapsed_s * kLeastTickShare) > static_cast<double>(ticks_in_window_);
    const int old_step = step_;
    if (behind) {
        good_windows_ = 0;
        if (step_ < kBalancedLowestStep) ++step_;
    } else if (++good_windows_ >= kGoodWindowsToStepUp && step_ > 0) {
        good_windows_ = 0;
        --step_;
    }
    ticks_in_window_ = 0;
    held_in_window_ = 0;
    window_start_us_ = now_us;
    // At either end of the ladder no step is taken and fps stays as it is.
    if (step_ == old_step) return Change::None;
    settings_.fps = kBalancedLadder[step_];
    return behind ? Change::Slower : Change::Faster;
}

void Refiner::changed() {
    refine_left_ = kRefinements;
    unchanged_ticks_ = 0;
}

Refiner::Action Refiner::unchanged(int64_t now_us, int32_t fps, bool hardware_encoder) {
    if (refine_left_ <= 0) return Action::Skip;
    ++unchanged_ticks_;
    // Refines every fps/10 unchanged ticks, and at least every tick; for example, every 3rd tick
    // at 30 fps. It does so up to kRefinements times after a change.
    if (unchanged_ticks_ % std::max(1, fps / 10) != 0) return Action::Skip;
    // For a hardware encoder the last refinement becomes a keyframe, at most once per
    // kRefineKeySpacingUs.
    if (--refine_left_ == 0 && hardware_encoder && now_us - last_key_us_ >= kRefineKeySpacingUs) {
        last_key_us_ = now_us;
        return Action::RefineKey;
    }
    return Action::Refine;
}

bool EncoderChoice::should_open(int64_t now_us, bool encoder_open, int32_t width, int32_t height) const {
    // A closed encoder or a new size always reopens; otherwise only a pending reopen whose wait
    // has passed does.
    if (!encoder_open || width != encoded_width_ || height != encoded_height_) return true;
    return reopen_ && now_us - last_try_us_ >= reopen_wait_us_;
}

void EncoderChoice::opened(int32_t width, int32_t height) {
    encoded_width_ = width;
    encoded_height_ = height;
    reopen_ = false;
}

bool EncoderChoice::gave_nothing(const std::string& name, int32_t fps) {
    ++empty_results_;
    // After max(5, fps) empty results a hardware encoder's name is excluded and the count
    // restarts. Encoders that are not hardware are never excluded here.
    if (empty_results_ < std::max(5, fps) || !is_hardware_encoder(name)) return false;
    excluded_.push_back(name);
    empty_results_ = 0;
    return true;
}

bool ViewSizeWait::settled(int64_t now_us) {
    // changed_us_ of 0 means no change is pending. Once quiet_us_ has passed, it is cleared, so
    // the check reports true once.
    if (changed_us_ == 0 || now_us - changed_us_ < quiet_us_) return false;
    changed_us_ = 0;
    return true;
}

CaptureWatch::Verdict CaptureWatch::failed(int64_t now_us) {
    // The first failure starts the timer; later ones give up only after give_up_us_ has passed
    // since it.
    if (failed_since_us_ == 0) {
        failed_since_us_ = now_us;
        return Verdict::FirstFailure;
    }
    return now_us - failed_since_us_ > give_up_us_ ? Verdict::GiveUp : Verdict::Retry;
}

int64_t CaptureWatch::worked(int64_t now_us) {
    // Returns how long capture had been failing, in milliseconds, or -1 when it had not failed.
    if (failed_since_us_ == 0) return -1;
    const int64_t ms = (now_us - failed_since_us_) / 1000;
    failed_since_us_ = 0;
    return ms;
}

double Period::restart(int64_t now_us) {
    const double seconds = static_cast<double>(now_us - start_us_) / 1e6;
    start_us_ = now_us;
    return seconds;
}

bool RateMeter::update(int64_t now_us, double& fps, double& mbps) {
    if (!period_.due(now_us)) return false;
    const double seconds = period_.restart(now_us);
    // Rates are over the measured period, not the nominal one, and the counters restart with it.
    fps = static_cast<double>(messages_) / seconds;
    mbps = static_cast<double>(bytes_) * 8.0 / seconds / 1e6;
    messages_ = 0;
    bytes_ = 0;
    return true;
}

}  // namespace remote
