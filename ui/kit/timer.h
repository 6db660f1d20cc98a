// The kit's runtime: an injected millisecond clock, timers, animations and
// async calls, all run from Kit::timer_handler on the interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace remote::ui::kit {

constexpr uint32_t kNoTimer = UINT32_MAX;
constexpr int32_t kRepeatInfinite = -1;

class Timer;
using TimerCb = std::function<void(Timer*)>;

class Timer {
public:
    void set_period(uint32_t ms) { period_ = ms; }
    uint32_t period() const { return period_; }
    // Runs on the next handler call, whatever the period.
    void ready() { ready_ = true; }
    // A paused timer neither runs nor counts in the handler's wait.
    void pause() { paused_ = true; }
    void resume() { paused_ = false; }
    bool paused() const { return paused_; }
    // Times it still runs; kRepeatInfinite (the default) for ever.
    void set_repeat_count(int32_t n) { repeat_ = n; }
    void set_user_data(void* p) { user_data_ = p; }
    void* user_data() const { return user_data_; }

private:
    friend class Kit;
    TimerCb cb_;
    uint32_t period_ = 0;
    uint64_t last_run_ = 0;
    int32_t repeat_ = kRepeatInfinite;
    bool paused_ = false;
    bool ready_ = false;
    bool deleted_ = false;
    void* user_data_ = nullptr;
};

// Animation paths: progress 0..1024 in, 0..1024 out.
using AnimPath = std::function<int32_t(int32_t)>;
int32_t anim_path_linear(int32_t t);
int32_t anim_path_ease_out(int32_t t);     // cubic-bezier(0, 0, 0.58, 1)
int32_t anim_path_ease_in_out(int32_t t);  // cubic-bezier(0.42, 0, 0.58, 1)
// The y of the CSS-style cubic Bezier curve through (0,0), (x1,y1), (x2,y2), (1,1) at x = t/1024.
int32_t cubic_bezier(int32_t t, double x1, double y1, double x2, double y2);
AnimPath anim_path_bezier(double x1, double y1, double x2, double y2);

// An animation of one integer value (LVGL's lv_anim_t): exec is called with
// values from start to end over the duration, shaped by the path.
struct Anim {
    void* var = nullptr;  // what it animates; anim_delete finds it by this
    std::function<void(void* var, int32_t value)> exec;
    int32_t start = 0;
    int32_t end = 100;
    uint32_t duration = 500;
    uint32_t delay = 0;
    AnimPath path = anim_path_linear;
    int32_t repeat = 1;  // number of runs; kRepeatInfinite for ever
    std::function<void(Anim&)> completed;
    // Identifies the animation for anim_delete when one var has several.
    const void* tag = nullptr;
};

class Kit {
public:
    // The clock returns milliseconds from any fixed point (monotonic).
    explicit Kit(std::function<uint64_t()> clock);
    ~Kit();
    Kit(const Kit&) = delete;
    Kit& operator=(const Kit&) = delete;

    uint64_t now() const { return clock_(); }

    Timer* timer_create(TimerCb cb, uint32_t period_ms, void* user_data = nullptr);
    void timer_delete(Timer* t);
    // Runs what is due: async calls, timers (animations run on one of them).
    // Returns the milliseconds until the next timer is due, or kNoTimer.
    uint32_t timer_handler();

    // Calls fn once, on the next timer_handler.
    void async_call(std::function<void()> fn);

    void anim_start(Anim a);
    // Deletes the animations of the var (with the tag, when one is given);
    // returns whether one was found. Completion callbacks are not called.
    bool anim_delete(void* var, const void* tag = nullptr);
    bool anim_running(void* var, const void* tag = nullptr) const;
    // How often animations advance (the refresh period, 33 ms by default).
    void set_anim_period(uint32_t ms);

    // The font of objects no style gives one (LVGL's LV_FONT_DEFAULT).
    void set_default_font(const class Font* f) { default_font_ = f; }
    const class Font* default_font() const { return default_font_; }

private:
    struct RunningAnim {
        Anim a;
        uint64_t started;  // time its current run started (after the delay)
        int32_t runs_left;
        bool deleted = false;
    };
    void run_anims();
    void update_anim_timer();

    std::function<uint64_t()> clock_;
    std::list<std::unique_ptr<Timer>> timers_;
    std::list<RunningAnim> anims_;
    Timer* anim_timer_ = nullptr;
    bool handler_running_ = false;
    bool anims_running_ = false;
    const class Font* default_font_ = nullptr;
    uint32_t anim_period_ = 33;
};

}  // namespace remote::ui::kit
