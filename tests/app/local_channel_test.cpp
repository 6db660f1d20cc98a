// The local channel between processes: frames and their limits, peer
// numbers, event order, stopping while threads wait, and who may talk to
// whom in both modes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/fd.h"
#include "app/local_channel.h"
#include "app/platform.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace remote::local {
namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::TempDir;
using test::test_program;

constexpr int kWaitMs = 30000;

// Collects the events of a server or client, waiting on its wake function.
// The wake's state is shared, so that a wake still running on a channel
// thread after the inbox has gone touches nothing freed.
class Inbox {
public:
    template <typename End>
    explicit Inbox(End& end) : take_([&end] { return end.take_events(); }), state_(std::make_shared<State>()) {
        end.set_wake([state = state_] {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->wakes;
            state->woken.notify_all();
        });
    }

    // Waits until at least count events have arrived in all (or the
    // deadline passes) and returns them all.
    std::vector<Event> until(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            int seen = 0;
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                seen = state_->wakes;
            }
            for (Event& e : take_()) got_.push_back(std::move(e));
            if (got_.size() >= count) return std::exchange(got_, {});
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (!state_->woken.wait_until(lock, deadline, [&] { return state_->wakes != seen; }))
                return std::exchange(got_, {});
        }
    }
    // The next event, or a default one at the deadline.
    Event next() {
        if (got_.empty()) got_ = until(1);
        if (got_.empty()) return Event{};
        Event e = std::move(got_.front());
        got_.erase(got_.begin());
        return e;
    }

private:
    struct State {
        std::mutex mutex;  // guards wakes
        std::condition_variable woken;
        int wakes = 0;
    };
    std::function<std::vector<Event>()> take_;
    std::shared_ptr<State> state_;
    std::vector<Event> got_;
};

std::string describe(const Event& e) {
    if (e.connected) return "connected " + std::to_string(e.peer);
    if (e.disconnected) return "disconnected " + std::to_string(e.peer);
    return "message " + std::to_string(e.peer) + " kind " + std::to_string(e.kind) + " size " +
           std::to_string(e.payload.size());
}

std::vector<std::string> describe(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(describe(e));
    return out;
}

std::string pattern(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return out;
}

std::string le32(uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

std::string frame(uint8_t kind, const std::string& payload) {
    return le32(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(kind) + payload;
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

// A plain socket connected to path, for peers that do what the channel's own
// ends never do.
int raw_connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = address_of(path);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A plain listening socket at path (a stand-in server or a stale file).
int raw_listen(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = address_of(path);
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_bytes(int fd, size_t size) {
    std::string out(size, '\0');
    size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(fd, out.data() + done, size - done, 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return out;
}

std::string line_of(ChildProcess& child) {
    std::string line;
    if (!child.read_line(line, kWaitMs)) return "(nothing)";
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Each test has its own runtime folder and channel name.
class LocalChannel : public ::testing::Test {
protected:
    LocalChannel() : env_("XDG_RUNTIME_DIR", runtime_.path().c_str()) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = std::string("qev-test-") + std::to_string(getpid()) + "-" + info->name();
        for (char& c : name_)
            if (c == '/') c = '-';
    }
    std::string path() const { return runtime_.path() + "/" + name_ + ".sock"; }

    TempDir runtime_;
    ScopedEnv env_;
    std::string name_;
    std::string error_;
};

TEST(LocalChannelNames, UsageLinkNameAndSocketPaths) {
    EXPECT_EQ(user_channel_name(""), "qev-connect-ui-14650fb0739d0383");
    EXPECT_EQ(user_channel_name("/home/u/.config/qev-connect"), "qev-connect-ui-9b25be28327e751c");

    TempDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    set_system_folder("/some/folder");
    struct Case {
        std::string name;
        bool system;
        std::string path;
    } cases[] = {
        {"QEVConnectAgent", true, "/some/folder/QEVConnectAgent.sock"},
        {"qev-connect-ui-x", false, runtime.path() + "/qev-connect-ui-x.sock"},
        {"", false, ""},
        {"a/b", false, ""},
        {"..", true, ""},
        {std::string(120, 'n'), true, ""},  // longer than a socket address holds
    };
    for (const Case& c : cases) EXPECT_EQ(pipe_path(c.name, c.system), c.path) << c.name;
    set_system_folder("");
    EXPECT_EQ(pipe_path("QEVConnectAgent", true), "/run/qev-connect/QEVConnectAgent.sock");
    // The system channels live in the machine's run folder, wherever it is moved.
    ScopedEnv run_env("QEV_CONNECT_RUN_DIR", runtime.path().c_str());
    EXPECT_EQ(pipe_path("QEVConnectAgent", true), runtime.path() + "/QEVConnectAgent.sock");
}

TEST_F(LocalChannel, MessagesOfEverySizeTravelWholeBothWays) {
    Server server;
    Inbox server_inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Client client;
    Inbox client_inbox(client);
    ASSERT_TRUE(client.connect(name_, false, error_)) << error_;
    EXPECT_EQ(describe(server_inbox.next()), "connected 1");
    const size_t sizes[] = {0, 1, 65530, 65531, 65536, 200000, kMaxPayload};
    for (const size_t size : sizes) {
        const std::string payload = pattern(size);
        const auto kind = static_cast<uint8_t>(size % 250 + 1);
        ASSERT_TRUE(client.send(kind, payload)) << size;
        Event up = server_inbox.next();
        EXPECT_EQ(describe(up), "message 1 kind " + std::to_string(kind) + " size " + std::to_string(size));
        EXPECT_TRUE(up.payload == payload) << size;

        ASSERT_TRUE(server.send(1, kind, payload)) << size;
        Event down = client_inbox.next();
        EXPECT_EQ(describe(down), "message 0 kind " + std::to_string(kind) + " size " + std::to_string(size));
        EXPECT_TRUE(down.payload == payload) << size;
    }
}

// What a server makes of bytes a peer writes: frames of every allowed length
// arrive whole however they are cut; a length field outside 1..kMaxFrame ends
// that peer at once, while the peer still holds its end open.
TEST_F(LocalChannel, ServerReadsFramesAndEndsAPeerWithABadLength) {
    const std::string big = pattern(kMaxPayload);
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> events;  // after "connected 1"
    } cases[] = {
        {"empty payload", frame(9, ""), {"message 1 kind 9 size 0"}},
        {"two frames in one write", frame(2, "ab") + frame(3, "cde"),
         {"message 1 kind 2 size 2", "message 1 kind 3 size 3"}},
        {"largest frame", frame(4, big), {"message 1 kind 4 size 1048575"}},
        {"length 0", le32(0) + "xxxx", {"disconnected 1"}},
        {"length one over the limit", le32(kMaxFrame + 1) + "x", {"disconnected 1"}},
        {"length 0xffffffff", le32(0xffffffffu), {"disconnected 1"}},
        {"good frame, then a bad one", frame(5, "ok") + le32(kMaxFrame + 1),
         {"message 1 kind 5 size 2", "disconnected 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        Inbox inbox(server);
        ASSERT_TRUE(server.start(name_, false, error_)) << error_;
        Fd peer(raw_connect(path()));
        ASSERT_GE(peer.get(), 0);
        // The bytes go in small, uneven pieces.
        for (size_t at = 0; at < c.bytes.size(); at += 3000)
            ASSERT_TRUE(send_all(peer.get(), c.bytes.substr(at, 3000)));
        std::vector<std::string> want{"connected 1"};
        want.insert(want.end(), c.events.begin(), c.events.end());
        EXPECT_EQ(describe(inbox.until(want.size())), want);
        if (c.events.back().rfind("disconnected", 0) == 0) {
            EXPECT_TRUE(server.peers().empty());
            EXPECT_FALSE(server.send(1, 1, "x"));
        }
    }
}

TEST_F(LocalChannel, ClientEndsItsConnectionOnABadLength) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* event;
        bool still_connected;
    } cases[] = {
        {"empty payload", frame(7, ""), "message 0 kind 7 size 0", true},
        {"length 0", le32(0) + "yyyy", "disconnected 0", false},
        {"length one over the limit", le32(kMaxFrame + 1), "disconnected 0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A stand-in server of our own user that writes raw bytes.
        Fd listener(raw_listen(path()));
        ASSERT_GE(listener.get(), 0);
        Client client;
        Inbox inbox(client);
        ASSERT_TRUE(client.connect(name_, false, error_)) << error_;
        Fd end(accept(listener.get(), nullptr, nullptr));
        ASSERT_TRUE(send_all(end.get(), c.bytes));
        EXPECT_EQ(describe(inbox.next()), c.event);
        EXPECT_EQ(client.connected(), c.still_connected);
    }
}

TEST_F(LocalChannel, EmptyPayloadIsAFrameOfLengthOne) {
    Server server;
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    Fd peer(raw_connect(path()));
    ASSERT_EQ(describe(inbox.next()), "connected 1");
    ASSERT_TRUE(server.send(1, 7, ""));
    EXPECT_EQ(read_bytes(peer.get(), 5), std::string("\x01\x00\x00\x00\x07", 5));
}

// A payload one byte over the limit is refused before anything is written,
// and the connection it was meant for ends, on either side.
TEST_F(LocalChannel, OversizedPayloadIsRefusedAndEndsThatConnection) {
    const std::string too_long(kMaxPayload + 1, 'z');
    for (const bool from_server : {false, true}) {
        SCOPED_TRACE(from_server ? "server sends" : "client sends");
        Server server;
        Inbox server_inbox(server);
        ASSERT_TRUE(server.start(name_, false, error_)) << error_;
        Client client;
        Inbox client_inbox(client);
        ASSERT_TRUE(client.connect(name_, false, error_)) << error_;
        ASSERT_EQ(describe(server_inbox.next()), "connected 1");
        if (from_server) {
            EXPECT_FALSE(server.send(1, 1, too_long));
        } else {
            EXPECT_FALSE(client.send(1, too_long));
        }
        // Nothing but the end reaches either side.
        EXPECT_EQ(describe(server_inbox.next()), "disconnected 1");
        EXPECT_EQ(describe(client_inbox.next()), "disconnected 0");
        EXPECT_FALSE(client.connected());
        EXPECT_FALSE(client.send(1, "late"));
        EXPECT_TRUE(server.peers().empty());
    }
}

// Numbers count up over the server's life, never reused, also across a
// restart; peers lists those not ended, ascending.
TEST_F(LocalChannel, PeerNumbersAreNeverReused) {
    Server server;
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    std::vector<std::unique_ptr<Client>> clients(6);
    struct Step {
        const char* action;  // "connect N", "close N", "restart"
        std::vector<std::string> events;
        std::vector<uint32_t> peers;
    } steps[] = {
        {"connect 0", {"connected 1"}, {1}},
        {"connect 1", {"connected 2"}, {1, 2}},
        {"connect 2", {"connected 3"}, {1, 2, 3}},
        {"close 0", {"disconnected 1"}, {2, 3}},
        {"connect 3", {"connected 4"}, {2, 3, 4}},
        {"close 2", {"disconnected 3"}, {2, 4}},
        {"restart", {}, {}},
        {"connect 4", {"connected 5"}, {5}},
        {"connect 5", {"connected 6"}, {5, 6}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        const std::string action = s.action;
        if (action == "restart") {
            ASSERT_TRUE(server.start(name_, false, error_)) << error_;
        } else {
            const int i = action.back() - '0';
            if (action.rfind("connect", 0) == 0) {
                clients[i] = std::make_unique<Client>();
                ASSERT_TRUE(clients[i]->connect(name_, false, error_)) << error_;
            } else {
                clients[i]->close();
            }
        }
        EXPECT_EQ(describe(inbox.until(s.events.size())), s.events);
        EXPECT_EQ(server.peers(), s.peers);
    }
}

// Clients that connect and write at once, several at the same time: each
// peer's connect event comes before its messages.
TEST_F(LocalChannel, ConnectEventComesBeforeThePeersMessages) {
    Server server;
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    constexpr int kClients = 8, kMessages = 5;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Client>> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients[i] = std::make_unique<Client>();
        threads.emplace_back([&, i] {
            std::string error;
            if (!clients[i]->connect(name_, false, error)) return;
            for (int m = 0; m < kMessages; ++m) clients[i]->send(1, std::to_string(m));
        });
    }
    for (auto& t : threads) t.join();
    const auto events = inbox.until(kClients * (1 + kMessages));
    ASSERT_EQ(events.size(), static_cast<size_t>(kClients * (1 + kMessages)));
    std::map<uint32_t, int> seen;  // peer -> its messages so far
    for (const Event& e : events) {
        if (e.connected) {
            EXPECT_EQ(seen.count(e.peer), 0u) << e.peer;
            seen[e.peer] = 0;
        } else {
            ASSERT_EQ(seen.count(e.peer), 1u) << "message before connect from " << e.peer;
            EXPECT_EQ(e.payload, std::to_string(seen[e.peer]++));
        }
    }
}

// Stopping one end wakes every thread of the channel that waits to read or
// to write; the write time-out is set far beyond any test's life, so only the
// stop can end a blocked write.
TEST_F(LocalChannel, StopAndCloseWakeBlockedReadsAndWrites) {
    ChannelTimings patient;
    patient.write_timeout_ms = 3600 * 1000;
    const std::string big = pattern(kMaxPayload);
    enum class Case { server_stop_while_clients_read, client_close_while_reading, server_stop_while_writing,
                      client_close_while_writing };
    for (const Case c : {Case::server_stop_while_clients_read, Case::client_close_while_reading,
                         Case::server_stop_while_writing, Case::client_close_while_writing}) {
        SCOPED_TRACE(static_cast<int>(c));
        Server server(patient);
        Inbox server_inbox(server);
        ASSERT_TRUE(server.start(name_, false, error_)) << error_;
        switch (c) {
        case Case::server_stop_while_clients_read: {
            Client a, b;
            Inbox a_inbox(a), b_inbox(b);
            ASSERT_TRUE(a.connect(name_, false, error_));
            ASSERT_TRUE(b.connect(name_, false, error_));
            ASSERT_EQ(server_inbox.until(2).size(), 2u);
            server.stop();
            EXPECT_FALSE(server.running());
            EXPECT_TRUE(server.take_events().empty());
            EXPECT_TRUE(server.peers().empty());
            EXPECT_EQ(describe(a_inbox.next()), "disconnected 0");
            EXPECT_EQ(describe(b_inbox.next()), "disconnected 0");
            // The socket file is gone with the server.
            EXPECT_NE(access(path().c_str(), F_OK), 0);
            break;
        }
        case Case::client_close_while_reading: {
            Client a;
            ASSERT_TRUE(a.connect(name_, false, error_));
            ASSERT_EQ(describe(server_inbox.next()), "connected 1");
            ASSERT_TRUE(server.send(1, 3, "unread"));
            a.close();
            EXPECT_FALSE(a.connected());
            EXPECT_TRUE(a.take_events().empty());
            EXPECT_EQ(describe(server_inbox.next()), "disconnected 1");
            break;
        }
        case Case::server_stop_while_writing: {
            // A peer that never reads: the server's write fills its buffer and waits.
            Fd peer(raw_connect(path()));
            ASSERT_EQ(describe(server_inbox.next()), "connected 1");
            EXPECT_TRUE(server.send(1, 1, big));  // queued
            ASSERT_EQ(read_bytes(peer.get(), 5).size(), 5u);  // the write is under way
            server.stop();
            EXPECT_FALSE(server.send(1, 1, "late"));
            break;
        }
        case Case::client_close_while_writing: {
            server.stop();
            Fd listener(raw_listen(path()));  // a server that never reads
            Client a(patient);
            ASSERT_TRUE(a.connect(name_, false, error_));
            Fd end(accept(listener.get(), nullptr, nullptr));
            auto sent = std::async(std::launch::async, [&] { return a.send(1, big); });
            ASSERT_EQ(read_bytes(end.get(), 5).size(), 5u);  // the write is under way
            a.close();
            EXPECT_FALSE(sent.get());
            break;
        }
        }
    }
}

// A peer that does not read is ended after the write time-out; the others
// go on.
TEST_F(LocalChannel, SendToAPeerThatDoesNotReadTimesOut) {
    ChannelTimings quick;
    quick.write_timeout_ms = 50;
    Server server(quick);
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    Fd stuck(raw_connect(path()));
    ASSERT_EQ(describe(inbox.next()), "connected 1");
    Client other;
    Inbox other_inbox(other);
    ASSERT_TRUE(other.connect(name_, false, error_));
    ASSERT_EQ(describe(inbox.next()), "connected 2");

    EXPECT_TRUE(server.send(1, 1, pattern(kMaxPayload)));  // queued; never written whole
    EXPECT_EQ(describe(inbox.next()), "disconnected 1");
    EXPECT_FALSE(server.send(1, 1, "x"));
    EXPECT_TRUE(server.send(2, 1, "still here"));
    EXPECT_EQ(other_inbox.next().payload, "still here");
    server.broadcast(2, "all");
    EXPECT_EQ(other_inbox.next().payload, "all");
}

// A peer that never reads does not hold the others up: the owner's sends
// return at once (the write time-out is far beyond any test's life), the
// reading peer gets every message, and the stalled one is ended once its
// queue has no room.
TEST_F(LocalChannel, AStalledPeerDelaysNoOtherPeer) {
    ChannelTimings patient;
    patient.write_timeout_ms = 3600 * 1000;
    Server server(patient);
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    Fd stalled(raw_connect(path()));
    ASSERT_EQ(describe(inbox.next()), "connected 1");
    Client reader;
    Inbox reader_inbox(reader);
    ASSERT_TRUE(reader.connect(name_, false, error_)) << error_;
    ASSERT_EQ(describe(inbox.next()), "connected 2");

    const std::string big = pattern(kMaxPayload);
    // Each broadcast off the test's thread, so that one that waits on the
    // stalled peer shows as a missing message rather than a hung test; the
    // next goes when the reading peer has the one before.
    bool all_came = true;
    std::vector<std::future<void>> broadcasts;
    for (int i = 0; i < 4 && all_came; ++i) {
        const auto kind = static_cast<uint8_t>(i + 1);
        broadcasts.push_back(std::async(std::launch::async, [&server, &big, kind] { server.broadcast(kind, big); }));
        const std::string got = describe(reader_inbox.next());
        all_came = got == "message 0 kind " + std::to_string(kind) + " size 1048575";
        EXPECT_TRUE(all_came) << i << ": " << got;
    }
    if (all_came) {
        EXPECT_EQ(describe(inbox.next()), "disconnected 1");
        EXPECT_EQ(server.peers(), std::vector<uint32_t>{2});
    }
    server.stop();  // also frees a broadcast that waits
    for (auto& b : broadcasts) b.get();
}

// A peer that stops in the middle of a frame is ended after the frame
// time-out; one that sends nothing between frames stays.
TEST_F(LocalChannel, APeerThatStopsInsideAFrameIsEnded) {
    ChannelTimings quick;
    quick.frame_timeout_ms = 50;
    Server server(quick);
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    Client quiet;
    ASSERT_TRUE(quiet.connect(name_, false, error_)) << error_;
    ASSERT_EQ(describe(inbox.next()), "connected 1");
    Fd partial(raw_connect(path()));
    ASSERT_EQ(describe(inbox.next()), "connected 2");
    ASSERT_TRUE(send_all(partial.get(), frame(3, "done") + le32(100) + "\x04" + "only part"));
    EXPECT_EQ(describe(inbox.until(2)), (std::vector<std::string>{"message 2 kind 3 size 4", "disconnected 2"}));
    EXPECT_EQ(read_bytes(partial.get(), 1), "");  // closed by the server
    EXPECT_EQ(server.peers(), std::vector<uint32_t>{1});
    ASSERT_TRUE(server.send(1, 1, "still here"));
    ASSERT_TRUE(quiet.send(2, "and here"));
    EXPECT_EQ(describe(inbox.next()), "message 1 kind 2 size 8");
}

size_t process_threads() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

// Whether the server closed fd before the deadline.
bool closed_by_server(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) return false;
        char byte;
        const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// Many connections that announce the largest frame and send a byte of it: the
// server takes the most peers its limits allow, closes the rest unanswered,
// and holds neither a thread nor the announced memory for any of them.
TEST_F(LocalChannel, ConnectionsPastTheLimitAreClosedAndAnnouncedFramesCostNothing) {
    ChannelTimings patient;
    patient.frame_timeout_ms = 3600 * 1000;
    const ChannelLimits limits;  // the product's
    constexpr size_t kConnections = 200;
    Server server(patient, limits);
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    const size_t threads_before = process_threads();
    const size_t kib_before = resident_kib();

    const size_t admitted = std::min(limits.peers, limits.peers_per_user);
    std::vector<std::unique_ptr<Fd>> peers;
    for (size_t i = 0; i < kConnections; ++i) {
        peers.push_back(std::make_unique<Fd>(raw_connect(path())));
        ASSERT_GE(peers.back()->get(), 0) << i;
        // Those past the limits may be closed already.
        const bool sent = send_all(peers.back()->get(), le32(kMaxFrame) + "\x01" + "x");
        if (i < admitted) {
            ASSERT_TRUE(sent) << i;
        }
    }
    EXPECT_EQ(inbox.until(admitted).size(), admitted);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    size_t closed = 0;
    for (size_t i = admitted; i < kConnections; ++i) closed += closed_by_server(peers[i]->get(), deadline) ? 1 : 0;
    EXPECT_EQ(closed, kConnections - admitted);
    EXPECT_EQ(server.peers().size(), admitted);
    EXPECT_TRUE(server.take_events().empty());  // no more connects, no messages

    EXPECT_LE(process_threads(), threads_before);
    const size_t grown_kib = resident_kib() - std::min(resident_kib(), kib_before);
    EXPECT_LT(grown_kib, 16u * 1024) << "announced frames took memory";

    // The admitted peers are served; a place freed is taken again.
    peers[0]->close();
    EXPECT_EQ(describe(inbox.next()), "disconnected 1");
    Client late;
    Inbox late_inbox(late);
    ASSERT_TRUE(late.connect(name_, false, error_)) << error_;
    EXPECT_EQ(describe(inbox.next()), "connected " + std::to_string(admitted + 1));
}

TEST_F(LocalChannel, OneServerPerNameAndStaleFilesAreReplaced) {
    enum class There { nothing, stale_file, our_server, plain_listener };
    struct Case {
        There there;
        const char* error;  // nullptr: starts
    } cases[] = {
        {There::nothing, nullptr},
        {There::stale_file, nullptr},
        {There::our_server, "the channel is in use"},
        {There::plain_listener, "the channel is in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.there));
        Server first;
        std::unique_ptr<Fd> raw;
        if (c.there == There::stale_file) {
            // A server that ended without removing its socket file.
            Fd(raw_listen(path()));
            ASSERT_EQ(access(path().c_str(), F_OK), 0);
        } else if (c.there == There::our_server) {
            ASSERT_TRUE(first.start(name_, false, error_));
        } else if (c.there == There::plain_listener) {
            raw = std::make_unique<Fd>(raw_listen(path()));
        }
        Server second;
        std::string error;
        EXPECT_EQ(second.start(name_, false, error), c.error == nullptr);
        EXPECT_EQ(error, c.error == nullptr ? "" : c.error);
        if (c.error == nullptr) {
            Client client;
            EXPECT_TRUE(client.connect(name_, false, error)) << error;
        }
    }
}

// Nothing there, or a server that never takes its callers: the client gives
// up after its waits for room.
TEST_F(LocalChannel, ClientFindsNoOneWhereNothingServes) {
    ChannelTimings brief;
    brief.busy_wait_ms = 20;
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "nothing there");
        std::vector<std::unique_ptr<Fd>> held;
        if (busy) {
            held.push_back(std::make_unique<Fd>(raw_listen(path())));
            ASSERT_EQ(listen(held.back()->get(), 0), 0);
            // Fill its queue of new connections.
            for (;;) {
                held.push_back(std::make_unique<Fd>(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
                const sockaddr_un a = address_of(path());
                if (connect(held.back()->get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) break;
            }
            ASSERT_EQ(errno, EAGAIN);
        }
        Client client(brief);
        EXPECT_FALSE(client.connect(name_, false, error_));
        EXPECT_EQ(error_, "no one is there");
        EXPECT_FALSE(client.connected());
        EXPECT_FALSE(client.send(1, "x"));
    }
}

// ---------------------------------------------------------------- users

class LocalChannelUsers : public LocalChannel {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        user_.emplace("qevtestchan");
        ASSERT_TRUE(user_->ok());
    }
    std::string uid() const { return std::to_string(user_->uid); }
    std::string gid() const { return std::to_string(user_->gid); }

    std::optional<test::TestUser> user_;
};

// A process of another user that reaches a user-mode socket (the folder and
// file are opened up here, so that only the peer check stands) is closed
// unanswered and gets no number; our own next client is peer 1.
TEST_F(LocalChannelUsers, UserModeServerRefusesAPeerOfAnotherUser) {
    Server server;
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, false, error_)) << error_;
    ASSERT_EQ(chmod(runtime_.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(path().c_str(), 0666), 0);
    ChildProcess foreign(test_program("channel_peer"), {"frame", uid(), gid(), path(), "1", "report"});
    EXPECT_EQ(line_of(foreign), "closed");
    EXPECT_EQ(foreign.wait(kWaitMs), 0);
    ASSERT_EQ(chmod(runtime_.path().c_str(), 0700), 0);

    Client own;
    ASSERT_TRUE(own.connect(name_, false, error_)) << error_;
    ASSERT_TRUE(own.send(1, "mine"));
    EXPECT_EQ(describe(inbox.until(2)), (std::vector<std::string>{"connected 1", "message 1 kind 1 size 4"}));
}

// A socket of another user where our channel should be is not talked to.
TEST_F(LocalChannelUsers, UserModeClientRefusesAServerOfAnotherUser) {
    ChildProcess squatter(test_program("instance_peer"), {"serve", uid(), gid(), path()});
    ASSERT_EQ(line_of(squatter), "ready");
    Client client;
    EXPECT_FALSE(client.connect(name_, false, error_));
    EXPECT_EQ(error_, "the channel is not the one expected");
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(line_of(squatter), "received 0");
}

// System mode: the server (root) talks with root and the user signed in at
// the seat only; nobody else can make the channel or pose as its server.
class LocalChannelSystem : public LocalChannelUsers {
protected:
    void SetUp() override {
        LocalChannelUsers::SetUp();
        if (IsSkipped()) return;
        // Made private like any fresh folder: the server opens it for users to enter.
        set_system_folder(folder_.path());
    }
    void TearDown() override {
        set_system_folder("");
        set_console_user_lookup(nullptr);
    }
    std::string system_path() const { return folder_.path() + "/" + name_ + ".sock"; }

    TempDir folder_;
};

TEST_F(LocalChannelSystem, OnlyTheSeatUserAndRootAreServed) {
    struct Case {
        const char* what;
        bool seat_is_test_user;
        const char* answer;
    } cases[] = {
        {"the seat user", true, "got 2 status"},
        {"a user not at the seat", false, "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uid_t seat = c.seat_is_test_user ? user_->uid : user_->uid + 1;
        set_console_user_lookup([seat] { return std::optional<uid_t>(seat); });
        Server server;
        Inbox inbox(server);
        ASSERT_TRUE(server.start(name_, true, error_)) << error_;
        struct stat st {};
        ASSERT_EQ(stat(system_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666u);  // anyone may knock; the peer check decides
        ChildProcess user(test_program("channel_peer"), {"frame", uid(), gid(), system_path(), "2", "refresh"});
        if (c.seat_is_test_user) {
            EXPECT_EQ(describe(inbox.until(2)), (std::vector<std::string>{"connected 1", "message 1 kind 2 size 7"}));
            EXPECT_TRUE(server.send(1, 2, "status"));
        }
        EXPECT_EQ(line_of(user), c.answer);
        EXPECT_EQ(user.wait(kWaitMs), 0);
        // Root is always served.
        Client root;
        EXPECT_TRUE(root.connect(name_, true, error_)) << error_;
    }
}

// The limits hold per user: root's connections past its share are closed,
// and still the seat's user gets in, up to the limit of all peers.
TEST_F(LocalChannelSystem, PeerLimitsHoldPerUserAndInAll) {
    set_console_user_lookup([uid = user_->uid] { return std::optional<uid_t>(uid); });
    ChannelLimits limits;
    limits.peers_per_user = 2;
    limits.peers = 3;
    Server server({}, limits);
    Inbox inbox(server);
    ASSERT_TRUE(server.start(name_, true, error_)) << error_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    std::vector<std::unique_ptr<Fd>> root;
    for (int i = 0; i < 3; ++i) root.push_back(std::make_unique<Fd>(raw_connect(system_path())));
    EXPECT_EQ(describe(inbox.until(2)), (std::vector<std::string>{"connected 1", "connected 2"}));
    EXPECT_TRUE(closed_by_server(root[2]->get(), deadline));  // root's third

    ChildProcess seat_user(test_program("channel_peer"), {"frame", uid(), gid(), system_path(), "2", "refresh"});
    EXPECT_EQ(describe(inbox.until(2)), (std::vector<std::string>{"connected 3", "message 3 kind 2 size 7"}));
    // All three places are taken: the user's second connection is closed.
    ChildProcess second(test_program("channel_peer"), {"frame", uid(), gid(), system_path(), "2", "refresh"});
    EXPECT_EQ(line_of(second), "closed");
    EXPECT_EQ(second.wait(kWaitMs), 0);
    EXPECT_TRUE(server.send(3, 2, "status"));
    EXPECT_EQ(line_of(seat_user), "got 2 status");
    EXPECT_EQ(seat_user.wait(kWaitMs), 0);
    EXPECT_EQ(describe(inbox.next()), "disconnected 3");
    EXPECT_EQ(server.peers(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(LocalChannelSystem, AUserCannotMakeTheChannel) {
    set_console_user_lookup([uid = user_->uid] { return std::optional<uid_t>(uid); });
    Server server;
    ASSERT_TRUE(server.start(name_, true, error_)) << error_;
    ChildProcess user(test_program("channel_peer"), {"serve", uid(), gid(), folder_.path(), name_});
    EXPECT_EQ(line_of(user), "failed: the channel is in use");
    EXPECT_EQ(user.wait(kWaitMs), 0);
    // The server goes on serving.
    Client client;
    EXPECT_TRUE(client.connect(name_, true, error_)) << error_;
}

TEST_F(LocalChannelSystem, ClientRefusesAServerThatIsNotRoot) {
    ChildProcess squatter(test_program("instance_peer"), {"serve", uid(), gid(), system_path()});
    ASSERT_EQ(line_of(squatter), "ready");
    Client client;
    EXPECT_FALSE(client.connect(name_, true, error_));
    EXPECT_EQ(error_, "the channel is not the one expected");
    EXPECT_EQ(line_of(squatter), "received 0");
}

}  // namespace
}  // namespace remote::local
