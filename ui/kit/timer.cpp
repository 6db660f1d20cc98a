/*
 * Runs timers and integer animations off one injected millisecond clock. timer_handler walks the
 * owned timer list once per call, runs each unpaused timer that is ready or whose period has
 * passed, and returns how long the caller may sleep; timers deleted meanwhile are only flagged and
 * swept after the walk. Animations sit in their own list and advance on one timer that
 * update_anim_timer creates while any animation is live and deletes when none is. async_call is a
 * one-shot timer flagged ready, and easing paths map progress 0..1024 through a cubic Bezier
 * solved by bisection.
 */
#include "ui/kit/timer.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace remote::ui::kit {

namespace {

// One coordinate of a cubic Bezier whose end points are fixed at 0 and 1, at parameter s in [0,
// 1]; p1 and p2 are the two control coordinates on that axis.
double bezier_coord(double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}
}  // namespace

int32_t anim_path_linear(int32_t t) { return t; }
int32_t anim_path_ease_out(int32_t t) { return cubic_bezier(t, 0, 0, 0.58, 1); }
int32_t anim_path_ease_in_out(int32_t t) { return cubic_bezier(t, 0.42, 0, 0.58, 1); }

int32_t cubic_bezier(int32_t t, double x1, double y1, double x2, double y2) {
    // The ends are returned exactly, so every path starts at 0 and finishes at 1024 whatever its
    // control points.
    if (t <= 0) return 0;
    if (t >= 1024) return 1024;
    const double x = t / 1024.0;
    // x(s) is monotonic for x1, x2 in [0, 1]: bisect for the s giving x.
    double lo = 0, hi = 1, s = x;
    // Forty halvings bring s within 2^-40 of the parameter whose x is t/1024, far below the 1/1024
    // output step; the y at that s is then scaled to 0..1024 and rounded.
    for (int i = 0; i < 40; ++i) {
        s = (lo + hi) / 2;
        if (bezier_coord(s, x1, x2) < x) lo = s;
        else hi = s;
    }
    return static_cast<int32_t>(std::lround(bezier_coord(s, y1, y2) * 1024));
}

AnimPath anim_path_bezier(double x1, double y1, double x2, double y2) {
    return [=](int32_t t) { return cubic_bezier(t, x1, y1, x2, y2); };
}

Kit::Kit(std::function<uint64_t()> clock) : clock_(std::move(clock)) {}

Kit::~Kit() = default;

Timer* Kit::timer_create(TimerCb cb, uint32_t period_ms, void* user_data) {
    auto t = std::make_unique<Timer>();
    t->cb_ = std::move(cb);
    t->period_ = period_ms;
    // Counting from now, the first run comes one full period after creation unless ready() is
    // called.
    t->last_run_ = now();
    t->user_data_ = user_data;
    timers_.push_back(std::move(t));
    return timers_.back().get();
}

void Kit::timer_delete(Timer* t) {
    if (t == nullptr) return;
    if (t == anim_timer_) anim_timer_ = nullptr;
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->get() != t) continue;
        // Inside the handler the list is being walked: erase afterwards.
        if (handler_running_) t->deleted_ = true;
        else timers_.erase(it);
        return;
    }
}

void Kit::async_call(std::function<void()> fn) {
    // A period of 0, one repeat and the ready flag make the next handler call run it; its repeat
    // count then reaches 0 and the handler sweeps it.
    Timer* t = timer_create([fn = std::move(fn)](Timer*) { fn(); }, 0);
    t->set_repeat_count(1);
    t->ready();
}

uint32_t Kit::timer_handler() {
    if (handler_running_) return 0;  // called from a timer: the outer call carries on
    handler_running_ = true;
    // Timers made while this runs wait for the next call, so an async call
    // that queues another cannot keep the handler busy for ever.
    const size_t count = timers_.size();
    auto it = timers_.begin();
    for (size_t i = 0; i < count; ++i, ++it) {
        Timer* t = it->get();
        if (t->deleted_ || t->paused_) continue;
        const uint64_t n = now();
        if (!t->ready_ && n - t->last_run_ < t->period_) continue;
        t->ready_ = false;
        t->last_run_ = n;
        // Only positive counts fall, so kRepeatInfinite (-1) stays negative and such a timer is
        // never flagged below.
        if (t->repeat_ > 0) --t->repeat_;
        if (t->cb_) t->cb_(t);
        // A count of 0 here, whether just reached or set before the run, ends the timer after this
        // one call.
        if (t->repeat_ == 0) t->deleted_ = true;
    }
    // The sweep comes after the walk, which is why deletions made during it are only flagged.
    timers_.remove_if([](const std::unique_ptr<Timer>& t) { return t->deleted_; });
    handler_running_ = false;

    uint32_t next = kNoTimer;
    const uint64_t n = now();
    for (const auto& t : timers_) {
        if (t->paused_) continue;
        // A ready timer is due at once, so the caller should call again without waiting.
        if (t->ready_) return 0;
        const uint64_t due = t->last_run_ + t->period_;
        // A timer already past its due time gives 0; with no unpaused timers the result stays
        // kNoTimer.
        next = std::min<uint64_t>(next, due > n ? due - n : 0);
    }
    return next;
}

void Kit::set_anim_period(uint32_t ms) {
    anim_period_ = ms;
    if (anim_timer_ != nullptr) anim_timer_->set_period(ms);
}

void Kit::anim_start(Anim a) {
    // A new animation of the same var and exec target replaces the old one.
    for (RunningAnim& old : anims_)
        if (old.a.var == a.var && old.a.tag == a.tag) old.deleted = true;
    RunningAnim r{std::move(a), now(), 0};
    // The delay moves the start later and run_anims skips the entry until then; with no delay the
    // start value is applied at once.
    r.started = now() + r.a.delay;
    r.runs_left = r.a.repeat;
    if (r.a.delay == 0 && r.a.exec) r.a.exec(r.a.var, r.a.start);
    anims_.push_back(std::move(r));
    update_anim_timer();
}

bool Kit::anim_delete(void* var, const void* tag) {
    bool found = false;
    for (RunningAnim& r : anims_) {
        // A null tag matches every animation of the var.
        if (r.deleted || r.a.var != var || (tag != nullptr && r.a.tag != tag)) continue;
        r.deleted = true;
        found = true;
    }
    // While run_anims walks the list, removal is left to its own sweep at the end.
    if (!anims_running_) anims_.remove_if([](const RunningAnim& r) { return r.deleted; });
    update_anim_timer();
    return found;
}

bool Kit::anim_running(void* var, const void* tag) const {
    return std::any_of(anims_.begin(), anims_.end(), [&](const RunningAnim& r) {
        return !r.deleted && r.a.var == var && (tag == nullptr || r.a.tag == tag);
    });
}

void Kit::update_anim_timer() {
    const bool any = std::any_of(anims_.begin(), anims_.end(), [](const RunningAnim& r) { return !r.deleted; });
    if (any && anim_timer_ == nullptr) {
        // The timer is created at the current animation period only when the first live animation
        // appears.
        anim_timer_ = timer_create([this](Timer*) { run_anims(); }, anim_period_);
    } else if (!any && anim_timer_ != nullptr) {
        Timer* t = anim_timer_;
        anim_timer_ = nullptr;
        timer_delete(t);
    }
}

void Kit::run_anims() {
    anims_running_ = true;
    const uint64_t n = now();
    const size_t count = anims_.size();
    auto it = anims_.begin();
    // Only the entries present at the start are walked, so animations started from exec or
    // completed callbacks first run on the next tick.
    for (size_t i = 0; i < count; ++i, ++it) {
        RunningAnim& r = *it;
        if (r.deleted || n < r.started) continue;
        const uint64_t elapsed = n - r.started;
        if (elapsed < r.a.duration) {
            // Progress is 0..1023 here: a 1000 ms duration with 250 ms elapsed gives 256, which a
            // linear path keeps, and start 0, end 360 then give 0 + 360 * 256 / 1024 = 90.
            const int32_t progress = static_cast<int32_t>(elapsed * 1024 / r.a.duration);
            const int32_t step = r.a.path ? r.a.path(progress) : progress;
            const int64_t v = r.a.start + (int64_t{r.a.end} - r.a.start) * step / 1024;
            if (r.a.exec) r.a.exec(r.a.var, static_cast<int32_t>(v));
            continue;
        }
        if (r.a.exec) r.a.exec(r.a.var, r.a.end);
        if (r.runs_left > 0) --r.runs_left;
        if (r.runs_left != 0) {
            // Keep the phase: a late handler call does not stretch the next run.
            r.started += r.a.duration * std::max<uint64_t>(1, elapsed / std::max<uint32_t>(1, r.a.duration));
            continue;
        }
        r.deleted = true;
        // The flag is set before the completion callback, so anim_running already reports it as
        // finished there.
        if (r.a.completed) r.a.completed(r.a);
    }
    anims_running_ = false;
    anims_.remove_if([](const RunningAnim& r) { return r.deleted; });
    update_anim_timer();
}

}  // namespace remote::ui::kit
