// One desktop application per folder: the lock, the hand-over of commands
// between real processes, and who may talk to whom.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/fd.h"
#include "app/single_instance.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace remote {
namespace {

using test::ChildProcess;
using test::TempDir;
using test::test_program;

// Upper bound in milliseconds for each read of a child's line and each wait for a child to end; a
// start that hangs still fails the test once this runs out.
constexpr int kWaitMs = 30000;
// Build tag given to every probe unless a test passes its own: starts with equal tags hand over
// their command, while a differing tag makes the running instance take "replace" instead.
constexpr const char* kTag = "43a854b";
// Used only as text: it is hashed into the socket and lock names and never created on disk.
constexpr const char* kFolder = "/home/someone/.config/qev-connect";

// Few finding and waiting tries, a millisecond apart: a quick decision.
InstanceTimings few_tries(int tries) {
    InstanceTimings timings;
    // With one try and a 1 ms pause, a start that cannot become primary or hand over gives up
    // almost at once instead of sitting through the default tries.
    timings.find_tries = tries;
    timings.wait_tries = tries;
    timings.pause_ms = 1;
    return timings;
}

// An instance lock held the way a running instance holds it, until let go.
class HeldLock {
public:
    // Creates the file with mode 0600 if needed and takes an exclusive, non-blocking flock; held_
    // stays false if the open fails or someone else already holds the lock. O_CLOEXEC keeps the
    // descriptor out of the probe processes, so no child can go on holding the lock after let_go.
    explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        held_ = fd_.get() >= 0 && flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
    }
    bool held() const { return held_; }
    // Closing the only descriptor of this open file releases the flock, as the end of the holder's
    // process would.
    void let_go() { fd_.close(); }

private:
    Fd fd_;
    bool held_ = false;
};

// Runs instance_probe with the runtime folder, configuration folder, command, build tag and
// instance name. As the tests read it, the probe prints "primary" or "handed"; as primary it then
// prints "command X" for each command it receives, with newlines shown as \n. Closing its stdin
// ends it with 0.
std::unique_ptr<ChildProcess> probe(const TempDir& rt, const std::string& command, const std::string& tag = kTag,
                                    const std::string& folder = kFolder) {
    return std::make_unique<ChildProcess>(test_program("instance_probe"),
                                          std::vector<std::string>{rt.path(), folder, command, tag, "qev-connect"});
}

// Returns "(nothing)" on time-out or end of output, so a failed EXPECT_EQ shows a readable
// mismatch and the test does not block. Only one trailing newline is removed.
std::string line_of(ChildProcess& child) {
    std::string line;
    if (!child.read_line(line, kWaitMs)) return "(nothing)";
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// A later start that hands its command over and ends with 0.
void hand_over(const TempDir& rt, const std::string& command, const std::string& folder = kFolder) {
    // Waiting for the exit of each later start, before the next one begins, fixes the order in
    // which the primary receives the commands.
    auto later = probe(rt, command, kTag, folder);
    EXPECT_EQ(line_of(*later), "handed");
    EXPECT_EQ(later->wait(kWaitMs), 0);
}

// The fixed expected strings pin the hash. The socket and lock names are built from it, so a
// different hash would stop two starts of one folder from finding each other. The text is hashed
// exactly as given: a change in letter case or separator gives a different name.
TEST(FolderHash, SixteenHexDigitsOfTheExactText) {
    EXPECT_EQ(folder_hash(""), "14650fb0739d0383");
    EXPECT_EQ(folder_hash("/home/u/.config/qev-connect"), "9b25be28327e751c");
    EXPECT_NE(folder_hash("/home/u/.config/qev-connect"), folder_hash("/home/U/.config/qev-connect"));
    EXPECT_NE(folder_hash("/home/u/.config/qev-connect"), folder_hash("\\home\\u\\.config\\qev-connect"));
}

TEST(SingleInstance, LaterStartsHandTheirCommandsOverInOrder) {
    TempDir rt;
    auto first = probe(rt, "show");
    // The primary's later lines are read only after all three hand-overs; they wait in its output
    // pipe meanwhile.
    ASSERT_EQ(line_of(*first), "primary");
    // A command with embedded newlines arrives as one command; the probe prints the newlines
    // escaped, hence the "\\n" in the expected line.
    hand_over(rt, "connect\n123456789\nsecret");
    hand_over(rt, "show");
    hand_over(rt, "background");
    EXPECT_EQ(line_of(*first), "command connect\\n123456789\\nsecret");
    EXPECT_EQ(line_of(*first), "command show");
    EXPECT_EQ(line_of(*first), "command background");

    // Another folder has an instance of its own.
    auto other = probe(rt, "show", kTag, std::string(kFolder) + "-2");
    // A different folder text gives a different hash and so its own lock and socket, so this start
    // becomes primary while the first still runs.
    EXPECT_EQ(line_of(*other), "primary");

    struct stat st {};
    // lstat looks at the entry itself, so a link at that name would not pass as a socket. Mode
    // 0600 leaves the socket to its owner alone.
    ASSERT_EQ(lstat((rt.path() + "/qev-connect-" + folder_hash(kFolder) + ".sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    first->close_stdin();
    other->close_stdin();
    EXPECT_EQ(first->wait(kWaitMs), 0);
    EXPECT_EQ(other->wait(kWaitMs), 0);
}

TEST(SingleInstance, AnotherBuildReplacesTheRunningInstance) {
    TempDir rt;
    auto old_build = probe(rt, "show", "old-build");
    ASSERT_EQ(line_of(*old_build), "primary");
    // The new build's start reaches the old primary with a different tag. The old primary queues
    // "replace" and ends, and only then does the new build report "primary".
    auto new_build = probe(rt, "show", "new-build");
    EXPECT_EQ(line_of(*old_build), "command replace");
    EXPECT_EQ(old_build->wait(kWaitMs), 0);
    EXPECT_EQ(line_of(*new_build), "primary");
    // -1 from a 1 ms wait means the process has not ended.
    EXPECT_EQ(new_build->wait(1), -1);  // still running as the primary

    // Starts of the new build now hand their commands to it.
    auto later = probe(rt, "show", "new-build");
    EXPECT_EQ(line_of(*later), "handed");
    EXPECT_EQ(later->wait(kWaitMs), 0);
    EXPECT_EQ(line_of(*new_build), "command show");
    new_build->close_stdin();
    EXPECT_EQ(new_build->wait(kWaitMs), 0);
}

TEST(SingleInstance, InstanceThatDiedIsTakenOver) {
    TempDir rt;
    auto dead = probe(rt, "show");
    ASSERT_EQ(line_of(*dead), "primary");
    // SIGKILL gives the primary no chance to remove its files. The kernel still drops its flock
    // when it dies, so only the stale socket file stands in the way of the next start.
    dead->kill_now(SIGKILL);
    dead->wait(kWaitMs);
    // Its socket and lock files are left behind.
    const std::string stem = rt.path() + "/qev-connect-" + folder_hash(kFolder);
    ASSERT_TRUE(std::filesystem::exists(stem + ".sock"));
    ASSERT_TRUE(std::filesystem::exists(stem + ".lock"));

    auto next = probe(rt, "show");
    ASSERT_EQ(line_of(*next), "primary");
    hand_over(rt, "connect\nhost:1\npw");
    EXPECT_EQ(line_of(*next), "command connect\\nhost:1\\npw");
    next->close_stdin();
    EXPECT_EQ(next->wait(kWaitMs), 0);
}

// Sends message to the socket from a child process (as uid/gid when given).
std::string raw_send(const std::string& socket, const std::string& message, long uid = -1, long gid = -1) {
    ChildProcess peer(test_program("instance_peer"),
                      {"send", std::to_string(uid), std::to_string(gid), socket, message});
    const std::string line = line_of(peer);
    EXPECT_EQ(peer.wait(kWaitMs), 0);
    return line;
}

TEST(SingleInstance, MessagesAreSplitAtTheLastSeparatorAndLimited) {
    TempDir rt;
    SingleInstance primary(rt.path());
    std::atomic<int> wakes{0};
    primary.set_wake([&wakes] { ++wakes; });
    ASSERT_TRUE(primary.start(kFolder, "show", kTag, "qev-connect"));
    // The message is split at its last 0x1f byte, so a 0x1f inside the command stays part of the
    // command.
    const std::string tagged = std::string("\x1f") + kTag;
    // Sized so that fill + tagged is exactly kMaxHandOverBytes, the longest message accepted.
    const std::string fill = std::string(kMaxHandOverBytes - tagged.size(), 'x');
    const struct {
        const char* name;
        std::string message;
        const char* answer;
        const char* queued;  // nullptr: nothing
    } cases[] = {
        {"same build", "show" + tagged, "answer 1", "show"},
        {"separator inside the command", "a\x1f" "b" + tagged, "answer 1", "a\x1f" "b"},
        {"no separator", "show", "answer 2", "replace"},
        {"other build", "show\x1fother", "answer 2", "replace"},
        {"exactly the limit", fill + tagged, "answer 1", nullptr},
        {"one byte over", "y" + fill + tagged, "answer 0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_send(primary.socket_path(), c.message), c.answer);
        std::string command;
        if (c.queued == nullptr) {
            ASSERT_TRUE(primary.next_command(command));
            EXPECT_EQ(command, fill);
        } else if (*c.queued == '\0') {
            EXPECT_FALSE(primary.next_command(command));
        } else {
            ASSERT_TRUE(primary.next_command(command));
            EXPECT_EQ(command, c.queued);
        }
        // After each case the queue must be empty again, so no message queues more than one
        // command.
        EXPECT_FALSE(primary.next_command(command));
    }
    // Five of the six cases queue one command each; the over-limit message neither queues nor
    // wakes.
    EXPECT_EQ(wakes, 5);  // one per queued command
}

// A raw connection to the instance socket, for peers that do what no start
// does; -1 when it cannot connect.
int raw_connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zero-initialised address keeps its last byte 0, so the copied path is always terminated;
    // a longer path is cut.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Whether the other end closed fd before the deadline (an answer byte first
// is allowed).
bool closed_by_primary(int fd) {
    // Each received byte is read and dropped before polling again. A read of 0 (orderly close) or
    // an error other than EAGAIN or EINTR, such as a reset, counts as closed. A poll that times
    // out or fails counts as not closed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // Remaining time is clamped at 0 because a negative poll time-out would wait without end.
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// Connections that close without a whole message change nothing: neither
// one that sends nothing nor a start that went away in the middle of its
// message is read as another build's "replace".
TEST(SingleInstance, EmptyAndCutMessagesAreIgnored) {
    TempDir rt;
    SingleInstance primary(rt.path());
    ASSERT_TRUE(primary.start(kFolder, "show", kTag, "qev-connect"));
    const struct {
        const char* name;
        std::string sent;
        bool waits_for_answer;  // ends its sending side and reads the answer
    } cases[] = {
        {"closes at once", "", false},
        {"sends nothing, waits for the answer", "", true},
        {"cut in its build tag", std::string("show\x1f") + std::string(kTag).substr(0, 3), false},
        {"cut before its build tag", "connect\nhost:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd peer(raw_connect(primary.socket_path()));
        ASSERT_GE(peer.get(), 0);
        // MSG_NOSIGNAL turns a write to an already closed connection into an error return instead
        // of a SIGPIPE that would end the test. Empty cases send zero bytes.
        ASSERT_EQ(send(peer.get(), c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        if (c.waits_for_answer) {
            // Shutting only the sending side gives the primary end-of-message while the connection
            // stays open to read an answer.
            ASSERT_EQ(shutdown(peer.get(), SHUT_WR), 0);
            unsigned char answer = 9;
            ASSERT_TRUE(closed_by_primary(peer.get()) || recv(peer.get(), &answer, 1, 0) == 1);
        }
        peer.close();
        // A whole hand-over after it is the only command.
        EXPECT_EQ(raw_send(primary.socket_path(), std::string("background\x1f") + kTag), "answer 1");
        std::string command;
        ASSERT_TRUE(primary.next_command(command));
        EXPECT_EQ(command, "background");
        EXPECT_FALSE(primary.next_command(command)) << command;
    }
}

// Connections that stay silent hold up no later start; once they close they
// change nothing, and one silent past the receive time-out is closed.
TEST(SingleInstance, SilentConnectionsHoldUpNoStart) {
    TempDir rt;
    InstanceTimings patient;
    // One hour keeps the twenty silent connections open for the whole first part, so the later
    // start must get through while they are all still pending.
    patient.receive_timeout_ms = 3600 * 1000;
    SingleInstance primary(rt.path(), patient);
    ASSERT_TRUE(primary.start(kFolder, "show", kTag, "qev-connect"));
    std::vector<std::unique_ptr<Fd>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<Fd>(raw_connect(primary.socket_path())));
        ASSERT_GE(silent.back()->get(), 0);
    }
    SingleInstance later(rt.path(), few_tries(1));
    // false means this start did not become primary; its command must arrive at the primary
    // instead.
    EXPECT_FALSE(later.start(kFolder, "connect\nhost:2\npw", kTag, "qev-connect"));
    std::string command;
    ASSERT_TRUE(primary.wait_command(command, kWaitMs));
    EXPECT_EQ(command, "connect\nhost:2\npw");
    for (auto& fd : silent) fd->close();
    // This runs after the silent connections have closed: their closing queued nothing, and a
    // start from a separate process still gets its command through.
    hand_over(rt, "show");  // a start in its own process
    ASSERT_TRUE(primary.wait_command(command, kWaitMs));
    EXPECT_EQ(command, "show");
    EXPECT_FALSE(primary.next_command(command)) << command;

    InstanceTimings brief;
    // With 50 ms, a connection that never sends is closed by the primary well before
    // closed_by_primary's deadline.
    brief.receive_timeout_ms = 50;
    TempDir rt2;
    SingleInstance quick(rt2.path(), brief);
    ASSERT_TRUE(quick.start(kFolder, "show", kTag, "qev-connect"));
    Fd mute(raw_connect(quick.socket_path()));
    ASSERT_GE(mute.get(), 0);
    EXPECT_TRUE(closed_by_primary(mute.get()));
    EXPECT_FALSE(quick.next_command(command));
}

TEST(SingleInstance, PeerOfAnotherUserIsRefused) {
    // Acting as another user requires changing uid and gid, which only root can do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TestUser user("qevtestinst");
    ASSERT_TRUE(user.ok());
    TempDir rt;
    SingleInstance primary(rt.path());
    ASSERT_TRUE(primary.start(kFolder, "show", kTag, "qev-connect"));
    // Open the way for the other user, so that only the peer check stands.
    ASSERT_EQ(chmod(rt.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(primary.socket_path().c_str(), 0666), 0);
    EXPECT_EQ(raw_send(primary.socket_path(), std::string("connect\nx\npw\x1f") + kTag, user.uid, user.gid), "closed");
    std::string command;
    EXPECT_FALSE(primary.next_command(command));
    // The own user still gets through.
    EXPECT_EQ(raw_send(primary.socket_path(), std::string("show\x1f") + kTag), "answer 1");
}

TEST(SingleInstance, CommandIsNotHandedToAnInstanceOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TestUser user("qevtestinst");
    ASSERT_TRUE(user.ok());
    TempDir rt;
    const std::string stem = rt.path() + "/qev-connect-" + folder_hash(kFolder);
    // The lock is held, and a process of another user listens on the socket.
    HeldLock lock(stem + ".lock");
    ASSERT_TRUE(lock.held());
    ChildProcess squatter(test_program("instance_peer"),
                          {"serve", std::to_string(user.uid), std::to_string(user.gid), stem + ".sock"});
    ASSERT_EQ(line_of(squatter), "ready");

    SingleInstance later(rt.path(), few_tries(1));
    // The start neither becomes primary, since the lock is held, nor hands over. The squatter's
    // report of 0 received shows that the command, with its secret, was never sent to it.
    EXPECT_FALSE(later.start(kFolder, "connect\nhost\nsecret", kTag, "qev-connect"));
    EXPECT_EQ(line_of(squatter), "received 0");
    EXPECT_EQ(squatter.wait(kWaitMs), 0);
}

TEST(SingleInstance, HolderOfTheLockWithoutSocketKeepsItsPlaceUntilItEnds) {
    TempDir rt;
    HeldLock lock(rt.path() + "/qev-connect-" + folder_hash(kFolder) + ".lock");
    ASSERT_TRUE(lock.held());
    const InstanceTimings quick = few_tries(2);
    {
        SingleInstance later(rt.path(), quick);
        // Without a socket there is nobody to hand over to, and the held lock bars becoming
        // primary, so the start fails. The scope destroys this instance before the lock is let go.
        EXPECT_FALSE(later.start(kFolder, "show", kTag, "qev-connect"));
    }
    lock.let_go();  // the holder ends
    SingleInstance next(rt.path(), quick);
    EXPECT_TRUE(next.start(kFolder, "show", kTag, "qev-connect"));
    EXPECT_EQ(raw_send(next.socket_path(), std::string("show\x1f") + kTag), "answer 1");
}

TEST(RuntimeDir, PrivateXdgFolderElseOwnFolderUnderTmp) {
    TempDir dir;
    {
        // A private XDG_RUNTIME_DIR is used as it is.
        test::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().c_str());
        std::string rt, error;
        ASSERT_TRUE(user_runtime_dir(rt, error)) << error;
        EXPECT_EQ(rt, dir.path());
    }
    // Once the folder is open to others it no longer counts. The loop checks that it, a relative
    // path and a null value all lead to /tmp/qev-connect-<effective uid>, which is created with
    // mode 0700 and owned by this user.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string fallback = "/tmp/qev-connect-" + std::to_string(geteuid());
    for (const char* value : {dir.path().c_str(), "relative/dir", static_cast<const char*>(nullptr)}) {
        test::ScopedEnv env("XDG_RUNTIME_DIR", value);
        std::string rt, error;
        ASSERT_TRUE(user_runtime_dir(rt, error)) << error;
        EXPECT_EQ(rt, fallback);
        struct stat st {};
        ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
}

// The shared runtime folder under a name another user took first (or not a
// folder at all): the configuration folder's own "run" folder serves, and two
// starts of one folder still find each other there.
TEST(RuntimeDir, SharedFolderNotOursFallsBackToTheConfigurationFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TestUser user("qevtestinst");
    ASSERT_TRUE(user.ok());
    test::ScopedEnv no_xdg("XDG_RUNTIME_DIR", nullptr);
    TempDir own_root;  // stands for this user's configuration folder
    const std::string config = own_root.path() + "/config";
    ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
    // Four ways the shared name can be unusable: a folder owned by someone else, a link (even one
    // to a folder of ours), a plain file, and a folder open to all.
    enum class Shared { other_users_folder, link_to_ours, file, open_to_all };
    for (const Shared what : {Shared::other_users_folder, Shared::link_to_ours, Shared::file, Shared::open_to_all}) {
        SCOPED_TRACE(static_cast<int>(what));
        TempDir shared_root;  // stands for /tmp
        // The sticky, world-writable mode copies that of /tmp, where any user could create the
        // name first.
        ASSERT_EQ(chmod(shared_root.path().c_str(), 01777), 0);
        const std::string shared = shared_root.path() + "/qev-connect-" + std::to_string(geteuid());
        switch (what) {
        case Shared::other_users_folder:
            ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
            ASSERT_EQ(chown(shared.c_str(), user.uid, user.gid), 0);
            break;
        case Shared::link_to_ours:
            ASSERT_EQ(symlink(own_root.path().c_str(), shared.c_str()), 0);
            break;
        case Shared::file:
            ASSERT_GE(Fd(open(shared.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).get(), 0);
            break;
        case Shared::open_to_all:
            ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
            ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
            break;
        }
        RuntimePlaces places;
        places.shared_root = shared_root.path();
        places.own_folder = config;
        // set_runtime_places redirects where user_runtime_dir looks. It is reset to {} at the end
        // so later tests see the defaults again.
        set_runtime_places(places);
        std::string rt, error;
        ASSERT_TRUE(user_runtime_dir(rt, error)) << error;
        EXPECT_EQ(rt, config + "/run");
        struct stat st {};
        ASSERT_EQ(lstat(rt.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());

        // A default-constructed instance asks user_runtime_dir for its folder, so its socket must
        // lie under config/run; the second start, also without a folder, must find it there.
        SingleInstance first;
        ASSERT_TRUE(first.start(config, "show", kTag, "qev-connect"));
        EXPECT_EQ(first.socket_path().rfind(config + "/run/", 0), 0u) << first.socket_path();
        SingleInstance second({}, few_tries(1));
        EXPECT_FALSE(second.start(config, "connect\nhost:3\npw", kTag, "qev-connect"));
        std::string command;
        ASSERT_TRUE(first.wait_command(command, kWaitMs));
        EXPECT_EQ(command, "connect\nhost:3\npw");
    }
    // A configuration folder of another user is no place either.
    TempDir shared_root;
    const std::string shared = shared_root.path() + "/qev-connect-" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), user.uid, user.gid), 0);
    // With the configuration folder owned by the other user too, neither place is acceptable, and
    // user_runtime_dir fails with an explaining error.
    ASSERT_EQ(chown(config.c_str(), user.uid, user.gid), 0);
    RuntimePlaces places;
    places.shared_root = shared_root.path();
    places.own_folder = config;
    set_runtime_places(places);
    std::string rt, error;
    EXPECT_FALSE(user_runtime_dir(rt, error));
    EXPECT_NE(error.find("not a folder of this user"), std::string::npos) << error;
    set_runtime_places({});
}

}  // namespace
}  // namespace remote
