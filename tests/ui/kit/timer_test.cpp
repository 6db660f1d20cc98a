#include <gtest/gtest.h>

#include "tests/ui/kit/test_font.h"

namespace remote::ui::kit {
namespace {

struct Clock {
    uint64_t now = 5000;
    Kit kit{[this] { return now; }};
};

TEST(KitTimer, RunsWhenDueAndReportsTheWaitToTheNext) {
    Clock c;
    std::vector<std::string> runs;
    Timer* fast = c.kit.timer_create([&](Timer*) { runs.push_back("fast"); }, 33);
    c.kit.timer_create([&](Timer*) { runs.push_back("slow"); }, 700);
    EXPECT_EQ(c.kit.timer_handler(), 33u);
    EXPECT_TRUE(runs.empty());
    c.now += 32;
    EXPECT_EQ(c.kit.timer_handler(), 1u);
    c.now += 1;
    EXPECT_EQ(c.kit.timer_handler(), 33u);
    EXPECT_EQ(runs, (std::vector<std::string>{"fast"}));
    // The period switches (the dot matrix going slow): counted from the last run.
    fast->set_period(700);
    c.now += 600;
    EXPECT_EQ(c.kit.timer_handler(), 67u);  // slow is due at 5700, fast at 5733
    c.now += 67;
    c.kit.timer_handler();
    EXPECT_EQ(runs, (std::vector<std::string>{"fast", "slow"}));
    c.now += 33;
    c.kit.timer_handler();
    EXPECT_EQ(runs, (std::vector<std::string>{"fast", "slow", "fast"}));
    c.kit.timer_delete(fast);
    EXPECT_EQ(c.kit.timer_handler(), 667u);
}

TEST(KitTimer, RepeatCountAndDeleteFromItsOwnCallback) {
    Clock c;
    int a = 0, b = 0;
    Timer* t = c.kit.timer_create([&](Timer*) { ++a; }, 10);
    t->set_repeat_count(2);
    c.kit.timer_create([&](Timer* self) { ++b; c.kit.timer_delete(self); }, 10);
    for (int i = 0; i < 5; ++i) {
        c.now += 10;
        c.kit.timer_handler();
    }
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c.kit.timer_handler(), kNoTimer);
}

// A figure that is not on screen pauses its timer: the loop must then not
// be woken for it at all.
TEST(KitTimer, APausedTimerNeitherRunsNorShortensTheWait) {
    Clock c;
    int runs = 0;
    Timer* t = c.kit.timer_create([&](Timer*) { ++runs; }, 33);
    c.kit.timer_create([](Timer*) {}, 700);
    t->pause();
    EXPECT_TRUE(t->paused());
    EXPECT_EQ(c.kit.timer_handler(), 700u);
    c.now += 100;
    c.kit.timer_handler();
    EXPECT_EQ(runs, 0);
    t->resume();
    EXPECT_FALSE(t->paused());
    c.kit.timer_handler();  // overdue since its last run: runs at once
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(c.kit.timer_handler(), 33u);
}

TEST(KitTimer, AsyncCallsRunOnceOnTheNextHandlerCall) {
    Clock c;
    std::vector<int> order;
    c.kit.async_call([&] {
        order.push_back(1);
        c.kit.async_call([&] { order.push_back(3); });  // queued from a call: waits for the next round
    });
    c.kit.async_call([&] { order.push_back(2); });
    EXPECT_EQ(c.kit.timer_handler(), 0u);  // the queued one is ready at once
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(c.kit.timer_handler(), kNoTimer);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(KitTimer, DeleteAsyncSkipsAnObjectAlreadyGone) {
    testing::KitFixture f;
    Obj* a = f.box(f.scr);
    Obj* b = f.box(f.scr);
    a->delete_async();
    b->delete_async();
    b->del();
    EXPECT_EQ(f.scr->child_count(), 1u);
    f.kit.timer_handler();
    EXPECT_EQ(f.scr->child_count(), 0u);
}

TEST(KitAnim, PathsFollowTheirCurves) {
    struct Case {
        int32_t t;
        int32_t linear, ease_out;
    };
    // cubic-bezier(0, 0, 0.58, 1): fast at first, flat at the end.
    const Case cases[] = {{0, 0, 0}, {256, 256, 387}, {512, 512, 701}, {768, 768, 928}, {1024, 1024, 1024}};
    for (const Case& c : cases) {
        EXPECT_EQ(anim_path_linear(c.t), c.linear);
        EXPECT_NEAR(anim_path_ease_out(c.t), c.ease_out, 1) << c.t;
    }
    // A symmetric curve meets the middle in the middle.
    EXPECT_EQ(anim_path_ease_in_out(512), 512);
    EXPECT_EQ(anim_path_bezier(0, 0, 0.58, 1)(300), anim_path_ease_out(300));
}

TEST(KitAnim, RunsOnTheInjectedClockAndCallsCompletedOnce) {
    Clock c;
    std::vector<int32_t> values;
    int completed = 0;
    int var = 0;
    Anim a;
    a.var = &var;
    a.exec = [&](void*, int32_t v) { values.push_back(v); };
    a.start = -100;
    a.end = 0;
    a.duration = 200;
    a.path = anim_path_ease_out;
    a.completed = [&](Anim&) { ++completed; };
    c.kit.anim_start(a);
    EXPECT_EQ(values, (std::vector<int32_t>{-100}));  // the start value at once
    c.now += 100;
    c.kit.timer_handler();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[1], -100 + 100 * anim_path_ease_out(512) / 1024);
    EXPECT_TRUE(c.kit.anim_running(&var));
    c.now += 150;  // past the end: lands exactly on it
    c.kit.timer_handler();
    EXPECT_EQ(values.back(), 0);
    EXPECT_EQ(completed, 1);
    EXPECT_FALSE(c.kit.anim_running(&var));
    c.now += 100;
    EXPECT_EQ(c.kit.timer_handler(), kNoTimer);
    EXPECT_EQ(completed, 1);
}

TEST(KitAnim, DeletedAnimationStopsWithoutCompleting) {
    Clock c;
    int var = 0, runs = 0, completed = 0;
    Anim a;
    a.var = &var;
    a.exec = [&](void*, int32_t) { ++runs; };
    a.completed = [&](Anim&) { ++completed; };
    c.kit.anim_start(a);
    EXPECT_TRUE(c.kit.anim_delete(&var));
    c.now += 1000;
    c.kit.timer_handler();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(completed, 0);
}

TEST(KitAnim, SpinnerTurnsOncePerPeriodAndStopsWithItsObject) {
    testing::KitFixture f;
    Spinner* s = Spinner::create(f.scr);
    s->set_anim_params(1000, 270);
    s->set_size(40, 40);
    f.display.refresh();
    EXPECT_TRUE(f.kit.anim_running(s));
    f.advance(250);
    f.kit.timer_handler();
    // A quarter turn later only the spinner's box is redrawn.
    const auto areas = f.display.refresh();
    ASSERT_EQ(areas.size(), 1u);
    EXPECT_EQ(areas[0], (Area{0, 0, 39, 39}));
    s->del();
    EXPECT_FALSE(f.kit.anim_running(s));
}

}  // namespace
}  // namespace remote::ui::kit
