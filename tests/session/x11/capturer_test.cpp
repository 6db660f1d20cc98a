/*
 * Tests the X11 capturer against private Xvfb servers. CaptureRig starts a server and runs an
 * optional xrandr layout step. It can paint a known pattern through a test client, then opens a
 * capturer. The tests grab pictures and compare them with the pattern. They also check the monitor
 * list and selection, the change hint (dirty and changed_top/changed_bottom), the cursor image and
 * its drawing, and how grabs and closing behave after the server is killed. Tests with a second
 * thread put it in grab_until and poll /proc so that they paint or kill only once that thread is
 * blocked. The last tests check the error, cursor-pixel and monitor-name helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include "session/x11/x11_display.h"
#include "session/x11/x11_layer.h"
#include "session/x11/x11_pixels.h"
#include "tests/session/x11/x11_test_util.h"
#include "tests/support/xvfb.h"

namespace remote {
namespace {

using test::XClient;

// Compares the blue, green and red bytes of a captured picture with the
// rectangle (left, top, width x height) of a full-screen pattern.
::testing::AssertionResult same_pixels(const CaptureFrame& frame, const std::vector<uint8_t>& pattern,
                                       int pattern_width, int left, int top) {
    // The pattern is packed at pattern_width x 4 bytes a row, while the frame uses its own stride.
    // For monitor 1 of the split screen (left 640, top 0), want starts (0 x 1280 + 640) x 4 = 2560
    // bytes in.
    for (int y = 0; y < frame.height; ++y) {
        const uint8_t* got = frame.pixels + static_cast<size_t>(y) * frame.stride;
        const uint8_t* want = pattern.data() + (static_cast<size_t>(top + y) * pattern_width + left) * 4;
        for (int x = 0; x < frame.width; ++x) {
            // Only blue, green and red are compared, so the fourth byte of each pixel may differ
            // freely.
            if (std::memcmp(got + x * 4, want + x * 4, 3) != 0) {
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The check is non-fatal, so a null capturer is still returned and each caller must ASSERT on it
// before use.
std::unique_ptr<Capturer> capturer_on(const test::Xvfb& server) {
    std::string error;
    auto capturer = make_x11_capturer(server.display(), error);
    EXPECT_NE(capturer, nullptr) << error;
    return capturer;
}

bool grab(Capturer& capturer, CaptureFrame& frame) {
    std::string error;
    // -1 is the value a grab leaves when no change hint is known (see
    // WithoutDamageTheHintStaysUnknown), so presetting it shows whether this grab wrote one.
    frame.dirty = -1;
    const bool ok = capturer.grab(frame, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

int run_xrandr(const test::Xvfb& server, const std::vector<std::string>& args) {
    // "-d" points xrandr at the private server instead of the environment's display; the tool's
    // exit code is returned.
    std::vector<std::string> all = {"-d", server.display()};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_tool("/usr/bin/xrandr", all);
}

// Makes two side-by-side monitors "left" and "right" of 640 x 720 on a
// 1280 x 720 screen.
void split_screen(const test::Xvfb& server) {
    // The geometry reads width/millimetres x height/millimetres + x + y. An ASSERT here returns
    // only from split_screen, so callers wrap it in ASSERT_NO_FATAL_FAILURE, as open_painted's
    // callers do.
    ASSERT_EQ(run_xrandr(server, {"--setmonitor", "left", "640/100x720/100+0+0", "screen"}), 0);
    ASSERT_EQ(run_xrandr(server, {"--setmonitor", "right", "640/100x720/100+640+0", "none"}), 0);
}

// A private X server of width x height and a capturer on it.
struct CaptureRig {
    // The server starts in the constructor; extra_args are passed on to it.
    CaptureRig(int width, int height, const std::vector<std::string>& extra_args = {})
        : server(width, height, extra_args), width(width), height(height) {}

    // Opens the capturer. Run through ASSERT_NO_FATAL_FAILURE.
    void open() {
        ASSERT_TRUE(server.ok());
        open_capturer();
    }

    // Lets paint draw through a client of the test, then opens a capturer
    // that leaves the cursor out of its pictures; arrange, when given, first
    // works on the bare server. Run through ASSERT_NO_FATAL_FAILURE.
    void open_painted(const std::function<void(XClient&)>& paint,
                      const std::function<void(const test::Xvfb&)>& arrange = nullptr) {
        ASSERT_TRUE(server.ok());
        // The layout is arranged before the capturer opens, so its first monitor list already
        // reflects it.
        if (arrange) arrange(server);
        // The client is kept in the rig so tests can draw through it after the capturer exists.
        client = std::make_unique<XClient>(server.display());
        paint(*client);
        // The capturer opens after painting, so its first grab sees the finished picture. With
        // cursor drawing off, no cursor pixels disturb the comparison with the pattern.
        open_capturer();
        capturer->set_draw_cursor(false);
    }

    // open_painted with the whole screen covered by the pattern of seed.
    void open_on_pattern(uint32_t seed, const std::function<void(const test::Xvfb&)>& arrange = nullptr) {
        // The pattern holds 4 bytes a pixel for the whole screen and stays in the rig for
        // same_pixels.
        pattern = test::make_pattern(width, height, seed);
        open_painted(
            [&](XClient& c) { test::put_picture(c.display, c.root(), 0, 0, width, height, pattern); }, arrange);
    }

    // server is declared first, so it is destroyed last, after the capturer and client that use
    // its connection.
    test::Xvfb server;
    const int width;
    const int height;
    std::unique_ptr<XClient> client;
    std::vector<uint8_t> pattern;
    std::unique_ptr<Capturer> capturer;

private:
    // The ASSERT makes the caller's ASSERT_NO_FATAL_FAILURE stop the test when no capturer could
    // be made.
    void open_capturer() {
        capturer = capturer_on(server);
        ASSERT_NE(capturer, nullptr);
    }
};

TEST(X11Capturer, WholeScreenIsCapturedExactly) {
    CaptureRig rig(1280, 720);
    ASSERT_NO_FATAL_FAILURE(rig.open_on_pattern(1));
    auto& capturer = rig.capturer;
    ASSERT_EQ(capturer->monitors().size(), 1u);
    EXPECT_EQ(capturer->monitor_index(), 0);

    std::string error;
    // Selecting -1 switches to a pseudo-monitor named "all" that covers the whole screen.
    ASSERT_TRUE(capturer->select_monitor(-1, error)) << error;
    EXPECT_EQ(capturer->monitor_index(), -1);
    EXPECT_EQ(capturer->monitor().name, "all");
    CaptureFrame frame;
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 720);
    EXPECT_EQ(frame.stride, 1280 * 4);
    EXPECT_TRUE(same_pixels(frame, rig.pattern, 1280, 0, 0));
}

TEST(X11Capturer, OddSizesRoundDownToEven) {
    // The monitor keeps its odd width of 1365, but the picture is rounded down: 1364 x 766 with a
    // stride of 1364 x 4 = 5456. same_pixels still indexes the pattern with the full 1365 width.
    CaptureRig rig(1365, 767);
    ASSERT_NO_FATAL_FAILURE(rig.open_on_pattern(2));
    auto& capturer = rig.capturer;
    EXPECT_EQ(capturer->monitor().width, 1365);
    CaptureFrame frame;
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_EQ(frame.width, 1364);
    EXPECT_EQ(frame.height, 766);
    EXPECT_EQ(frame.stride, 5456);
    EXPECT_TRUE(same_pixels(frame, rig.pattern, 1365, 0, 0));
}

TEST(X11Capturer, EachOfTwoMonitorsIsCapturedExactly) {
    CaptureRig rig(1280, 720);
    ASSERT_NO_FATAL_FAILURE(rig.open_on_pattern(3, split_screen));
    auto& capturer = rig.capturer;
    const auto monitors = capturer->monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (Monitor{0, 0, 640, 720, false, "left"}));
    EXPECT_EQ(monitors[1], (Monitor{640, 0, 640, 720, false, "right"}));
    // Without a primary monitor the first one is taken.
    EXPECT_EQ(capturer->monitor_index(), 0);

    // Monitor 1 is selected first, so switching is checked in both directions. Its pixels are
    // compared at pattern column 640.
    for (int index : {1, 0}) {
        std::string error;
        ASSERT_TRUE(capturer->select_monitor(index, error)) << error;
        EXPECT_EQ(capturer->monitor(), monitors[index]);
        CaptureFrame frame;
        ASSERT_TRUE(grab(*capturer, frame));
        EXPECT_EQ(frame.width, 640);
        EXPECT_EQ(frame.height, 720);
        EXPECT_TRUE(same_pixels(frame, rig.pattern, 1280, monitors[index].x, 0)) << "monitor " << index;
    }

    std::string error;
    // An index past the end fails and leaves the selection where it was (index 0).
    EXPECT_FALSE(capturer->select_monitor(2, error));
    EXPECT_EQ(error, "no such monitor");
    EXPECT_EQ(capturer->monitor_index(), 0);
    // Any negative index, not only -1, selects the whole screen.
    ASSERT_TRUE(capturer->select_monitor(-7, error)) << error;
    EXPECT_EQ(capturer->monitor_index(), -1);
    EXPECT_EQ(capturer->monitor(), (Monitor{0, 0, 1280, 720, false, "all"}));
}

TEST(X11Capturer, MonitorsAreSortedByXThenYAndThePrimaryIsSelected) {
    test::Xvfb server(1280, 960);
    ASSERT_TRUE(server.ok());
    // A leading "*" makes the monitor the primary one.
    ASSERT_EQ(run_xrandr(server, {"--setmonitor", "*c.low", "640/100x480/100+640+480", "screen"}), 0);
    ASSERT_EQ(run_xrandr(server, {"--setmonitor", "b\\high", "640/100x480/100+640+0", "none"}), 0);
    ASSERT_EQ(run_xrandr(server, {"--setmonitor", "a-ğ", "640/100x960/100+0+0", "none"}), 0);

    auto capturer = capturer_on(server);
    ASSERT_NE(capturer, nullptr);
    const auto monitors = capturer->monitors();
    ASSERT_EQ(monitors.size(), 3u);
    // Sorting by x then y puts "a" at x 0 first, then "b" at (640, 0) before "c" at (640, 480).
    // The backslash, dot and "*" are dropped from the names, and the non-ASCII letter becomes "?".
    EXPECT_EQ(monitors[0], (Monitor{0, 0, 640, 960, false, "a-?"}));
    EXPECT_EQ(monitors[1], (Monitor{640, 0, 640, 480, false, "bhigh"}));
    EXPECT_EQ(monitors[2].name, "clow");
    EXPECT_EQ(monitors[2].y, 480);
    EXPECT_TRUE(monitors[2].primary);
    // The primary monitor is selected even though it sorts last.
    EXPECT_EQ(capturer->monitor_index(), 2);
}

TEST(X11Capturer, FollowsMonitorChangesWhileRunning) {
    CaptureRig rig(1280, 720);
    ASSERT_NO_FATAL_FAILURE(rig.open());
    auto& capturer = rig.capturer;
    CaptureFrame frame;
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_EQ(frame.width, 1280);
    ASSERT_EQ(capturer->monitors().size(), 1u);

    split_screen(rig.server);
    // The change is picked up on some later grab, so the test polls until both the picture and the
    // monitor list reflect it.
    EXPECT_TRUE(test::eventually([&] { return grab(*capturer, frame) && capturer->monitors().size() == 2; }));
    // The capturer kept showing the first monitor, now 640 pixels wide.
    EXPECT_EQ(capturer->monitor().name, "left");
    EXPECT_EQ(frame.width, 640);
}

TEST(X11Capturer, AShrunkScreenFailsGrabsWithATextUntilItIsFollowed) {
    CaptureRig rig(1280, 720);
    ASSERT_NO_FATAL_FAILURE(rig.open());
    auto& capturer = rig.capturer;
    CaptureFrame frame;
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_EQ(frame.width, 1280);

    // xrandr shrinks the screen but then fails to fit the output into it.
    run_xrandr(rig.server, {"--fb", "640x480"});
    int failures = 0;
    EXPECT_TRUE(test::eventually([&] {
        std::string error;
        // A failing grab must still give a non-empty error text; success counts only once the
        // picture has the new 640 x 480 size.
        if (capturer->grab(frame, error)) return frame.width == 640 && frame.height == 480;
        EXPECT_FALSE(error.empty());
        ++failures;
        return false;
    }));
    EXPECT_LE(failures, 1);  // at most the grab that met the new size first
    EXPECT_EQ(capturer->monitor().width, 640);
}

// The screen is painted black with monitors split, and cursor drawing is off, so only explicit
// fills change the left monitor.
TEST(X11Capturer, ChangeHintFollowsTheScreen) {
    CaptureRig rig(1280, 720);
    ASSERT_NO_FATAL_FAILURE(rig.open_painted(
        [](XClient& c) { test::fill_rect(c.display, c.root(), 0, 0, 1280, 720, 0x000000); }, split_screen));
    auto& capturer = rig.capturer;
    XClient& client = *rig.client;

    CaptureFrame frame;
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_GT(frame.dirty, 0);  // the first picture
    const uint8_t* first_pixels = frame.pixels;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(grab(*capturer, frame));
        EXPECT_EQ(frame.dirty, 0);
        // An unchanged picture reuses the same pixel buffer rather than a fresh one.
        EXPECT_EQ(frame.pixels, first_pixels);
    }

    // Drawing on the other monitor leaves this one unchanged.
    test::fill_rect(client.display, client.root(), 700, 10, 50, 50, 0xFFFFFF);
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_EQ(frame.dirty, 0);

    test::fill_rect(client.display, client.root(), 10, 20, 30, 40, 0x336699);
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_GT(frame.dirty, 0);
    // Row 25, column 15 lies inside the fill (x 10 to 39, y 20 to 59). Its bytes come in blue,
    // green, red order, so 0x336699 reads 0x99, 0x66, 0x33.
    const uint8_t* p = frame.pixels + 25 * frame.stride + 15 * 4;
    EXPECT_EQ(p[0], 0x99);
    EXPECT_EQ(p[1], 0x66);
    EXPECT_EQ(p[2], 0x33);
    // Once a change has been returned it is consumed, and the next grab reports none.
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_EQ(frame.dirty, 0);
}

// Whether thread tid of this process is blocked (in a wait, not running).
bool thread_is_waiting(pid_t tid) {
    // In the stat line the state letter follows ") " after the thread name. rfind is used because
    // the name itself may contain ')'. 'S' is the sleeping state; a missing or short file yields
    // false.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end_of_name = text.rfind(')');
    return end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] == 'S';
}

// Two monitors side by side on a black screen, grabbed once.
void open_black_and_grab(CaptureRig& rig, CaptureFrame& frame) {
    ASSERT_NO_FATAL_FAILURE(rig.open_painted(
        [](XClient& c) { test::fill_rect(c.display, c.root(), 0, 0, 1280, 720, 0x000000); }, split_screen));
    // This first grab consumes the initial picture, so later grabs report only new changes.
    ASSERT_TRUE(grab(*rig.capturer, frame));
}

// With nothing changed on its monitor, grab_until waits for the deadline and
// then reports the picture unchanged; a change elsewhere does not end the wait.
TEST(X11Capturer, GrabUntilWaitsForTheDeadlineWhileTheMonitorIsIdle) {
    using Clock = std::chrono::steady_clock;
    CaptureRig rig(1280, 720);
    CaptureFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_black_and_grab(rig, frame));
    // The change on the other monitor is made before the wait starts, so it is pending during the
    // whole wait and must not end it.
    test::fill_rect(rig.client->display, rig.client->root(), 700, 10, 50, 50, 0xFFFFFF);  // the other monitor
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(50);
    std::string error;
    frame.dirty = -1;
    ASSERT_TRUE(rig.capturer->grab_until(frame, error, deadline)) << error;
    // The call returned no earlier than the deadline.
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_EQ(frame.dirty, 0);
}

// A change on the monitor ends the wait at once: grab_until, waiting for a
// deadline a minute away, returns the changed picture long before it, with
// the rows of the change.
TEST(X11Capturer, AChangeEndsTheWaitOfGrabUntil) {
    using Clock = std::chrono::steady_clock;
    CaptureRig rig(1280, 720);
    CaptureFrame frame;
    ASSERT_NO_FATAL_FAILURE(open_black_and_grab(rig, frame));

    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
    // 0 means the worker has not yet published its kernel thread id.
    std::atomic<pid_t> waiter{0};
    auto result = std::async(std::launch::async, [&] {
        // The kernel thread id is needed for the /proc/self/task path; std::thread ids cannot be
        // used there.
        waiter = static_cast<pid_t>(syscall(SYS_gettid));
        std::string error;
        frame.dirty = -1;
        const bool ok = rig.capturer->grab_until(frame, error, deadline);
        return std::make_pair(ok, Clock::now());
    });
    // Paint once the grab waits (or has given up waiting, which fails below).
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           (waiter.load() == 0 || !thread_is_waiting(waiter.load())))
        std::this_thread::yield();
    test::fill_rect(rig.client->display, rig.client->root(), 10, 20, 30, 40, 0x336699);

    // A 30 second bound stands in for the one-minute deadline, so a wait that the change did not
    // end is reported rather than sat out.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the change did not end the wait";
    const auto [ok, returned] = result.get();
    ASSERT_TRUE(ok);
    EXPECT_LT(returned, deadline);
    EXPECT_GT(frame.dirty, 0);
    const uint8_t* p = frame.pixels + 25 * frame.stride + 15 * 4;
    EXPECT_EQ(p[0], 0x99);
    EXPECT_EQ(p[1], 0x66);
    EXPECT_EQ(p[2], 0x33);
    // The fill covers rows 20 to 59, so the reported range must start at or above 20 and end at 60
    // or beyond.
    EXPECT_LE(frame.changed_top, 20);
    EXPECT_GE(frame.changed_bottom, 60);
    EXPECT_LT(frame.changed_bottom - frame.changed_top, frame.height);  // not the whole picture
}

TEST(X11Capturer, FallsBackToXGetImageWithoutSharedMemory) {
    // "-extension MIT-SHM" makes Xvfb run without the shared-memory extension.
    CaptureRig rig(800, 600, {"-extension", "MIT-SHM"});
    ASSERT_NO_FATAL_FAILURE(rig.open_on_pattern(4));
    auto& capturer = rig.capturer;
    CaptureFrame frame;
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_TRUE(same_pixels(frame, rig.pattern, 800, 0, 0));
    test::fill_rect(rig.client->display, rig.client->root(), 0, 0, 8, 8, 0x102030);
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_GT(frame.dirty, 0);
    // Byte 2 is the red byte of the top-left pixel, taken from the 0x102030 fill.
    EXPECT_EQ(frame.pixels[2], 0x10);
}

TEST(X11Capturer, WithoutDamageTheHintStaysUnknown) {
    // Without DAMAGE nothing writes the hint, so it keeps the -1 that grab() presets, while the
    // pixels are still exact.
    CaptureRig rig(640, 480, {"-extension", "DAMAGE"});
    ASSERT_NO_FATAL_FAILURE(rig.open_on_pattern(5));
    auto& capturer = rig.capturer;
    for (int i = 0; i < 2; ++i) {
        CaptureFrame frame;
        ASSERT_TRUE(grab(*capturer, frame));
        EXPECT_EQ(frame.dirty, -1);
        EXPECT_TRUE(same_pixels(frame, rig.pattern, 640, 0, 0));
    }
}

TEST(X11Capturer, UsesXineramaHeadsWithoutRandr) {
    // A second 320 x 480 screen with +xinerama and no RANDR makes the capturer list Xinerama
    // heads.
    CaptureRig rig(640, 480, {"-screen", "1", "320x480x24", "+xinerama", "-extension", "RANDR"});
    ASSERT_NO_FATAL_FAILURE(rig.open());
    auto& capturer = rig.capturer;
    const auto monitors = capturer->monitors();
    ASSERT_EQ(monitors.size(), 2u);
    // Xvfb puts both heads at the origin.
    EXPECT_EQ(monitors[0], (Monitor{0, 0, 640, 480, true, "Xinerama0"}));
    EXPECT_EQ(monitors[1], (Monitor{0, 0, 320, 480, false, "Xinerama1"}));
    EXPECT_EQ(capturer->monitor_index(), 0);
}

TEST(X11Capturer, OneScreenEntryWhenNothingCanBeEnumerated) {
    // With RANDR disabled and no Xinerama, the list falls back to one primary entry named "Screen"
    // that covers the screen.
    CaptureRig rig(800, 600, {"-extension", "RANDR"});
    ASSERT_NO_FATAL_FAILURE(rig.open());
    auto& capturer = rig.capturer;
    ASSERT_EQ(capturer->monitors().size(), 1u);
    EXPECT_EQ(capturer->monitors()[0], (Monitor{0, 0, 800, 600, true, "Screen"}));
    EXPECT_EQ(capturer->monitor_index(), 0);
    CaptureFrame frame;
    ASSERT_TRUE(grab(*capturer, frame));
    EXPECT_EQ(frame.width, 800);
}

TEST(X11Capturer, ALostServerIsAFailedGrab) {
    CaptureRig rig(640, 480);
    ASSERT_NO_FATAL_FAILURE(rig.open());
    auto& capturer = rig.capturer;
    CaptureFrame frame;
    ASSERT_TRUE(grab(*capturer, frame));

    rig.server.kill_now();
    // Repeated grabs after the loss keep failing with the same text and leave no pixels.
    for (int i = 0; i < 3; ++i) {
        CaptureFrame after;
        std::string error;
        EXPECT_FALSE(capturer->grab(after, error));
        EXPECT_EQ(error, "lost the connection to the X server");
        EXPECT_EQ(after.pixels, nullptr);
    }
    std::string error;
    EXPECT_FALSE(capturer->select_monitor(0, error));
    // Destroying the capturer after the loss must neither hang nor crash.
    capturer.reset();  // closing a dead connection is fine too
}

// A server that goes away while grab_until waits ends the wait with the
// failure, and the capturer still closes.
TEST(X11Capturer, ALostServerEndsTheWaitOfGrabUntil) {
    CaptureRig rig(640, 480);
    ASSERT_NO_FATAL_FAILURE(rig.open());
    CaptureFrame frame;
    ASSERT_TRUE(grab(*rig.capturer, frame));
    std::atomic<pid_t> waiter{0};
    auto result = std::async(std::launch::async, [&] {
        waiter = static_cast<pid_t>(syscall(SYS_gettid));
        std::string error;
        CaptureFrame after;
        const bool ok = rig.capturer->grab_until(after, error, std::chrono::steady_clock::now() + std::chrono::minutes(1));
        // The capturer is destroyed on the same thread that saw the failure.
        rig.capturer.reset();
        return std::make_pair(ok, error);
    });
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           (waiter.load() == 0 || !thread_is_waiting(waiter.load())))
        std::this_thread::yield();
    rig.server.kill_now();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [ok, error] = result.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "lost the connection to the X server");
}

// The stream thread waits in grab_until when the server dies; the capturer
// then goes away on another thread, while the stream thread still lives (a
// new thread could take over the identity of a finished one). Several
// rounds, as the loss may be noticed in different calls.
TEST(X11Capturer, ALostServerSeenByTheWaitingThreadStillLetsTheOwnerClose) {
    // Even rounds kill the server only once the stream thread is blocked. Odd rounds kill it at
    // once, so the loss can land in different calls.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CaptureRig rig(320, 240);
        ASSERT_NO_FATAL_FAILURE(rig.open());
        CaptureFrame frame;
        ASSERT_TRUE(grab(*rig.capturer, frame));
        std::atomic<pid_t> waiter{0};
        std::promise<std::string> failed;
        std::promise<void> release;
        std::thread stream([&] {
            waiter = static_cast<pid_t>(syscall(SYS_gettid));
            CaptureFrame after;
            std::string error;
            // Successful returns (the deadline or a change) just loop; only a failure leaves the
            // loop.
            while (rig.capturer->grab_until(after, error, std::chrono::steady_clock::now() + std::chrono::minutes(1))) {
            }
            failed.set_value(error);
            // The thread stays alive until the delete below has finished, so its id cannot be
            // reused meanwhile.
            release.get_future().wait();
        });
        if (round % 2 == 0) {
            while (waiter.load() == 0 || !thread_is_waiting(waiter.load())) std::this_thread::yield();
        }
        rig.server.kill_now();
        EXPECT_EQ(failed.get_future().get(), "lost the connection to the X server");
        // Ownership is released so the delete runs inside finishes_within; the rig's pointer is
        // left null.
        Capturer* capturer = rig.capturer.release();
        const bool closed = test::finishes_within([capturer] { delete capturer; });
        // The thread is released and joined before the ASSERT, because destroying a joinable
        // std::thread calls std::terminate.
        release.set_value();
        stream.join();
        ASSERT_TRUE(closed);
    }
}

TEST(X11Capturer, FactoryFailsWithoutAServer) {
    std::string error;
    // No server is expected at display 65000, so the factory must return null and a "cannot open
    // display" text.
    auto capturer = make_x11_capturer(":65000", error);
    EXPECT_EQ(capturer, nullptr);
    EXPECT_NE(error.find("cannot open display"), std::string::npos) << error;
}

TEST(X11Errors, AnXErrorIsRecordedAndTheProgramGoesOn) {
    test::Xvfb server(320, 240);
    ASSERT_TRUE(server.ok());
    XClient client(server.display());
    std::string text;
    // Errors from earlier requests are cleared first, so only the bad XMapWindow counts.
    x11::clear_errors(client.display);
    XMapWindow(client.display, 0x3FFFFF);  // no such window
    EXPECT_FALSE(x11::sync_ok(client.display, text));
    EXPECT_NE(text.find("BadWindow"), std::string::npos) << text;
    // The second sync succeeds, so the recorded error was consumed; display_lost stays false
    // because an X error is not a lost connection.
    EXPECT_TRUE(x11::sync_ok(client.display, text));
    EXPECT_FALSE(x11::display_lost(client.display));
}

// A window covering the screen with a two-colour 16 x 16 cursor.
class CursorTest : public ::testing::Test {
protected:
    // This capturer is made with cursor drawing left as the factory sets it, and
    // IsDrawnIntoThePictureOnlyWhenAsked relies on it being on.
    void SetUp() override {
        ASSERT_TRUE(server_.ok());
        client_ = std::make_unique<XClient>(server_.display());
        Display* d = client_->display;
        XSetWindowAttributes attributes{};
        attributes.background_pixel = 0x204060;
        // The window background 0x204060 gives blue byte 0x60 and red byte 0x20 wherever no cursor
        // is drawn.
        window_ = test::map_override_window(d, 640, 480, InputOutput, CWBackPixel, attributes);
        // Source: the left half set; mask: everything but the last row.
        unsigned char source[32];
        unsigned char mask[32];
        // Each 16-pixel row is 2 bytes. A first byte of 0xFF sets pixels 0 to 7 in either bit
        // order, so those take the foreground (red) and pixels 8 to 15 the background (blue).
        for (int row = 0; row < 16; ++row) {
            source[row * 2] = 0xFF;
            source[row * 2 + 1] = 0x00;
            mask[row * 2] = row == 15 ? 0 : 0xFF;
            mask[row * 2 + 1] = row == 15 ? 0 : 0xFF;
        }
        Pixmap source_map = XCreateBitmapFromData(d, window_, reinterpret_cast<char*>(source), 16, 16);
        Pixmap mask_map = XCreateBitmapFromData(d, window_, reinterpret_cast<char*>(mask), 16, 16);
        XColor red{};
        red.red = 0xFFFF;
        XColor blue{};
        blue.blue = 0xFFFF;
        // The hot spot is (3, 5).
        cursor_ = XCreatePixmapCursor(d, source_map, mask_map, &red, &blue, 3, 5);
        const char empty[1] = {0};
        Pixmap blank_map = XCreateBitmapFromData(d, window_, empty, 1, 1);
        // A 1 x 1 zero source and mask give a fully transparent cursor.
        blank_ = XCreatePixmapCursor(d, blank_map, blank_map, &red, &red, 0, 0);
        // The bitmaps are freed once both cursors exist.
        XFreePixmap(d, source_map);
        XFreePixmap(d, mask_map);
        XFreePixmap(d, blank_map);
        XDefineCursor(d, window_, cursor_);
        XWarpPointer(d, None, client_->root(), 0, 0, 0, 0, 100, 100);
        // The sync makes the server apply the cursor and pointer position before the capturer is
        // opened.
        XSync(d, False);
        std::string error;
        capturer_ = make_x11_capturer(server_.display(), error);
        ASSERT_NE(capturer_, nullptr) << error;
    }

    // Grabs until the cursor satisfies condition.
    bool grab_until(const std::function<bool(const CursorImage&)>& condition) {
        // This polls plain grabs and is not Capturer::grab_until.
        return test::eventually([&] { return grab(*capturer_, frame_) && condition(capturer_->cursor()); });
    }

    static std::vector<uint8_t> expected_cursor() {
        // Straight BGRA, 4 bytes a pixel, zero-filled. Rows 0 to 14 are opaque with red (byte 2)
        // for x < 8 and blue (byte 0) otherwise; row 15 stays fully transparent, matching the
        // empty mask row.
        std::vector<uint8_t> pixels(16 * 16 * 4, 0);
        for (int y = 0; y < 15; ++y) {
            for (int x = 0; x < 16; ++x) {
                uint8_t* p = &pixels[(y * 16 + x) * 4];
                if (x < 8) {
                    p[2] = 255;  // red
                } else {
                    p[0] = 255;  // blue
                }
                p[3] = 255;
            }
        }
        return pixels;
    }

    // Points at the BGRA pixel (x, y) of the last grabbed frame.
    const uint8_t* pixel(int x, int y) const { return frame_.pixels + y * frame_.stride + x * 4; }

    // Declared first, so the server is started before SetUp and destroyed after the capturer and
    // client.
    test::Xvfb server_{640, 480};
    std::unique_ptr<XClient> client_;
    Window window_ = 0;
    Cursor cursor_ = 0;
    Cursor blank_ = 0;
    std::unique_ptr<Capturer> capturer_;
    CaptureFrame frame_;
};

TEST_F(CursorTest, ArrivesAsStraightBgraWithItsHotSpot) {
    ASSERT_TRUE(grab_until([](const CursorImage& c) { return c.visible && c.width == 16; }));
    const CursorImage& cursor = capturer_->cursor();
    EXPECT_NE(cursor.shape_id, 0u);
    EXPECT_EQ(cursor.height, 16);
    EXPECT_EQ(cursor.hot_x, 3);
    EXPECT_EQ(cursor.hot_y, 5);
    EXPECT_EQ(cursor.pixels, expected_cursor());

    // Moving the pointer keeps the shape and its id.
    const uint64_t id = cursor.shape_id;
    XWarpPointer(client_->display, None, client_->root(), 0, 0, 0, 0, 300, 200);
    XSync(client_->display, False);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(grab(*capturer_, frame_));
        EXPECT_EQ(capturer_->cursor().shape_id, id);
        EXPECT_TRUE(capturer_->cursor().visible);
    }
}

TEST_F(CursorTest, AHiddenCursorIsNotVisibleAndComesBack) {
    ASSERT_TRUE(grab_until([](const CursorImage& c) { return c.visible; }));
    const uint64_t id = capturer_->cursor().shape_id;
    XDefineCursor(client_->display, window_, blank_);
    XSync(client_->display, False);
    ASSERT_TRUE(grab_until([](const CursorImage& c) { return !c.visible; }));
    // A fully transparent cursor is not visible and has shape_id 0.
    EXPECT_EQ(capturer_->cursor().shape_id, 0u);

    XDefineCursor(client_->display, window_, cursor_);
    XSync(client_->display, False);
    ASSERT_TRUE(grab_until([](const CursorImage& c) { return c.visible; }));
    // Restoring the same cursor gives back its earlier id and pixels.
    EXPECT_EQ(capturer_->cursor().shape_id, id);
    EXPECT_EQ(capturer_->cursor().pixels, expected_cursor());
}

TEST_F(CursorTest, ACursorAbove256PixelsIsNotVisibleButKeepsItsId) {
    ASSERT_TRUE(grab_until([](const CursorImage& c) { return c.visible; }));
    const uint64_t small_id = capturer_->cursor().shape_id;
    Display* d = client_->display;
    Pixmap big = XCreatePixmap(d, window_, 300, 40, 1);
    // Colour 1 on a depth-1 pixmap sets every bit, so the 300 x 40 cursor is fully opaque.
    test::fill_rect(d, big, 0, 0, 300, 40, 1);
    XColor white{};
    white.red = white.green = white.blue = 0xFFFF;
    Cursor large = XCreatePixmapCursor(d, big, big, &white, &white, 0, 0);
    XFreePixmap(d, big);
    XDefineCursor(d, window_, large);
    XSync(d, False);
    // The 300 pixel width is above 256: the cursor is reported not visible, yet it gets its own
    // nonzero id.
    ASSERT_TRUE(grab_until([&](const CursorImage& c) { return c.shape_id != small_id; }));
    EXPECT_FALSE(capturer_->cursor().visible);
    EXPECT_NE(capturer_->cursor().shape_id, 0u);
}

TEST_F(CursorTest, IsDrawnIntoThePictureOnlyWhenAsked) {
    ASSERT_TRUE(grab_until([](const CursorImage& c) { return c.visible; }));
    // Pointer at (100, 100), hot spot (3, 5): the cursor's top-left pixel is at (97, 95).
    auto check_drawn = [&](int left, int top) {
        EXPECT_EQ(pixel(left, top)[2], 255);                     // red half
        EXPECT_EQ(pixel(left + 12, top + 3)[0], 255);            // blue half
        // left + 3, top + 15 is in the transparent last row, so the window's blue byte 0x60 shows
        // through.
        EXPECT_EQ(pixel(left + 3, top + 15)[0], 0x60);           // transparent last row
        EXPECT_EQ(pixel(left - 1, top)[0], 0x60);                // left of the cursor
    };
    check_drawn(97, 95);

    XWarpPointer(client_->display, None, client_->root(), 0, 0, 0, 0, 200, 150);
    XSync(client_->display, False);
    ASSERT_TRUE(grab(*capturer_, frame_));
    // Moving the pointer alone makes the picture dirty, because both the old and the new cursor
    // places change.
    EXPECT_GT(frame_.dirty, 0);
    check_drawn(197, 145);
    EXPECT_EQ(pixel(98, 96)[0], 0x60);  // the old place is clean again
    EXPECT_EQ(pixel(98, 96)[2], 0x20);
    ASSERT_TRUE(grab(*capturer_, frame_));
    EXPECT_EQ(frame_.dirty, 0);

    // Damage under the cursor: the new pixels with the cursor drawn on them.
    test::fill_rect(client_->display, window_, 180, 130, 60, 60, 0x0000FF);
    ASSERT_TRUE(grab(*capturer_, frame_));
    EXPECT_GT(frame_.dirty, 0);
    EXPECT_EQ(pixel(197, 145)[2], 255);      // the cursor's red half
    // y 160 is 145 + 15, the cursor's transparent last row, so the blue fill shows.
    EXPECT_EQ(pixel(200, 160)[0], 0xFF);     // the transparent last row shows the fill
    EXPECT_EQ(pixel(196, 145)[0], 0xFF);     // left of the cursor
    EXPECT_LE(frame_.changed_top, 130);
    EXPECT_GE(frame_.changed_bottom, 190);

    // Damage away from the cursor: its rows are reported and taken anew, and
    // the cursor stays drawn.
    test::fill_rect(client_->display, window_, 400, 300, 10, 10, 0x00FF00);
    // The new rows are reported while the cursor outside them stays drawn at (197, 145).
    ASSERT_TRUE(grab(*capturer_, frame_));
    EXPECT_GT(frame_.dirty, 0);
    EXPECT_EQ(pixel(405, 305)[1], 0xFF);
    EXPECT_LE(frame_.changed_top, 300);
    EXPECT_GE(frame_.changed_bottom, 310);
    EXPECT_EQ(pixel(197, 145)[2], 255);
    EXPECT_EQ(pixel(196, 145)[0], 0xFF);

    // Taking the cursor out leaves what lies under it.
    capturer_->set_draw_cursor(false);
    ASSERT_TRUE(grab(*capturer_, frame_));
    EXPECT_GT(frame_.dirty, 0);
    EXPECT_EQ(pixel(198, 146)[2], 0x00);
    EXPECT_EQ(pixel(198, 146)[0], 0xFF);
    ASSERT_TRUE(grab(*capturer_, frame_));
    EXPECT_EQ(frame_.dirty, 0);
}

TEST(X11CursorPixels, PremultipliedArgbBecomesStraightBgra) {
    struct Case {
        unsigned long argb;
        uint8_t b, g, r, a;
    };
    // Each colour is scaled by 255 / alpha and rounded: 0x40 at alpha 0x80 is 64 x 255 / 128 =
    // 127.5, giving 0x80. Results above 255 are capped (20 x 255 / 10 = 510 becomes 255). visible
    // reports whether any pixel has nonzero alpha.
    const Case cases[] = {
        {0x00000000, 0, 0, 0, 0},
        {0xFFFF0000, 0, 0, 255, 255},
        {0xFF102030, 0x30, 0x20, 0x10, 255},
        {0x80404040, 0x80, 0x80, 0x80, 0x80},  // half-transparent grey
        {0x80800000, 0, 0, 255, 0x80},         // half-transparent red
        {0x01010101, 255, 255, 255, 1},
        {0x0A141414, 255, 255, 255, 10},  // colour above alpha is capped
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out;
        // The input is unsigned long, as in the XFixes cursor image, and each output pixel is 4
        // bytes.
        const bool visible = x11::cursor_pixels_to_bgra(&c.argb, 1, out);
        EXPECT_EQ(visible, c.a != 0) << std::hex << c.argb;
        EXPECT_EQ(out, (std::vector<uint8_t>{c.b, c.g, c.r, c.a})) << std::hex << c.argb;
    }
}

TEST(X11MonitorNames, AreCleaned) {
    EXPECT_EQ(x11::clean_monitor_name("DP-1"), "DP-1");
    // Backslashes and dots are dropped.
    EXPECT_EQ(x11::clean_monitor_name("\\\\.\\DISPLAY1"), "DISPLAY1");
    // Non-ASCII bytes become "?" in the counts these expectations give.
    EXPECT_EQ(x11::clean_monitor_name("Ekran-\xC3\xA7"), "Ekran-?");
    EXPECT_EQ(x11::clean_monitor_name("x\xF0\x9F\x98\x80"), "x??");
}

}  // namespace
}  // namespace remote
