// qev-connect as a session window: the real program connects to a real
// qev-connect-host that shares a second private X server, shows the host's
// screen in its window (read back with xwd) and ends in order.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "app/fd.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "tests/app/program_support.h"

namespace remote {
namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::TempDir;

constexpr int kDeadlineMs = 60000;
constexpr const char* kPassword = "tulip-7-harbour";
// The host's screen: one colour that the picture must show.
constexpr uint8_t kRed = 0x20, kGreen = 0xb0, kBlue = 0xd0;

// The file's content; empty while it does not exist.
std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The line of text that holds part; empty when none does.
std::string line_with(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t begin = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       (end == std::string::npos ? text.size() : end) - (begin == std::string::npos ? 0 : begin + 1));
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A loopback port that nothing listens on right now.
int free_port() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Waits until the file's content satisfies the condition. The file is
// replaced by a rename, so each new version wakes the wait through its folder.
bool wait_for_content(const std::string& path, const std::function<bool(const std::string&)>& condition,
                      int timeout_ms) {
    const std::string folder = path.substr(0, path.find_last_of('/'));
    Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.get() < 0 || ::inotify_add_watch(watch.get(), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition(content(path))) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) > 0) {
            char events[4096];
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
    }
    return true;
}

// Within the coder's error of the colour.
bool near(uint32_t rgb, uint8_t r, uint8_t g, uint8_t b) {
    const auto close = [](int x, int y) { return x - y <= 24 && y - x <= 24; };
    return close(int(rgb >> 16 & 0xff), r) && close(int(rgb >> 8 & 0xff), g) && close(int(rgb & 0xff), b);
}

class QevConnectSession : public ::testing::Test {
protected:
    test::Xvfb viewer_screen{1280, 720};
    test::Xvfb host_screen{640, 480};
    TempDir runtime;
    TempDir config_root;
    TempDir dir;
    TempDir host_dir;
    TempDir dumps;
    std::string dump = dumps.file("ui.txt");
    ScopedEnv display{"DISPLAY", viewer_screen.display().c_str()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config_root.path().c_str()};
    ScopedEnv dump_env{"QEV_CONNECT_UI_DUMP", dump.c_str()};
    ScopedEnv driver_env{"SDL_VIDEODRIVER", "x11"};
    std::unique_ptr<ChildProcess> host;
    std::string host_address;

    void SetUp() override {
        ASSERT_TRUE(viewer_screen.ok());
        ASSERT_TRUE(host_screen.ok());
    }
    void TearDown() override {
        if (!host) return;
        host->kill_now(SIGTERM);
        host->wait(kDeadlineMs);
    }

    // Paints the host's screen and starts the host on it; run through
    // ASSERT_NO_FATAL_FAILURE.
    void start_host() {
        ScopedEnv host_display{"DISPLAY", host_screen.display().c_str()};
        char colour[16];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", kRed, kGreen, kBlue);
        ChildProcess paint("/usr/bin/xsetroot", {"-solid", colour});
        ASSERT_EQ(paint.wait(kDeadlineMs), 0);
        host = std::make_unique<ChildProcess>(QEV_HOST_PROGRAM,
                                              std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(free_port()), "--password",
                                                                       kPassword, "--config-dir", host_dir.path()});
        std::string line;
        ASSERT_TRUE(host->read_line(line, kDeadlineMs));
        const std::string prefix = "listening on ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        host_address = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }

    // The session window's X window (xdotool finds it by its title).
    std::string window_id() {
        ChildProcess search("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", " - Qev Connect$"});
        std::string id;
        if (!search.read_line(id, kDeadlineMs)) return "";
        search.wait(kDeadlineMs);
        id.pop_back();
        return id;
    }
};

TEST_F(QevConnectSession, ConnectsShowsTheHostsScreenAndEndsInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    // The server is a closed port on this computer: nothing leaves it.
    auto viewer = std::make_unique<ChildProcess>(
        QEV_CONNECT_PROGRAM,
        std::vector<std::string>{"--session", "--connect", host_address, "--config-dir", dir.path(), "--server",
                                 "127.0.0.1:1", "--size", "1000x600"},
        std::vector<std::string>{std::string("QEV_CONNECT_PASSWORD=") + kPassword});

    // The session screen, and the host's picture has arrived: its waiting line is hidden.
    const auto picture_shown = [](const std::string& text) {
        return ends_with(line_with(text, "label \"Waiting for the remote picture...\""), "[hidden]");
    };
    ASSERT_TRUE(wait_for_content(dump, picture_shown, kDeadlineMs))
        << content(dump) << content(dir.file("session.log"));
    EXPECT_TRUE(contains(test::read_file(dump), host_address));

    // The password shows neither in its command line nor in its environment.
    const std::string proc = "/proc/" + std::to_string(viewer->pid());
    EXPECT_FALSE(contains(test::read_file(proc + "/cmdline"), kPassword));
    EXPECT_FALSE(contains(test::read_file(proc + "/environ"), kPassword));

    // What the window shows: the host's screen, scaled into the window.
    const std::string id = window_id();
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
