/*
 * Tests the platform helpers that decide whether the process acts as the system, that take on the
 * signed-in console user's identity for a scope, and that find which user is signed in at the
 * seat. Local helpers read the calling thread's file-system user and its /proc status lines, and
 * create files to see which owner the kernel records for the current identity. Tests that switch
 * identities or act as another account skip unless run as root. Login-state cases write
 * seats/seat0 and sessions/4 files into a temporary folder and pass that folder as the state root.
 */
#include "app/platform.h"

#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/system_mode.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remote {
namespace {

using test::SystemMode;
using test::TestUser;
using test::TempDir;
using test::write_file;

// setfsuid with -1 changes nothing and returns the thread's current file-system user, so this
// reads it without side effects.
uid_t thread_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// A line of the calling thread's status ("Uid:", "Groups:"), without its key.
std::string thread_status(const std::string& key) {
    // thread-self is read rather than the process's status because the identity under test is per
    // thread.
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line)) {
        // A line matches on its key prefix; the rest is split on whitespace and rejoined with
        // single spaces, so "Uid:\t0\t0\t0\t1001" gives "0 0 0 1001".
        if (line.compare(0, key.size(), key) == 0) {
            std::istringstream fields(line.substr(key.size()));
            std::string field;
            std::string joined;
            while (fields >> field) joined += (joined.empty() ? "" : " ") + field;
            return joined;
        }
    }
    // Empty when no line starts with the key.
    return {};
}

// When created is false, error holds the errno of the failed open and uid and gid stay 0.
struct FileOwner {
    bool created = false;
    int error = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Creates a new file and reports who owns it.
FileOwner create_file(const std::string& path) {
    FileOwner owner;
    // O_EXCL makes the open fail on an existing name, so a success always reports a file made by
    // this call under the thread's current identity.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        owner.error = errno;
        return owner;
    }
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    owner.created = true;
    owner.uid = st.st_uid;
    owner.gid = st.st_gid;
    return owner;
}

// ---------------------------------------------------------------------------

TEST(RunningAsSystem, NeedsRootAndAgentMode) {
    {
        // With agent mode off even root must not count as the system, matching the streamed
        // reason.
        SystemMode mode(std::nullopt, false);
        EXPECT_FALSE(running_as_system()) << "a process started by hand acts as its user, root included";
    }
    {
        SystemMode mode(std::nullopt);
        // Without the second argument, the expectation is that exactly a root process counts as
        // the system.
        EXPECT_EQ(running_as_system(), ::geteuid() == 0);
    }
    // Checked after both scopes have closed.
    EXPECT_FALSE(agent_mode());
}

TEST(ConsoleUserScope, OutsideSystemModeChangesNothing) {
    // Outside system mode the scope must succeed without impersonating even though a signed-in
    // user (65534) is given, and the file-system user must match before, inside and after it.
    SystemMode mode(std::optional<uid_t>(65534), false);
    const uid_t before = thread_fsuid();
    {
        ConsoleUserScope scope;
        EXPECT_TRUE(scope.ok);
        EXPECT_FALSE(scope.impersonated);
        EXPECT_EQ(thread_fsuid(), before);
    }
    EXPECT_EQ(thread_fsuid(), before);
}

TEST(ConsoleUserScope, WithNobodySignedInItIsNotOk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // With no signed-in user the scope fails and the thread keeps root's file-system user 0.
    SystemMode mode(std::nullopt);
    ConsoleUserScope scope;
    EXPECT_FALSE(scope.ok);
    EXPECT_FALSE(scope.impersonated);
    EXPECT_EQ(thread_fsuid(), 0u);
}

TEST(ConsoleUserScope, SignedInUserWithoutAccountIsNotOk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // An id that no account has.
    uid_t unknown = 3999999;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    SystemMode mode(unknown);
    ConsoleUserScope scope;
    EXPECT_FALSE(scope.ok);
    EXPECT_EQ(thread_fsuid(), 0u);
}

TEST(ConsoleUserScope, ActsAsTheSignedInUserOnTheCallingThreadOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TestUser user("qevtestscope");
    ASSERT_TRUE(user.ok()) << "useradd failed";
    SystemMode mode(user.uid);
    TempDir dir;
    // Only root can create files in this folder, so a failed create with EACCES inside the scope
    // proves the thread lost root's file access.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);  // root's alone

    const std::string groups_before = thread_status("Groups:");
    FileOwner in_home;
    FileOwner in_roots_folder;
    FileOwner other_thread;
    std::string uid_line;
    std::string groups_line;
    // A thread that already runs keeps acting as root meanwhile. (A thread
    // started inside the scope would start with the scope's identity.)
    std::promise<void> go;
    // The thread starts before the scope and blocks on the future until set_value inside it, so
    // its file is created while the main thread is impersonating.
    std::thread other([&, started = go.get_future()]() mutable {
        started.wait();
        other_thread = create_file(dir.file("by-another-thread"));
    });
    {
        ConsoleUserScope scope;
        EXPECT_TRUE(scope.ok);
        EXPECT_TRUE(scope.impersonated);
        EXPECT_EQ(scope.uid(), user.uid);
        EXPECT_EQ(scope.gid(), user.gid);
        uid_line = thread_status("Uid:");
        groups_line = thread_status("Groups:");
        in_home = create_file(user.home + "/made-in-scope");
        in_roots_folder = create_file(dir.file("not-for-the-user"));
        go.set_value();
        // Joined inside the scope so the other thread's create finishes before the main thread
        // becomes root again.
        other.join();
    }
    const std::string u = std::to_string(user.uid);
    // Only the fourth field, the file-system user, may change; the other three stay 0 because the
    // process as a whole remains root.
    EXPECT_EQ(uid_line, "0 0 0 " + u) << "real, effective, saved and file-system user";
    // The thread's supplementary group list must hold exactly the user's primary group.
    EXPECT_EQ(groups_line, std::to_string(user.gid));
    ASSERT_TRUE(in_home.created) << std::strerror(in_home.error);
    EXPECT_EQ(in_home.uid, user.uid);
    EXPECT_EQ(in_home.gid, user.gid);
    EXPECT_FALSE(in_roots_folder.created);
    EXPECT_EQ(in_roots_folder.error, EACCES);
    ASSERT_TRUE(other_thread.created);
    // The other thread's file is owned by root because the identity change applies only to the
    // calling thread.
    EXPECT_EQ(other_thread.uid, 0u);

    // After the scope the thread is itself again.
    EXPECT_EQ(thread_fsuid(), 0u);
    // The supplementary groups are restored as well as the file-system user.
    EXPECT_EQ(thread_status("Groups:"), groups_before);
    const FileOwner after = create_file(dir.file("after-scope"));
    ASSERT_TRUE(after.created);
    EXPECT_EQ(after.uid, 0u);
}

// ---------------------------------------------------------------------------
// Finding the signed-in user

struct LoginStateCase {
    // known is the lookup's expected return value; user is compared only when known is true.
    const char* label;
    const char* seat;     // seats/seat0; null = no such file
    const char* session;  // sessions/<ACTIVE>; null = no such file
    bool known;           // expected result of the lookup
    std::optional<uid_t> user;
};

void PrintTo(const LoginStateCase& c, std::ostream* os) { *os << c.label; }

class LoginStateTest : public ::testing::TestWithParam<LoginStateCase> {};

TEST_P(LoginStateTest, Reads) {
    const LoginStateCase& c = GetParam();
    TempDir dir;
    ::mkdir(dir.file("seats").c_str(), 0755);
    ::mkdir(dir.file("sessions").c_str(), 0755);
    if (c.seat != nullptr) write_file(dir.file("seats/seat0"), c.seat);
    if (c.session != nullptr) write_file(dir.file("sessions/4"), c.session);
    // Preset to 77 so each known case proves the lookup wrote its result, including when that
    // result is nullopt.
    std::optional<uid_t> user = 77;
    EXPECT_EQ(seat_user_from_login_state(dir.path(), user), c.known);
    if (c.known) {
        EXPECT_EQ(user, c.user);
    }
}

// A seat file alone is enough when the session file is missing; a greeter-class session or a seat
// without ACTIVE names nobody; user 0 is accepted; an ACTIVE_UID of -1 names nobody; an ACTIVE
// holding a slash is not used as a path but its ACTIVE_UID still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginStateTest,
    ::testing::Values(
        LoginStateCase{"no seat state", nullptr, nullptr, false, std::nullopt},
        LoginStateCase{"user session", "# private\nIS_SEAT0=1\nACTIVE=4\nACTIVE_UID=1000\nSESSIONS=4 c1\n",
                       "UID=1000\nUSER=ann\nACTIVE=1\nCLASS=user\nTYPE=x11\n", true, 1000u},
        LoginStateCase{"session details missing", "ACTIVE=4\nACTIVE_UID=1001\n", nullptr, true, 1001u},
        LoginStateCase{"sign-in screen", "ACTIVE=4\nACTIVE_UID=115\n", "UID=115\nCLASS=greeter\n", true,
                       std::nullopt},
        LoginStateCase{"no active session", "IS_SEAT0=1\nCAN_GRAPHICAL=1\n", nullptr, true, std::nullopt},
        LoginStateCase{"root at the console", "ACTIVE=4\nACTIVE_UID=0\n", "CLASS=user\n", true, 0u},
        LoginStateCase{"unreadable user id", "ACTIVE=4\nACTIVE_UID=-1\n", "CLASS=user\n", true, std::nullopt},
        LoginStateCase{"session id with a slash is not followed", "ACTIVE=../x\nACTIVE_UID=1002\n", nullptr, true,
                       1002u}));

struct NamedSeatUserCase {
    const char* label;
    bool agent;
    const char* named;  // the service's variable; null = unset
    const char* seat;   // seats/seat0; null = no login state
    std::optional<uid_t> user;
};

// The named variable counts only in agent mode, only with no seat0 file, and only for a nonzero
// all-digit value; once a seat file exists it decides alone, even when it names nobody.
TEST(SeatUser, TheUserTheServiceNamesCountsInAgentModeWithoutLoginStateOnly) {
    const NamedSeatUserCase cases[] = {
        {"named to the agent", true, "4321", nullptr, 4321u},
        {"named to a program that is no agent", false, "4321", nullptr, std::nullopt},
        {"nothing named", true, nullptr, nullptr, std::nullopt},
        {"root named", true, "0", nullptr, std::nullopt},
        {"no number", true, "4321x", nullptr, std::nullopt},
        {"the login state says nobody", true, "4321", "IS_SEAT0=1\n", std::nullopt},
        {"the login state names the user", true, "4321", "ACTIVE=4\nACTIVE_UID=1000\n", 1000u},
    };
    for (const NamedSeatUserCase& c : cases) {
        // A fresh state folder for each case so no seat file carries over.
        TempDir state;
        if (c.seat != nullptr) {
            ::mkdir(state.file("seats").c_str(), 0755);
            write_file(state.file("seats/seat0"), c.seat);
        }
        // A null value unsets the variable for this case.
        test::ScopedEnv named(kSeatUserVariable, c.named);
        SystemMode mode(std::nullopt, c.agent);
        EXPECT_EQ(find_seat_user(state.path()), c.user) << c.label;
    }
}

// The shared folder of X display sockets, made as an X server makes it when
// no X server runs here yet.
std::string x11_socket_folder() {
    const std::string folder = "/tmp/.X11-unix";
    // chmod follows mkdir because the umask can clear bits of the mode mkdir is given; it only
    // runs when this call created the folder.
    if (::mkdir(folder.c_str(), 01777) == 0) ::chmod(folder.c_str(), 01777);
    return folder;
}

TEST(SeatUser, AUsersSocketInTheSharedX11FolderNamesNobody) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TestUser user("qevtestseat");
    ASSERT_TRUE(user.ok());
    // The user listens on a display socket of the shared folder, as anyone may.
    const std::string folder = x11_socket_folder();
    std::optional<test::ChildProcess> holder;
    std::string socket;
    // Tries displays 900 to 999, skipping paths that already exist, until a child running as the
    // user answers "ready" within 30 s; a child that does not is dropped and the next display is
    // tried.
    for (int display = 900; display < 1000 && !holder; ++display) {
        socket = folder + "/X" + std::to_string(display);
        struct stat st {};
        if (::lstat(socket.c_str(), &st) == 0) continue;
        test::ChildSetup setup;
        setup.as = test::RunAs{user.uid, user.gid};
        setup.extra_env = {"DISPLAY_SOCKET=" + socket};
        holder.emplace(test::test_program("display_socket_holder"), std::vector<std::string>{}, setup);
        std::string line;
        if (!holder->read_line(line, 30000) || line != "ready\n") holder.reset();
    }
    ASSERT_TRUE(holder.has_value()) << "no free display socket in " << folder;
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
    // Confirms the socket really exists and belongs to the test user before the lookup is checked.
    ASSERT_EQ(st.st_uid, user.uid);

    TempDir no_login_state;
    // With no login state and nothing named, the user's socket must not make find_seat_user name
    // them in either mode, since any user may create sockets in this folder.
    for (const bool agent : {false, true}) {
        test::ScopedEnv named(kSeatUserVariable, nullptr);
        SystemMode mode(std::nullopt, agent);
        EXPECT_EQ(find_seat_user(no_login_state.path()), std::nullopt) << (agent ? "agent" : "no agent");
    }
    // The holder is expected to end with status 0 once its standard input closes.
    holder->close_stdin();
    EXPECT_EQ(holder->wait(30000), 0);
}

TEST(ConsoleUser, TheLookupCanBeReplacedAndRestored) {
    // A replacement lookup is used while set; passing nullptr restores the default, which must
    // agree with find_seat_user called without arguments.
    set_console_user_lookup([] { return std::optional<uid_t>(4321); });
    EXPECT_EQ(console_user(), std::optional<uid_t>(4321));
    set_console_user_lookup(nullptr);
    EXPECT_EQ(console_user(), find_seat_user());
}

TEST(UserAccount, FindsAnAccountAndItsGroups) {
    UserAccount account;
    // User 0 must resolve to root with primary group 0, listed first among its groups.
    ASSERT_TRUE(find_user_account(0, account));
    EXPECT_EQ(account.name, "root");
    EXPECT_EQ(account.gid, 0u);
    ASSERT_FALSE(account.groups.empty());
    EXPECT_EQ(account.groups.front(), 0u);
    uid_t unknown = 3999999;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    // A user id no account has makes the lookup fail.
    EXPECT_FALSE(find_user_account(unknown, account));
}

}  // namespace
}  // namespace remote
