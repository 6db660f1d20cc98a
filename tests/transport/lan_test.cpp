/*
 * Tests LAN discovery: the query and reply datagram formats, directed broadcast addresses, the
 * lookup deadline, lan_lookup against a hand-driven socket, and LanResponder on loopback.
 * UdpSocket is a bound test socket that either plays a fake host answering one query (answer_with)
 * or watches and counts what arrives. LanResponderTest starts the responder on an ephemeral
 * loopback port. It reads the ID under a mutex, so tests can change the ID while the responder's
 * thread runs, and to_responder points lookups at that port. The flood tests send many queries and
 * bound the answers by the number of one-second windows the flood touched.
 */
#include "transport/lan.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace remote {
namespace {

using Bytes = std::vector<uint8_t>;

const std::array<uint8_t, 32> kFingerprint = [] {
    std::array<uint8_t, 32> f{};
    // The bytes are 0xA0 to 0xBF, a fixed pattern so a reply's 32-byte fingerprint can be compared
    // exactly.
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(0xA0 + i);
    return f;
}();

template <class Condition>
bool wait_until(Condition condition, int timeout_ms) {
    // The deadline is fixed once in microseconds. The condition is polled every millisecond, and
    // false is returned only after timeout_ms has passed without it becoming true. Tests use this
    // to wait for counters the responder's thread updates.
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    while (!condition()) {
        if (now_us() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A plain UDP socket on a loopback address, for sending hand-made datagrams
// and watching what arrives.
class UdpSocket {
public:
    explicit UdpSocket(const std::string& address = "127.0.0.1") {
        // Binding port 0 lets the kernel pick a free port, read back with getsockname. Without
        // address reuse the port stays held, which the taken-port test relies on. Other 127.0.0.x
        // addresses give distinct senders on loopback. bound_ records whether socket and bind both
        // worked.
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t length = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~UdpSocket() { close_socket(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    void send_to(uint16_t port, const uint8_t* data, size_t size, const std::string& address = "127.0.0.1") {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        // A failed ASSERT here only leaves this helper; the calling test carries on.
        ASSERT_EQ(sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), static_cast<ssize_t>(size));
    }
    void send_to(uint16_t port, const Bytes& b) { send_to(port, b.data(), b.size()); }

    // Next datagram within timeout_ms; false when none came.
    bool receive(Bytes& out, int timeout_ms, sockaddr_in* from = nullptr) {
        // With timeout_ms 0 the poll is skipped and only a non-blocking read is tried, which is
        // how drain sees only datagrams already queued. Datagrams over 256 bytes are truncated by
        // recvfrom.
        if (timeout_ms > 0 && poll_socket(fd_, true, false, timeout_ms) <= 0) return false;
        uint8_t buffer[256];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &length);
        if (n < 0) return false;
        out.assign(buffer, buffer + n);
        if (from) *from = sender;
        return true;
    }
    // Datagrams already waiting, without blocking.
    size_t drain() {
        // Counts datagrams until a read finds nothing queued.
        size_t count = 0;
        Bytes ignored;
        while (receive(ignored, 0)) ++count;
        return count;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

// Turns std::array packets into Bytes for comparison and sending.
Bytes to_bytes(const auto& array) { return Bytes(array.begin(), array.end()); }

LanReply reply_for(const std::string& id, uint16_t port) {
    LanReply r;
    // Copies exactly nine characters, so id must hold at least nine.
    std::memcpy(r.id.data(), id.data(), 9);
    r.port = port;
    r.fingerprint = kFingerprint;
    return r;
}

// ---- packets ----

TEST(LanPackets, IdMustBeNineDigits) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {{"123456789", true}, {"000000000", true}, {"12345678", false}, {"1234567890", false},
                 {"12345678a", false}, {"", false},         {"1234 6789", false}, {"-23456789", false}};
    // Only exactly nine ASCII digits pass. Leading zeros are fine; spaces, signs, letters and
    // other lengths are refused.
    for (const auto& c : cases) EXPECT_EQ(is_lan_id(c.text), c.ok) << c.text;
}

TEST(LanPackets, QueryAndReplyLayout) {
    const Bytes query = to_bytes(make_lan_query("123456789"));
    // Query: six fixed bytes followed by the nine ID digits, 15 bytes in all.
    EXPECT_EQ(std::string(query.begin(), query.end()), "QEVCQ1123456789");

    const Bytes reply = to_bytes(make_lan_reply(reply_for("987654321", 0x1234)));
    // Reply: the same six-byte prefix with byte 4 differing, the ID, a big-endian TCP port at
    // bytes 15 and 16, then the 32-byte fingerprint: 15+2+32 = 49.
    ASSERT_EQ(reply.size(), 49u);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 15), "QEVCR1987654321");
    EXPECT_EQ(reply[15], 0x12);  // big-endian port
    EXPECT_EQ(reply[16], 0x34);
    EXPECT_EQ(Bytes(reply.begin() + 17, reply.end()), to_bytes(kFingerprint));

    LanQuery q;
    ASSERT_TRUE(parse_lan_query(query.data(), query.size(), q));
    EXPECT_EQ(std::string(q.id.begin(), q.id.end()), "123456789");
    LanReply r;
    ASSERT_TRUE(parse_lan_reply(reply.data(), reply.size(), r));
    EXPECT_EQ(std::string(r.id.begin(), r.id.end()), "987654321");
    EXPECT_EQ(r.port, 0x1234);
    EXPECT_EQ(r.fingerprint, kFingerprint);
}

TEST(LanPackets, MalformedDatagramsAreRefused) {
    const Bytes query = to_bytes(make_lan_query("123456789"));
    const Bytes reply = to_bytes(make_lan_reply(reply_for("123456789", 47800)));
    // Both helpers take their packet by value, so each bad variant starts from the good packet.
    auto changed = [](Bytes b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    auto resized = [](Bytes b, size_t size) {
        b.resize(size, '0');
        return b;
    };
    // Refused queries: lengths 14 and 16, altered prefix bytes, a non-digit in the ID ('/' is the
    // byte just below '0'), and empty.
    const Bytes bad_queries[] = {resized(query, 14), resized(query, 16), changed(query, 0, 'X'),
                                 changed(query, 3, 'X'), changed(query, 5, '2'), changed(query, 4, 'R'),
                                 changed(query, 14, 'x'), changed(query, 6, '/'), Bytes{}};
    for (const Bytes& b : bad_queries) {
        LanQuery q;
        EXPECT_FALSE(parse_lan_query(b.data(), b.size(), q)) << std::string(b.begin(), b.end());
    }
    // Refused replies: lengths 48 and 50, altered prefix bytes, ':' (the byte just above '9') in
    // the ID, port 0, a query, and empty.
    const Bytes bad_replies[] = {resized(reply, 48),        resized(reply, 50),        changed(reply, 5, '2'),
                                 changed(reply, 0, 'q'),     changed(reply, 4, 'Q'),    changed(reply, 10, ':'),
                                 changed(changed(reply, 15, 0), 16, 0), query, Bytes{}};
    for (const Bytes& b : bad_replies) {
        LanReply r;
        EXPECT_FALSE(parse_lan_reply(b.data(), b.size(), r)) << std::string(b.begin(), b.end());
    }
    // A port whose low byte is 0 is still a real port.
    LanReply r;
    const Bytes high = changed(reply, 16, 0);
    // 47800 with its low byte zeroed is 47616, a valid port; only a port of 0 was refused above.
    EXPECT_TRUE(parse_lan_reply(high.data(), high.size(), r));
}

TEST(LanBroadcast, DirectedBroadcastFromPrefix) {
    auto ip = [](const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return ntohl(a.s_addr);
    };
    const struct {
        const char* address;
        const char* mask;
        const char* broadcast;  // null: none
    } cases[] = {
        {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"10.0.0.5", "255.255.255.252", "10.0.0.7"},  // /30
        {"172.16.5.4", "255.255.240.0", "172.16.15.255"},
        {"100.1.1.1", "128.0.0.0", "127.255.255.255"},  // /1
        {"10.0.0.4", "255.255.255.254", nullptr},       // /31
        {"10.0.0.4", "255.255.255.255", nullptr},       // /32
        {"10.0.0.4", "0.0.0.0", nullptr},               // /0
    };
    for (const auto& c : cases) {
        uint32_t b = 0;
        const bool ok = directed_broadcast(ip(c.address), ip(c.mask), b);
        EXPECT_EQ(ok, c.broadcast != nullptr) << c.address << "/" << c.mask;
        // b is compared only when a broadcast is expected, because on refusal its value is not
        // part of the contract.
        if (ok && c.broadcast) {
            EXPECT_EQ(b, ip(c.broadcast)) << c.address << "/" << c.mask;
        }
    }
}

TEST(LanBroadcast, ThisComputersTargetsEndWithTheLimitedBroadcast) {
    // The list depends on this machine's interfaces, so only its shape is checked.
    const std::vector<std::string> targets = lan_broadcast_addresses();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), "255.255.255.255");
    for (const std::string& t : targets) EXPECT_NE(t.rfind("127.", 0), 0u) << t;  // loopback gives nothing
}

// ---- lookup against a hand-made host ----

// Waits for one query on host, then sends all datagrams back to its sender in
// one system call, so the lookup finds them queued together.
void answer_with(UdpSocket& host, const std::vector<Bytes>& datagrams) {
    Bytes query;
    sockaddr_in from{};
    ASSERT_TRUE(host.receive(query, 10000, &from));
    EXPECT_EQ(query, to_bytes(make_lan_query("123456789")));
    // sendmmsg sends every datagram to the query's sender in one call. parts and from must outlive
    // that call.
    std::vector<mmsghdr> messages(datagrams.size());
    std::vector<iovec> parts(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) {
        // iovec takes a non-const pointer; sending only reads it.
        parts[i].iov_base = const_cast<uint8_t*>(datagrams[i].data());
        parts[i].iov_len = datagrams[i].size();
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &from;
        messages[i].msg_hdr.msg_namelen = sizeof from;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    EXPECT_EQ(sendmmsg(host.fd(), messages.data(), static_cast<unsigned>(messages.size()), 0),
              static_cast<int>(messages.size()));
}

TEST(LanLookup, DeadlineIsTheTimeOutOrSixtyMillisecondsAfterTheFirstAnswer) {
    constexpr int64_t t0 = 1'000'000'000;
    struct Case {
        const char* what;
        int timeout_ms;
        std::vector<int64_t> answers_us;  // times of new peers, after the start
        int64_t deadline_us;              // after the start
    };
    const Case cases[] = {
        {"no answer", 400, {}, 400'000},
        {"an answer after 50 ms", 400, {50'000}, 110'000},
        {"later peers do not extend it", 400, {50'000, 100'000, 105'000}, 110'000},
        {"an answer near the end", 400, {380'000}, 400'000},
        {"a long time-out", 5000, {1'000'000}, 1'060'000},
    };
    for (const Case& c : cases) {
        // The deadline starts at the time-out. The first new peer moves it to 60 ms after that
        // answer if this is earlier; later peers leave it alone. For example 380 ms + 60 = 440 ms,
        // which is past 400, so 400 stays.
        LanLookupDeadline deadline(t0, c.timeout_ms);
        size_t peers = 0;
        // The running peer count is passed with each answer time.
        for (int64_t at : c.answers_us) deadline.answered(t0 + at, ++peers);
        EXPECT_EQ(deadline.deadline_us(), t0 + c.deadline_us) << c.what;
    }
}

TEST(LanLookup, IgnoresBadRepliesAndKeepsOnePeerPerAddress) {
    UdpSocket host;
    ASSERT_TRUE(host.bound());
    const Bytes good = to_bytes(make_lan_reply(reply_for("123456789", 5000)));
    Bytes port_zero = to_bytes(make_lan_reply(reply_for("123456789", 0)));
    Bytes short_reply = good;
    short_reply.pop_back();
    Bytes long_reply = good;
    long_reply.push_back(0);
    Bytes r2 = good;
    r2[5] = '2';
    const Bytes other_id = to_bytes(make_lan_reply(reply_for("123456780", 6000)));
    LanReply second_fp = reply_for("123456789", 5000);
    second_fp.fingerprint[0] ^= 0xFF;

    std::thread fake([&] {
        // Only "good" is valid and distinct. The fingerprint variant comes from the same address
        // afterwards and is dropped.
        answer_with(host, {port_zero, short_reply, long_reply, r2, other_id, good, to_bytes(make_lan_reply(second_fp))});
    });
    const int64_t start = now_us();
    // Options are the responder's UDP port and the list of target addresses.
    const std::vector<LanPeer> peers = lan_lookup("123456789", 5000, {host.port(), {"127.0.0.1"}});
    const int64_t elapsed = now_us() - start;
    fake.join();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].address, "127.0.0.1:5000");  // the reply's TCP port, not the UDP source port
    EXPECT_EQ(peers[0].fingerprint, kFingerprint);  // the first answer from an address wins
    // After the first answer the lookup waits only a short while longer.
    EXPECT_LT(elapsed, 4'000'000);
}

TEST(LanLookup, StopsAtTheFourthPeer) {
    UdpSocket host;
    ASSERT_TRUE(host.bound());
    std::vector<Bytes> replies;
    for (uint16_t port = 1001; port <= 1005; ++port)
        replies.push_back(to_bytes(make_lan_reply(reply_for("123456789", port))));
    std::thread fake([&] { answer_with(host, replies); });
    const int64_t start = now_us();
    const std::vector<LanPeer> peers = lan_lookup("123456789", 5000, {host.port(), {"127.0.0.1"}});
    const int64_t elapsed = now_us() - start;
    fake.join();
    ASSERT_EQ(peers.size(), 4u);
    for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(peers[i].address, "127.0.0.1:" + std::to_string(1001 + i));
    EXPECT_LT(elapsed, 4'000'000);
}

TEST(LanLookup, BadIdsSendNothingAndReturnAtOnce) {
    UdpSocket watcher;
    ASSERT_TRUE(watcher.bound());
    const LanLookupOptions to_watcher{watcher.port(), {"127.0.0.1"}};
    const int64_t start = now_us();
    for (const char* id : {"12345678", "1234567890", "12345678a", "", " 23456789", "12345678\n"})
        EXPECT_TRUE(lan_lookup(id, 5000, to_watcher).empty()) << id;
    EXPECT_LT(now_us() - start, 4'000'000);
    EXPECT_EQ(watcher.drain(), 0u);

    // The same watcher does see the query of a good ID.
    EXPECT_TRUE(lan_lookup("123456789", 1, to_watcher).empty());
    Bytes query;
    ASSERT_TRUE(watcher.receive(query, 5000));
    EXPECT_EQ(query, to_bytes(make_lan_query("123456789")));
}

TEST(LanLookup, SkipsTargetsThatAreNoAddress) {
    UdpSocket watcher;
    ASSERT_TRUE(watcher.bound());
    // The unparsable target is skipped and the later loopback target still gets the query.
    EXPECT_TRUE(lan_lookup("123456789", 1, {watcher.port(), {"not an address", "127.0.0.1"}}).empty());
    Bytes query;
    EXPECT_TRUE(watcher.receive(query, 5000));
}

// ---- responder on loopback ----

class LanResponderTest : public ::testing::Test {
protected:
    // The responder's current ID, changeable while it runs.
    void set_id(const std::string& id) {
        // mutex_ guards id_, because id_source's lambda reads it on the responder's thread.
        std::lock_guard<std::mutex> lock(mutex_);
        id_ = id;
    }
    std::function<std::string()> id_source() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            return id_;
        };
    }
    bool start(LanResponderOptions options = {}) {
        // An ephemeral UDP port and a loopback bind in place of the wildcard keep tests from
        // clashing and off the network. 47801 is the TCP port announced in replies.
        options.udp_port = 0;
        if (options.bind_address == "0.0.0.0") options.bind_address = "127.0.0.1";
        std::string error;
        const bool ok = responder_.start(id_source(), 47801, kFingerprint, error, options);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    // Reads the udp_port that start filled in.
    LanLookupOptions to_responder() const { return {responder_.udp_port, {"127.0.0.1"}}; }

    std::mutex mutex_;
    std::string id_ = "123456789";
    LanResponder responder_;
};

TEST_F(LanResponderTest, AnswersItsIdAndTheLookupFindsIt) {
    ASSERT_TRUE(start());
    EXPECT_NE(responder_.udp_port, 0);
    const int64_t start_time = now_us();
    const std::vector<LanPeer> peers = lan_lookup("123456789", 5000, to_responder());
    EXPECT_LT(now_us() - start_time, 4'000'000);
    ASSERT_EQ(peers.size(), 1u);
    // The peer address joins the sender's IP with the announced TCP port 47801.
    EXPECT_EQ(peers[0].address, "127.0.0.1:47801");
    EXPECT_EQ(peers[0].fingerprint, kFingerprint);

    // A near-miss ID gets no answer, so the lookup runs its full 200 ms.
    EXPECT_TRUE(lan_lookup("123456788", 200, to_responder()).empty());
}

TEST_F(LanResponderTest, IgnoresOtherIdsAndMalformedQueries) {
    ASSERT_TRUE(start());
    UdpSocket stranger;
    const uint16_t port = responder_.udp_port;
    const Bytes good = to_bytes(make_lan_query("123456789"));
    // Every digit differing once.
    for (size_t i = 0; i < 9; ++i) {
        std::string id = "123456789";
        // Each position is flipped to '0' or '1', so the ID is never equal to the responder's.
        id[i] = id[i] == '0' ? '1' : '0';
        stranger.send_to(port, to_bytes(make_lan_query(id)));
    }
    Bytes truncated = good;
    truncated.pop_back();
    Bytes padded = good;
    padded.push_back('0');
    Bytes q2 = good;
    q2[5] = '2';
    Bytes magic = good;
    magic[3] = 'X';
    Bytes letters = good;
    letters[8] = 'a';
    const Bytes a_reply = to_bytes(make_lan_reply(reply_for("123456789", 47801)));
    // 200 bytes fits the receive buffer, so it would be seen whole if echoed.
    const Bytes big(200, 'Q');
    for (const Bytes& b : {truncated, padded, q2, magic, letters, a_reply, big, Bytes{}}) stranger.send_to(port, b);

    // A good query from a second socket afterwards: once its answer is here,
    // everything the stranger sent has been handled, and nothing came back.
    UdpSocket asker;
    asker.send_to(port, good);
    Bytes answer;
    ASSERT_TRUE(asker.receive(answer, 10000));
    EXPECT_EQ(answer, to_bytes(make_lan_reply(reply_for("123456789", 47801))));
    EXPECT_EQ(stranger.drain(), 0u);
}

TEST_F(LanResponderTest, NoAnswerWithoutAnIdAndTheIdMayChange) {
    set_id("");
    ASSERT_TRUE(start());
    EXPECT_TRUE(lan_lookup("123456789", 200, to_responder()).empty());
    // The lookup may return before the responder counts the query, hence the wait. With an empty
    // ID nothing is answered.
    EXPECT_TRUE(wait_until([&] { return responder_.queries >= 1; }, 10000));
    EXPECT_EQ(responder_.replies, 0u);

    // A new ID takes effect without a restart.
    set_id("555000111");
    EXPECT_TRUE(lan_lookup("123456789", 200, to_responder()).empty());
    EXPECT_EQ(lan_lookup("555000111", 5000, to_responder()).size(), 1u);
}

TEST_F(LanResponderTest, ThrowingCallbackDoesNotEndTheResponder) {
    std::atomic<int> calls{0};
    std::string error;
    LanResponderOptions options;
    options.udp_port = 0;
    options.bind_address = "127.0.0.1";
    ASSERT_TRUE(responder_.start(
        [&]() -> std::string {
            if (calls++ == 0) throw std::runtime_error("no ID yet");
            return "123456789";
        },
        47801, kFingerprint, error, options));
    UdpSocket asker;
    asker.send_to(responder_.udp_port, to_bytes(make_lan_query("123456789")));
    // Waiting for the throwing call first means the lookup below meets the responder after the
    // exception.
    ASSERT_TRUE(wait_until([&] { return calls >= 1; }, 10000));
    EXPECT_EQ(lan_lookup("123456789", 5000, to_responder()).size(), 1u);
    EXPECT_TRUE(responder_.running);
}

TEST_F(LanResponderTest, RestartTakesTheNewPortAndFingerprint) {
    ASSERT_TRUE(start());
    std::string error;
    std::array<uint8_t, 32> other{};
    other.fill(0x11);
    LanResponderOptions options;
    options.udp_port = 0;
    options.bind_address = "127.0.0.1";
    // Calling start on a running responder takes the new TCP port and fingerprint for later
    // replies.
    ASSERT_TRUE(responder_.start(id_source(), 50000, other, error, options)) << error;
    const std::vector<LanPeer> peers = lan_lookup("123456789", 5000, to_responder());
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].address, "127.0.0.1:50000");
    EXPECT_EQ(peers[0].fingerprint, other);
}

TEST_F(LanResponderTest, StopIsPromptAndRepeatable) {
    ASSERT_TRUE(start());
    const int64_t start_time = now_us();
    // Stop must return within 5 s, clear running and socket, and be harmless when called again.
    responder_.stop();
    EXPECT_LT(now_us() - start_time, 5'000'000);
    EXPECT_FALSE(responder_.running);
    EXPECT_EQ(responder_.socket, kInvalidSocket);
    responder_.stop();
}

TEST(LanResponderStart, TakenPortIsReported) {
    // A socket without address reuse holds the port.
    UdpSocket holder;
    ASSERT_TRUE(holder.bound());
    LanResponder responder;
    LanResponderOptions options;
    options.udp_port = holder.port();
    std::string error;
    // The default bind address is the wildcard, which collides with the holder's loopback bind on
    // the same port. The exact error text is checked, and on failure running, socket and
    // id_callback are all reset.
    EXPECT_FALSE(responder.start([] { return std::string("123456789"); }, 47800, kFingerprint, error, options));
    EXPECT_EQ(error, "UDP port " + std::to_string(holder.port()) + " is taken");
    EXPECT_FALSE(responder.running);
    EXPECT_EQ(responder.socket, kInvalidSocket);
    EXPECT_FALSE(responder.id_callback);
}

TEST(LanResponderStart, SocketIsCloseOnExec) {
    LanResponder responder;
    LanResponderOptions options;
    options.udp_port = 0;
    options.bind_address = "127.0.0.1";
    std::string error;
    ASSERT_TRUE(responder.start([] { return std::string("123456789"); }, 47800, kFingerprint, error, options));
    int broadcast = 0;
    socklen_t length = sizeof broadcast;
    // The responder socket must have SO_BROADCAST set and close-on-exec.
    ASSERT_EQ(getsockopt(responder.socket, SOL_SOCKET, SO_BROADCAST, &broadcast, &length), 0);
    EXPECT_EQ(broadcast, 1);
    EXPECT_NE(fcntl(responder.socket, F_GETFD) & FD_CLOEXEC, 0);
}

// Rate limits: bounds on the answers to a flood. The limits count per second,
// so the bound allows for every one-second window the flood touched.
uint64_t windows_touched(int64_t elapsed_us) { return static_cast<uint64_t>(elapsed_us / 1'000'000) + 2; }

// windows_touched adds 2 because a span can straddle window edges: 1.3 s gives 1+2 = 3 windows.
// One sender is allowed at most 3 answers per window, while another address is still answered, so
// the limit is per sender.
TEST_F(LanResponderTest, FloodFromOneSenderGetsBoundedAnswers) {
    LanResponderOptions options;
    options.replies_per_sender = 3;
    options.replies_total = 1000;
    ASSERT_TRUE(start(options));
    UdpSocket flooder;
    const Bytes query = to_bytes(make_lan_query("123456789"));
    constexpr int kQueries = 60;
    const int64_t start_time = now_us();
    for (int i = 0; i < kQueries; ++i) flooder.send_to(responder_.udp_port, query);
    ASSERT_TRUE(wait_until([&] { return responder_.queries >= kQueries; }, 20000)) << responder_.queries;

    // Another address is still answered.
    UdpSocket other("127.0.0.2");
    ASSERT_TRUE(other.bound());
    other.send_to(responder_.udp_port, query);
    Bytes answer;
    EXPECT_TRUE(other.receive(answer, 10000));
    const int64_t elapsed = now_us() - start_time;
    // Stopping before draining means no more answers arrive while counting.
    responder_.stop();

    const size_t answered = flooder.drain();
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered, 3 * windows_touched(elapsed));
}

TEST_F(LanResponderTest, FloodFromManySendersGetsBoundedAnswersInAll) {
    LanResponderOptions options;
    options.replies_per_sender = 3;
    options.replies_total = 5;
    ASSERT_TRUE(start(options));
    const Bytes query = to_bytes(make_lan_query("123456789"));
    std::vector<std::unique_ptr<UdpSocket>> senders;
    for (int i = 1; i <= 10; ++i) {
        senders.push_back(std::make_unique<UdpSocket>("127.0.0." + std::to_string(i)));
        ASSERT_TRUE(senders.back()->bound());
    }
    const int64_t start_time = now_us();
    for (int round = 0; round < 6; ++round)
        for (auto& s : senders) s->send_to(responder_.udp_port, query);
    ASSERT_TRUE(wait_until([&] { return responder_.queries >= 60; }, 20000)) << responder_.queries;
    const int64_t elapsed = now_us() - start_time;
    responder_.stop();

    size_t answered = 0;
    for (auto& s : senders) {
        const size_t n = s->drain();
        EXPECT_LE(n, 3 * windows_touched(elapsed));
        answered += n;
    }
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered, 5 * windows_touched(elapsed));
    // Every reply the responder counted must have reached one of the senders.
    EXPECT_EQ(answered, responder_.replies);
}

}  // namespace
}  // namespace remote
