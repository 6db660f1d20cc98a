// The host's stream thread on a real X screen takes a change when it comes,
// not at its next tick: at 5 frames per second a change painted while the
// thread waits in its grab ends that grab before the deadline the thread gave
// it, and the viewer then shows the change; a small change after it shows too
// (converted from the rows it touched).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "session/capturer.h"
#include "session/host_session.h"
#include "session/viewer_session.h"
#include "session/x11/x11_layer.h"
#include "tests/session/x11/x11_test_util.h"
#include "tests/support/xvfb.h"
#include "transport/identity.h"

namespace remote {
namespace {

using Clock = std::chrono::steady_clock;

// What the stream thread's grabs did, as the probe below saw them.
struct GrabLog {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    int entered = 0;               // grab_until calls begun
    int returned = 0;              // grab_until calls ended
    bool in_grab = false;
    Clock::time_point deadline{};  // of the call in progress or the last one
    // Per call that ended, in order: whether it gave a changed picture
    // before its deadline.
    std::vector<bool> woken;
};

// Passes everything to the X11 capturer and records the grab_until calls.
class ProbeCapturer final : public Capturer {
public:
    ProbeCapturer(std::unique_ptr<Capturer> inner, std::shared_ptr<GrabLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    bool grab(CaptureFrame& out, std::string& error) override { return inner_->grab(out, error); }
    bool grab_until(CaptureFrame& out, std::string& error, Clock::time_point deadline) override {
        {
            std::lock_guard<std::mutex> lock(log_->mutex);
            ++log_->entered;
            log_->in_grab = true;
            log_->deadline = deadline;
        }
        log_->changed.notify_all();
        const bool ok = inner_->grab_until(out, error, deadline);
        const Clock::time_point end = Clock::now();
        {
            std::lock_guard<std::mutex> lock(log_->mutex);
            ++log_->returned;
            log_->in_grab = false;
            log_->woken.push_back(ok && out.dirty > 0 && end < deadline);
        }
        log_->changed.notify_all();
        return ok;
    }
    void set_draw_cursor(bool on) override { inner_->set_draw_cursor(on); }
    const CursorImage& cursor() const override { return inner_->cursor(); }
    std::vector<Monitor> monitors() const override { return inner_->monitors(); }
    bool select_monitor(int index, std::string& error) override { return inner_->select_monitor(index, error); }
    int monitor_index() const override { return inner_->monitor_index(); }
    Monitor monitor() const override { return inner_->monitor(); }

private:
    std::unique_ptr<Capturer> inner_;
    std::shared_ptr<GrabLog> log_;
};

// The luma of the decoded picture at (x, y), or -1 without a picture.
int luma_at(ViewerSession& viewer, int x, int y, int& last) {
    VideoFrame frame = viewer.take_frame();
    if (frame.picture != nullptr) {
        last = frame.picture->data[0][y * frame.picture->linesize[0] + x];
        av_frame_free(&frame.picture);
    }
    return last;
}

TEST(StreamWake, AChangeIsTakenWhenItComesAndNotAtTheNextTick) {
    test::Xvfb server(320, 240);
    ASSERT_TRUE(server.ok());
    test::XClient painter(server.display());
    test::fill_rect(painter.display, painter.root(), 0, 0, 320, 240, 0x000000);

    std::string error;
    auto log = std::make_shared<GrabLog>();
    HostOptions options;
    options.identity = tls::Identity::load_or_create("", error, "");
    ASSERT_NE(options.identity, nullptr) << error;
    options.port = 0;
    options.password = "wake-1234";
    options.encoder = "libx264";
    options.quality = 0;  // 5 frames per second: a tick every 200 ms
    options.clipboard = false;
    const std::string display = server.display();
    HostSession host(
        options,
        [display, log](std::string& error) -> std::unique_ptr<Capturer> {
            auto inner = make_x11_capturer(display, error);
            if (!inner) return nullptr;
            inner->set_draw_cursor(false);
            return std::make_unique<ProbeCapturer>(std::move(inner), log);
        },
        [](std::string& error) -> std::unique_ptr<Injector> {
            error = "no input in this test";
            return nullptr;
        },
        ClipboardFactory());
    ASSERT_TRUE(host.start(error)) << error;

    ViewerSession viewer;
    ASSERT_TRUE(viewer.connect("127.0.0.1:" + std::to_string(host.status().port), "wake-1234",
                               tls::Identity::load_or_create("", error, ""), ServerEndpoint{}, error))
        << error;
    int luma = -1;
    ASSERT_TRUE(test::eventually([&] { return luma_at(viewer, 100, 100, luma) >= 0; }));
    EXPECT_LT(luma, 40);  // black

    // Paint while a grab waits. A grab that had already ended (a slow
    // machine) is no proof either way: paint again at the next one.
    bool woken = false;
    const uint32_t colours[] = {0xFFFFFF, 0x808080};
    for (int attempt = 0; attempt < 10 && !woken; ++attempt) {
        int call = 0;
        {
            std::unique_lock<std::mutex> lock(log->mutex);
            ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(30), [&] {
                return log->in_grab && log->deadline > Clock::now();
            })) << "the stream thread never waited in a grab";
            call = log->entered;
        }
        test::fill_rect(painter.display, painter.root(), 0, 0, 320, 240, colours[attempt % 2]);
        std::unique_lock<std::mutex> lock(log->mutex);
        ASSERT_TRUE(log->changed.wait_for(lock, std::chrono::seconds(30), [&] { return log->returned >= call; }));
        woken = log->woken[static_cast<size_t>(call) - 1];
    }
    EXPECT_TRUE(woken) << "no grab was ended by the change before its deadline";
    EXPECT_TRUE(test::eventually([&] { return luma_at(viewer, 100, 100, luma) > 100; }));

    // A small change is converted from the rows it touched: it shows, and the
    // rest of the picture stays.
    test::fill_rect(painter.display, painter.root(), 10, 150, 20, 20, 0x000000);
    int small = -1;
    EXPECT_TRUE(test::eventually([&] {
        VideoFrame frame = viewer.take_frame();
        if (frame.picture == nullptr) return false;
        small = frame.picture->data[0][160 * frame.picture->linesize[0] + 20];
        luma = frame.picture->data[0][100 * frame.picture->linesize[0] + 100];
        av_frame_free(&frame.picture);
        return small < 40;
    }));
    EXPECT_GT(luma, 100);
    viewer.disconnect("test done");
    host.stop();
}

}  // namespace
}  // namespace remote
