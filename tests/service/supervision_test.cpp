#include "service/agent_supervisor.h"
#include "service/console_display.h"

#include "app/fd.h"
#include "app/platform.h"

#include "tests/service/service_runner.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace remote {
namespace {

using test::ChildProcess;
using test::file_text;
using test::ServiceRoot;
using test::wait_until;
using test::write_authority;
using test::write_file;

struct StandInLine {
    std::string what;  // "started", "quit"
    long pid = 0;
    std::string display;
    std::string xauthority;
    std::string x11;  // "x11" when the agent could open the display
    std::string seat_user;  // the user named as the one at the seat; "-" for none
};

// The whole log is reread on every call, so polling callers see lines appended since the last
// call; a log that does not exist yet gives no lines.
std::vector<StandInLine> stand_in_lines(const ServiceRoot& root) {
    std::vector<StandInLine> lines;
    std::istringstream in(file_text(root.data_dir() + "/stand-in.log"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        StandInLine entry;
        fields >> entry.what >> entry.pid >> entry.display >> entry.xauthority >> entry.x11 >> entry.seat_user;
        lines.push_back(entry);
    }
    return lines;
}

// Keeps the file's order, so index 0 is the first agent started and back() is the latest.
std::vector<StandInLine> starts(const ServiceRoot& root) {
    std::vector<StandInLine> found;
    for (const StandInLine& line : stand_in_lines(root)) {
        if (line.what == "started") found.push_back(line);
    }
    return found;
}

bool has_line(const std::vector<StandInLine>& lines, const std::string& what, long pid) {
    for (const StandInLine& line : lines) {
        if (line.what == what && line.pid == pid) return true;
    }
    return false;
}

// The search resumes one character after each match, so overlapping matches count: "aaa" holds
// "aa" twice.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++count;
    return count;
}

// The service run by hand ("run") with the stand-in agent.
struct RunningService {
    // The service starts in the constructor as "run", with the root's variables plus the agent
    // program appended.
    explicit RunningService(const ServiceRoot& root, const std::string& agent = QEV_STAND_IN_AGENT)
        : process(test::service_program(), {"run"}, with_agent(root.env(), agent)) {}
    static std::vector<std::string> with_agent(std::vector<std::string> env, const std::string& agent) {
        env.push_back("QEV_CONNECT_AGENT_PROGRAM=" + agent);
        return env;
    }
    // SIGTERM is the stop the tests expect to end with exit code 0; the code the wait reports is
    // returned as it is.
    int stop() {
        ::kill(process.pid(), SIGTERM);
        return process.wait(60000);
    }
    ChildProcess process;
};

// An empty xauthority still writes an empty XAUTHORITY= line. The file is rewritten whole, so each
// call replaces the previous console.
void set_console(const ServiceRoot& root, const std::string& display, const std::string& xauthority = "") {
    write_file(root.console_file(), "DISPLAY=" + display + "\nXAUTHORITY=" + xauthority + "\n");
}

// Where the agent is meant to find its authority: the service's own copy.
std::string authority_copy(const ServiceRoot& root) { return root.run_dir() + "/agent.xauthority"; }

// Uses lstat, so a leftover link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(AgentSupervision, TheAgentRunsOnTheConsoleDisplayAndIsStartedAgainAfterItEnds) {
    ServiceRoot root;
    const std::string authority = root.path() + "/x.auth";
    write_authority(authority);
    set_console(root, ":7", authority);
    RunningService service(root);
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 1; })) << root.log();
    const StandInLine first = starts(root)[0];
    EXPECT_EQ(first.display, ":7");
    // The agent is handed the service's copy, not the authority path named in the console file.
    EXPECT_EQ(first.xauthority, authority_copy(root));

    ASSERT_EQ(::kill(static_cast<pid_t>(first.pid), SIGUSR1), 0);
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 2; })) << root.log();
    EXPECT_NE(starts(root)[1].pid, first.pid);
    const std::string log = root.log();
    EXPECT_NE(log.find("agent ended (code 7)\n"), std::string::npos) << log;
    // Two starts on :7 in the log, one for each agent, in the same session.
    EXPECT_EQ(count_of(log, "agent started in session :7\n"), 2u) << log;

    EXPECT_EQ(service.stop(), 0);
    const long second = starts(root)[1].pid;
    // The second agent wrote a quit line, so stopping the service sent it the quit event rather
    // than killing it.
    EXPECT_TRUE(has_line(stand_in_lines(root), "quit", second)) << "stopped by its quit event";
    EXPECT_FALSE(exists(authority_copy(root))) << "the copy goes with the agent";
    const std::string final_log = root.log();
    // 16 is the length of "service stopped\n", so this checks that it is the log's last line,
    // written after the agent was stopped.
    EXPECT_EQ(final_log.substr(final_log.size() - 16), "service stopped\n");
}

TEST(AgentSupervision, TheAgentReachesTheConsolesXServerWithItsAuthority) {
    ServiceRoot root;
    const std::string authority = root.path() + "/console.auth";
    write_authority(authority);
    test::Xvfb console(640, 480, {"-auth", authority});
    ASSERT_TRUE(console.ok());
    {
        // The server admits no client without the cookie.
        test::ScopedEnv no_cookie("XAUTHORITY", (root.path() + "/none").c_str());
        // XAUTHORITY points at a file that does not exist, so this client has no cookie and must
        // be refused. That refusal makes the x11 field checked below proof that the agent used the
        // copy.
        Display* stranger = XOpenDisplay(console.display().c_str());
        EXPECT_EQ(stranger, nullptr);
        if (stranger != nullptr) XCloseDisplay(stranger);
    }
    set_console(root, console.display(), authority);
    RunningService service(root);
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 1; })) << root.log();
    EXPECT_EQ(starts(root)[0].display, console.display());
    EXPECT_EQ(starts(root)[0].xauthority, authority_copy(root));
    EXPECT_EQ(starts(root)[0].x11, "x11");
    EXPECT_EQ(service.stop(), 0);
}

TEST(AgentSupervision, TheAgentMovesWithTheConsoleAndWaitsWhileThereIsNone) {
    ServiceRoot root;
    set_console(root, ":7");
    RunningService service(root);
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 1; })) << root.log();
    const long first = starts(root)[0].pid;

    const std::string authority = root.path() + "/auth8";
    write_authority(authority);
    set_console(root, ":8", authority);
    // Changing only the console file must move the agent: the first agent gets a quit line, and a
    // second starts on :8 with the new authority copied byte for byte.
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 2; })) << root.log();
    EXPECT_TRUE(has_line(stand_in_lines(root), "quit", first)) << "the old agent was told to quit";
    EXPECT_EQ(starts(root)[1].display, ":8");
    EXPECT_EQ(starts(root)[1].xauthority, authority_copy(root));
    EXPECT_EQ(file_text(authority_copy(root)), file_text(authority));
    const long second = starts(root)[1].pid;

    // No console session: the agent is stopped and none is started.
    write_file(root.console_file(), "");
    ASSERT_TRUE(wait_until([&] { return has_line(stand_in_lines(root), "quit", second); })) << root.log();
    set_console(root, ":9");
    // Waiting for at least three starts and then expecting exactly three catches an extra start
    // made while no console existed.
    ASSERT_TRUE(wait_until([&] { return starts(root).size() >= 3; })) << root.log();
    EXPECT_EQ(starts(root).size(), 3u);
    EXPECT_EQ(starts(root)[2].display, ":9");
    EXPECT_EQ(service.stop(), 0);
    // The test expects agents stopped for a move or for a missing console to leave through their
    // quit event, with no "agent ended" line.
    EXPECT_EQ(count_of(root.log(), "agent ended"), 0u) << "moved agents did not end by themselves";
}

TEST(AgentSupervision, AnAgentThatIgnoresItsQuitEventIsKilledWhenTheServiceStops) {
    ServiceRoot root;
    set_console(root, ":7");
    RunningService service(root);
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 1; })) << root.log();
    write_file(root.data_dir() + "/stand-in-ignores-quit", "");
    // Only agents started from now on ignore the event: end the first one.
    ::kill(static_cast<pid_t>(starts(root)[0].pid), SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 2; })) << root.log();
    const long stubborn = starts(root)[1].pid;

    EXPECT_EQ(service.stop(), 0);
    // kill with signal 0 only checks whether the process exists, so a failure means the agent is
    // gone.
    EXPECT_NE(::kill(static_cast<pid_t>(stubborn), 0), 0) << "the agent is gone";
    // There is no quit line, so the agent did not leave by the event and had to be killed; the
    // service still exits with 0 and writes its last log line.
    EXPECT_FALSE(has_line(stand_in_lines(root), "quit", stubborn));
    const std::string log = root.log();
    EXPECT_EQ(log.substr(log.size() - 16), "service stopped\n");
}

TEST(AgentSupervision, AMissingAgentIsReportedAndASecondServiceDoesNotStart) {
    ServiceRoot root;
    set_console(root, ":7");
    RunningService service(root, root.path() + "/no-such-agent");
    ASSERT_TRUE(wait_until([&] {
        // The expected text is the strerror message for ENOENT, the agent program being absent.
        return root.log().find("cannot start the agent: No such file or directory\n") != std::string::npos;
    })) << root.log();
    // A second service on the same root must exit with code 1 while the first one runs. The single
    // "service started" line shows the second never got as far as logging a start.
    const test::RunResult second = root.run({"run"});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(service.stop(), 0);
    EXPECT_EQ(count_of(root.log(), "service started"), 1u);
}

TEST(ConsoleDisplay, XServerCommandLines) {
    struct Case {
        std::string cmdline;
        bool is_server;
        std::string display, auth, vt;
    };
    using namespace std::string_literals;
    // The s suffix makes each literal a std::string that keeps its embedded NULs, the separators
    // of /proc/PID/cmdline.
    const Case cases[] = {
        {"/usr/lib/xorg/Xorg\0:0\0-seat\0seat0\0-auth\0/var/run/lightdm/root/:0\0-nolisten\0tcp\0vt7\0"s, true, ":0",
         "/var/run/lightdm/root/:0", "vt7"},
        {"/usr/bin/X\0-auth\0/run/user/120/gdm/Xauthority\0:1\0vt2\0"s, true, ":1", "/run/user/120/gdm/Xauthority",
         "vt2"},
        {"Xorg\0vt1\0:12\0"s, true, ":12", "", "vt1"},
        {"/usr/bin/Xorg\0-nolisten\0tcp\0"s, false, "", "", ""},
        {"/usr/bin/Xvfb\0:5\0-auth\0/tmp/a\0"s, false, "", "", ""},
        {"/usr/bin/xterm\0:0\0"s, false, "", "", ""},
        {"/usr/bin/Xorg\0-auth\0"s, false, "", "", ""},
        {""s, false, "", "", ""},
    };
    // Outputs are compared only for accepted lines. As the cases expect, the ':' argument is the
    // display wherever it stands, -auth takes the next argument, and the vt argument is kept
    // whole. A line with no display, a program other than Xorg or X, a dangling -auth, or an empty
    // line is refused.
    for (const Case& c : cases) {
        std::string display, auth, vt;
        EXPECT_EQ(parse_x_server_command_line(c.cmdline, display, auth, vt), c.is_server) << c.cmdline;
        if (!c.is_server) continue;
        EXPECT_EQ(display, c.display);
        EXPECT_EQ(auth, c.auth);
        EXPECT_EQ(vt, c.vt);
    }
}

TEST(ConsoleDisplay, TheConsoleFileOverride) {
    test::TempDir dir;
    const std::string path = dir.file("console");
    EXPECT_FALSE(console_display_from_file(path).has_value());
    write_file(path, "");
    EXPECT_FALSE(console_display_from_file(path).has_value());
    write_file(path, "DISPLAY=localhost:1\n");
    // A display with a host name is refused; only a local display counts.
    EXPECT_FALSE(console_display_from_file(path).has_value()) << "only a local display";
    // Line order does not matter: XAUTHORITY may come before DISPLAY.
    write_file(path, "XAUTHORITY=/a\nDISPLAY=:3\n");
    const auto console = console_display_from_file(path);
    ASSERT_TRUE(console.has_value());
    EXPECT_EQ(console->display, ":3");
    EXPECT_EQ(console->xauthority, "/a");
}

}  // namespace
}  // namespace remote

namespace remote {
namespace {

TEST(AgentSupervisor, AnAgentThatCannotStartIsTriedAgainEveryTenSeconds) {
    test::TempDir data;
    test::ScopedEnv env("QEV_CONNECT_DATA_DIR", data.path().c_str());
    test::ScopedEnv run("QEV_CONNECT_RUN_DIR", data.path().c_str());
    int64_t now = 0;
    SupervisorOptions options;
    options.agent_program = data.path() + "/missing-agent";
    // The clock returns whatever now holds, so the test moves time by assigning now between
    // passes.
    options.clock = [&now] { return now; };
    // Every lookup finds a console, so each pass may try to start the missing agent.
    options.find_console = [](std::string&) { return std::optional<ConsoleDisplay>(ConsoleDisplay{":4", "", ":4"}); };
    AgentSupervisor supervisor(options);
    const auto failures = [&] { return count_of(file_text(data.path() + "/service.log"), "cannot start the agent"); };
    // Pairs of time and expected failure count. A failure at 0 ms blocks retries through 9999 ms;
    // the second comes at 10000 and the third at 20000, so 15000 still shows 2.
    const std::pair<int64_t, std::size_t> steps[] = {{0, 1}, {1, 1}, {9999, 1}, {10000, 2}, {15000, 2}, {20000, 3}};
    for (const auto& [at, expected] : steps) {
        now = at;
        supervisor.pass();
        EXPECT_EQ(failures(), expected) << "at " << at << " ms";
    }
}

}  // namespace
}  // namespace remote

namespace remote {
namespace {

TEST(AgentSupervisor, AnAgentThatEndsIsStartedAgainAfterOneThenTwoSeconds) {
    ServiceRoot root;
    ::mkdir(root.data_dir().c_str(), 0700);
    test::ScopedEnv data("QEV_CONNECT_DATA_DIR", root.data_dir().c_str());
    test::ScopedEnv run("QEV_CONNECT_RUN_DIR", root.run_dir().c_str());
    int64_t now = 100000;
    SupervisorOptions options;
    options.agent_program = QEV_STAND_IN_AGENT;
    options.clock = [&now] { return now; };
    options.find_console = [](std::string&) { return std::optional<ConsoleDisplay>(ConsoleDisplay{":4", "", ":4"}); };
    AgentSupervisor supervisor(options);

    std::size_t started = 0;
    // Each round starts an agent, ends it, and checks the wait before the next start: 1000 ms
    // after the first ending, 2000 ms after the second.
    for (const int64_t delay : {1000, 2000}) {
        supervisor.pass();
        ++started;
        ASSERT_TRUE(wait_until([&] { return starts(root).size() == started; })) << root.log();
        const long pid = starts(root).back().pid;
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGUSR1), 0);
        const std::size_t ended = count_of(root.log(), "agent ended (code 7)");
        // pass() runs inside the wait so the supervisor sees the ending. Time does not move here,
        // so the ending happens at the current now.
        ASSERT_TRUE(wait_until([&] {
            supervisor.pass();
            return count_of(root.log(), "agent ended (code 7)") == ended + 1;
        }));
        // One millisecond short of the delay: the first agent ended at 100000, so at 100999 no
        // start may come yet.
        now += delay - 1;
        supervisor.pass();
        // The supervisor logs a start before its pass returns.
        EXPECT_EQ(count_of(root.log(), "agent started in session :4"), started) << "no start before " << delay << " ms";
        // This reaches the full delay. The pass at the top of the next round, or the one after the
        // loop, makes the start.
        now += 1;
    }
    // The second agent ended at 101000 and now is 103000 here, so this pass starts the third
    // agent.
    supervisor.pass();
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 3; }));
}

}  // namespace
}  // namespace remote

namespace remote {
namespace {

TEST(AgentSupervisor, ARefusedXServerIsLoggedOnceEachTimeTheReasonChanges) {
    test::TempDir data;
    test::ScopedEnv env("QEV_CONNECT_DATA_DIR", data.path().c_str());
    test::ScopedEnv run("QEV_CONNECT_RUN_DIR", data.path().c_str());
    // What each pass finds: a refusal, or a console (with an agent that cannot start).
    const std::vector<std::string> passes = {"a", "a", "a", "b", "b", "", "", "console", "a", "a"};
    std::size_t turn = 0;
    SupervisorOptions options;
    options.agent_program = data.path() + "/missing-agent";
    int64_t now = 0;
    options.clock = [&now] { return now; };
    // turn is read through the reference, so the loop below decides what each pass sees.
    options.find_console = [&](std::string& refused) -> std::optional<ConsoleDisplay> {
        const std::string found = passes[turn];
        // A found console clears the reason.
        refused = found == "console" ? "" : found;
        if (found == "console") return ConsoleDisplay{":4", "", ":4"};
        return std::nullopt;
    };
    AgentSupervisor supervisor(options);
    for (turn = 0; turn < passes.size(); ++turn) supervisor.pass();
    const std::string log = file_text(data.path() + "/service.log");
    // The test expects a to be logged on its first pass and again after the console pass, and b
    // once when the reason changed. Repeated or empty reasons add nothing, which makes 3 lines in
    // all.
    EXPECT_EQ(count_of(log, "no console session: a\n"), 2u) << log;
    EXPECT_EQ(count_of(log, "no console session: b\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "no console session"), 3u) << log;
}

TEST(AgentSupervisor, TheAgentIsToldWhoRunsItsXServerOnlyByTheService) {
    ServiceRoot root;
    ::mkdir(root.data_dir().c_str(), 0700);
    test::ScopedEnv data("QEV_CONNECT_DATA_DIR", root.data_dir().c_str());
    test::ScopedEnv run("QEV_CONNECT_RUN_DIR", root.run_dir().c_str());
    // A value in the service's own environment never reaches the agent.
    test::ScopedEnv inherited(kSeatUserVariable, "99");
    struct Case {
        uid_t runs_the_x_server;
        std::string named;
    };
    // An X server run by root (uid 0) is named as "-", meaning no seat user.
    const Case cases[] = {{4321, "4321"}, {0, "-"}};
    std::size_t started = 0;
    for (const Case& c : cases) {
        SupervisorOptions options;
        options.agent_program = QEV_STAND_IN_AGENT;
        options.find_console = [&c](std::string&) {
            return std::optional<ConsoleDisplay>(ConsoleDisplay{":4", "", ":4", c.runs_the_x_server});
        };
        // Each case gets a fresh supervisor with the default clock. stop_agent ends the agent
        // before the next case starts its own.
        AgentSupervisor supervisor(options);
        supervisor.pass();
        ++started;
        ASSERT_TRUE(wait_until([&] { return starts(root).size() == started; })) << root.log();
        EXPECT_EQ(starts(root).back().seat_user, c.named);
        supervisor.stop_agent();
    }
}

}  // namespace
}  // namespace remote

namespace remote {
namespace {

// The service's folders in a temporary root, with the console's authority
// file in a folder of the session's user (as /run/user/UID is).
struct SessionAuthority {
    // root is declared before data and run, so it is built first and the ScopedEnv members can
    // take its folders in the initializer list.
    explicit SessionAuthority(const test::TestUser& user)
        : data("QEV_CONNECT_DATA_DIR", root.data_dir().c_str()), run("QEV_CONNECT_RUN_DIR", root.run_dir().c_str()) {
        ::mkdir(root.data_dir().c_str(), 0700);
        ::mkdir(root.run_dir().c_str(), 0755);
        const std::string folder = root.path() + "/user-run";
        // The folder has mode 0700 and belongs to the user, so only the user and root reach the
        // file, as in a real session.
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        EXPECT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
        path = folder + "/Xauthority";
        write_authority(path);
        EXPECT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
        // The same file through a link of root's in root's folder, as /var/run is.
        EXPECT_EQ(::symlink("user-run", (root.path() + "/roots-link").c_str()), 0);
        through_roots_link = root.path() + "/roots-link/Xauthority";
    }
    ServiceRoot root;
    test::ScopedEnv data;
    test::ScopedEnv run;
    std::string path;
    std::string through_roots_link;
};

TEST(AgentSupervisor, TheAgentReadsARootOnlyCopyOfTheSessionUsersAuthorityFileMadeAtEachStart) {
    test::TestUser user("qevtestxauth");
    ASSERT_TRUE(user.ok());
    SessionAuthority session(user);
    const ServiceRoot& root = session.root;
    int64_t now = 100000;
    SupervisorOptions options;
    options.agent_program = QEV_STAND_IN_AGENT;
    options.clock = [&now] { return now; };
    // The console names the authority through root's link, and that path is accepted.
    const ConsoleDisplay console{":4", session.through_roots_link, "5", user.uid, user.uid};
    options.find_console = [&](std::string&) { return std::optional<ConsoleDisplay>(console); };
    AgentSupervisor supervisor(options);

    // The copy must be a regular file owned by root, with mode 0600 and exactly the given bytes.
    const auto expect_copy_of = [&](const std::string& bytes) {
        struct stat st {};
        ASSERT_EQ(::lstat(authority_copy(root).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(file_text(authority_copy(root)), bytes);
    };
    supervisor.pass();
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 1; })) << root.log();
    EXPECT_EQ(starts(root)[0].xauthority, authority_copy(root)) << "never the user's own path";
    expect_copy_of(file_text(session.path));

    // The user's file changes while the agent runs: the console is the same,
    // the agent keeps running on its copy.
    const std::string renewed = "another cookie";
    write_file(session.path, renewed);
    // The console is the same and the agent is alive, so this pass must not restart the agent.
    supervisor.pass();
    EXPECT_EQ(starts(root).size(), 1u);

    // The next agent gets a fresh copy; none is left while none runs.
    ASSERT_EQ(::kill(static_cast<pid_t>(starts(root)[0].pid), SIGUSR1), 0);
    ASSERT_TRUE(wait_until([&] {
        supervisor.pass();
        return count_of(root.log(), "agent ended (code 7)") == 1;
    })) << root.log();
    EXPECT_FALSE(exists(authority_copy(root)));
    // 1000 ms is the restart wait after a first ending, as the one-then-two-seconds test shows.
    now += 1000;
    supervisor.pass();
    ASSERT_TRUE(wait_until([&] { return starts(root).size() == 2; })) << root.log();
    expect_copy_of(renewed);
    supervisor.stop_agent();
    EXPECT_FALSE(exists(authority_copy(root))) << "the copy goes with the agent";
}

TEST(AgentSupervisor, AnAuthorityFileReplacedAfterTheLookupIsNeitherReadNorHandedOver) {
    test::TestUser user("qevtestxauth");
    ASSERT_TRUE(user.ok());
    // A folder and a file only root may read, beside the user's folder.
    std::string secrets;
    std::string secret;
    struct Case {
        const char* what;
        // replace runs after the user's file was unlinked and builds what takes its place; why is
        // the reason the log must give.
        std::function<void(const std::string& path)> replace;
        std::string why;
    };
    const auto owned_by = [](const std::string& path, uid_t uid) {
        ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
    };
    const Case cases[] = {
        {"a link to a root-only file",
         [&](const std::string& path) {
             ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0);
             owned_by(path, user.uid);
         },
         "not a regular file"},
        {"a FIFO",
         [&](const std::string& path) {
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
             owned_by(path, user.uid);
         },
         "not a regular file"},
        {"a second name of a root-only file",
         [&](const std::string& path) { ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0); },
         "owned by another user"},
        {"a file of root's with one name, moved in by the user",
         [&](const std::string& path) {
             // Files of root's in a user's own folder (left by sudo) are the user's to rename.
             const std::string left = path.substr(0, path.rfind('/')) + "/left-by-root";
             write_file(left, "root's secret");
             ::chmod(left.c_str(), 0600);
             ASSERT_EQ(::rename(left.c_str(), path.c_str()), 0);
         },
         "owned by another user"},
        {"a file of another user",
         [&](const std::string& path) {
             write_file(path, "cookie");
             owned_by(path, 4321);
         },
         "owned by another user"},
        {"its folder, by a link to root's folder",
         [&](const std::string& path) {
             const std::string folder = path.substr(0, path.rfind('/'));
             write_file(secrets + "/Xauthority", "root's cookie");
             ::chmod((secrets + "/Xauthority").c_str(), 0600);
             // The user's folder is renamed away and a link to root's folder is put in its place,
             // with the link itself owned by the user.
             ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
             ASSERT_EQ(::symlink(secrets.c_str(), folder.c_str()), 0);
             owned_by(folder, user.uid);
         },
         "a path through a link that is not root's"},
        {"a file above 64 KiB",
         [&](const std::string& path) {
             // One byte over the 64 KiB limit.
             write_file(path, std::string(64 * 1024 + 1, 'x'));
             owned_by(path, user.uid);
         },
         "larger than 64 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionAuthority session(user);
        const ServiceRoot& root = session.root;
        // secrets and secret are set for this case before any replace runs, because the lambdas
        // read them by reference.
        secrets = root.path() + "/root-only";
        ASSERT_EQ(::mkdir(secrets.c_str(), 0700), 0);
        secret = secrets + "/secret";
        write_file(secret, "root's secret");
        ::chmod(secret.c_str(), 0600);
        bool looked_up = false;
        SupervisorOptions options;
        options.agent_program = QEV_STAND_IN_AGENT;
        options.find_console = [&](std::string&) {
            const ConsoleDisplay console{":4", session.path, "5", user.uid, user.uid};
            // Only the first lookup swaps the file. The open_authority_file call shows that the
            // original passed its checks at lookup time.
            if (!looked_up) {
                // The lookup takes the user's file; the user replaces it right after.
                std::string why;
                Fd taken(open_authority_file(session.path, user.uid, why));
                EXPECT_GE(taken.get(), 0) << why;
                ::unlink(session.path.c_str());
                c.replace(session.path);
                looked_up = true;
            }
            return std::optional<ConsoleDisplay>(console);
        };
        AgentSupervisor supervisor(options);
        // There are two passes, yet the refusal must appear once, since the reason stays the same.
        supervisor.pass();
        supervisor.pass();
        const std::string log = root.log();
        EXPECT_EQ(count_of(log, "agent started"), 0u) << log;
        const std::string refusal = "no console session: the authority file of display :4 cannot be used: " + c.why;
        EXPECT_EQ(count_of(log, refusal + "\n"), 1u) << log;
        EXPECT_FALSE(exists(authority_copy(root)));
        EXPECT_TRUE(starts(root).empty());
    }
}

// The copy is taken only of a file of the user the lookup recorded as its
// owner (the user of the process that named it), whoever runs the X server.
TEST(AgentSupervisor, TheAuthorityFileIsCopiedOnlyWhenItIsItsNamersOwn) {
    test::TestUser user("qevtestxauth");
    ASSERT_TRUE(user.ok());
    struct Case {
        const char* what;
        bool roots_file;      // else the session user's file
        uid_t runs_x_server;  // ConsoleDisplay::user; 0: root
        uid_t named_by;       // ConsoleDisplay::authority_owner
        std::string why;      // empty: the agent starts
    };
    const std::string not_theirs = "owned by another user";
    // The agent starts only when the file's owner equals named_by. The first three cases match
    // (user, root, user) whoever runs the server. In the fourth, root owns the file the user
    // named; in the fifth, the user owns the file root named.
    const Case cases[] = {
        {"the user's X server with the user's file", false, user.uid, user.uid, ""},
        {"root's X server with root's file", true, 0, 0, ""},
        {"root's X server with the user's leader's file", false, 0, user.uid, ""},
        {"the user's X server naming root's file", true, user.uid, user.uid, not_theirs},
        {"root's X server with root's leader naming the user's file", false, 0, 0, not_theirs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionAuthority session(user);
        const ServiceRoot& root = session.root;
        if (c.roots_file) {
            // For these cases root takes ownership of the session's file.
            ASSERT_EQ(::chown(session.path.c_str(), 0, 0), 0);
        }
        const ConsoleDisplay console{":4", session.path, "5", c.runs_x_server, c.named_by};
        SupervisorOptions options;
        options.agent_program = QEV_STAND_IN_AGENT;
        options.find_console = [&](std::string&) { return std::optional<ConsoleDisplay>(console); };
        AgentSupervisor supervisor(options);
        supervisor.pass();
        if (c.why.empty()) {
            if (!wait_until([&] { return starts(root).size() == 1; })) {
                ADD_FAILURE() << "no agent started: " << root.log();
                // continue skips stop_agent, since no agent is running.
                continue;
            }
            EXPECT_EQ(starts(root)[0].xauthority, authority_copy(root));
            EXPECT_EQ(file_text(authority_copy(root)), file_text(session.path));
            supervisor.stop_agent();
        } else {
            const std::string log = root.log();
            EXPECT_EQ(count_of(log, "agent started"), 0u) << log;
            EXPECT_EQ(count_of(log, "cannot be used: " + c.why + "\n"), 1u) << log;
            EXPECT_FALSE(exists(authority_copy(root)));
            EXPECT_TRUE(starts(root).empty());
        }
    }
}

}  // namespace
}  // namespace remote
