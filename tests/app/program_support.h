// Running qev-connect as a real process in the tests: starting it with its
// output captured, waiting on files it writes (through inotify, never by
// sleeping), reading the object tree its QEV_CONNECT_UI_DUMP hook writes, and
// a fixture with a private X server and private folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace remote::test {

// Generous deadline for a start, a session's setup and an exit.
constexpr int kDeadlineMs = 30000;

std::string program();

// The program with standard error joined to the captured output.
std::unique_ptr<ChildProcess> start_program(const std::vector<std::string>& args);

bool exists(const std::string& path);
off_t file_size(const std::string& path);

// Waits until path exists: the folder that holds it is watched, so every
// file that appears there wakes the wait.
bool wait_for_file(const std::string& path, int timeout_ms);

// Waits until the file exists and its content satisfies done; returns that
// content, or nothing when the deadline passed first. Every write, rename or
// creation in the file's folder wakes the wait.
std::optional<std::string> wait_for_content(const std::string& path,
                                            const std::function<bool(const std::string&)>& done,
                                            int timeout_ms);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// Reads the child's output line by line until a line contains needle (that
// line is returned in found); every line read is appended to log. False when
// the output ended or the deadline passed first.
bool read_until(ChildProcess& child, const std::string& needle, std::string& log, int timeout_ms = kDeadlineMs,
                std::string* found = nullptr);

// Writes a picture of the whole screen of the X display as a PNG file
// ("xwd -root", then converted here); false with the reason in error.
bool save_screenshot(const std::string& display, const std::string& png_path, std::string& error);

// A window's picture: RGB rows, three bytes a pixel.
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string rgb;
    // The pixel at x, y as 0xRRGGBB.
    uint32_t at(uint32_t x, uint32_t y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return (uint32_t{uint8_t(rgb[i])} << 16) | (uint32_t{uint8_t(rgb[i + 1])} << 8) | uint8_t(rgb[i + 2]);
    }
};

// The picture of one window of the X display (its X id as xdotool prints
// it), read with xwd; false with the reason in error.
bool window_picture(const std::string& display, const std::string& window, Picture& picture, std::string& error);

// ---- the object-tree dump

// The dump in its two parts: the main window's tree, and the pop-up window's
// tree after the line "-- popup" (empty while that window is hidden).
struct UiDump {
    std::string main;
    std::string popup;
};
UiDump split_dump(const std::string& text);

// One object of a tree as the dump shows it.
struct DumpedObject {
    std::string kind;  // "label", "button", ...
    std::string text;  // the quoted text, without its quotes
    int x = 0, y = 0, width = 0, height = 0;
    bool hidden = false;  // the object itself carries the hidden flag
    bool hovered = false;  // the pointer is over it
    bool parent_hovered = false;
    int depth = 0;
    // Whether it or one of its ancestors is hidden.
    bool hidden_here_or_above = false;
};
std::vector<DumpedObject> parse_tree(const std::string& tree);

// The first object whose text equals text; nothing when there is none.
std::optional<DumpedObject> find_text(const std::vector<DumpedObject>& objects, const std::string& text);
// The first shown object (no hidden ancestor) whose text equals text.
std::optional<DumpedObject> find_shown_text(const std::vector<DumpedObject>& objects, const std::string& text);
// The first object with a text after the one whose text is caption, in tree order.
std::optional<DumpedObject> after_text(const std::vector<DumpedObject>& objects, const std::string& caption);

// ---- the fixture

// A private X server, runtime and configuration roots for the programs, and
// the dump file the program writes.
class QevConnectRun : public ::testing::Test {
protected:
    Xvfb xvfb;
    TempDir runtime;
    TempDir config_root;
    TempDir dir;
    TempDir dumps;
    std::string dump = dumps.file("ui.txt");
    ScopedEnv display{"DISPLAY", xvfb.display().c_str()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config_root.path().c_str()};
    ScopedEnv dump_env{"QEV_CONNECT_UI_DUMP", dump.c_str()};
    ScopedEnv driver_env{"SDL_VIDEODRIVER", "x11"};

    // How long each wait of the fixture lasts at most.
    int deadline_ms = kDeadlineMs;

    void SetUp() override { ASSERT_TRUE(xvfb.ok()); }

    // A run whose server is a closed port on this computer: nothing leaves it.
    static std::unique_ptr<ChildProcess> start_run(std::vector<std::string> args);
    // Starts a program run with these arguments (start_run's, unless given)
    // and waits for its first drawn frame.
    std::unique_ptr<ChildProcess> start_shown(const std::vector<std::string>& args);
    std::unique_ptr<ChildProcess> start_shown_with(
        const std::function<std::unique_ptr<ChildProcess>(const std::vector<std::string>&)>& starter,
        const std::vector<std::string>& args);
    std::string read_dump() { return read_file(dump); }
    // Waits until the dump satisfies done; its parts then, or nothing.
    // A negative timeout stands for deadline_ms.
    std::optional<UiDump> wait_for_dump(const std::function<bool(const UiDump&)>& done, int timeout_ms = -1);
    // Ends a run as a session's end would: SIGTERM, then an orderly exit.
    int terminate(ChildProcess& child);
};

// Generous deadline for a session window's steps: two programs start and
// the first pictures travel between them.
constexpr int kSessionDeadlineMs = 60000;

// A session window and the host it views, each on a private X server: the
// fixture's server is the viewer's screen, a second one the host's. The
// host (qev-connect-host, started by the test) keeps its settings in
// host_dir and ends with the test.
class SessionWindowRun : public QevConnectRun {
protected:
    SessionWindowRun(int host_width, int host_height);

    Xvfb& viewer_screen = xvfb;
    Xvfb host_screen;
    TempDir host_dir;
    std::unique_ptr<ChildProcess> host;

    void SetUp() override;
    void TearDown() override;

    // Starts host: qev-connect-host on the host's screen with these
    // arguments, the password and its settings in host_dir.
    void start_host_program(std::vector<std::string> args, const std::string& password);
    // A session window of this size ("1000x600") on the viewer's screen
    // that connects to target; the password reaches it through its
    // environment, server_args name its ID server.
    std::unique_ptr<ChildProcess> start_session_window(const std::string& target, const std::string& password,
                                                       const std::vector<std::string>& server_args,
                                                       const std::string& size);
    // Waits until the session window shows the host's picture: its waiting
    // line is hidden.
    bool wait_for_remote_picture();
    // The session window's X id (xdotool finds it by its title); empty
    // when no such window shows.
    std::string session_window_id();
    // What the session window wrote: its dump (or that there is none) and its log.
    std::string session_record();
};

}  // namespace remote::test
