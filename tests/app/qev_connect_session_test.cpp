// qev-connect as a session window: the real program connects to a real
// qev-connect-host that shares a second private X server, shows the host's
// screen in its window (read back with xwd) and ends in order.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/program_support.h"
#include "tests/support/child_process.h"

namespace remote {
namespace {

using test::ChildProcess;

constexpr int kDeadlineMs = test::kSessionDeadlineMs;
constexpr const char* kPassword = "tulip-7-harbour";
// The host's screen: one colour that the picture must show.
constexpr uint8_t kRed = 0x20, kGreen = 0xb0, kBlue = 0xd0;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Within the coder's error of the colour.
bool near(uint32_t rgb, uint8_t r, uint8_t g, uint8_t b) {
    const auto close = [](int x, int y) { return x - y <= 24 && y - x <= 24; };
    return close(int(rgb >> 16 & 0xff), r) && close(int(rgb >> 8 & 0xff), g) && close(int(rgb & 0xff), b);
}

class QevConnectSession : public test::SessionWindowRun {
protected:
    QevConnectSession() : SessionWindowRun(640, 480) {}

    std::string host_address;

    // Paints the host's screen and starts the host on it; run through
    // ASSERT_NO_FATAL_FAILURE.
    void start_host() {
        char colour[16];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", kRed, kGreen, kBlue);
        ChildProcess paint("/usr/bin/xsetroot", {"-display", host_screen.display(), "-solid", colour});
        ASSERT_EQ(paint.wait(kDeadlineMs), 0);
        start_host_program({"--listen", "127.0.0.1:" + std::to_string(test::free_port())}, kPassword);
        std::string line;
        ASSERT_TRUE(host->read_line(line, kDeadlineMs));
        const std::string prefix = "listening on ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        host_address = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
};

TEST_F(QevConnectSession, ConnectsShowsTheHostsScreenAndEndsInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    // The server is a closed port on this computer: nothing leaves it.
    auto viewer = start_session_window(host_address, kPassword, {"--server", "127.0.0.1:1"}, "1000x600");

    // The session screen, and the host's picture has arrived: its waiting line is hidden.
    ASSERT_TRUE(wait_for_remote_picture()) << session_record();
    EXPECT_TRUE(contains(test::read_file(dump), host_address));

    // The password shows neither in its command line nor in its environment.
    const std::string proc = "/proc/" + std::to_string(viewer->pid());
    EXPECT_FALSE(contains(test::read_file(proc + "/cmdline"), kPassword));
    EXPECT_FALSE(contains(test::read_file(proc + "/environ"), kPassword));

    // What the window shows: the host's screen, scaled into the window.
    const std::string id = session_window_id();
    ASSERT_FALSE(id.empty());
    test::Picture shot;
    bool shows_host = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!shows_host && std::chrono::steady_clock::now() < deadline) {
        std::string error;
        ASSERT_TRUE(test::window_picture(viewer_screen.display(), id, shot, error)) << error;
        size_t matching = 0;
        for (uint32_t y = 0; y < shot.height; ++y)
            for (uint32_t x = 0; x < shot.width; ++x) matching += near(shot.at(x, y), kRed, kGreen, kBlue);
        // 640 x 480 fills 800 x 600 of the window, less the toolbar.
        shows_host = near(shot.at(shot.width / 2, shot.height / 2), kRed, kGreen, kBlue) &&
                     matching * 2 > size_t{shot.width} * shot.height;
    }
    EXPECT_TRUE(shows_host);
    EXPECT_EQ(shot.width, 1000u);
    EXPECT_EQ(shot.height, 600u);

    // Closing the window ends the session and the process; the device is in the book.
    viewer->kill_now(SIGTERM);
    EXPECT_EQ(viewer->wait(kDeadlineMs), 0);
    const std::string book = test::read_file(dir.file("devices.tsv"));
    EXPECT_TRUE(contains(book, host_address)) << book;
}

}  // namespace
}  // namespace remote
