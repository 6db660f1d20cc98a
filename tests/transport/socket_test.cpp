/*
 * Tests the socket layer against real loopback TCP. It covers address parsing and formatting,
 * error texts, the clock, connect_tcp, Listener, the non-blocking socket pair, poll_socket, the
 * send and receive helpers, and the local address and name queries. TcpPair gives a test one
 * connected pair and closes both ends when it is destroyed. A test that closes an end early sets
 * it to kInvalidSocket, so the destructor is not handed that descriptor again. Timing tests
 * measure with now_us and check a lower bound at the requested time-out and an upper bound of 5 s.
 * So a call that ends early fails the lower check, and one whose deadline restarts on each wait
 * fails the upper check.
 */
#include "transport/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace remote {
namespace {

// Reads the descriptor flags; a failed fcntl counts as not set.
bool has_cloexec(Socket s) {
    int flags = ::fcntl(s, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// Reads the file status flags, where O_NONBLOCK lives.
bool is_nonblocking(Socket s) {
    int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK);
}

// now_us counts microseconds, so dividing by 1000 gives whole milliseconds.
int64_t elapsed_ms(int64_t start_us) { return (now_us() - start_us) / 1000; }

// A connected pair of TCP sockets on 127.0.0.1: a from connect_tcp, b from accept.
struct TcpPair {
    // Failures are only recorded, leaving a or b as kInvalidSocket; each test checks them with
    // ASSERT_NE before using them.
    TcpPair() {
        std::string error;
        EXPECT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
        std::string peer;
        // The text already carries the port, so the default port of 0 is not used.
        a = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, peer, error, 5000);
        EXPECT_NE(a, kInvalidSocket) << error;
        a_peer = peer;
        // b_peer should be a's local address, which ConnectsAndAccepts checks through getsockname.
        b = listener.accept(b_peer, error);
        EXPECT_NE(b, kInvalidSocket) << error;
    }
    ~TcpPair() {
        close_socket(a);
        close_socket(b);
    }
    Listener listener;
    Socket a = kInvalidSocket;
    Socket b = kInvalidSocket;
    std::string a_peer, b_peer;
};

// Tells whether a socket can be bound to ::1, which is how the IPv6 tests decide to skip.
bool IPv6Loopback() {
    Socket s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    return ok;
}

struct SplitCase {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
};

TEST(SplitHostPort, Table) {
    // A bare IPv6 address without brackets is taken whole as the host with the default port.
    // "[fe80::1]:" is accepted with an empty port, but "example:" is refused.
    const SplitCase cases[] = {
        {"example", true, "example", "47800"},
        {"10.0.0.5:5000", true, "10.0.0.5", "5000"},
        {"[fe80::1]:47801", true, "fe80::1", "47801"},
        {"[fe80::1]", true, "fe80::1", "47800"},
        {"[fe80::1]:", true, "fe80::1", ""},
        {"fe80::1", true, "fe80::1", "47800"},
        {"example:", false, "example", ""},
        {":80", false, "", "80"},
        {"[fe80::1", false, "", "47800"},
        {"[fe80::1]x", false, "fe80::1", "47800"},
        {"[]:80", false, "", "80"},
        {"", false, "", "47800"},
    };
    for (const SplitCase& c : cases) {
        // Both outputs start as "stale" to show that every case overwrites them, failures
        // included: for example, "[fe80::1" gives an empty host and the default port.
        std::string host = "stale", port = "stale";
        EXPECT_EQ(split_host_port(c.text, 47800, host, port), c.ok) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(SplitHostPort, HostHelpers) {
    // host_without_port keeps "name:" whole, while host_part cuts it to an empty host. host_part
    // keeps an unbracketed IPv6 address whole.
    EXPECT_EQ(host_without_port("10.0.0.5:5000"), "10.0.0.5");
    EXPECT_EQ(host_without_port("[fe80::1]:5"), "fe80::1");
    EXPECT_EQ(host_without_port("name:"), "name:");
    EXPECT_EQ(host_part("name:"), "");
    EXPECT_EQ(host_part("name:7"), "name");
    EXPECT_EQ(host_part("fe80::1"), "fe80::1");
}

TEST(AddressText, BothFamilies) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(47800);
    ::inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
    EXPECT_EQ(address_text(reinterpret_cast<sockaddr*>(&v4)), "192.168.1.20:47800");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(5);
    ::inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    // An IPv6 address is written in brackets so the port separator cannot be confused with the
    // address's own colons.
    EXPECT_EQ(address_text(reinterpret_cast<sockaddr*>(&v6)), "[fe80::1]:5");
}

TEST(SocketErrorText, Table) {
    // Listed codes map to their system texts; any other code, EINVAL included, becomes "socket
    // error " followed by the number.
    const std::pair<int, const char*> cases[] = {
        {EACCES, "Permission denied"},
        {EADDRINUSE, "Address already in use"},
        {EADDRNOTAVAIL, "Cannot assign requested address"},
        {ENETDOWN, "Network is down"},
        {ENETUNREACH, "Network is unreachable"},
        {ECONNABORTED, "Software caused connection abort"},
        {ECONNRESET, "Connection reset by peer"},
        {ETIMEDOUT, "Connection timed out"},
        {ECONNREFUSED, "Connection refused"},
        {EHOSTUNREACH, "No route to host"},
        {EINVAL, nullptr},
        {10022, nullptr},
    };
    for (const auto& [code, text] : cases) {
        std::string expected = text ? text : "socket error " + std::to_string(code);
        EXPECT_EQ(socket_error_text(code), expected) << code;
    }
}

TEST(Clock, MonotonicMicroseconds) {
    int64_t a = now_us();
    int64_t b = now_us();
    // The clock starts above zero and never goes back between two readings.
    EXPECT_GT(a, 0);
    EXPECT_LE(a, b);
}

TEST(ConnectTcp, ConnectsAndAccepts) {
    TcpPair pair;
    ASSERT_NE(pair.a, kInvalidSocket);
    ASSERT_NE(pair.b, kInvalidSocket);
    EXPECT_EQ(pair.a_peer, "127.0.0.1:" + std::to_string(pair.listener.port));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(pair.a, reinterpret_cast<sockaddr*>(&local), &len), 0);
    // The accepted side reports the connecting socket's local port, read here through getsockname.
    EXPECT_EQ(pair.b_peer, "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));

    // connect_tcp leaves its socket non-blocking; every socket has close-on-exec set, and the
    // accepted one has Nagle turned off.
    EXPECT_TRUE(is_nonblocking(pair.a));
    EXPECT_TRUE(has_cloexec(pair.a));
    EXPECT_TRUE(has_cloexec(pair.b));
    EXPECT_TRUE(has_cloexec(pair.listener.socket));
    int nodelay = 0;
    len = sizeof nodelay;
    ::getsockopt(pair.b, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
}

TEST(ConnectTcp, RefusedPort) {
    // The port comes from a listener that is already closed, so nothing answers there.
    uint16_t port;
    {
        Listener l;
        std::string error;
        ASSERT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
        port = l.port;
    }
    std::string peer = "untouched", error;
    const std::string text = "127.0.0.1:" + std::to_string(port);
    // The port given in the text wins over the default port of 1.
    EXPECT_EQ(connect_tcp(text, 1, peer, error, 5000), kInvalidSocket);
    EXPECT_EQ(error, "cannot connect to " + text + ": Connection refused");
    // On failure the peer text is left as it was.
    EXPECT_EQ(peer, "untouched");
}

TEST(ConnectTcp, UnansweredConnectTakesTheTimeOut) {
    // A listener that never accepts stops answering once its backlog is full.
    Listener l;
    std::string error, peer;
    ASSERT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
    const std::string text = "127.0.0.1:" + std::to_string(l.port);
    std::vector<Socket> queued;
    Socket s = kInvalidSocket;
    int64_t took = 0;
    // Each queued connect that succeeds fills the backlog further. The first one that gets no
    // answer within 300 ms ends the loop, giving up after 200 attempts.
    for (int i = 0; i < 200; ++i) {
        const int64_t start = now_us();
        s = connect_tcp(text, 0, peer, error, 300);
        took = elapsed_ms(start);
        if (s == kInvalidSocket) break;
        queued.push_back(s);
    }
    // The queued sockets are closed before the ASSERT, so they are released even when it fails.
    for (Socket q : queued) close_socket(q);
    ASSERT_EQ(s, kInvalidSocket);
    EXPECT_EQ(error, "cannot connect to " + text + ": timed out");
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 5000);
}

TEST(ConnectTcp, AddressErrors) {
    std::string peer, error;
    EXPECT_EQ(connect_tcp("name:", 80, peer, error, 1000), kInvalidSocket);
    EXPECT_EQ(error, "invalid address: name:");
    EXPECT_EQ(connect_tcp("", 80, peer, error, 1000), kInvalidSocket);
    EXPECT_EQ(error, "invalid address: ");
    // A numeric host with a service name that does not exist fails in the
    // resolver without asking any name server.
    EXPECT_EQ(connect_tcp("127.0.0.1:no-such-service-qev", 80, peer, error, 1000), kInvalidSocket);
    // The resolver error names only the host, not the service.
    EXPECT_EQ(error, "cannot resolve 127.0.0.1");
}

TEST(ConnectTcp, BareIPv6TextUsesDefaultPort) {
    if (!IPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    Listener l;
    std::string error, peer;
    ASSERT_TRUE(l.listen("::1", 0, error)) << error;
    // A bare "::1" takes the default port argument, here the listener's port, and the peer text
    // comes back in brackets.
    Socket s = connect_tcp("::1", l.port, peer, error, 5000);
    ASSERT_NE(s, kInvalidSocket) << error;
    EXPECT_EQ(peer, "[::1]:" + std::to_string(l.port));
    std::string from;
    Socket c = l.accept(from, error);
    EXPECT_NE(c, kInvalidSocket) << error;
    EXPECT_EQ(from.rfind("[::1]:", 0), 0u) << from;
    close_socket(c);
    close_socket(s);
}

TEST(Listener, BindErrors) {
    Listener a;
    std::string error;
    // The bind address must be a numeric address; a name is refused, and the socket stays invalid.
    EXPECT_FALSE(a.listen("localhost", 0, error));
    EXPECT_EQ(error, "invalid bind address localhost");
    EXPECT_EQ(a.socket, kInvalidSocket);

    ASSERT_TRUE(a.listen("127.0.0.1", 0, error)) << error;
    EXPECT_NE(a.port, 0);
    Listener b;
    // A second listener on a port already in use fails with the system text and keeps no socket.
    EXPECT_FALSE(b.listen("127.0.0.1", a.port, error));
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(a.port) + ": Address already in use");
    EXPECT_EQ(b.socket, kInvalidSocket);
}

TEST(Listener, IPv6WildcardLeavesIPv4Free) {
    if (!IPv6Loopback()) GTEST_SKIP() << "no IPv6";
    Listener v6;
    std::string error;
    ASSERT_TRUE(v6.listen("::", 0, error)) << error;
    int only = 0;
    socklen_t len = sizeof only;
    // IPV6_V6ONLY must be 1 on the IPv6 wildcard.
    ASSERT_EQ(::getsockopt(v6.socket, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len), 0);
    EXPECT_EQ(only, 1);
    // With dual-stack left on, the IPv4 wildcard on the same port would be taken.
    Listener v4;
    EXPECT_TRUE(v4.listen("0.0.0.0", v6.port, error)) << error;
}

TEST(Listener, ReusesPortInTimeWait) {
    // A port whose last connection sits in TIME_WAIT can be listened on again.
    uint16_t port;
    {
        TcpPair pair;
        ASSERT_NE(pair.b, kInvalidSocket);
        port = pair.listener.port;
        // The accepting side closes first, so its end goes into TIME_WAIT.
        close_socket(pair.b);
        pair.b = kInvalidSocket;
        char byte;
        std::string error;
        // Waiting until a sees the close ensures b's end has been closed before the listener goes
        // and the same port is listened on again.
        EXPECT_FALSE(recv_all(pair.a, &byte, 1, 5000, error));
    }
    Listener again;
    std::string error;
    EXPECT_TRUE(again.listen("127.0.0.1", port, error)) << error;
}

TEST(Listener, StopEndsAcceptQuickly) {
    Listener l;
    std::string error;
    ASSERT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
    std::atomic<bool> entered{false};
    std::string accept_error;
    // The result starts at 0 rather than kInvalidSocket, so the check proves that accept wrote it.
    Socket result = 0;
    std::thread t([&] {
        entered = true;
        std::string peer;
        result = l.accept(peer, accept_error);
    });
    while (!entered) std::this_thread::yield();
    const int64_t start = now_us();
    l.stop();
    t.join();
    EXPECT_LT(elapsed_ms(start), 5000);
    EXPECT_EQ(result, kInvalidSocket);
    EXPECT_EQ(accept_error, "listener closed");
    // close after stop still clears the socket.
    l.close();
    EXPECT_EQ(l.socket, kInvalidSocket);
}

TEST(Listener, AcceptAfterCloseFailsAtOnce) {
    Listener l;
    std::string error, peer;
    ASSERT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
    l.close();
    EXPECT_EQ(l.accept(peer, error), kInvalidSocket);
    EXPECT_EQ(error, "listener closed");
}

TEST(SocketPair, NonBlockingWakeChannel) {
    Socket a, b;
    ASSERT_TRUE(make_socket_pair(a, b));
    EXPECT_TRUE(is_nonblocking(a));
    EXPECT_TRUE(is_nonblocking(b));
    EXPECT_TRUE(has_cloexec(a));
    EXPECT_TRUE(has_cloexec(b));
    // With a time-out of 0, poll_socket returns 0 at once when nothing is pending.
    EXPECT_EQ(poll_socket(b, true, false, 0), 0);
    const uint8_t one = 1;
    EXPECT_EQ(send_some(a, &one, 1), 1);
    EXPECT_EQ(poll_socket(b, true, false, 5000), 1);
    uint8_t got = 0;
    EXPECT_EQ(recv_some(b, &got, 1), 1);
    EXPECT_EQ(got, 1);
    // With the one byte already read, recv_some returns 0 for "would block".
    EXPECT_EQ(recv_some(b, &got, 1), 0);
    close_socket(a);
    close_socket(b);
}

TEST(PollSocket, ResultCodes) {
    TcpPair pair;
    ASSERT_NE(pair.b, kInvalidSocket);
    // The result is a bit set: 1 for readable and 2 for writable. An idle connected socket gives
    // 2, and 3 once a byte has arrived.
    EXPECT_EQ(poll_socket(pair.a, true, false, 0), 0);
    EXPECT_EQ(poll_socket(pair.a, true, true, 5000), 2);
    ASSERT_TRUE(send_all(pair.b, "x", 1, 5000));
    EXPECT_EQ(poll_socket(pair.a, true, false, 5000), 1);
    EXPECT_EQ(poll_socket(pair.a, true, true, 5000), 3);
}

TEST(SendRecvSome, PeerClosedAndNoSigpipe) {
    TcpPair pair;
    ASSERT_NE(pair.b, kInvalidSocket);
    char buffer[16];
    EXPECT_EQ(recv_some(pair.a, buffer, sizeof buffer), 0);  // would block
    close_socket(pair.b);
    pair.b = kInvalidSocket;
    ASSERT_EQ(poll_socket(pair.a, true, false, 5000), 1);
    EXPECT_EQ(recv_some(pair.a, buffer, sizeof buffer), -1);  // peer closed
    // Writing to a closed peer fails instead of raising SIGPIPE; the first
    // send may still be taken before the reset arrives.
    int result = 0;
    const int64_t start = now_us();
    while (result >= 0 && elapsed_ms(start) < 5000) {
        result = send_some(pair.a, buffer, sizeof buffer);
        if (result >= 0) poll_socket(pair.a, true, false, 50);
    }
    EXPECT_EQ(result, -1);
}

TEST(RecvAll, ExactCountAndErrors) {
    {
        TcpPair pair;
        ASSERT_NE(pair.b, kInvalidSocket);
        ASSERT_TRUE(send_all(pair.b, "hello world", 11, 5000));
        char buffer[11];
        std::string error;
        EXPECT_TRUE(recv_all(pair.a, buffer, 11, 5000, error)) << error;
        EXPECT_EQ(std::string(buffer, 11), "hello world");
        // A zero-byte read succeeds at once, even with a time-out of 0.
        EXPECT_TRUE(recv_all(pair.a, buffer, 0, 0, error));
    }
    {
        // Half the bytes, then the peer closes.
        TcpPair pair;
        ASSERT_NE(pair.b, kInvalidSocket);
        ASSERT_TRUE(send_all(pair.b, "12345", 5, 5000));
        close_socket(pair.b);
        pair.b = kInvalidSocket;
        char buffer[10];
        std::string error;
        // Five bytes then end of stream: a short read fails with "connection closed", not a
        // time-out.
        EXPECT_FALSE(recv_all(pair.a, buffer, 10, 5000, error));
        EXPECT_EQ(error, "connection closed");
    }
    {
        // Nothing arrives: times out, not before the time-out.
        TcpPair pair;
        ASSERT_NE(pair.b, kInvalidSocket);
        char buffer[4];
        std::string error;
        const int64_t start = now_us();
        EXPECT_FALSE(recv_all(pair.a, buffer, 4, 200, error));
        EXPECT_EQ(error, "timed out");
        // 200'000 µs is the 200 ms time-out; the call must not return before it.
        EXPECT_GE(now_us() - start, 200'000);
        EXPECT_LT(elapsed_ms(start), 5000);
    }
}

TEST(RecvAll, OneDeadlineForTheWholeCall) {
    // A peer that trickles one byte every 20 ms must not keep recv_all alive
    // past its time-out: each byte would restart a per-wait time-out.
    TcpPair pair;
    ASSERT_NE(pair.b, kInvalidSocket);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // One byte every 20 ms means 1000 bytes would take about 20 s, so only a deadline for the
        // whole call can end it at 300 ms.
        for (int i = 0; i < 500 && !stop; ++i) {
            if (!send_all(pair.b, "x", 1, 1000)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buffer[1000];
    std::string error;
    const int64_t start = now_us();
    const bool ok = recv_all(pair.a, buffer, sizeof buffer, 300, error);
    const int64_t took = elapsed_ms(start);
    stop = true;
    trickle.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "timed out");
    EXPECT_LT(took, 5000);
}

TEST(SendAll, TimesOutOnNonReadingPeerWithinOneDeadline) {
    TcpPair pair;
    ASSERT_NE(pair.b, kInvalidSocket);
    // With small buffers, 8 MiB cannot sit in the kernel. The reader takes at most 256 bytes about
    // every 40 ms, roughly 6.4 KB/s, so sending everything would take over 20 minutes.
    int small = 4096;
    ::setsockopt(pair.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(pair.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The reader takes a little now and then, so every wait of the sender
    // ends with progress; only a deadline for the whole call stops it.
    std::atomic<bool> stop{false};
    std::thread slow_reader([&] {
        char sink[256];
        while (!stop) {
            poll_socket(pair.b, true, false, 20);
            recv_some(pair.b, sink, sizeof sink);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<uint8_t> data(8 * 1024 * 1024);
    const int64_t start = now_us();
    const bool ok = send_all(pair.a, data.data(), data.size(), 300);
    const int64_t took = elapsed_ms(start);
    stop = true;
    slow_reader.join();
    EXPECT_FALSE(ok);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 5000);
    // A zero-length send succeeds at once, even with a time-out of 0.
    EXPECT_TRUE(send_all(pair.a, data.data(), 0, 0));
}

TEST(SendAll, DeliversEverything) {
    TcpPair pair;
    ASSERT_NE(pair.b, kInvalidSocket);
    std::vector<uint8_t> data(8 * 1024 * 1024);
    // The value changes from byte to byte and also every 4096 bytes through i >> 12, so a block
    // delivered out of place would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::vector<uint8_t> got(data.size());
    std::string error;
    bool received = false;
    // Reading on a second thread is needed: 8 MiB is more than the socket buffers hold, so
    // send_all would stall without a reader.
    std::thread reader([&] { received = recv_all(pair.b, got.data(), got.size(), 30000, error); });
    EXPECT_TRUE(send_all(pair.a, data.data(), data.size(), 30000));
    reader.join();
    EXPECT_TRUE(received) << error;
    EXPECT_TRUE(got == data);
}

TEST(LocalComputer, Addresses) {
    // Each address must be plain dotted IPv4 with no port, and neither loopback (127.) nor
    // link-local (169.254.).
    for (const std::string& a : local_ipv4_addresses()) {
        EXPECT_NE(a.rfind("127.", 0), 0u) << a;
        EXPECT_NE(a.rfind("169.254.", 0), 0u) << a;
        EXPECT_EQ(a.find(':'), std::string::npos) << a;
        in_addr parsed;
        EXPECT_EQ(::inet_pton(AF_INET, a.c_str(), &parsed), 1) << a;
    }
}

TEST(LocalComputer, NameIsHostnameUpToFirstDot) {
    // The buffer is zeroed and gethostname gets one byte less, so the name stays NUL-terminated
    // even if cut short.
    char raw[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(raw, sizeof raw - 1), 0);
    std::string expected(raw);
    // With no dot, find gives npos and substr keeps the whole name.
    expected = expected.substr(0, expected.find('.'));
    EXPECT_EQ(computer_name(), expected);
    EXPECT_EQ(computer_name().find('.'), std::string::npos);
}

}  // namespace
}  // namespace remote
