// qev-connect-probe against qev-connect-host, both real processes, on a
// private X server: what the probe prints and what reaches the host's
// desktop.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "session/x11/x11_layer.h"
#include "tests/session/x11/x11_test_util.h"
#include "tests/tools/programs_fixture.h"

namespace remote {
namespace {

using test::HostOnXvfb;
using test::kProgramWaitMs;


using test::matching_lines;

// A window over the whole screen that takes pointer and key events and has
// the keyboard focus.
Window input_window(Display* d, int width, int height) {
    // Override-redirect keeps a window manager out of the way, and an InputOnly window takes
    // events without ever being drawn.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, width, height, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attributes);
    XMapWindow(d, w);
    XEvent event;
    // Focus is set only after MapNotify, because X refuses focus to a window that is not yet
    // viewable.
    EXPECT_TRUE(test::wait_event(d, [](const XEvent& e) { return e.type == MapNotify; }, event));
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    // XSync makes the server apply the focus change before the probe starts sending input.
    XSync(d, False);
    return w;
}

// Mean of a square of a PGM picture (header already checked).
double mean_luma(const std::string& pgm, size_t header, int width, int cx, int cy, int half) {
    // Samples a square of side 2*half centred on (cx, cy), reading one byte per pixel in row-major
    // order after the header. With half 60 it averages 120 x 120 = 14400 pixels.
    double sum = 0;
    int n = 0;
    for (int y = cy - half; y < cy + half; ++y)
        for (int x = cx - half; x < cx + half; ++x) {
            sum += static_cast<uint8_t>(pgm[header + static_cast<size_t>(y) * width + x]);
            ++n;
        }
    return sum / n;
}

TEST(ProbeProgram, ReportsTheSessionAndSavesTheScreen) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    // Eight blocks of known colours over the whole 1280 x 720 screen.
    const unsigned long colours[8] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00,
                                      0x0000FF, 0x808080, 0xFFFF00, 0x203040};
    test::XClient client(host.display());
    ASSERT_NE(client.display, nullptr);
    // Block i sits at column i % 4 and row i / 4. For example, i = 6 fills x 640 and y 360 with
    // yellow.
    for (int i = 0; i < 8; ++i)
        test::fill_rect(client.display, client.root(), (i % 4) * 320, (i / 4) * 360, 320, 360, colours[i]);

    test::TempDir out;
    // The probe runs for six seconds and writes its last decoded frame as a grey PGM picture.
    const test::ProbeRun run = test::run_probe(host, {"--seconds", "6", "--save", out.file("last.pgm")});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(matching_lines(run.output, "connected to * in # ms, screen 1280x720").size(), 1u) << run.output;
    // At least one periodic figures line must appear, while the connect line and the final summary
    // must each appear exactly once.
    EXPECT_GE(matching_lines(run.output, "fps # # Mbit/s  latency # ms (max #)  rtt # ms  1280x720")
                  .size(),
              1u)
        << run.output;
    EXPECT_EQ(matching_lines(run.output, "frames #  latency p50 # ms  p95 # ms  max # ms  keyframe requests #")
                  .size(),
              1u)
        << run.output;
    // A normal end of the run time must not be reported as an ended session.
    EXPECT_EQ(run.output.find("session ended"), std::string::npos) << run.output;

    const std::string pgm = test::read_file(out.file("last.pgm"));
    const std::string header = "P5\n1280 720\n255\n";
    ASSERT_EQ(pgm.substr(0, header.size()), header);
    // The header is 16 bytes, followed by one byte per pixel: 16 + 921600 bytes in all.
    ASSERT_EQ(pgm.size(), header.size() + 1280u * 720u);
    for (int i = 0; i < 8; ++i) {
        const double r = (colours[i] >> 16) & 0xFF, g = (colours[i] >> 8) & 0xFF, b = colours[i] & 0xFF;
        // For white, r = g = b = 255 gives 16 + 219 = 235, and black gives 16. Compression is
        // allowed up to 8 levels of error either way.
        const double expected = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;  // BT.601, video range
        // The square is centred in the block. Block 0 is sampled around (160, 180), well clear of
        // the block edges.
        const double got = mean_luma(pgm, header.size(), 1280, (i % 4) * 320 + 160, (i / 4) * 360 + 180, 60);
        EXPECT_NEAR(got, expected, 8.0) << "block " << i;
    }
}

TEST(ProbeProgram, MouseMoveAndClickReachTheXServer) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    test::XClient client(host.display());
    ASSERT_NE(client.display, nullptr);
    input_window(client.display, 1280, 720);

    // The pointer is moved to (321, 123) and then clicked, so the press must carry exactly those
    // root coordinates.
    auto probe = test::start_program(test::probe_program(), {host.address(), host.password(), "--seconds", "3",
                                                             "--move", "321,123", "--click"});
    XEvent press{};
    const bool pressed = test::wait_event(
        client.display, [](const XEvent& e) { return e.type == ButtonPress; }, press, kProgramWaitMs);
    // The probe's output is collected whether or not the press arrived, so a failure shows what
    // the probe printed.
    const std::string output = probe->read_rest(kProgramWaitMs);
    EXPECT_NE(probe->wait(kProgramWaitMs), -1) << output;
    ASSERT_TRUE(pressed) << output;
    // Button 1 is the left button, the one that --click uses.
    EXPECT_EQ(press.xbutton.button, 1u);
    EXPECT_EQ(press.xbutton.x_root, 321);
    EXPECT_EQ(press.xbutton.y_root, 123);
    XEvent release{};
    // A press must be followed by its release, so no button is left held on the server.
    EXPECT_TRUE(test::wait_event(client.display, [](const XEvent& e) { return e.type == ButtonRelease; }, release));

    Window root_return, child_return;
    int root_x = -1, root_y = -1, win_x, win_y;
    unsigned int mask;
    // After the click, the pointer must still rest where the move put it.
    XQueryPointer(client.display, client.root(), &root_return, &child_return, &root_x, &root_y, &win_x, &win_y, &mask);
    EXPECT_EQ(root_x, 321);
    EXPECT_EQ(root_y, 123);
}

TEST(ProbeProgram, KeyReachesTheFocusedWindow) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    test::XClient client(host.display());
    ASSERT_NE(client.display, nullptr);
    input_window(client.display, 1280, 720);

    auto probe = test::start_program(test::probe_program(),
                                     {host.address(), host.password(), "--seconds", "3", "--key", "4"});  // HID "a"
    XEvent key{};
    const bool got = test::wait_event(
        client.display, [](const XEvent& e) { return e.type == KeyPress; }, key, kProgramWaitMs);
    const std::string output = probe->read_rest(kProgramWaitMs);
    EXPECT_NE(probe->wait(kProgramWaitMs), -1) << output;
    ASSERT_TRUE(got) << output;
    // The keycode is mapped back through group 0, level 0, so the unshifted symbol must be 'a'.
    EXPECT_EQ(XkbKeycodeToKeysym(client.display, static_cast<KeyCode>(key.xkey.keycode), 0, 0),
              static_cast<KeySym>('a'));
}

TEST(ProbeProgram, ClipboardTravelsBothWaysAndHostTextIsMadeSafe) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    // Another program on the host's desktop, with the X clipboard.
    std::mutex mutex;
    std::string seen;
    std::string error;
    // The clipboard callback and the polling below both touch seen, so each access holds the
    // mutex.
    auto desktop = make_x11_clipboard(host.display(), [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = text;
    }, error);
    ASSERT_NE(desktop, nullptr) << error;

    auto probe = test::start_program(test::probe_program(), {host.address(), host.password(), "--seconds", "8",
                                                             "--clip", "from the viewer"});
    std::string log;
    // Clipboard checks start only after the probe has connected, so the wait below times only the
    // clipboard transfer.
    ASSERT_TRUE(test::read_until(*probe, "connected to", log)) << log;
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return seen == "from the viewer";
    }, kProgramWaitMs)) << log;

    // The host text holds an escape sequence, a BEL and a CR LF. ESC and BEL must print as '?',
    // and the CR LF must become one newline, which splits off "more".
    desktop->set_text("from the host \x1b]0;owned\x07 and\r\nmore");
    std::string line;
    const bool arrived = test::read_until(*probe, "clipboard from host: ", log, kProgramWaitMs, &line);
    log += probe->read_rest(kProgramWaitMs);
    EXPECT_NE(probe->wait(kProgramWaitMs), -1) << log;
    ASSERT_TRUE(arrived) << log;
    EXPECT_EQ(line, "clipboard from host: from the host ?]0;owned? and\n");
    EXPECT_NE(log.find("\nmore\n"), std::string::npos) << log;
    // No raw control byte may reach the probe's output anywhere in the log.
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x07'), std::string::npos);
}

TEST(ProbeProgram, ListingPrintsTheEntriesSafely) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    test::TempDir folder;
    test::write_file(folder.file("alpha.txt"), "12345");
    ASSERT_EQ(mkdir(folder.file("beta").c_str(), 0700), 0);
    // The file name carries an ESC byte, which must be shown as '?' in the listing.
    test::write_file(folder.file("evil\x1b[31mname"), "");
    const test::ProbeRun run = test::run_probe(host, {"--seconds", "6", "--ls", folder.path()});
    // The folder holds three entries. The directory is shown with a trailing slash and size 0, and
    // the file shows its 5 bytes.
    EXPECT_NE(run.output.find("ls " + folder.path() + ": 3 entries\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n  alpha.txt  5\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n  beta/  0\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n  evil?[31mname  0\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\x1b'), std::string::npos);
}

TEST(ProbeProgram, DownloadAndUploadKeepTheBytes) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    test::TempDir remote_side, local_side;
    // A fixed seed makes the random content the same on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::string content(300000, '\0');
    for (char& c : content) c = static_cast<char>(random());
    std::string upload(200001, '\0');
    for (char& c : upload) c = static_cast<char>(random());
    test::write_file(remote_side.file("data.bin"), content);
    test::write_file(local_side.file("up.bin"), upload);
    // The download goes into this existing folder under its base name, as the check on in/data.bin
    // expects.
    ASSERT_EQ(mkdir(local_side.file("in").c_str(), 0700), 0);

    const test::ProbeRun run =
        test::run_probe(host, {"--seconds", "8", "--get", remote_side.file("data.bin"), local_side.file("in"), "--put",
                               local_side.file("up.bin"), remote_side.path()});
    EXPECT_NE(run.output.find("get data.bin: done 300000/300000 "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("put up.bin: done 200001/200001 "), std::string::npos) << run.output;
    EXPECT_EQ(test::read_file(local_side.file("in/data.bin")), content);
    EXPECT_EQ(test::read_file(remote_side.file("up.bin")), upload);
}

TEST(ProbeProgram, ShellShowsTheCommandsOutput) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    // The command is typed after 1 s; the rest of the run leaves the shell
    // ample time to start and answer.
    const test::ProbeRun run = test::run_probe(host, {"--seconds", "10", "--shell", "echo h''i"});
    const size_t begin = run.output.find("--- shell ---\n");
    const size_t end = run.output.find("\n--- end ---\n");
    ASSERT_NE(begin, std::string::npos) << run.output;
    ASSERT_NE(end, std::string::npos) << run.output;
    // The typed line says h''i; only the command's output says hi alone.
    const std::string view = run.output.substr(begin, end - begin + 1);
    EXPECT_NE(view.find("\nhi\n"), std::string::npos) << view;
}

TEST(ProbeProgram, WrongPasswordFails) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    std::string output;
    EXPECT_EQ(test::run_program(test::probe_program(), {host.address(), "not-the-password", "--seconds", "1"}, output),
              1);
    // The whole output must be this single line, with exit code 1.
    EXPECT_EQ(output, "connect failed: wrong password\n");
}

TEST(ProbeProgram, PasswordFromStandardInput) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    std::string output;
    // "-" makes the probe read the password from standard input, given here with a trailing
    // newline.
    test::run_program(test::probe_program(), {host.address(), "-", "--seconds", "0.5"}, output, host.password() + "\n");
    EXPECT_EQ(output.rfind("connected to ", 0), 0u) << output;
}

TEST(ProbeProgram, AStoppedHostEndsTheSession) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    auto probe = test::start_program(test::probe_program(), {host.address(), host.password(), "--seconds", "120"});
    // Once pictures flow (a figures line with a frame rate above 0), the
    // host is stopped.
    std::string log, line;
    // The loop skips figures lines whose frame rate is 0.0 until one shows frames arriving.
    do {
        ASSERT_TRUE(test::read_until(*probe, "fps ", log, kProgramWaitMs, &line)) << log;
    } while (test::matches(line, "fps   0.0 *"));
    // The host must stop cleanly with exit code 0.
    EXPECT_EQ(host.stop(), 0) << host.log;
    log += probe->read_rest(kProgramWaitMs);
    // The probe ends long before its run time.
    EXPECT_EQ(probe->wait(kProgramWaitMs), 0) << log;
    EXPECT_NE(log.find("\nsession ended: disconnected by host\n"), std::string::npos) << log;
    // Even when the host ends the session, the final summary is printed exactly once.
    EXPECT_EQ(matching_lines(log, "frames #  latency *").size(), 1u) << log;
}

TEST(ProbeProgram, AFailedSaveIsReported) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    test::TempDir out;
    const test::ProbeRun run =
        test::run_probe(host, {"--seconds", "6", "--save", out.file("no-such-folder/last.pgm")});
    // A failed save makes the exit code 1, yet the summary line is still printed.
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("qev-connect-probe: cannot write " + out.file("no-such-folder/last.pgm")),
              std::string::npos)
        << run.output;
    EXPECT_EQ(matching_lines(run.output, "frames #  latency *").size(), 1u) << run.output;
}

TEST(ProbeProgram, AShortRunEndsBeforeTheFirstFigures) {
    HostOnXvfb host;
    ASSERT_TRUE(host.ok());
    test::XClient client(host.display());
    ASSERT_NE(client.display, nullptr);
    input_window(client.display, 1280, 720);
    // A half-second run ends before any figures line is printed and before the click is sent.
    const test::ProbeRun run = test::run_probe(host, {"--seconds", "0.5", "--click"});
    EXPECT_EQ(matching_lines(run.output, "fps *").size(), 0u) << run.output;
    // The one-second actions never ran: no click reached the desktop.
    XEvent event{};
    XSync(client.display, False);
    // A timeout of 0 checks only events already delivered, which the XSync above has flushed
    // through.
    EXPECT_FALSE(test::wait_event(client.display, [](const XEvent& e) { return e.type == ButtonPress; }, event, 0));
}

}  // namespace
}  // namespace remote
