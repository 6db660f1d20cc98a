#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>

#include "session/x11/x11_display.h"
#include "tests/session/x11/x11_test_util.h"
#include "tests/support/xvfb.h"

namespace remote {
namespace {

// Two clients of one server: the watcher listens to property changes on its
// window, the other client makes them.
class WaitForEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok());
        watcher_ = std::make_unique<test::XClient>(server_.display());
        other_ = std::make_unique<test::XClient>(server_.display());
        window_ = XCreateSimpleWindow(watcher_->display, watcher_->root(), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(watcher_->display, window_, PropertyChangeMask);
        XSync(watcher_->display, False);
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(wake_fd_, 0);
    }
    void TearDown() override {
        if (wake_fd_ >= 0) close(wake_fd_);
    }

    // The other client changes a property of the watcher's window; once
    // this returns, the server has queued the notice for the watcher.
    void change_property() {
        const unsigned char byte = 'x';
        XChangeProperty(other_->display, window_, XA_WM_NAME, XA_STRING, 8, PropModeReplace, &byte, 1);
        XSync(other_->display, False);
    }

    test::Xvfb server_{320, 240};
    std::unique_ptr<test::XClient> watcher_;
    std::unique_ptr<test::XClient> other_;
    Window window_ = 0;
    int wake_fd_ = -1;
};

TEST_F(WaitForEventsTest, EventsXlibAlreadyReadEndTheWaitAtOnce) {
    change_property();
    // The round trip reads the notice off the socket into Xlib's queue:
    // the socket then stays silent, and only the queue knows of the event.
    XSync(watcher_->display, False);
    EXPECT_EQ(x11::wait_for_events(watcher_->display, wake_fd_, test::kWaitMs), x11::WaitEnd::Events);
    XEvent event;
    ASSERT_TRUE(XCheckTypedEvent(watcher_->display, PropertyNotify, &event));
    EXPECT_EQ(event.xproperty.window, window_);
}

TEST_F(WaitForEventsTest, EndsOnTheSocketTheOtherDescriptorOrTheTimeout) {
    // Nothing to read: only the time-out ends the wait.
    EXPECT_EQ(x11::wait_for_events(watcher_->display, wake_fd_, 0), x11::WaitEnd::TimedOut);

    change_property();
    EXPECT_EQ(x11::wait_for_events(watcher_->display, -1, test::kWaitMs), x11::WaitEnd::Events);
    XEvent event;
    ASSERT_TRUE(test::wait_event(watcher_->display, [](const XEvent& e) { return e.type == PropertyNotify; }, event));

    const uint64_t one = 1;
    ASSERT_EQ(write(wake_fd_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    EXPECT_EQ(x11::wait_for_events(watcher_->display, wake_fd_, test::kWaitMs), x11::WaitEnd::Other);
}

TEST(WaitForEvents, ALostConnectionWaitsForTheOtherDescriptorOnly) {
    test::Xvfb server(320, 240);
    ASSERT_TRUE(server.ok());
    test::XClient client(server.display());
    server.kill_now();
    // The first wait notices the loss.
    EXPECT_EQ(x11::wait_for_events(client.display, -1, test::kWaitMs), x11::WaitEnd::Lost);
    EXPECT_TRUE(x11::display_lost(client.display));
    EXPECT_EQ(x11::wait_for_events(client.display, -1, -1), x11::WaitEnd::Lost);
}

// A connection whose loss one thread noticed closes on another thread (the
// owner usually goes away on another thread than the one that used it). The
// noticing thread stays alive meanwhile, as a new thread could take over its
// identity.
TEST(CloseDisplay, ALossNoticedOnAnotherThreadDoesNotHoldTheClose) {
    test::Xvfb server(320, 240);
    ASSERT_TRUE(server.ok());
    std::string error;
    Display* display = x11::open_display(server.display(), error);
    ASSERT_NE(display, nullptr) << error;
    server.kill_now();
    std::promise<void> noticed;
    std::promise<void> release;
    std::thread user([&] {
        std::string text;
        EXPECT_FALSE(x11::sync_ok(display, text));
        // Later calls on the lost connection from the same thread.
        XPending(display);
        XFlush(display);
        noticed.set_value();
        release.get_future().wait();
    });
    noticed.get_future().wait();
    EXPECT_TRUE(x11::display_lost(display));
    EXPECT_TRUE(test::finishes_within([display] {
        XPending(display);
        x11::close_display(display);
    }));
    release.set_value();
    user.join();
}

// Requests on a window and an atom that do not exist.
void bad_window_request(Display* display) { XMapWindow(display, 0x3FFFFFFF); }
void bad_atom_request(Display* display) { XDeleteProperty(display, DefaultRootWindow(display), 0x1FFFFFFF); }

TEST(ErrorTrap, CatchesTheErrorsOfItsRequests) {
    test::Xvfb server(320, 240);
    ASSERT_TRUE(server.ok());
    test::XClient client(server.display());
    struct Case {
        const char* name;
        std::vector<void (*)(Display*)> requests;
        int last_code;
        const char* first_error;  // within the text; null: no error
    };
    const std::vector<Case> cases = {
        {"none", {}, 0, nullptr},
        {"bad window", {bad_window_request}, BadWindow, "BadWindow"},
        {"window, then atom", {bad_window_request, bad_atom_request}, BadAtom, "BadWindow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An error from before the trap is not its concern.
        bad_atom_request(client.display);
        XSync(client.display, False);
        x11::ErrorTrap trap(client.display);
        for (auto request : c.requests) request(client.display);
        XChangeProperty(client.display, client.root(), XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>("ok"), 2);
        EXPECT_EQ(trap.finish(), c.first_error == nullptr);
        EXPECT_EQ(trap.last_error_code(), c.last_code);
        if (c.first_error) {
            EXPECT_NE(trap.text().find(c.first_error), std::string::npos) << trap.text();
        } else {
            EXPECT_EQ(trap.text(), "");
        }
    }
}

TEST(ErrorTrap, ErrorsEndWithTheTrapEvenWhenItIsNotFinished) {
    test::Xvfb server(320, 240);
    ASSERT_TRUE(server.ok());
    test::XClient client(server.display());
    {
        x11::ErrorTrap trap(client.display);
        bad_window_request(client.display);
    }
    std::string text;
    EXPECT_TRUE(x11::sync_ok(client.display, text)) << text;
    {
        x11::ErrorTrap trap(client.display);
        bad_window_request(client.display);
        EXPECT_FALSE(trap.finish());
    }
    EXPECT_TRUE(x11::sync_ok(client.display, text)) << text;
}

TEST(ErrorTrap, ALostConnectionFails) {
    test::Xvfb server(320, 240);
    ASSERT_TRUE(server.ok());
    test::XClient client(server.display());
    x11::ErrorTrap trap(client.display);
    server.kill_now();
    EXPECT_FALSE(trap.finish());
    EXPECT_EQ(trap.text(), x11::kLostText);
}

}  // namespace
}  // namespace remote
