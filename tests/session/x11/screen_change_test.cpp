// A real host on an X screen whose monitors and size change under a running
// session: after each change the pointer lands where the viewer pointed in
// the picture it was sent, and the viewer's monitor menu lists the host's
// monitors with the one shown chosen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "session/host_session.h"
#include "session/viewer_session.h"
#include "session/x11/x11_display.h"
#include "session/x11/x11_layer.h"
#include "tests/session/x11/x11_test_util.h"
#include "tests/support/xvfb.h"
#include "transport/identity.h"

namespace remote {
namespace {

constexpr const char* kPassword = "screen-1234";

class ScreenChange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok());
        ASSERT_EQ(xrandr({"--setmonitor", "left", "640/100x720/100+0+0", "screen"}), 0);
        ASSERT_EQ(xrandr({"--setmonitor", "right", "640/100x720/100+640+0", "none"}), 0);
        client_ = std::make_unique<test::XClient>(server_.display());
        ASSERT_NE(client_->display, nullptr);

        std::string error;
        HostOptions options;
        options.identity = tls::Identity::load_or_create("", error, "");
        ASSERT_NE(options.identity, nullptr) << error;
        options.port = 0;
        options.password = kPassword;
        options.encoder = "libx264";
        options.clipboard = false;
        const std::string display = server_.display();
        host_ = std::make_unique<HostSession>(
            options, [display](std::string& e) { return make_x11_capturer(display, e); },
            [display](std::string& e) { return make_x11_injector(display, e); }, ClipboardFactory());
        ASSERT_TRUE(host_->start(error)) << error;
        ASSERT_TRUE(viewer_.connect("127.0.0.1:" + std::to_string(host_->status().port), kPassword,
                                    tls::Identity::load_or_create("", error, ""), ServerEndpoint{}, error))
            << error;
    }

    void TearDown() override {
        viewer_.disconnect("test done");
        if (host_) host_->stop();
    }

    int xrandr(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"-d", server_.display()};
        all.insert(all.end(), args.begin(), args.end());
        return test::run_tool("/usr/bin/xrandr", all);
    }

    // The host's monitors as the viewer's menu should list them.
    std::string host_monitors() {
        std::ostringstream text;
        for (const Monitor& m : x11::list_monitors(client_->display))
            text << m.width << "x" << m.height << (m.primary ? " primary " : " ") << m.name << "; ";
        return text.str();
    }

    std::string viewer_monitors(int32_t& selected) {
        int32_t change = 0;
        std::ostringstream text;
        for (const MonitorEntry& m : viewer_.monitors(selected, change))
            text << m.width << "x" << m.height << (m.primary ? " primary " : " ") << m.name << "; ";
        return text.str();
    }

    // Waits until the viewer's menu lists the host's monitors with selected
    // chosen (-1: all) and its video is width x height.
    ::testing::AssertionResult viewer_follows(int32_t selected, uint32_t width, uint32_t height) {
        std::string host;
        std::string seen;
        int32_t seen_selected = -2;
        StreamInfo info;
        const bool followed = test::eventually([&] {
            host = host_monitors();
            seen = viewer_monitors(seen_selected);
            info = viewer_.stream_info();
            return seen == host && seen_selected == selected && info.width == width && info.height == height;
        });
        if (followed) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "host lists " << host << "the viewer " << seen << "with " << seen_selected << " chosen (wanted "
               << selected << "), video " << info.width << "x" << info.height << " (wanted " << width << "x"
               << height << ")";
    }

    // Moves the pointer to (x, y) of the viewer's picture and waits until it
    // is at (host_x, host_y) on the host's screen, give or take a pixel.
    ::testing::AssertionResult lands(uint16_t x, uint16_t y, int host_x, int host_y) {
        InputEvent move;
        move.kind = InputKind::MouseMove;
        move.x = x;
        move.y = y;
        viewer_.send_input(move);
        int at_x = -1;
        int at_y = -1;
        const bool there = test::eventually([&] {
            Window root = 0;
            Window child = 0;
            int win_x = 0;
            int win_y = 0;
            unsigned int mask = 0;
            XQueryPointer(client_->display, client_->root(), &root, &child, &at_x, &at_y, &win_x, &win_y, &mask);
            return std::abs(at_x - host_x) <= 1 && std::abs(at_y - host_y) <= 1;
        });
        if (there) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "(" << x << "," << y << ") of the picture landed at (" << at_x << ","
                                             << at_y << "), not at (" << host_x << "," << host_y << ")";
    }

    test::Xvfb server_{1280, 720};
    std::unique_ptr<test::XClient> client_;
    std::unique_ptr<HostSession> host_;
    ViewerSession viewer_;
};

TEST_F(ScreenChange, InputAndTheMonitorMenuFollowTheHostsScreen) {
    ASSERT_TRUE(viewer_follows(0, 640, 720));
    viewer_.select_monitor(1);
    ASSERT_TRUE(viewer_follows(1, 640, 720));
    EXPECT_TRUE(lands(400, 700, 1040, 700));

    // The monitor shown goes away: the picture, the input and the menu fall
    // back to the one left.
    ASSERT_EQ(xrandr({"--delmonitor", "right"}), 0);
    ASSERT_TRUE(viewer_follows(0, 640, 720));
    EXPECT_TRUE(lands(400, 700, 400, 700));

    // The screen shrinks under the monitor shown, which is cut to 640 x 600.
    // (xrandr then fails to fit its output into the smaller screen, so its
    // exit code says nothing.)
    xrandr({"--fb", "1000x600"});
    ASSERT_TRUE(viewer_follows(0, 640, 600));
    EXPECT_TRUE(lands(300, 500, 300, 500));

    // All monitors, then the screen grows back.
    viewer_.select_monitor(-1);
    ASSERT_TRUE(viewer_follows(-1, 1000, 600));
    EXPECT_TRUE(lands(900, 550, 900, 550));
    ASSERT_EQ(xrandr({"--fb", "1280x720"}), 0);
    ASSERT_TRUE(viewer_follows(-1, 1280, 720));
    EXPECT_TRUE(lands(1200, 650, 1200, 650));

    // A monitor added back shows in the menu at once and can be chosen.
    ASSERT_EQ(xrandr({"--setmonitor", "right", "640/100x720/100+640+0", "none"}), 0);
    ASSERT_TRUE(viewer_follows(-1, 1280, 720));
    EXPECT_TRUE(lands(1100, 100, 1100, 100));
    viewer_.select_monitor(1);
    ASSERT_TRUE(viewer_follows(1, 640, 720));
    EXPECT_TRUE(lands(10, 10, 650, 10));
}

}  // namespace
}  // namespace remote
