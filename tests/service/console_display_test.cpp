/*
 * Tests look_up_console, which picks the console's X display from login state, a /proc tree and
 * the list of unix sockets. The table test builds, for each case in its own temporary folder, a
 * fake login-state folder, a fake /proc with net/unix and an active-terminal file. It then
 * compares has_login_state, the chosen ConsoleDisplay and the refusal text with the case. It
 * chowns files to other users and asserts that this works, so it needs those rights. The second
 * test starts real listening processes as root or as two test users and runs the same lookup
 * against them.
 */
#include "service/console_display.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace remote {

// Lets gtest print a ConsoleDisplay in failed EXPECT_EQ messages, its fields in braces separated
// by spaces.
void PrintTo(const ConsoleDisplay& console, std::ostream* os) {
    *os << "{" << console.display << " " << console.xauthority << " " << console.session << " " << console.user
        << " " << console.authority_owner << "}";
}

namespace {

using test::TempDir;
using test::write_file;

// An X server's command line as /proc holds it.
std::string xorg(const std::string& args) {
    // Splits args on each single space and puts a NUL before each piece, so xorg(":0 vt2") gives
    // "/usr/lib/xorg/Xorg\0:0\0vt2\0". Two spaces in a row would give an empty argument.
    std::string cmdline = "/usr/lib/xorg/Xorg";
    std::size_t pos = 0;
    while (pos < args.size()) {
        std::size_t end = args.find(' ', pos);
        if (end == std::string::npos) end = args.size();
        cmdline += '\0' + args.substr(pos, end - pos);
        pos = end + 1;
    }
    // The command line ends with a NUL as well; an empty args gives just the program and its NUL.
    return cmdline + '\0';
}

// A process folder of a fake /proc: its command line, "real effective"
// users, the socket inodes it holds and its environment.
struct FakeProcess {
    // Name of the process folder under the fake /proc root.
    std::string pid;
    std::string cmdline;
    // Split at its first space; with no space, both halves become the whole string, since find
    // gives npos and npos + 1 is 0.
    std::string users;
    // Inodes that become links fd/3, fd/4 and so on, in this order.
    std::vector<std::string> sockets;
    std::string environ;
};

// One line of net/unix for a stream socket bound to path.
std::string socket_line(const std::string& inode, const std::string& path, bool listening = true) {
    // The Flags column is 00010000 for a listening socket and all zeros otherwise; the other
    // columns are fixed, and only inode and path vary.
    return std::string("0000000000000000: 00000002 00000000 ") + (listening ? "00010000" : "00000000") +
           " 0001 01 " + inode + " " + path + "\n";
}

// Writes net/unix under a header line, then one folder per process with cmdline, status, environ
// and an fd folder. mkdir results are not checked, so an existing folder is reused.
void make_fake_proc(const std::string& root, const std::vector<FakeProcess>& processes, const std::string& net_unix) {
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/net").c_str(), 0755);
    write_file(root + "/net/unix", "Num       RefCount Protocol Flags    Type St Inode Path\n" + net_unix);
    for (const FakeProcess& process : processes) {
        const std::string folder = root + "/" + process.pid;
        ::mkdir(folder.c_str(), 0755);
        ::mkdir((folder + "/fd").c_str(), 0755);
        write_file(folder + "/cmdline", process.cmdline);
        // Real user before the space, effective after it; status gets the effective one in the
        // last three Uid columns.
        const std::string real = process.users.substr(0, process.users.find(' '));
        const std::string effective = process.users.substr(process.users.find(' ') + 1);
        // Every fake process is named Xorg in status, whatever its cmdline says, and all its
        // groups are 0.
        write_file(folder + "/status", "Name:\tXorg\nPid:\t" + process.pid + "\nUid:\t" + real + "\t" + effective +
                                           "\t" + effective + "\t" + effective + "\nGid:\t0\t0\t0\t0\n");
        write_file(folder + "/environ", process.environ);
        ::symlink("/dev/null", (folder + "/fd/0").c_str());
        // Socket descriptors start at 3, after the standard ones.
        int fd = 3;
        for (const std::string& inode : process.sockets) {
            ::symlink(("socket:[" + inode + "]").c_str(), (folder + "/fd/" + std::to_string(fd++)).c_str());
        }
    }
}

void make_login_state(const std::string& root, const char* seat, const std::string& session) {
    // A null seat leaves the folder unmade, which is how cases without login state are built.
    if (seat == nullptr) return;
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/seats").c_str(), 0755);
    ::mkdir((root + "/sessions").c_str(), 0755);
    write_file(root + "/seats/seat0", seat);
    // The session file is always named 5, matching ACTIVE=5 in the seat files of the cases.
    write_file(root + "/sessions/5", session);
}

constexpr uid_t kSessionUser = 1000;
constexpr uid_t kOtherUser = 2000;

// One row of the table: the fake system to build and what the lookup must give for it.
struct LookupCase {
    const char* what;
    const char* seat;  // seats/seat0; null: no login state
    std::string session;
    std::vector<FakeProcess> processes;
    std::string net_unix;
    // nullopt: the lookup chooses no display.
    std::optional<ConsoleDisplay> expected;
    std::string refused;  // a part of why; empty: nothing refused
    // Defaults to the terminal named by vt2 on the fake servers' command lines.
    std::string active_vt = "tty2";
};

TEST(ConsoleLookup, TakesOnlyAnXServerOfRootOrTheSessionsUserThatListensAndHasAFileOfTheirs) {
    TempDir dir;
    // Authority files of root, of the session's user and of another user,
    // a FIFO of the session's user, a link to root's file and a second name
    // of a file of root's.
    const std::string root_auth = dir.file("root.auth"), user_auth = dir.file("user.auth"),
                      other_auth = dir.file("other.auth"), fifo_auth = dir.file("fifo.auth"),
                      link_auth = dir.file("link.auth"), named_twice = dir.file("twice.auth");
    // root_auth stays owned by the user running the test.
    write_file(root_auth, "cookie");
    write_file(user_auth, "cookie");
    write_file(other_auth, "cookie");
    ASSERT_EQ(::chown(user_auth.c_str(), kSessionUser, kSessionUser), 0);
    ASSERT_EQ(::chown(other_auth.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::mkfifo(fifo_auth.c_str(), 0600), 0);
    ASSERT_EQ(::chown(fifo_auth.c_str(), kSessionUser, kSessionUser), 0);
    ASSERT_EQ(::symlink(root_auth.c_str(), link_auth.c_str()), 0);
    write_file(named_twice, "cookie");
    // The hard link gives twice.auth a link count of two.
    ASSERT_EQ(::link(named_twice.c_str(), dir.file("twice.other-name").c_str()), 0);
    // Root's file reached through a link of root's in root's folder (as
    // /var/run is), through a link of the session's user, and through a link
    // of root's in a folder that everybody may write.
    ASSERT_EQ(::symlink(".", dir.file("roots-link").c_str()), 0);
    const std::string through_roots_link = dir.file("roots-link/root.auth");
    ASSERT_EQ(::symlink(".", dir.file("users-link").c_str()), 0);
    // lchown changes the owner of the link itself, not of the folder it points at.
    ASSERT_EQ(::lchown(dir.file("users-link").c_str(), kSessionUser, kSessionUser), 0);
    ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0777), 0);
    // chmod after mkdir because the umask can clear bits that mkdir asked for.
    ASSERT_EQ(::chmod(dir.file("shared").c_str(), 0777), 0);
    // shared/link points back up to dir, so shared/link/root.auth reaches root.auth through a
    // world-writable folder.
    ASSERT_EQ(::symlink("..", dir.file("shared/link").c_str()), 0);

    // Seat with session 5 active for user 1000.
    const char* seat = "ACTIVE=5\nACTIVE_UID=1000\n";
    // LEADER=300 is the pid that leader() gives, so the leader's XAUTHORITY can be read when the
    // server has no -auth.
    const std::string session = "UID=1000\nTYPE=x11\nDISPLAY=:0\nVTNR=2\nLEADER=300\n";
    // Inode 5000 is the socket that server() hands to process 100 by default.
    const std::string x0 = socket_line("5000", "/tmp/.X11-unix/X0");
    // The X server "100", holding the listening socket of display :0 unless told otherwise.
    const auto server = [](const std::string& args, const std::string& users,
                           std::vector<std::string> sockets = {"5000"}) {
        return FakeProcess{"100", xorg(args), users, std::move(sockets), ""};
    };
    // The session leader "300", run by users ("real effective").
    const auto leader = [](const std::string& authority, const std::string& users) {
        // The length 19 keeps the trailing NUL inside the string; the environment holds one
        // NUL-ended XAUTHORITY entry.
        return FakeProcess{"300", std::string("gdm-session-worker\0", 19), users, {}, "XAUTHORITY=" + authority + '\0'};
    };
    const FakeProcess roots = server(":0 -auth " + root_auth + " vt2", "0 0");
    const FakeProcess users = server(":0 -auth " + user_auth + " vt2", "1000 1000");
    // Four values, so the fifth member keeps its default.
    const ConsoleDisplay roots_console{":0", root_auth, "5", 0};
    // Refusal texts are checked as parts of lookup.refused, not as the whole text.
    const std::string other_user = "is run by another user", no_listener = "does not listen",
                      bad_file = "authority file";

    // Without login state the expected session is the display itself (":0" or ":1"), and the last
    // two rows pick between two root servers by active_vt: tty3 matches vt3 on :1, tty9 matches
    // neither, so the first listed, :0, is taken.
    const LookupCase cases[] = {
        {"no login state and no X server", nullptr, "", {}, "", std::nullopt, ""},
        {"nobody active", "IS_SEAT0=1\n", "", {roots}, x0, std::nullopt, ""},
        {"root's X server of the session", seat, session, {roots}, x0, roots_console, ""},
        {"the session user's own X server", seat, session, {users}, x0,
         ConsoleDisplay{":0", user_auth, "5", 1000, 1000}, ""},
        {"the session user's X server naming root's file", seat, session,
         {server(":0 -auth " + root_auth + " vt2", "1000 1000")}, x0, std::nullopt, bad_file},
        {"the session user's setuid-wrapped X server with the user's file", seat, session,
         {server(":0 -auth " + user_auth + " vt2", "1000 0")}, x0, ConsoleDisplay{":0", user_auth, "5", 1000, 1000},
         ""},
        {"the session user's setuid-wrapped X server naming root's file", seat, session,
         {server(":0 -auth " + root_auth + " vt2", "1000 0")}, x0, std::nullopt, bad_file},
        {"root's X server naming the session user's file", seat, session,
         {server(":0 -auth " + user_auth + " vt2", "0 0")}, x0, std::nullopt, bad_file},
        {"another user's X server", seat, session, {server(":0 -auth " + other_auth + " vt2", "2000 2000")}, x0,
         std::nullopt, other_user},
        {"another user's X server with root's effective user", seat, session,
         {server(":0 -auth " + root_auth + " vt2", "2000 0")}, x0, std::nullopt, other_user},
        {"an X server without the display's socket", seat, session,
         {server(":0 -auth " + root_auth + " vt2", "0 0", {})}, x0, std::nullopt, no_listener},
        {"a display socket that does not listen", seat, session, {roots},
         socket_line("5000", "/tmp/.X11-unix/X0", false), std::nullopt, no_listener},
        {"the socket of another display", seat, session, {roots}, socket_line("5000", "/tmp/.X11-unix/X1"),
         std::nullopt, no_listener},
        {"an authority file of another user", seat, session, {server(":0 -auth " + other_auth, "0 0")}, x0,
         std::nullopt, bad_file},
        {"an authority FIFO", seat, session, {server(":0 -auth " + fifo_auth, "1000 1000")}, x0, std::nullopt,
         bad_file},
        {"an authority link", seat, session, {server(":0 -auth " + link_auth, "0 0")}, x0, std::nullopt, bad_file},
        {"a file of root's with a second name", seat, session, {server(":0 -auth " + named_twice, "0 0")}, x0,
         std::nullopt, bad_file},
        {"a path through root's link", seat, session, {server(":0 -auth " + through_roots_link + " vt2", "0 0")}, x0,
         ConsoleDisplay{":0", through_roots_link, "5", 0}, ""},
        {"a path through the user's link", seat, session,
         {server(":0 -auth " + dir.file("users-link/root.auth"), "1000 1000")}, x0, std::nullopt, bad_file},
        {"a path through root's link in a shared folder", seat, session,
         {server(":0 -auth " + dir.file("shared/link/root.auth"), "0 0")}, x0, std::nullopt, bad_file},
        {"the session leader's authority", seat, session,
         {server(":0 vt2", "0 0"), leader(user_auth, "1000 1000")}, x0, ConsoleDisplay{":0", user_auth, "5", 0, 1000},
         ""},
        {"root's session leader's authority", seat, session, {server(":0 vt2", "0 0"), leader(root_auth, "0 0")}, x0,
         ConsoleDisplay{":0", root_auth, "5", 0, 0}, ""},
        {"the session leader's authority of another user", seat, session,
         {server(":0 vt2", "0 0"), leader(other_auth, "1000 1000")}, x0, std::nullopt, bad_file},
        {"the user's session leader naming root's file", seat, session,
         {server(":0 vt2", "0 0"), leader(root_auth, "1000 1000")}, x0, std::nullopt, bad_file},
        {"root's session leader naming the user's file", seat, session,
         {server(":0 vt2", "0 0"), leader(user_auth, "0 0")}, x0, std::nullopt, bad_file},
        {"the session found by its virtual terminal", seat, "UID=1000\nTYPE=x11\nVTNR=2\n", {roots}, x0, roots_console,
         ""},
        {"a stranger's server on the same display goes first", seat, session,
         {FakeProcess{"50", xorg(":0 -auth " + other_auth + " vt2"), "2000 2000", {"6000"}, ""}, roots},
         socket_line("6000", "/tmp/.X11-unix/X0") + x0, roots_console, ""},
        {"a Wayland session", seat, "UID=1000\nTYPE=wayland\nVTNR=3\n", {roots}, x0, std::nullopt, ""},
        {"a display that is no local one", seat, "UID=1000\nTYPE=x11\nDISPLAY=host:0\n", {roots}, x0, std::nullopt,
         ""},
        {"a session name that leaves the folder", "ACTIVE=../5\n", session, {roots}, x0, std::nullopt, ""},
        {"a session without a user takes root's server only", "ACTIVE=5\n", "TYPE=x11\nDISPLAY=:0\n", {users}, x0,
         std::nullopt, other_user},
        {"no login state: root's X server", nullptr, "", {roots}, x0, ConsoleDisplay{":0", root_auth, ":0", 0}, ""},
        {"no login state: a user's X server", nullptr, "", {users}, x0, std::nullopt, other_user},
        {"no login state: a user's authority file", nullptr, "", {server(":0 -auth " + user_auth, "0 0")}, x0,
         std::nullopt, bad_file},
        {"no login state: the X server on the active terminal",
         nullptr,
         "",
         {roots, FakeProcess{"200", xorg(":1 -auth " + root_auth + " vt3"), "0 0", {"5001"}, ""}},
         x0 + socket_line("5001", "/tmp/.X11-unix/X1"),
         ConsoleDisplay{":1", root_auth, ":1", 0},
         "",
         "tty3"},
        {"no login state: else the first",
         nullptr,
         "",
         {roots, FakeProcess{"200", xorg(":1 -auth " + root_auth + " vt3"), "0 0", {"5001"}, ""}},
         x0 + socket_line("5001", "/tmp/.X11-unix/X1"),
         ConsoleDisplay{":0", root_auth, ":0", 0},
         "",
         "tty9"},
    };
    // Each case gets new folders, so no files from an earlier case remain.
    for (const LookupCase& c : cases) {
        TempDir places_dir;
        ConsolePlaces places;
        places.login_state = places_dir.file("state");
        places.proc = places_dir.file("proc");
        places.active_vt = places_dir.file("active");
        make_login_state(places.login_state, c.seat, c.session);
        make_fake_proc(places.proc, c.processes, c.net_unix);
        // The active-terminal file holds e.g. "tty2" and a newline.
        write_file(places.active_vt, c.active_vt + "\n");
        const ConsoleLookup lookup = look_up_console(places);
        // Login state counts as present exactly when a seat text was given.
        EXPECT_EQ(lookup.has_login_state, c.seat != nullptr) << c.what;
        EXPECT_EQ(lookup.console, c.expected) << c.what;
        // An empty refused demands no refusal at all, even when no display is chosen.
        if (c.refused.empty()) {
            EXPECT_EQ(lookup.refused, "") << c.what;
        } else {
            EXPECT_NE(lookup.refused.find(c.refused), std::string::npos) << c.what << ": " << lookup.refused;
        }
    }
}

// Real X servers are stood in for by real processes named Xorg that listen on
// a display's socket, run by root or by one of two users.
TEST(ConsoleLookup, RealProcessesOfOtherUsersAndAuthorityFifosAreRefused) {
    // Skipped, not failed, without root, since the children must run as other users.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    // Test users made for this test, checked as ready before use.
    test::TestUser session_user("qevtestxseat");
    test::TestUser stranger("qevtestxother");
    ASSERT_TRUE(session_user.ok());
    ASSERT_TRUE(stranger.ok());
    TempDir dir;
    // 0755 lets the test users reach the program and the files inside.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string bin = dir.file("bin"), sockets = dir.file("x11");
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    // A sticky, world-writable folder for the display socket; chmod again since the umask may
    // narrow mkdir's mode.
    ASSERT_EQ(::mkdir(sockets.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(sockets.c_str(), 01777), 0);
    const std::string xorg_program = bin + "/Xorg";
    // A link named Xorg to the helper, so the child's command line starts with a path ending in
    // Xorg.
    ASSERT_EQ(::symlink(test::test_program("display_socket_holder").c_str(), xorg_program.c_str()), 0);

    // A null owner leaves the file owned by root; EXPECT rather than ASSERT because gtest's ASSERT
    // cannot be used in a lambda that returns a string.
    const auto owned_file = [&](const std::string& name, const test::TestUser* owner) {
        const std::string path = dir.file(name);
        write_file(path, "cookie");
        if (owner != nullptr) {
            EXPECT_EQ(::chown(path.c_str(), owner->uid, owner->gid), 0);
        }
        return path;
    };
    const std::string stranger_auth = owned_file("stranger.auth", &stranger);
    const std::string user_auth = owned_file("user.auth", &session_user);
    const std::string root_auth = owned_file("root.auth", nullptr);
    const std::string fifo_auth = dir.file("fifo.auth");
    ASSERT_EQ(::mkfifo(fifo_auth.c_str(), 0600), 0);
    ASSERT_EQ(::chown(fifo_auth.c_str(), session_user.uid, session_user.gid), 0);

    // Its socket is X947 inside the sockets folder, the path handed to the helper below.
    const std::string display = ":947";
    ConsolePlaces places;
    places.login_state = dir.file("state");
    places.x11_sockets = sockets;
    // This file is never made, so no active terminal can be read.
    places.active_vt = dir.file("no-active-vt");
    const std::string seat = "ACTIVE=5\nACTIVE_UID=" + std::to_string(session_user.uid) + "\n";
    make_login_state(places.login_state, seat.c_str(),
                     "UID=" + std::to_string(session_user.uid) + "\nTYPE=x11\nDISPLAY=" + display + "\n");

    struct Case {
        const char* what;
        // The user the X server runs as.
        const test::TestUser* runs_it;  // null: root
        std::string authority;
        std::optional<ConsoleDisplay> expected;
    };
    // Only the session user's own file and root's own file are accepted.
    const Case cases[] = {
        {"a stranger's X server with the stranger's file", &stranger, stranger_auth, std::nullopt},
        {"the session user's X server with a FIFO", &session_user, fifo_auth, std::nullopt},
        {"the session user's X server with its file", &session_user, user_auth,
         ConsoleDisplay{display, user_auth, "5", session_user.uid, session_user.uid}},
        {"the session user's X server naming root's file", &session_user, root_auth, std::nullopt},
        {"root's X server with root's file", nullptr, root_auth, ConsoleDisplay{display, root_auth, "5", 0}},
    };
    for (const Case& c : cases) {
        test::ChildSetup setup;
        // The helper listens on the socket of :947 in the sockets folder.
        setup.extra_env = {"DISPLAY_SOCKET=" + sockets + "/X947"};
        if (c.runs_it != nullptr) setup.as = test::RunAs{c.runs_it->uid, c.runs_it->gid};
        // Arguments as an X server would get them, with the authority path after -auth.
        test::ChildProcess server(xorg_program, {display, "-auth", c.authority, "-nolisten", "tcp"}, setup);
        std::string line;
        // Waits up to 30000 for "ready" so the socket exists before the lookup runs.
        ASSERT_TRUE(server.read_line(line, 30000)) << c.what;
        ASSERT_EQ(line, "ready\n") << c.what;
        const ConsoleLookup lookup = look_up_console(places);
        EXPECT_EQ(lookup.console, c.expected) << c.what;
        // A refusal text must appear exactly when no display is chosen.
        EXPECT_EQ(lookup.refused.empty(), c.expected.has_value()) << c.what << ": " << lookup.refused;
        // Closing its stdin lets the helper end; it must exit with 0 within 30000.
        server.close_stdin();
        EXPECT_EQ(server.wait(30000), 0) << c.what;
    }
}

}  // namespace
}  // namespace remote
