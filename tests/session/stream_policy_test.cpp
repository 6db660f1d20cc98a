// The stream thread's decisions, driven by given times. Periods come from
// HostTimings' defaults, so that the product's values are what is tested.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/host_session.h"
#include "session/stream_policy.h"

namespace remote {
namespace {

// Every time in these tests is in microseconds, written as an offset from this base, as the
// periods show: 33,333 per tick at 30 fps and 2,000,000 per window.
constexpr int64_t kT0 = 1'000'000'000'000;  // a steady-clock time some while after boot

// The pacer remembers the tick it last handed out. The next tick is that tick plus the interval,
// unless that moment has already passed; then the tick is now, and the ticks in between are
// dropped rather than caught up.
TEST(TickPacer, TicksAnIntervalApartWithoutMakingUpForLateOnes) {
    struct Case {
        int64_t now;       // when the thread asks for its next tick
        int64_t interval;
        int64_t expected;  // the tick it sleeps until
    };
    TickPacer pacer(kT0);
    // The cases run in order against one pacer, and each depends on the tick the one before it
    // returned. In the third case kT0 + 66,666 + 33,333 = kT0 + 99,999 lies before now (kT0 +
    // 200,000), so now is returned. The fourth then counts its 200,000 from that tick.
    const std::vector<Case> cases = {
        {kT0, 33'333, kT0 + 33'333},                // first tick one interval after the start
        {kT0 + 33'400, 33'333, kT0 + 66'666},       // on time: the last tick plus the interval
        {kT0 + 200'000, 33'333, kT0 + 200'000},     // late: now, the missed ticks are dropped
        {kT0 + 200'100, 200'000, kT0 + 400'000},    // a new interval counts from the last tick
    };
    for (const Case& c : cases) EXPECT_EQ(pacer.next(c.now, c.interval), c.expected) << c.now - kT0;
    // restart makes the given time the last tick, so the next tick is 500,000 + 100,000 after kT0,
    // whatever came before.
    pacer.restart(kT0 + 500'000);
    EXPECT_EQ(pacer.next(kT0 + 500'000, 100'000), kT0 + 600'000);
}

// The window is full once sent minus acked, taken in unsigned 32-bit arithmetic, reaches
// max_unacked. A limit of zero or below holds every frame.
TEST(AckWindow, HoldsOnceMaxUnackedFramesWait) {
    struct Case {
        uint32_t sent, acked;
        int32_t max_unacked;
        bool full;
    };
    // Across the wrap, 1 - 0xFFFFFFFE comes to 3 modulo 2^32, which reaches a limit of 3. 0 -
    // 0xFFFFFFFE comes to 2, which does not.
    const Case cases[] = {
        {0, 0, 3, false},          {2, 0, 3, false},           {3, 0, 3, true},
        {4, 1, 3, true},           {10, 8, 3, false},          {1, 0xFFFFFFFEu, 3, true},  // across the wrap
        {0, 0xFFFFFFFEu, 3, false}, {5, 5, 1, false},          {6, 5, 1, true},
        {5, 5, 0, true},           {5, 5, -1, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ack_window_full(c.sent, c.acked, c.max_unacked), c.full)
            << c.sent << " sent, " << c.acked << " acked, max " << c.max_unacked;
    // Pins the product's default, so that a change to it shows up here.
    EXPECT_EQ(HostOptions().max_unacked_frames, 3);
}

// Qualities 0, 1 and 2 pick fixed presets. Any other value is custom and is reported as preset -1:
// its frame rate is held within 1..120 and its bits per pixel are taken as given. Only preset 0
// has a nonzero rate_fps.
TEST(StreamQuality, PresetsAndCustomQuality) {
    struct Case {
        int32_t quality, custom_fps;
        double custom_bpp;
        int32_t preset, fps;
        double bpp;
        int32_t rate_fps;
        int64_t interval_us;
    };
    // The interval is one second divided by the frame rate, truncated: 1,000,000 / 60 = 16,666 and
    // 1,000,000 / 24 = 41,666.
    const Case cases[] = {
        {0, 30, 0.3, 0, 5, 0.1, 15, 200'000},
        {1, 30, 0.3, 1, 30, 0.1, 0, 33'333},
        {2, 30, 0.3, 2, 60, 0.18, 0, 16'666},
        {-1, 24, 0.3, -1, 24, 0.3, 0, 41'666},
        {3, 0, 0.3, -1, 1, 0.3, 0, 1'000'000},  // custom, raised to 1 fps
        {7, 500, 0.2, -1, 120, 0.2, 0, 8'333},  // custom, lowered to 120 fps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        // The arguments are the quality, the custom frame rate, the custom bits per pixel, the
        // balance window of 2 s and the start time.
        const StreamQuality q(c.quality, c.custom_fps, c.custom_bpp, 2'000'000, kT0);
        EXPECT_EQ(q.preset(), c.preset);
        EXPECT_EQ(q.settings().fps, c.fps);
        EXPECT_EQ(q.settings().bits_per_pixel, c.bpp);
        EXPECT_EQ(q.settings().rate_fps, c.rate_fps);
        EXPECT_EQ(q.settings().interval_us(), c.interval_us);
    }
}

TEST(StreamQuality, RequestsChooseAPresetAndRestartTheBalancedMode) {
    const int64_t window = HostTimings().balance_window_us;
    // Preset 1 is the only one that adapts, and it starts at 30 fps.
    StreamQuality q(1, 30, 0.1, window, kT0);
    // One held tick and no others make a bad window once it ends.
    q.count_held();  // a held window: one step down
    EXPECT_EQ(q.adapt(kT0 + window), StreamQuality::Change::Slower);
    EXPECT_EQ(q.settings().fps, 20);

    struct Case {
        int32_t request, preset, fps;
        double bpp;
        int32_t rate_fps;
    };
    // A request of 9 selects preset 2, whereas the constructor treats 3 and 7 as custom. Each
    // request sets all of the preset's values, so after the step down to 20 fps, preset 1 comes
    // back at 30.
    const Case cases[] = {{2, 2, 60, 0.18, 0}, {0, 0, 5, 0.1, 15}, {9, 2, 60, 0.18, 0}, {1, 1, 30, 0.1, 0}};
    for (const Case& c : cases) {
        q.request(c.request);
        EXPECT_EQ(q.preset(), c.preset) << c.request;
        EXPECT_EQ(q.settings().fps, c.fps) << c.request;
        EXPECT_EQ(q.settings().bits_per_pixel, c.bpp) << c.request;
        EXPECT_EQ(q.settings().rate_fps, c.rate_fps) << c.request;
    }
    // Back at the top of the ladder: the next slow window steps to 20 again.
    for (int i = 0; i < 10; ++i) q.count_tick();
    // Ten ticks fall short of the 42 a window needs (30 fps x 2 s x 0.7), so the ladder steps down
    // from 30 again.
    EXPECT_EQ(q.adapt(kT0 + 2 * window), StreamQuality::Change::Slower);
    EXPECT_EQ(q.settings().fps, 20);
}

// Feeds one window of `ticks` ticks, `held` of them held, lasting `length_us`.
StreamQuality::Change window(StreamQuality& q, int64_t& now, uint32_t ticks, uint32_t held, int64_t length_us) {
    for (uint32_t i = 0; i < ticks; ++i) q.count_tick();
    for (uint32_t i = 0; i < held; ++i) q.count_held();
    // The clock is passed by reference, so each window starts where the last one ended.
    now += length_us;
    return q.adapt(now);
}

TEST(StreamQuality, BalancedWindowIsJudgedByHeldTicksAndTheTickShare) {
    using Change = StreamQuality::Change;
    const int64_t w = HostTimings().balance_window_us;
    // The tick counts in the cases assume this length: 60 ticks is every tick of 2 s at 30 fps.
    ASSERT_EQ(w, 2'000'000);
    struct Case {
        const char* what;
        uint32_t ticks, held;
        int64_t length_us;
        Change change;  // at 30 fps, after two good windows
    };
    // A window is bad when it has fewer ticks than 0.7 x fps x its length, or when more than a
    // quarter of its ticks were held. So 42 of 60 passes and 41 fails; 15 held of 60 is exactly a
    // quarter and passes, while 16 fails. A window that is not yet over is not judged.
    const Case cases[] = {
        {"every tick came", 60, 0, w, Change::None},  // a third good window, but at the top already
        {"0.7 of the ticks exactly", 42, 0, w, Change::None},
        {"just under 0.7 of the ticks", 41, 0, w, Change::Slower},
        {"0.7 of a longer window", 44, 0, w + 100'000, Change::Slower},  // 30 x 2.1 s x 0.7 = 44.1
        {"a quarter held", 60, 15, w, Change::None},
        {"more than a quarter held", 60, 16, w, Change::Slower},
        {"window not over", 0, 0, w - 1, Change::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamQuality q(1, 30, 0.1, w, kT0);
        int64_t now = kT0;
        // Two good windows come first, so each case is the third window in a row. At 30 fps the
        // balanced preset is already at its top and cannot step up.
        ASSERT_EQ(window(q, now, 60, 0, w), Change::None);
        ASSERT_EQ(window(q, now, 60, 0, w), Change::None);
        EXPECT_EQ(window(q, now, c.ticks, c.held, c.length_us), c.change);
        EXPECT_EQ(q.settings().fps, c.change == Change::Slower ? 20 : 30);
    }
}

TEST(StreamQuality, BalancedLadderStepsOncePerWindow) {
    using Change = StreamQuality::Change;
    const int64_t w = 2'000'000;
    StreamQuality q(1, 30, 0.1, w, kT0);
    int64_t now = kT0;
    // Behind: 30, 20, 15, 10 and no lower.
    for (int32_t fps : {20, 15, 10, 10, 10}) {
        const int32_t before = q.settings().fps;
        // Each window has 10 ticks with 5 held, and half held is more than a quarter, so every
        // window is bad. The result is Slower only when the rate actually moves, and None once the
        // rate sits at its floor of 10.
        EXPECT_EQ(window(q, now, 10, 5, w), fps != before ? Change::Slower : Change::None) << fps;
        EXPECT_EQ(q.settings().fps, fps);
    }
    // Keeping up at 10 fps: 20 ticks in 2 s. Three good windows per step up;
    // a bad one in between starts the count again.
    const struct {
        uint32_t held;
        int32_t fps;
        Change change;
    } steps[] = {{0, 10, Change::None},   {0, 10, Change::None},  {10, 10, Change::None},
                 {0, 10, Change::None},   {0, 10, Change::None},  {0, 15, Change::Faster},
                 {0, 15, Change::None},   {0, 15, Change::None},  {0, 20, Change::Faster}};
    int i = 0;
    for (const auto& s : steps) {
        // Two seconds at the current rate give exactly the expected ticks, so a window is good
        // unless more than a quarter is held. Ten held of 20 is, so the third window resets the
        // count: the step up to 15 comes at the sixth window, and the step to 20 three windows
        // later.
        const uint32_t ticks = static_cast<uint32_t>(q.settings().fps) * 2;
        EXPECT_EQ(window(q, now, ticks, s.held, w), s.change) << i;
        EXPECT_EQ(q.settings().fps, s.fps) << i;
        ++i;
    }
    // Only the balanced preset adapts.
    for (int32_t quality : {0, 2, -1}) {
        // Presets 0 and 2 and a custom quality keep their rate, even through a window of a single
        // tick that was held.
        StreamQuality other(quality, 30, 0.1, w, kT0);
        int64_t t = kT0;
        const int32_t fps = other.settings().fps;
        EXPECT_EQ(window(other, t, 1, 1, w), Change::None) << quality;
        EXPECT_EQ(other.settings().fps, fps) << quality;
    }
}

// After a change, one refinement follows every so many unchanged ticks, fifteen in all. The
// spacing is the frame rate divided by ten, but at least one tick: 5 fps and 1 fps refine on every
// tick, and 120 fps on every 12th.
TEST(Refiner, FifteenRefinementsAtATenthOfTheFrameRate) {
    struct Case {
        int32_t fps;
        int every;  // unchanged ticks per refinement
    };
    for (const Case c : {Case{30, 3}, Case{60, 6}, Case{20, 2}, Case{5, 1}, Case{1, 1}, Case{120, 12}}) {
        SCOPED_TRACE(c.fps);
        Refiner refiner;
        EXPECT_EQ(refiner.unchanged(kT0, c.fps, false), Refiner::Action::Skip);  // nothing changed yet
        refiner.changed();
        std::vector<int> refined_at;
        // Twenty times the spacing is room for 20 refinements, so a count of 15 shows that they
        // stop. Time moves only one microsecond per tick, so it is the calls that are counted.
        for (int tick = 1; tick <= 20 * c.every; ++tick)
            if (refiner.unchanged(kT0 + tick, c.fps, false) != Refiner::Action::Skip) refined_at.push_back(tick);
        ASSERT_EQ(refined_at.size(), 15u);
        for (int k = 0; k < 15; ++k) EXPECT_EQ(refined_at[k], (k + 1) * c.every);
        // A change starts the count again.
        refiner.changed();
        int refinements = 0;
        for (int tick = 1; tick <= 20 * c.every; ++tick)
            if (refiner.unchanged(kT0 + tick, c.fps, false) != Refiner::Action::Skip) ++refinements;
        EXPECT_EQ(refinements, 15);
    }
}

// The action of the last of the 15 refinements after a change at each time.
std::vector<Refiner::Action> last_refinements(Refiner& refiner, const std::vector<int64_t>& times, bool hardware) {
    // At 10 fps every unchanged tick refines, so the fifteen come from fifteen calls at the same
    // time t, and only the last of them can be a key frame.
    std::vector<Refiner::Action> out;
    for (int64_t t : times) {
        refiner.changed();
        for (int i = 0; i < 14; ++i) EXPECT_EQ(refiner.unchanged(t, 10, hardware), Refiner::Action::Refine);
        out.push_back(refiner.unchanged(t, 10, hardware));
    }
    return out;
}

// For a hardware encoder the fifteenth refinement is a key frame when at least 10 s have passed
// since the last key one. kT0 is the first. kT0 + 9.999999 s is too soon, and kT0 + 10 s
// qualifies. kT0 + 15 s is only 5 s after that, kT0 + 20 s qualifies again, and so does kT0 +
// 30.000001 s. A software encoder never gets a key frame here.
TEST(Refiner, LastRefinementOfAHardwareEncoderIsAKeyFrameAtMostEveryTenSeconds) {
    using A = Refiner::Action;
    Refiner hardware;
    EXPECT_EQ(last_refinements(hardware,
                               {kT0, kT0 + 9'999'999, kT0 + 10'000'000, kT0 + 15'000'000, kT0 + 20'000'000,
                                kT0 + 30'000'001},
                               true),
              (std::vector<A>{A::RefineKey, A::Refine, A::RefineKey, A::Refine, A::RefineKey, A::RefineKey}));
    Refiner software;
    EXPECT_EQ(last_refinements(software, {kT0, kT0 + 20'000'000}, false), (std::vector<A>{A::Refine, A::Refine}));
}

// Only names that begin with the whole prefix "lib", and the empty name, count as software. "li"
// alone counts as hardware.
TEST(EncoderNames, HardwareIsEveryNameButLibAndEmpty) {
    const std::pair<const char*, bool> cases[] = {{"h264_nvenc", true}, {"h264_vaapi", true}, {"libx264", false},
                                                  {"libopenh264", false}, {"", false}, {"li", true}};
    for (const auto& [name, hardware] : cases) EXPECT_EQ(is_hardware_encoder(name), hardware) << name;
}

// should_open is true when nothing is open, when the size differs from the size opened, or when a
// reopen was wished and the wait since the last try has passed. trying records the time of a try;
// opened records the size.
TEST(EncoderChoice, OpensForANewSizeAtOnceAndReopensHalfASecondAfterTheLastTry) {
    const int64_t wait = HostTimings().reopen_wait_us;
    EncoderChoice choice(wait);
    EXPECT_TRUE(choice.should_open(kT0, false, 320, 240));  // none open
    choice.trying(kT0);
    choice.opened(320, 240);
    struct Case {
        int64_t now;
        bool open;
        int32_t w, h;
        bool reopen;
        bool expected;
    };
    // The cases assume a wait of 500,000. With a reopen wished, 499,999 after the try is too soon
    // and 500,000 is not. Without the wish, even 900,000 gives false.
    const Case cases[] = {
        {kT0 + 1, true, 320, 240, false, false},
        {kT0 + 1, true, 640, 240, false, true},  // new size: at once
        {kT0 + 1, true, 320, 200, false, true},
        {kT0 + 1, false, 320, 240, false, true},  // closed (an excluded encoder)
        {kT0 + 499'999, true, 320, 240, true, false},
        {kT0 + 500'000, true, 320, 240, true, true},
        {kT0 + 900'000, true, 320, 240, false, false},
    };
    for (const Case& c : cases) {
        // Each case works on a copy, so that its want_reopen does not carry over into the next
        // case.
        EncoderChoice copy = choice;
        if (c.reopen) copy.want_reopen();
        EXPECT_EQ(copy.should_open(c.now, c.open, c.w, c.h), c.expected) << c.now - kT0 << " " << c.w << "x" << c.h;
    }
    // The gap counts from the last try, and an open clears the wish.
    choice.want_reopen();
    // A new try at 700,000 moves the earliest reopen to 1,200,000.
    choice.trying(kT0 + 700'000);
    EXPECT_FALSE(choice.should_open(kT0 + 1'199'999, true, 320, 240));
    EXPECT_TRUE(choice.should_open(kT0 + 1'200'000, true, 320, 240));
    choice.opened(320, 240);
    EXPECT_FALSE(choice.reopen_wanted());
    EXPECT_FALSE(choice.should_open(kT0 + 5'000'000, true, 320, 240));
    EXPECT_EQ(choice.encoded_width(), 320);
    EXPECT_EQ(choice.encoded_height(), 240);
}

TEST(EncoderChoice, HardwareEncoderThatGivesNothingIsLeftOut) {
    struct Case {
        std::string name;
        int32_t fps;
        int limit;  // empty encodes in a row that leave it out; 0 = never
    };
    // A hardware encoder is left out after as many empty encodes in a row as its frame rate, but
    // never fewer than 5. That gives 30 at 30 fps, 5 at 2 fps and 60 at 60 fps. The software
    // encoder is never left out.
    const Case cases[] = {{"h264_nvenc", 30, 30}, {"h264_qsv", 2, 5}, {"h264_vaapi", 60, 60}, {"libx264", 30, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncoderChoice choice(500'000);
        // Packets in between start the count again.
        for (int i = 0; i + 1 < std::max(c.limit, 5); ++i) EXPECT_FALSE(choice.gave_nothing(c.name, c.fps));
        choice.gave_packets();
        int gave_up_at = 0;
        for (int i = 1; i <= 200 && gave_up_at == 0; ++i)
            if (choice.gave_nothing(c.name, c.fps)) gave_up_at = i;
        EXPECT_EQ(gave_up_at, c.limit);
        // Leaving an encoder out puts its name on the excluded list and resets the empty count to
        // 0.
        EXPECT_EQ(choice.excluded(), c.limit ? std::vector<std::string>{c.name} : std::vector<std::string>{});
        if (c.limit) {
            EXPECT_EQ(choice.empty_results(), 0);
        }
    }
}

// settled is true once, when the quiet time has passed since the last change: here 300,000 +
// 400,000 = 700,000.
TEST(ViewSizeWait, SettlesOnceAQuietTimeAfterTheLastChange) {
    const int64_t quiet = HostTimings().view_debounce_us;
    ASSERT_EQ(quiet, 400'000);
    ViewSizeWait wait(quiet);
    EXPECT_FALSE(wait.settled(kT0));  // nothing pending
    wait.changed(kT0);
    wait.changed(kT0 + 300'000);  // a burst
    EXPECT_FALSE(wait.settled(kT0 + 699'999));
    EXPECT_TRUE(wait.settled(kT0 + 700'000));
    EXPECT_FALSE(wait.settled(kT0 + 900'000));  // once
}

// worked returns -1 when no failure is pending. Otherwise it returns the milliseconds since the
// first failure, truncated (14,000,999 us gives 14,000), and clears that failure. failed reports
// the first failure, then Retry for up to 15 s after it, then GiveUp. The count that starts afresh
// at 20 s therefore gives Retry at exactly 35 s and GiveUp one microsecond later.
TEST(CaptureWatch, FailuresAreRetriedForFifteenSeconds) {
    using V = CaptureWatch::Verdict;
    const int64_t give_up = HostTimings().capture_give_up_us;
    CaptureWatch watch(give_up);
    EXPECT_EQ(watch.worked(kT0), -1);
    EXPECT_EQ(watch.failed(kT0), V::FirstFailure);
    EXPECT_EQ(watch.failed(kT0 + 14'000'000), V::Retry);
    EXPECT_EQ(watch.worked(kT0 + 14'000'999), 14'000);
    EXPECT_EQ(watch.worked(kT0 + 14'100'000), -1);
    EXPECT_EQ(watch.failed(kT0 + 20'000'000), V::FirstFailure);  // counted afresh
    EXPECT_EQ(watch.failed(kT0 + 35'000'000), V::Retry);
    EXPECT_EQ(watch.failed(kT0 + 35'000'001), V::GiveUp);
}

// update returns false before a period has passed. Once it has, update gives messages per second
// and megabits per second over the time since the last update, and counting starts again.
TEST(RateMeter, VideoMessagesAndMegabitsPerSecondOverEachPeriod) {
    const int64_t period = HostTimings().rate_period_us;
    ASSERT_EQ(period, 1'000'000);
    RateMeter meter(period, kT0);
    double fps = -1;
    double mbps = -1;
    for (int i = 0; i < 30; ++i) meter.count(25'000);
    EXPECT_FALSE(meter.update(kT0 + 999'999, fps, mbps));
    ASSERT_TRUE(meter.update(kT0 + 1'000'000, fps, mbps));
    EXPECT_EQ(fps, 30.0);
    EXPECT_DOUBLE_EQ(mbps, 6.0);  // 750,000 bytes x 8 in one second
    // A longer period divides by its own length; counting started again.
    for (int i = 0; i < 5; ++i) meter.count(100'000);
    // This period lasts 2.5 s. 5 messages / 2.5 s = 2 per second, and 500,000 bytes x 8 / 2.5 s =
    // 1.6 Mbit/s. The period after it counts nothing and gives zeros.
    ASSERT_TRUE(meter.update(kT0 + 3'500'000, fps, mbps));
    EXPECT_DOUBLE_EQ(fps, 2.0);
    EXPECT_DOUBLE_EQ(mbps, 1.6);
    ASSERT_TRUE(meter.update(kT0 + 4'500'000, fps, mbps));
    EXPECT_EQ(fps, 0.0);
    EXPECT_EQ(mbps, 0.0);
}

// due is true from one period (5 s here) after the last restart. restart returns the seconds since
// the previous start, 5.2, and counts the next period from 5.2 s, so the next due time is 10.2 s.
TEST(Period, DueOncePerPeriodFromItsRestart) {
    Period stats(HostTimings().stats_period_us, kT0);
    EXPECT_FALSE(stats.due(kT0 + 4'999'999));
    EXPECT_TRUE(stats.due(kT0 + 5'000'000));
    EXPECT_DOUBLE_EQ(stats.restart(kT0 + 5'200'000), 5.2);
    EXPECT_FALSE(stats.due(kT0 + 10'199'999));
    EXPECT_TRUE(stats.due(kT0 + 10'200'000));
}

}  // namespace
}  // namespace remote
