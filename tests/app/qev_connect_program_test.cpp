// qev-connect as a real process: its command line and exit codes, a start on
// a private X server up to its first drawn frame (read through the
// QEV_CONNECT_UI_DUMP hook), the hand-over to a running instance, an orderly
// end on SIGTERM, and what a start does to the files of its folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/agent_status.h"
#include "app/local_channel.h"
#include "app/platform.h"
#include "app/settings.h"
#include "app/fd.h"
#include "app/single_instance.h"
#include "tests/app/program_support.h"
#include "tests/support/test_user.h"

namespace remote {
namespace {

using test::ChildProcess;
using test::exists;
using test::file_size;
using test::kDeadlineMs;
using test::QevConnectRun;
using test::ScopedEnv;
using test::start_program;
using test::TempDir;

const std::string kUsageStart = "usage: qev-connect [options]\n";

TEST(QevConnectProgram, CommandLinesThatEndBeforeAnyWindow) {
    TempDir dir;
    TempDir config_root;
    ScopedEnv config_env{"XDG_CONFIG_HOME", config_root.path().c_str()};
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string output_start;
        bool whole;  // the output is exactly output_start
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, kUsageStart, false},
        {{"-h", "--bogus"}, 0, kUsageStart, false},
        {{"--bogus"}, 2, kUsageStart, false},
        {{"--config-dir", dir.path(), "--fps"}, 2, kUsageStart, false},
        {{"--config-dir"}, 2, kUsageStart, false},
        {{"--session", "--config-dir", dir.path()}, 2, kUsageStart, false},
        {{"--session", "--password", "x", "--config-dir", dir.path()}, 2, kUsageStart, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto child = start_program(c.args);
        const std::string output = child->read_rest(kDeadlineMs);
        EXPECT_EQ(child->wait(kDeadlineMs), c.code) << output;
        if (c.whole) {
            EXPECT_EQ(output, c.output_start);
        } else {
            EXPECT_EQ(output.rfind(c.output_start, 0), 0u) << output;
        }
    }
    // Nothing of a run was made: no log, no identity.
    EXPECT_FALSE(exists(dir.file("app.log")));
    EXPECT_FALSE(exists(dir.file("session.log")));
    EXPECT_FALSE(exists(dir.file("public")));
    EXPECT_FALSE(exists(dir.file("key.pem")));
}

TEST(QevConnectProgram, WithoutADisplayItEndsWithOneAndTheLogSaysWhy) {
    TempDir dir, runtime, config_root;
    ScopedEnv no_display{"DISPLAY", nullptr};
    ScopedEnv no_driver{"SDL_VIDEODRIVER", nullptr};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().c_str()};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config_root.path().c_str()};
    auto child = start_program({"--config-dir", dir.path(), "--server", "127.0.0.1:1"});
    const std::string output = child->read_rest(kDeadlineMs);
    EXPECT_EQ(child->wait(kDeadlineMs), 1);
    // Diagnostics go to the log once it is open, not to the terminal.
    EXPECT_EQ(output, "");
    const std::string log = test::read_file(dir.file("app.log"));
    EXPECT_EQ(log.rfind("SDL: ", 0), 0u) << log;
}

// Ends the session window that a run started (not a child of the test),
// found by its title; true once its process is gone.
bool end_session_window(const std::string& title) {
    ChildProcess search("/usr/bin/xdotool",
                        {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "getwindowpid"});
    std::string line;
    if (!search.read_line(line, kDeadlineMs) || search.wait(kDeadlineMs) != 0) return false;
    const pid_t pid = static_cast<pid_t>(std::stol(line));
    Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (process.get() < 0 || ::kill(pid, SIGTERM) != 0) return false;
    pollfd p{process.get(), POLLIN, 0};
    return ::poll(&p, 1, kDeadlineMs) == 1;
}

TEST_F(QevConnectRun, StartsShowsItsWindowAndEndsInOrderOnSigterm) {
    struct Case {
        std::vector<std::string> args;
        std::string screen;
    };
    const std::vector<Case> cases = {
        {{}, "screen (0,0 900x600)"},
        {{"--size", "1024x700"}, "screen (0,0 1024x700)"},
        {{"--size", "0x700"}, "screen (0,0 900x600)"},
        {{"--size", "big"}, "screen (0,0 900x600)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args = {"--config-dir", dir.path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto child = start_shown(args);
        EXPECT_EQ(read_dump().rfind(c.screen, 0), 0u) << read_dump();
        EXPECT_EQ(terminate(*child), 0);
    }
    // The folder now holds the identity and the log, private to the user.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(exists(dir.file("key.pem")));
}

// A device book of 100,000 entries (as a foreign or hand-made devices.tsv can
// hold): the program starts, draws its first frame with lists of bounded
// length, and ends in order on SIGTERM.
TEST_F(QevConnectRun, AHugeDeviceBookStartsDrawsAndEndsOnSigterm) {
    constexpr int kDevices = 100000;
    std::string book;
    for (int i = 0; i < kDevices; ++i)
        book += std::to_string(100000000 + i) + "\t" + std::to_string(1700000000 - i) + "\t1\tpc-" + std::to_string(i) +
                "\t\t1\n";
    test::write_file(dir.file("devices.tsv"), book);
    auto child = start_shown({"--config-dir", dir.path()});
    const std::vector<test::DumpedObject> objects = test::parse_tree(test::split_dump(read_dump()).main);
    EXPECT_TRUE(test::find_text(objects, "pc-0"));
    EXPECT_TRUE(test::find_text(objects, "pc-199"));
    EXPECT_FALSE(test::find_text(objects, "pc-200"));
    EXPECT_FALSE(test::find_text(objects, "pc-99999"));
    EXPECT_EQ(terminate(*child), 0);
}

// What another X client sees of the window: title, position, minimum size
// and icon (x11-utils' xprop and xdotool read them).
TEST_F(QevConnectRun, TheWindowCarriesTitleIconAndMinimumSize) {
    auto child = start_shown({"--config-dir", dir.path()});
    auto search = std::make_unique<ChildProcess>(
        "/usr/bin/xdotool", std::vector<std::string>{"search", "--onlyvisible", "--name", "^Qev Connect$"});
    std::string id;
    ASSERT_TRUE(search->read_line(id, kDeadlineMs));
    EXPECT_EQ(search->wait(kDeadlineMs), 0);
    id.pop_back();

    ChildProcess xprop("/usr/bin/xprop", {"-id", id, "WM_NAME", "WM_NORMAL_HINTS"});
    const std::string hints = xprop.read_rest(kDeadlineMs);
    EXPECT_NE(hints.find("WM_NAME(STRING) = \"Qev Connect\""), std::string::npos) << hints;
    // Centred on the 1280 x 720 screen.
    EXPECT_NE(hints.find("location: 190, 60"), std::string::npos) << hints;
    EXPECT_NE(hints.find("minimum size: 600 by 500"), std::string::npos) << hints;

    // Width, height, then ARGB pixels row by row: a clear cut corner at the
    // top left, opaque green at the top right.
    ChildProcess icon("/usr/bin/xprop", {"-notype", "-id", id, "32c", "_NET_WM_ICON"});
    const std::string text = icon.read_rest(kDeadlineMs);
    std::vector<uint64_t> values;
    for (size_t at = text.find('='); at != std::string::npos && at + 1 < text.size();
         at = text.find(',', at + 1))
        values.push_back(std::stoull(text.substr(at + 1)));
    ASSERT_EQ(values.size(), 2u + 64 * 64) << text.substr(0, 200);
    EXPECT_EQ(values[0], 64u);
    EXPECT_EQ(values[1], 64u);
    EXPECT_EQ(values[2], 0u);
    EXPECT_EQ(values[2 + 63], 0xff93df56u);
    EXPECT_EQ(terminate(*child), 0);
}

TEST_F(QevConnectRun, ALaterStartHandsOverAndEnds) {
    auto first = start_shown({"--config-dir", dir.path()});
    auto second = start_run({"--config-dir", dir.path()});
    EXPECT_EQ(second->wait(kDeadlineMs), 0) << second->read_rest(0);
    // The first keeps running and still answers: a third start hands over too.
    EXPECT_EQ(first->wait(0), -1);
    // An address on this computer: an ID would be looked for on the network.
    auto third = start_run({"--config-dir", dir.path(), "--connect", "127.0.0.1:1"});
    EXPECT_EQ(third->wait(kDeadlineMs), 0) << third->read_rest(0);
    // The first opened the connection in a session window.
    EXPECT_TRUE(end_session_window("127.0.0.1:1 - Qev Connect"));
    EXPECT_EQ(first->wait(0), -1);
    EXPECT_EQ(terminate(*first), 0);

    // Another folder is another instance.
    TempDir other;
    auto separate = start_shown({"--config-dir", other.path()});
    EXPECT_EQ(separate->wait(0), -1);
    EXPECT_EQ(terminate(*separate), 0);
}

TEST_F(QevConnectRun, AStartOfAnotherBuildReplacesTheRunningOne) {
    auto first = start_shown({"--config-dir", dir.path()});
    // The running program quits in order on the other build's hand-over, and
    // the other start then holds the instance.
    SingleInstance other;
    EXPECT_TRUE(other.start(dir.path(), "show", "other-build", "qev-connect"));
    EXPECT_EQ(first->wait(kDeadlineMs), 0);
}

TEST_F(QevConnectRun, SettingsAndIdentitySurviveARestart) {
    const std::string settings = "fps=20\nlanguage=tr\nautostart=0\n";
    test::write_file(dir.file("settings.conf"), settings);
    auto first = start_shown({"--config-dir", dir.path(), "--fps", "55", "--unattended"});
    EXPECT_EQ(terminate(*first), 0);
    const std::string cert = test::read_file(dir.file("cert.pem"));

    // The released instance lets the next start become the primary one.
    auto again = start_shown({"--config-dir", dir.path()});
    EXPECT_EQ(terminate(*again), 0);
    // Options act for one run only; the file keeps what the user set.
    const std::string after = test::read_file(dir.file("settings.conf"));
    EXPECT_NE(after.find("fps=20"), std::string::npos) << after;
    EXPECT_EQ(after.find("fps=55"), std::string::npos) << after;
    EXPECT_NE(after.find("language=tr"), std::string::npos) << after;
    EXPECT_EQ(test::read_file(dir.file("cert.pem")), cert);
}

TEST_F(QevConnectRun, ALogOverOneMebibyteIsSetAsideAtStart) {
    const size_t big = 1024 * 1024 + 1;
    test::write_file(dir.file("app.log"), std::string(big, 'x'));
    auto child = start_shown({"--config-dir", dir.path()});
    EXPECT_EQ(file_size(dir.file("app.log.old")), static_cast<off_t>(big));
    EXPECT_LT(file_size(dir.file("app.log")), static_cast<off_t>(big));
    EXPECT_EQ(terminate(*child), 0);

    // Exactly one mebibyte is kept and written on.
    test::write_file(dir.file("app.log"), std::string(big - 1, 'y'));
    child = start_shown({"--config-dir", dir.path()});
    EXPECT_GE(file_size(dir.file("app.log")), static_cast<off_t>(big - 1));
    EXPECT_EQ(test::read_file(dir.file("app.log.old")), std::string(big, 'x'));
    EXPECT_EQ(terminate(*child), 0);
}

TEST_F(QevConnectRun, TheFormerProductsFolderIsTakenOverOnce) {
    const std::string old_dir = config_root.file("vorn-remote");
    const std::string new_dir = config_root.file("qev-connect");
    ASSERT_EQ(::mkdir(old_dir.c_str(), 0700), 0);
    test::write_file(old_dir + "/settings.conf", "fps=12\n");
    auto child = start_shown({});
    EXPECT_FALSE(exists(old_dir));
    EXPECT_EQ(test::read_file(new_dir + "/settings.conf"), "fps=12\n");
    EXPECT_TRUE(exists(new_dir + "/app.log"));
    EXPECT_EQ(terminate(*child), 0);

    // With both folders present, neither changes.
    ASSERT_EQ(::mkdir(old_dir.c_str(), 0700), 0);
    test::write_file(old_dir + "/settings.conf", "fps=13\n");
    child = start_shown({});
    EXPECT_EQ(test::read_file(old_dir + "/settings.conf"), "fps=13\n");
    EXPECT_EQ(test::read_file(new_dir + "/settings.conf"), "fps=12\n");
    EXPECT_EQ(terminate(*child), 0);
}

// The agent as the service starts it: hidden, hosting at once with the
// unattended password of its folder's settings (protected with the machine
// key), so a viewer that gives it is admitted although approval is on; its
// status on the agent channel; its log in the folder's public subfolder; and
// an orderly end on the service's quit event.
TEST_F(QevConnectRun, TheAgentHostsWithTheUnattendedPasswordAndEndsOnItsQuitEvent) {
    TempDir machine, run;
    ScopedEnv data_env{"QEV_CONNECT_DATA_DIR", machine.path().c_str()};
    ScopedEnv run_env{"QEV_CONNECT_RUN_DIR", run.path().c_str()};
    std::string value;
    ASSERT_TRUE(protect_setting_secret("unattended-pw", value, machine.file("secret.key")));
    test::write_file(dir.file("settings.conf"), "ask_consent=1\nunattended_password=" + value + "\n");
    // A loopback port nobody listens on now.
    const int port = test::free_port();
    ASSERT_NE(port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(port);

    auto agent = start_run({"--agent", "--config-dir", dir.path(), "--listen", address});
    // The first status comes after hosting has started.
    local::Client channel;
    std::string error;
    std::optional<AgentStatus> status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!status && std::chrono::steady_clock::now() < deadline) {
        if (!channel.connected() && !channel.connect("QEVConnectAgent", true, error)) {
            ASSERT_EQ(agent->wait(10), -1) << agent->read_rest(0) << test::read_file(dir.file("public/agent.log"));
            continue;
        }
        for (const local::Event& e : channel.take_events())
            if (e.kind == 1) status = parse_agent_status(e.payload);
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(status) << error;
    EXPECT_TRUE(status->unattended);
    EXPECT_EQ(status->password, "");

    ChildProcess probe(QEV_PROBE_PROGRAM, {address, "unattended-pw", "--seconds", "1"});
    const std::string output = probe.read_rest(kDeadlineMs);
    EXPECT_EQ(probe.wait(kDeadlineMs), 0) << output;
    EXPECT_NE(output.find("connected to "), std::string::npos) << output;

    ASSERT_TRUE(signal_named_event("Global\\QEVConnectAgentQuit"));
    EXPECT_EQ(agent->wait(kDeadlineMs), 0);
    const std::string log = test::read_file(dir.file("public/agent.log"));
    EXPECT_EQ(log.find("unattended-pw"), std::string::npos) << log;
}

// A service command that changes the agent's settings while the agent is
// still starting (after its read of settings.conf, before its main loop) is
// not lost: the agent holds its reload event before that read and takes the
// signal at its first turn. Here a running instance of another build holds
// the agent after its read: the agent asks it to give way and waits until it
// has, and the service's change comes in between.
TEST_F(QevConnectRun, TheAgentTakesAReloadSignalledWhileItStarts) {
    TempDir machine, run;
    ScopedEnv data_env{"QEV_CONNECT_DATA_DIR", machine.path().c_str()};
    ScopedEnv run_env{"QEV_CONNECT_RUN_DIR", run.path().c_str()};
    const std::string settings_path = dir.file("settings.conf");
    test::write_file(settings_path, "server=\ndirect=0\n");
    std::string value;
    ASSERT_TRUE(protect_setting_secret("unattended-pw", value, machine.file("secret.key")));
    test::write_file(dir.file("new.conf"), "server=\ndirect=0\nunattended_password=" + value + "\n");
    auto running = std::make_unique<SingleInstance>();
    ASSERT_TRUE(running->start(dir.path(), "show", "other-build", "qev-connect-agent"));

    auto agent = start_run({"--agent", "--config-dir", dir.path()});
    // The agent asks the running instance to give way after it read its settings.
    std::string command;
    ASSERT_TRUE(running->wait_command(command, kDeadlineMs)) << agent->read_rest(0);
    EXPECT_EQ(command, "replace");
    // What set-password does: the new file, then the reload event.
    ASSERT_EQ(::rename(dir.file("new.conf").c_str(), settings_path.c_str()), 0);
    EXPECT_TRUE(signal_named_event("Global\\QEVConnectReload")) << "nobody waits for the reload yet";
    running.reset();  // gives way: the agent goes on to its main loop

    local::Client channel;
    std::string error;
    std::optional<AgentStatus> status;
    const auto status_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!(status && status->unattended) && std::chrono::steady_clock::now() < status_deadline) {
        if (!channel.connected() && !channel.connect("QEVConnectAgent", true, error)) {
            ASSERT_EQ(agent->wait(10), -1) << agent->read_rest(0);
            continue;
        }
        for (const local::Event& e : channel.take_events())
            if (e.kind == 1) status = parse_agent_status(e.payload);
        if (!(status && status->unattended)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(status) << error;
    EXPECT_TRUE(status->unattended) << "the reload signalled during the start was lost";
    ASSERT_TRUE(signal_named_event("Global\\QEVConnectAgentQuit"));
    EXPECT_EQ(agent->wait(kDeadlineMs), 0);
}

// The configuration folder is checked before anything in it is read or
// written. A folder that was open to others is closed, and a settings file
// another user left in it is refused before it is read: the run never
// connects to the server that file names.
TEST_F(QevConnectRun, AnotherUsersSettingsInAFolderOpenToOthersAreRefusedUnread) {
    test::TestUser user("qevtestcfg");
    ASSERT_TRUE(user.ok());
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string planted = "server=" + server + "\nserver_fp=\nlanguage=tr\n";
    test::write_file(dir.file("settings.conf"), planted);
    ASSERT_EQ(::chown(dir.file("settings.conf").c_str(), user.uid, user.gid), 0);

    // No --server: the settings file would choose the server.
    auto child = start_program({"--config-dir", dir.path()});
    const std::string output = child->read_rest(kDeadlineMs);
    EXPECT_EQ(child->wait(kDeadlineMs), 1) << output;
    EXPECT_NE(output.find("settings.conf belongs to another user"), std::string::npos) << output;
    pollfd p{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the run connected to " << server;
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(test::read_file(dir.file("settings.conf")), planted);
    EXPECT_FALSE(exists(dir.file("app.log")));
}

// Settings and log are taken only as regular files: a FIFO in the place of
// either never holds the start.
TEST_F(QevConnectRun, FifosNamedLikeTheSettingsOrTheLogDoNotHoldTheStart) {
    ASSERT_EQ(::mkfifo(dir.file("settings.conf").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(dir.file("app.log").c_str(), 0600), 0);
    auto child = start_shown({"--config-dir", dir.path()});
    EXPECT_EQ(terminate(*child), 0);
}

// A folder of another user is refused before anything is written into it.
TEST_F(QevConnectRun, NothingIsWrittenIntoAnotherUsersFolder) {
    test::TestUser user("qevtestcfg");
    ASSERT_TRUE(user.ok());
    const std::string theirs = dir.file("theirs");
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), user.uid, user.gid), 0);
    auto child = start_run({"--config-dir", theirs});
    const std::string output = child->read_rest(kDeadlineMs);
    EXPECT_EQ(child->wait(kDeadlineMs), 1) << output;
    EXPECT_NE(output.find(theirs + " belongs to another user"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
}

}  // namespace
}  // namespace remote
