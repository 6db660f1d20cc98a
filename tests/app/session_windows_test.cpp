// Session windows as real child processes: what the child receives, the
// list that follows them, and closing their windows on a private X server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "app/fd.h"
#include "app/session_windows.h"
#include "tests/app/x_client.h"
#include "tests/support/child_process.h"
#include "tests/support/probe_record.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"
#include "transport/socket.h"

namespace remote {
namespace {

using test::ScopedEnv;
using test::ProbeRecord;
using test::TempDir;
using test::test_program;
using test::XClient;

constexpr int kDeadlineMs = 30000;

// Waits until the process has ended (without collecting it, so the list
// still can); false at the deadline.
bool wait_ended(pid_t pid, int timeout_ms = kDeadlineMs) {
    // The pidfd becomes readable when the process ends, so poll can wait with a timeout. A
    // negative result from pidfd_open makes the wait report failure, never success.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() < 0) return false;
    pollfd p{pidfd.get(), POLLIN, 0};
    int r;
    // poll is restarted on EINTR so that a signal does not cut the wait short; each restart begins
    // the full timeout again. r is 1 when the pidfd became readable and 0 when the timeout ran
    // out.
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r == 1;
}

bool still_running(pid_t pid) {
    siginfo_t info{};
    // WNOHANG returns at once and leaves si_pid at 0 while the child has not exited, which is the
    // running case. WNOWAIT leaves an ended child waitable for exit_code_of and reap. A waitid
    // failure, such as for a pid that is not our child, counts as not running.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

int exit_code_of(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return -1;
    // A normal exit gives its status. A child ended by a signal is reported as 128 plus the signal
    // number, so SIGTERM (15) gives 143. The result is -1 while the child still runs or cannot be
    // waited for.
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

// A locked file that keeps a probe running until the test lets it go.
class Hold {
public:
    // The file is created with mode 0600 if it is absent, and an exclusive flock is taken on it.
    // The lock lasts as long as lock_ stays open. O_CLOEXEC keeps this descriptor out of started
    // children, where an inherited copy would keep the lock held after release.
    explicit Hold(const std::string& path)
        : path_(path), lock_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        // EXPECT is used rather than ASSERT because a constructor cannot return from the test. A
        // failure is recorded and construction goes on.
        EXPECT_GE(lock_.get(), 0);
        EXPECT_EQ(::flock(lock_.get(), LOCK_EX), 0);
    }
    // Closing the only descriptor of this open file drops the flock.
    void release() { lock_.close(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    Fd lock_;
};

// Starts the probe with the test's record file (and hold) in its environment.
class ProbeStart {
public:
    // Members are initialised in declaration order, so record_path_ is set before record_ reads
    // it. Both variables stay set only while this object lives, so start must be called within
    // that lifetime.
    ProbeStart(const TempDir& dir, const std::string& name, const Hold* hold = nullptr)
        : record_path_(dir.file(name + ".record")),
          record_(ScopedEnv("QEV_TEST_RECORD", record_path_.c_str())),
          hold_(ScopedEnv("QEV_TEST_HOLD", hold ? hold->path().c_str() : nullptr)) {}
    bool start(SessionWindowList& list, const std::string& target, const std::vector<std::string>& args,
               const std::string& password, std::string& error) {
        // The explicit-program form starts the test's probe binary, which then inherits the
        // environment this object set.
        return open_session_window_program(test_program("session_window_probe"), list, target, args, password, error);
    }
    const std::string& record_path() const { return record_path_; }

private:
    std::string record_path_;
    ScopedEnv record_;
    ScopedEnv hold_;
};

// Starts the probe, waits for its end and returns what it recorded.
ProbeRecord run_probe(const std::vector<std::string>& args, const std::string& password) {
    // The list is local to this call, so each call collects its own child before returning.
    TempDir dir;
    SessionWindowList list;
    ProbeStart probe(dir, "probe");
    std::string error;
    EXPECT_TRUE(probe.start(list, "target", args, password, error)) << error;
    // If the start failed there is no pid to wait for. An empty record is returned instead of
    // indexing list[0], and the caller's checks then fail on it.
    if (list.size() != 1) return {};
    // wait_ended does not collect the child, so exit_code_of can still read its status; after
    // that, reap removes the entry.
    EXPECT_TRUE(wait_ended(static_cast<pid_t>(list[0].pid)));
    EXPECT_EQ(exit_code_of(static_cast<pid_t>(list[0].pid)), 0);
    EXPECT_TRUE(list.reap());
    // The record is read only after the child has ended, so the file is complete.
    return test::parse_probe_record(test::read_file(probe.record_path()));
}

bool is_password_variable(const std::string& entry) {
    const size_t n = std::strlen(kSessionPasswordVariable);
    // The entry must be longer than the name so that entry[n] exists. The name is compared without
    // regard to case over exactly its length and must be followed by '='. A longer name such as
    // the one with a trailing S fails, because the character at that position is not '='.
    return entry.size() > n && ::strncasecmp(entry.c_str(), kSessionPasswordVariable, n) == 0 && entry[n] == '=';
}

// Each case may set an inherited copy of the variable under some capitalisation with the value
// old-secret. The child must see exactly one entry, spelled as kSessionPasswordVariable and
// holding the new password, or no entry when the password is empty. An empty password therefore
// also removes the inherited value.
TEST(SessionWindowStart, PasswordTravelsOnlyAsTheOneVariable) {
    struct Case {
        const char* inherited;  // variable already set in our environment, or none
        std::string password;
    };
    const std::vector<Case> cases = {
        {nullptr, "pa ss\"word"},
        {"QEV_CONNECT_PASSWORD", "new-one"},
        {"qev_connect_password", "new-one"},
        {"Qev_Connect_Password", "new-one"},
        {"QEV_CONNECT_PASSWORD", ""},
        {"qev_connect_Password", ""},
        {nullptr, ""},
    };
    for (const Case& c : cases) {
        // The label names the case in failure output, for example: qev_connect_password /
        // "new-one".
        const std::string label = std::string(c.inherited ? c.inherited : "none") + " / \"" + c.password + "\"";
        std::optional<ScopedEnv> inherited;
        // The optional builds a ScopedEnv only when the case has an inherited variable. It is
        // destroyed at the end of the iteration, which restores the environment for the next case.
        if (c.inherited) inherited.emplace(c.inherited, "old-secret");
        // Near names are other variables and stay.
        ScopedEnv near1("QEV_CONNECT_PASSWORDS", "kept1");
        ScopedEnv near2("QEV_CONNECT_PASSWOR", "kept2");
        // None of the arguments carries a password. The loop below checks that neither the old
        // secret nor the new one turns up in the child's argv.
        const ProbeRecord record = run_probe({"--session", "--connect", "111222333"}, c.password);

        std::vector<std::string> variables;
        std::copy_if(record.env.begin(), record.env.end(), std::back_inserter(variables), is_password_variable);
        const std::vector<std::string> expected =
            c.password.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>{std::string(kSessionPasswordVariable) + "=" + c.password};
        EXPECT_EQ(variables, expected) << label;
        for (const std::string& arg : record.args) {
            EXPECT_EQ(arg.find("old-secret"), std::string::npos) << label;
            // find("") returns 0 for every argument, so the new password is only searched for when
            // it is not empty.
            if (!c.password.empty()) {
                EXPECT_EQ(arg.find(c.password), std::string::npos) << label;
            }
        }
        // A count of exactly 1 shows the near names were neither dropped nor duplicated.
        EXPECT_EQ(std::count(record.env.begin(), record.env.end(), "QEV_CONNECT_PASSWORDS=kept1"), 1) << label;
        EXPECT_EQ(std::count(record.env.begin(), record.env.end(), "QEV_CONNECT_PASSWOR=kept2"), 1) << label;
        // Our own environment is left as it was.
        if (c.inherited) {
            // This shows the start changed only the child's environment, not this process's.
            EXPECT_STREQ(std::getenv(c.inherited), "old-secret") << label;
        }
    }
}

// Each argument must arrive byte for byte as one argv entry. This covers an empty string, "-",
// blanks, quotes, backslashes, control characters, shell metacharacters and non-ASCII UTF-8.
// Joining the arguments or quoting them for a shell would split, merge or expand them and fail the
// comparison.
TEST(SessionWindowStart, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "--config-dir", "/home/a user/.config/qev connect/",
        "--connect",    "host name with blanks",
        "",             "trailing backslash\\",
        "\\\\server\\share\\", "quote\" inside \"\"",
        "line\nfeed",   "tab\there\vand\rreturn",
        "'single'",     "$(touch pwned); `id` | cat > x && echo $HOME *",
        "--live-ref",   "1800000000123",
        "ünïcödé 设备",  "-",
    };
    const ProbeRecord record = run_probe(args, "");
    EXPECT_EQ(record.args, args);
}

TEST(SessionWindowStart, ChildGetsOnlyTheStandardDescriptors) {
    // A descriptor of ours that would be inherited by any plain start.
    Fd leaky(::open("/dev/null", O_RDONLY));
    // A value of 3 or more shows it is not stdin, stdout or stderr, so if it appeared in the child
    // that would be an inherited descriptor.
    ASSERT_GE(leaky.get(), 3);
    const ProbeRecord record = run_probe({}, "secret");
    // An empty list would pass the loop below without checking anything, so the probe must report
    // at least one descriptor.
    ASSERT_FALSE(record.fds.empty());
    for (int fd : record.fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the child";
}

// Whatever this process blocked or ignored for itself, the session window
// starts with every signal at its default.
TEST(SessionWindowStart, ChildStartsWithDefaultSignals) {
    // SIGPIPE and SIGTERM are set to ignored, and SIGINT and SIGUSR1 are blocked in this thread.
    // An ignored disposition and the signal mask both survive fork and exec, so the child would
    // get them unless it resets them.
    struct sigaction ignore {}, old_pipe {}, old_term {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_term), 0);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
    // The saved state is put back straight after the run and before any ASSERT that could return
    // early. Later tests in this process then see the original signals.
    const ProbeRecord record = run_probe({}, "");
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    // The probe reports two mask lines. The first must be all zero. The second is the one where
    // the C library's ignored internal signals may show.
    ASSERT_EQ(record.signals.size(), 2u);
    // Masks of signals 1 to 64, bit n - 1 for signal n. The C library
    // itself keeps its two internal real-time signals (32 and 33) ignored.
    const auto mask = [](const std::string& line) {
        // The hex after the tab is parsed as an unsigned number. For example, 0000000180000000 has
        // bits 31 and 32 set, which are signals 32 and 33.
        return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    };
    EXPECT_EQ(mask(record.signals[0]), 0u) << record.signals[0];
    // Masking with 0x7fffffff keeps bits 0 to 30, which are signals 1 to 31. The example
    // 0x180000000 gives 0 and passes.
    EXPECT_EQ(mask(record.signals[1]) & 0x7fffffffu, 0u) << record.signals[1];
}

TEST(SessionWindowStart, MissingProgramStartsNothing) {
    SessionWindowList list;
    std::string error;
    EXPECT_FALSE(open_session_window_program("/nonexistent/qev-connect", list, "t", {}, "", error));
    // The message is fixed text with the numeric errno in parentheses; on Linux ENOENT is 2, which
    // gives "(2)".
    EXPECT_EQ(error, "the session window could not be started (" + std::to_string(ENOENT) + ")");
    EXPECT_EQ(list.size(), 0u);
}

// open_session_window takes no program path and starts the program that is running. An exit code
// of 0 shows the child ran to its end.
TEST(SessionWindowStart, RunningProgramStartsItself) {
    SessionWindowList list;
    std::string error;
    // This test program, asked to run no test at all.
    ASSERT_TRUE(open_session_window(list, "self", {"--gtest_filter=-*"}, "", error)) << error;
    ASSERT_EQ(list.size(), 1u);
    const pid_t pid = static_cast<pid_t>(list[0].pid);
    ASSERT_TRUE(wait_ended(pid));
    EXPECT_EQ(exit_code_of(pid), 0);
    EXPECT_TRUE(list.reap());
}

TEST(SessionWindowList, KeepsStartOrderAndDropsEndedEntries) {
    TempDir dir;
    Hold first_hold(dir.file("first.lock"));
    Hold second_hold(dir.file("second.lock"));
    SessionWindowList list;
    std::string error;
    // started_us must lie between this reading and a later one, and must rise in start order.
    const int64_t before_us = now_us();
    {
        // Each ProbeStart sits in its own block, so its variables are unset before the next start.
        // The second child therefore sees only its own record and hold paths.
        ProbeStart probe(dir, "first", &first_hold);
        ASSERT_TRUE(probe.start(list, "first target", {}, "", error)) << error;
    }
    {
        ProbeStart probe(dir, "second", &second_hold);
        ASSERT_TRUE(probe.start(list, "second target", {}, "", error)) << error;
    }
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].target, "first target");
    EXPECT_EQ(list[1].target, "second target");
    EXPECT_NE(list[0].pid, list[1].pid);
    EXPECT_GE(list[0].started_us, static_cast<uint64_t>(before_us));
    EXPECT_LE(list[0].started_us, list[1].started_us);
    EXPECT_LE(list[1].started_us, static_cast<uint64_t>(now_us()));
    const pid_t first = static_cast<pid_t>(list[0].pid);
    const pid_t second = static_cast<pid_t>(list[1].pid);

    // Both held: nothing to reap.
    EXPECT_FALSE(list.reap());
    EXPECT_EQ(list.size(), 2u);

    // Only the first lock is released, so that probe alone can end. reap must remove exactly that
    // entry and keep the second one.
    first_hold.release();
    ASSERT_TRUE(wait_ended(first));
    EXPECT_TRUE(list.reap());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].target, "second target");
    EXPECT_EQ(static_cast<pid_t>(list[0].pid), second);
    // The ended child was collected: no zombie is left behind.
    siginfo_t info{};
    // This waitid has no WNOWAIT. A result of -1 with ECHILD shows the pid is no longer a waitable
    // child, so reap collected the process rather than just dropping the entry.
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // reap returns false when nothing has ended since the last call, even right after a call that
    // returned true.
    EXPECT_FALSE(list.reap());
    second_hold.release();
    ASSERT_TRUE(wait_ended(second));
    EXPECT_TRUE(list.reap());
    EXPECT_EQ(list.size(), 0u);
}

TEST(SessionWindowList, GoingAwayLeavesTheProcessesRunning) {
    TempDir dir;
    Hold hold(dir.file("hold.lock"));
    pid_t pid = -1;
    {
        SessionWindowList list;
        ProbeStart probe(dir, "probe", &hold);
        std::string error;
        ASSERT_TRUE(probe.start(list, "t", {}, "", error)) << error;
        pid = static_cast<pid_t>(list[0].pid);
    }
    // Destroying the list neither killed the child nor waited for it.
    EXPECT_TRUE(still_running(pid));
    hold.release();
    ASSERT_TRUE(wait_ended(pid));
    // Nothing else will collect this child now that the list is gone, so the test reaps it with
    // waitpid.
    EXPECT_EQ(exit_code_of(pid), 0);
    ::waitpid(pid, nullptr, 0);
}

TEST(SessionWindowClock, WallClockMilliseconds) {
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int64_t ms = now_unix_ms();
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    // For example, if time() reads 1000 s before and after, the milliseconds must lie from
    // 1,000,000 to 1,000,999.
    EXPECT_GE(ms, before * 1000);
    EXPECT_LT(ms, (after + 1) * 1000);
}

// ---- closing a session window's windows ----

// The shown window of each pid, as their MapNotify events arrive.
std::vector<xcb_window_t> wait_shown_windows(XClient& x, const std::vector<pid_t>& pids) {
    // A zero entry means no window has been seen for that pid yet. The loop ends when every pid
    // has a window or the deadline passes, and any zeros left are checked by the caller.
    std::vector<xcb_window_t> windows(pids.size(), 0);
    const xcb_atom_t pid_atom = x.atom("_NET_WM_PID");
    const int64_t deadline = now_us() + int64_t{kDeadlineMs} * 1000;
    while (std::count(windows.begin(), windows.end(), 0u) > 0) {
        auto event = x.next_event(deadline);
        if (!event) break;
        // The top bit of response_type marks an event sent with SendEvent, so it is masked off
        // before the type is compared.
        if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) continue;
        const xcb_window_t w = reinterpret_cast<xcb_map_notify_event_t*>(event.get())->window;
        // _NET_WM_PID on a window holds the pid of its owning client, which is how the window is
        // matched to a child.
        const uint32_t owner = x.cardinal(w, pid_atom);
        for (size_t i = 0; i < pids.size(); ++i)
            if (owner == static_cast<uint32_t>(pids[i])) windows[i] = w;
    }
    return windows;
}

// Plays a reparenting window manager: each window goes into a frame of its
// own and the root lists the managed windows.
void manage_windows(XClient& x, const std::vector<xcb_window_t>& windows) {
    for (xcb_window_t w : windows) {
        const xcb_window_t frame = xcb_generate_id(x.get());
        // Each frame is 300 by 200 at the root's origin. The client window is moved into it at
        // offset 5,20, so it is no longer a direct child of the root.
        xcb_create_window(x.get(), XCB_COPY_FROM_PARENT, frame, x.root(), 0, 0, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(x.get(), frame);
        xcb_reparent_window(x.get(), w, frame, 5, 20);
    }
    // _NET_CLIENT_LIST on the root lists the client windows, not their frames, one 32-bit item per
    // window.
    xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                        static_cast<uint32_t>(windows.size()), windows.data());
    // sync makes the server handle every request above before the test goes on to close windows.
    x.sync();
}

// Asks the window's process to answer; true when it did, false when the
// window went away first or the deadline passed.
bool answers_ping(XClient& x, xcb_window_t window) {
    const xcb_atom_t pong = x.atom("QEV_TEST_PONG");
    // Property changes carry the answer, and structure events report unmap and destroy. Both masks
    // are selected before the ping is sent, so that no reply can be missed.
    x.select(window, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    // Earlier news (the window manager's reparenting) is no answer.
    x.drain();
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = x.atom("QEV_TEST_PING");
    // With an empty event mask, X delivers a sent event to the client that created the destination
    // window, which is the child.
    xcb_send_event(x.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    x.sync();
    const int64_t deadline = now_us() + int64_t{kDeadlineMs} * 1000;
    while (auto event = x.next_event(deadline)) {
        // The SendEvent bit is stripped here as well.
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_DESTROY_NOTIFY &&
            reinterpret_cast<xcb_destroy_notify_event_t*>(event.get())->window == window)
            return false;
        if (type == XCB_UNMAP_NOTIFY && reinterpret_cast<xcb_unmap_notify_event_t*>(event.get())->window == window)
            return false;
        if (type == XCB_PROPERTY_NOTIFY && reinterpret_cast<xcb_property_notify_event_t*>(event.get())->atom == pong)
            return true;
    }
    return false;
}

// The parameter chooses between a bare X server and one on which this test plays the window
// manager.
class SessionWindowClose : public ::testing::TestWithParam<bool> {};

TEST_P(SessionWindowClose, OnlyTheShownWindowsOfThatProcessAreAsked) {
    const bool window_manager = GetParam();
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.ok());
    // The children inherit DISPLAY and connect to this private server.
    ScopedEnv display("DISPLAY", xvfb.display().c_str());
    XClient x(xvfb.display());
    ASSERT_TRUE(x.ok());
    // SubstructureNotify on the root reports each top-level window as it is mapped, which is how
    // wait_shown_windows sees both children's windows.
    x.select(x.root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);

    TempDir dir;
    SessionWindowList list;
    std::string error;
    // Each child gets its record file as its only argument, with target "a" or "b".
    for (const char* name : {"a", "b"})
        ASSERT_TRUE(open_session_window_program(test_program("session_window_x11"), list, name,
                                                {dir.file(std::string(name) + ".record")}, "", error))
            << error;
    const pid_t a = static_cast<pid_t>(list[0].pid);
    const pid_t b = static_cast<pid_t>(list[1].pid);
    const std::vector<xcb_window_t> shown = wait_shown_windows(x, {a, b});
    ASSERT_NE(shown[0], 0u);
    ASSERT_NE(shown[1], 0u);
    if (window_manager) manage_windows(x, shown);

    // Index 2 lies past the end of this two-entry list. The call must leave both children
    // untouched, and a still answering later shows that for a.
    list.close_windows(2);  // beyond the list
    list.close_windows(1);
    ASSERT_TRUE(wait_ended(b));
    EXPECT_EQ(exit_code_of(b), 0);
    EXPECT_EQ(test::read_file(dir.file("b.record")), "closed shown\n");
    // Reaping b moves a to index 0. That is why the final close below uses index 0.
    EXPECT_TRUE(list.reap());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].target, "a");

    // The other session window was not asked: it still answers.
    EXPECT_TRUE(answers_ping(x, shown[0]));
    list.close_windows(0);
    ASSERT_TRUE(wait_ended(a));
    EXPECT_EQ(test::read_file(dir.file("a.record")), "closed shown\n");
    EXPECT_TRUE(list.reap());
}

// The name generator gives the readable suffixes BareServer and WindowManager instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Desktop, SessionWindowClose, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WindowManager" : "BareServer"; });

TEST(SessionWindowCloseNoDisplay, WithoutAnXServerNothingHappens) {
    TempDir dir;
    Hold hold(dir.file("hold.lock"));
    SessionWindowList list;
    ProbeStart probe(dir, "probe", &hold);
    std::string error;
    ASSERT_TRUE(probe.start(list, "t", {}, "", error)) << error;
    {
        // The test expects no server at this display. close_windows must return without touching
        // the child.
        ScopedEnv display("DISPLAY", ":987");
        list.close_windows(0);
    }
    // The probe is still held by its lock, so if it still runs, closing did not end it.
    EXPECT_TRUE(still_running(static_cast<pid_t>(list[0].pid)));
    hold.release();
    ASSERT_TRUE(wait_ended(static_cast<pid_t>(list[0].pid)));
    EXPECT_TRUE(list.reap());
}

}  // namespace
}  // namespace remote
