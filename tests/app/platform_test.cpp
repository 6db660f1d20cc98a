#include "app/platform.h"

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
#include <utmp.h>

namespace remote {
namespace {

using test::SystemMode;
using test::TestUser;
using test::TempDir;
using test::write_file;

uid_t thread_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// A line of the calling thread's status ("Uid:", "Groups:"), without its key.
std::string thread_status(const std::string& key) {
    std::ifstream in("/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            std::istringstream fields(line.substr(key.size()));
            std::string field;
            std::string joined;
            while (fields >> field) joined += (joined.empty() ? "" : " ") + field;
            return joined;
        }
    }
    return {};
}

struct FileOwner {
    bool created = false;
    int error = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Creates a new file and reports who owns it.
FileOwner create_file(const std::string& path) {
    FileOwner owner;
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
        SystemMode mode(std::nullopt, false);
        EXPECT_FALSE(running_as_system()) << "a process started by hand acts as its user, root included";
    }
    {
        SystemMode mode(std::nullopt);
        EXPECT_EQ(running_as_system(), ::geteuid() == 0);
    }
    EXPECT_FALSE(agent_mode());
}

TEST(ConsoleUserScope, OutsideSystemModeChangesNothing) {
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
        other.join();
    }
    const std::string u = std::to_string(user.uid);
    EXPECT_EQ(uid_line, "0 0 0 " + u) << "real, effective, saved and file-system user";
    EXPECT_EQ(groups_line, std::to_string(user.gid));
    ASSERT_TRUE(in_home.created) << std::strerror(in_home.error);
    EXPECT_EQ(in_home.uid, user.uid);
    EXPECT_EQ(in_home.gid, user.gid);
    EXPECT_FALSE(in_roots_folder.created);
    EXPECT_EQ(in_roots_folder.error, EACCES);
    ASSERT_TRUE(other_thread.created);
    EXPECT_EQ(other_thread.uid, 0u);

    // After the scope the thread is itself again.
    EXPECT_EQ(thread_fsuid(), 0u);
    EXPECT_EQ(thread_status("Groups:"), groups_before);
    const FileOwner after = create_file(dir.file("after-scope"));
    ASSERT_TRUE(after.created);
    EXPECT_EQ(after.uid, 0u);
}

// ---------------------------------------------------------------------------
// Finding the signed-in user

struct LoginStateCase {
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
    std::optional<uid_t> user = 77;
    EXPECT_EQ(seat_user_from_login_state(dir.path(), user), c.known);
    if (c.known) {
        EXPECT_EQ(user, c.user);
    }
}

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

utmp login_record(short type, pid_t pid, const char* user, const char* line, const char* host) {
    utmp record{};
    record.ut_type = type;
    record.ut_pid = pid;
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    std::strncpy(record.ut_host, host, sizeof record.ut_host);
    return record;
}

struct LoginRecordsCase {
    const char* label;
    std::vector<utmp> records;
    const char* console;
    std::optional<uid_t> user;
};

void PrintTo(const LoginRecordsCase& c, std::ostream* os) { *os << c.label; }

class LoginRecordsTest : public ::testing::TestWithParam<LoginRecordsCase> {};

TEST_P(LoginRecordsTest, Reads) {
    const LoginRecordsCase& c = GetParam();
    TempDir dir;
    std::string bytes;
    for (const auto& record : c.records) bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
    write_file(dir.file("utmp"), bytes);
    EXPECT_EQ(seat_user_from_login_records(dir.file("utmp"), c.console), c.user);
}

// A pid no process can have (above the kernel's largest).
constexpr pid_t kDeadPid = 0x7ffffff0;
const passwd* nobody = ::getpwnam("nobody");
const uid_t kNobody = nobody != nullptr ? nobody->pw_uid : 65534;

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRecordsTest,
    ::testing::Values(
        LoginRecordsCase{"empty file", {}, "tty1", std::nullopt},
        LoginRecordsCase{"login on the X display", {login_record(USER_PROCESS, ::getpid(), "root", ":0", ":0")},
                         "tty1", 0u},
        LoginRecordsCase{"display named as host only",
                         {login_record(USER_PROCESS, ::getpid(), "nobody", "pts/3", ":0")}, "", kNobody},
        LoginRecordsCase{"login on the active console",
                         {login_record(USER_PROCESS, ::getpid(), "nobody", "tty2", "")}, "tty2", kNobody},
        LoginRecordsCase{"login on another console", {login_record(USER_PROCESS, ::getpid(), "nobody", "tty3", "")},
                         "tty2", std::nullopt},
        LoginRecordsCase{"a display login comes before the console",
                         {login_record(USER_PROCESS, ::getpid(), "nobody", "tty2", ""),
                          login_record(USER_PROCESS, ::getpid(), "root", ":1", "")},
                         "tty2", 0u},
        LoginRecordsCase{"a dead login is skipped",
                         {login_record(USER_PROCESS, kDeadPid, "root", ":0", ""),
                          login_record(USER_PROCESS, ::getpid(), "nobody", ":1", "")},
                         "", kNobody},
        LoginRecordsCase{"only user logins count",
                         {login_record(LOGIN_PROCESS, ::getpid(), "LOGIN", "tty2", ""),
                          login_record(DEAD_PROCESS, ::getpid(), "root", ":0", "")},
                         "tty2", std::nullopt},
        LoginRecordsCase{"a user without an account is skipped",
                         {login_record(USER_PROCESS, ::getpid(), "no-such-account-here", ":0", "")}, "tty1",
                         std::nullopt}));

TEST(ConsoleUser, TheLookupCanBeReplacedAndRestored) {
    set_console_user_lookup([] { return std::optional<uid_t>(4321); });
    EXPECT_EQ(console_user(), std::optional<uid_t>(4321));
    set_console_user_lookup(nullptr);
    EXPECT_EQ(console_user(), find_seat_user());
}

TEST(UserAccount, FindsAnAccountAndItsGroups) {
    UserAccount account;
    ASSERT_TRUE(find_user_account(0, account));
    EXPECT_EQ(account.name, "root");
    EXPECT_EQ(account.gid, 0u);
    ASSERT_FALSE(account.groups.empty());
    EXPECT_EQ(account.groups.front(), 0u);
    uid_t unknown = 3999999;
    while (::getpwuid(unknown) != nullptr) ++unknown;
    EXPECT_FALSE(find_user_account(unknown, account));
}

}  // namespace
}  // namespace remote
