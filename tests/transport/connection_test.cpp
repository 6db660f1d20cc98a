/*
 * Exercises Connection over real loopback TCP sockets, with and without TLS. open_ends builds one
 * connected socket pair. open_connections wraps both ends as Connections, while open_link wraps
 * only the accepting end and hands the other to a RawPeer that writes hand-made bytes, so
 * malformed or fragmented frames can be sent. Every frame costs a 16-byte header on top of its
 * payload, which is why the byte counters are checked against payload sizes plus 16 per frame. The
 * counters and closed flag change while the test thread waits, so tests poll them with wait_until
 * instead of reading them once.
 */
#include "transport/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include "tests/support/child_process.h"
#include "tests/support/loopback_tls.h"
#include "transport/frame.h"
#include "transport/identity.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

namespace remote {
namespace {

constexpr size_t kMiB = 1024 * 1024;

// now_us is in microseconds and the division truncates, so 299999 us reads as 299 ms; time-out
// checks therefore allow one millisecond less than the time-out.
int64_t elapsed_ms(int64_t start_us) { return (now_us() - start_us) / 1000; }

// Polls a condition until it holds or the deadline passes.
template <class Predicate>
bool wait_until(Predicate predicate, int timeout_ms) {
    // The deadline is fixed once, before the first check. The time-out is widened to 64 bits
    // before scaling so that large values cannot overflow int.
    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    // The predicate is checked before the deadline, so a time-out of 0 still gives it exactly one
    // chance, and a condition that holds at the deadline still counts as success.
    while (!predicate()) {
        if (now_us() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Two ends of one loopback TCP connection, optionally inside TLS: a is the
// connecting (client) side, b the accepting (server) side.
struct Ends {
    Socket a = kInvalidSocket;
    Socket b = kInvalidSocket;
    // Peer address strings in "host:port" form; open_ends fills a_peer by hand when it makes the
    // socket itself.
    std::string a_peer, b_peer;
    // Both are null unless open_ends was asked for TLS.
    std::unique_ptr<tls::Stream> a_tls, b_tls;
};

// Small socket buffers only hold when they are set before the connection is
// made (the window is fixed during the handshake), so with a buffer size the
// connecting socket is made here instead of by connect_tcp.
Socket connect_with_buffers(uint16_t port, int buffer_size) {
    // The socket is created blocking, so the connect below completes or fails outright and no
    // in-progress connect has to be handled.
    Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kInvalidSocket;
    test::set_buffers(s, buffer_size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(s);
        return kInvalidSocket;
    }
    // It becomes non-blocking only after the connection exists, which matches the accepted end
    // that open_ends also switches.
    set_stream_options(s);
    set_nonblocking(s, true);
    return s;
}

// Failures are reported with EXPECT rather than ASSERT because the ASSERT macros only work in
// functions returning void. Port 0 lets the kernel choose a free port, and the listener is closed
// on return, after its one accept.
Ends open_ends(bool use_tls, int buffer_size = 0) {
    Ends e;
    Listener listener;
    std::string error;
    EXPECT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    if (buffer_size > 0) {
        // Accepted sockets take their buffer sizes from the listening socket.
        test::set_buffers(listener.socket, buffer_size);
        // connect_with_buffers reports no peer address, so a_peer is composed from the known
        // loopback address and port.
        e.a = connect_with_buffers(listener.port, buffer_size);
        e.a_peer = "127.0.0.1:" + std::to_string(listener.port);
    } else {
        e.a = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, e.a_peer, error, 5000);
    }
    EXPECT_NE(e.a, kInvalidSocket) << error;
    // The connection is already complete in the backlog, so accepting after connecting does not
    // deadlock.
    e.b = listener.accept(e.b_peer, error);
    EXPECT_NE(e.b, kInvalidSocket) << error;
    set_nonblocking(e.b, true);
    if (buffer_size > 0) {
        for (Socket s : {e.a, e.b}) {
            int size = 0;
            socklen_t len = sizeof size;
            ::getsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, &len);
            // An upper bound of twice the requested size confirms that the small buffer really
            // took effect rather than a default one.
            EXPECT_LE(size, 2 * buffer_size);  // the kernel doubles what it is given
        }
    }
    if (use_tls) {
        std::string server_error;
        // A TLS handshake needs both ends at once, so the accepting side runs on its own thread.
        // Both ends present the same shared identity, so each sees that identity's fingerprint as
        // its peer.
        std::thread server([&] { e.b_tls = tls::peer_handshake(e.b, 1, test::shared_test_identity(), 10000, server_error, ""); });
        e.a_tls = tls::peer_handshake(e.a, 0, test::shared_test_identity(), 10000, error, "");
        // The server thread is joined before either result is examined, since it writes e.b_tls
        // and server_error.
        server.join();
        EXPECT_TRUE(e.a_tls) << error;
        EXPECT_TRUE(e.b_tls) << server_error;
    }
    return e;
}

// The far end of a connection under test, driven by hand: writes raw bytes
// (through TLS when there is a stream) so that tests can send anything.
struct RawPeer {
    Socket socket = kInvalidSocket;
    std::unique_ptr<tls::Stream> tls;

    RawPeer() = default;
    // The moved-from peer is left with an invalid socket and no stream, so its destructor closes
    // nothing the new owner holds.
    RawPeer(RawPeer&& other) noexcept
        : socket(std::exchange(other.socket, kInvalidSocket)), tls(std::move(other.tls)) {}
    ~RawPeer() { close_now(); }

    bool write(const std::vector<uint8_t>& bytes, int timeout_ms = 20000) {
        return write(bytes.data(), bytes.size(), timeout_ms);
    }
    // Without TLS this is one send_all. With TLS the loop retries: a negative result fails, a
    // positive one advances, and zero means no room. The deadline is only checked when no progress
    // was made.
    bool write(const uint8_t* data, size_t size, int timeout_ms = 20000) {
        if (!tls) return send_all(socket, data, size, timeout_ms);
        const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
        size_t done = 0;
        while (done < size) {
            const int n = tls->write(data + done, size - done);
            if (n < 0) return false;
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (now_us() >= deadline) return false;
            // Waits at most 20 ms for writability so that the deadline is looked at again
            // regularly.
            poll_socket(socket, false, true, 20);
        }
        return true;
    }
    // Sends the TLS close_notify before dropping the stream so a TLS peer sees an orderly end
    // rather than a bare TCP close. The socket is reset to invalid at the end, so a second call,
    // as from the destructor, only runs the checks.
    void close_now() {
        if (tls) tls->close_notify();
        tls.reset();
        if (socket != kInvalidSocket) {
            shutdown_socket(socket);
            close_socket(socket);
        }
        socket = kInvalidSocket;
    }
};

// A connection under test on end b and a raw peer on end a.
struct Link {
    std::unique_ptr<Connection> connection;
    RawPeer peer;
};

// The accepting socket and its TLS stream pass to the Connection, and the connecting socket and
// stream pass to the peer; Ends itself keeps nothing to close.
Link open_link(bool use_tls, int buffer_size = 0) {
    Ends e = open_ends(use_tls, buffer_size);
    Link link;
    link.peer.socket = e.a;
    link.peer.tls = std::move(e.a_tls);
    link.connection = std::make_unique<Connection>(e.b, e.b_peer, std::move(e.b_tls));
    return link;
}

// Two connections talking to each other.
std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> open_connections(bool use_tls,
                                                                                     int buffer_size = 0) {
    Ends e = open_ends(use_tls, buffer_size);
    auto a = std::make_unique<Connection>(e.a, e.a_peer, std::move(e.a_tls));
    auto b = std::make_unique<Connection>(e.b, e.b_peer, std::move(e.b_tls));
    return {std::move(a), std::move(b)};
}

// Builds a well-formed frame, a 16-byte header followed by the payload, for tests that write to
// the raw socket.
std::vector<uint8_t> frame_bytes(uint8_t type, uint16_t flags, const std::vector<uint8_t>& payload) {
    const FrameHeader header = make_frame_header(type, flags, static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> out(header.bytes(), header.bytes() + sizeof header);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Lays out a header by hand so that tests can use magic, version or length values that
// make_frame_header would not produce. The magic occupies bytes 0-3, the version byte 4 and the
// type byte 5. Bytes 6-7 are left zero, and bytes 12-15 too. The length goes little-endian into
// bytes 8-11, so 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> raw_header(const char* magic, uint8_t version, uint8_t type, uint32_t length) {
    std::vector<uint8_t> h(16, 0);
    std::memcpy(h.data(), magic, 4);
    h[4] = version;
    h[5] = type;
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    return h;
}

std::vector<uint8_t> text_payload(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Small fast generator for test data.
struct XorShift {
    uint64_t state;
    uint64_t next() {
        // A state of zero stays zero under these shifts and xors, so every seed used is nonzero.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Each next() supplies 8 bytes. A tail shorter than 8 takes the first bytes of one more value,
    // so n = 13 uses one full word and 5 bytes of a second.
    void fill(uint8_t* p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v = next();
            std::memcpy(p + i, &v, 8);
        }
        if (i < n) {
            uint64_t v = next();
            std::memcpy(p + i, &v, n - i);
        }
    }
};

// The running hash is passed in and returned, so feeding chunks in order gives the same value as
// one pass over their concatenation; senders and receivers can hash frame by frame.
uint64_t fnv1a(uint64_t hash, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

TEST(Connection, MessagesBothWaysAndCounters) {
    auto [a, b] = open_connections(false);
    // Without TLS there is no peer certificate, and the fingerprint stays all zero.
    EXPECT_EQ(a->peer_fingerprint, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(b->peer_fingerprint, (std::array<uint8_t, 32>{}));
    EXPECT_EQ(b->peer_address.rfind("127.0.0.1:", 0), 0u);

    // The payloads are empty, 5 bytes and 100000 bytes, so bytes_sent must be 16 + 21 + 100016 =
    // 100053.
    const std::vector<std::vector<uint8_t>> payloads = {{}, text_payload("hello"), std::vector<uint8_t>(100000, 7)};
    int64_t expected = 0;
    for (size_t i = 0; i < payloads.size(); ++i) {
        // The type and flags differ per message (8, 9, 10 and 0x100, 0x101, 0x102), so the receive
        // order is checked along with the contents.
        ASSERT_TRUE(a->send(static_cast<uint8_t>(8 + i), static_cast<uint16_t>(0x100 + i), payloads[i].data(),
                            payloads[i].size()));
        expected += static_cast<int64_t>(payloads[i].size()) + 16;
    }
    ASSERT_TRUE(b->send(MessageType::Pong, text_payload("back")));

    b->receive_timeout_ms = 10000;
    a->receive_timeout_ms = 10000;
    for (size_t i = 0; i < payloads.size(); ++i) {
        Message m;
        std::string error;
        ASSERT_TRUE(b->receive(m, error)) << error;
        EXPECT_EQ(m.type, 8 + i);
        EXPECT_EQ(m.flags, 0x100 + i);
        EXPECT_EQ(m.payload, payloads[i]);
    }
    Message m;
    std::string error;
    ASSERT_TRUE(a->receive(m, error)) << error;
    EXPECT_EQ(m.type, static_cast<uint8_t>(MessageType::Pong));
    EXPECT_EQ(m.payload, text_payload("back"));

    // bytes_sent is only final once the queue has drained into the socket, so the test waits for
    // that before comparing.
    EXPECT_TRUE(wait_until([&] { return a->queued_bytes.load() == 0; }, 10000));
    EXPECT_EQ(a->bytes_sent.load(), expected);
    EXPECT_EQ(b->bytes_received.load(), expected);
    // "back" is 4 bytes plus the 16-byte header.
    EXPECT_EQ(b->bytes_sent.load(), 4 + 16);
    EXPECT_FALSE(a->closed.load());
    EXPECT_EQ(a->error_text(), "");
}

TEST(Connection, PayloadSizeLimitOnSend) {
    auto [a, b] = open_connections(false);
    std::vector<uint8_t> big(kMaxPayload + 1);
    // The pattern adds i >> 16, so each 64 KiB stretch differs from the next and shifted or
    // repeated data would not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
    EXPECT_FALSE(a->send(MessageType::FileData, 0, big.data(), big.size()));
    // The oversized send is refused before anything is queued.
    EXPECT_EQ(a->queued_bytes.load(), 0);
    ASSERT_TRUE(a->send(MessageType::FileData, 0, big.data(), kMaxPayload));

    b->receive_timeout_ms = 30000;
    Message m;
    std::string error;
    ASSERT_TRUE(b->receive(m, error)) << error;
    ASSERT_EQ(m.payload.size(), kMaxPayload);
    EXPECT_TRUE(std::equal(m.payload.begin(), m.payload.end(), big.begin()));
    EXPECT_TRUE(wait_until([&] { return a->queued_bytes.load() == 0; }, 10000));
    EXPECT_EQ(a->bytes_sent.load(), static_cast<int64_t>(kMaxPayload) + 16);

    a->close();
    // Once closed, the connection accepts no further sends.
    EXPECT_FALSE(a->send(MessageType::Ping, {}));
}

TEST(Connection, FrameInOneBytePieces) {
    Link link = open_link(false);
    const std::vector<uint8_t> frame = frame_bytes(14, 3, text_payload("clipboard text"));
    // Writes every byte but the last, one write per byte. The frame is 16 + 14 = 30 bytes, so 29
    // go out here.
    for (size_t i = 0; i + 1 < frame.size(); ++i) ASSERT_TRUE(link.peer.write(&frame[i], 1));
    Connection& c = *link.connection;
    // Waiting on bytes_received proves that the 29 bytes are inside the connection before the
    // receive is tried, so the time-out below is caused by a partial frame and not by slow
    // delivery.
    ASSERT_TRUE(wait_until([&] { return c.bytes_received.load() == static_cast<int64_t>(frame.size() - 1); }, 10000));

    c.receive_timeout_ms = 50;
    Message m;
    std::string error;
    EXPECT_FALSE(c.receive(m, error));
    EXPECT_EQ(error, "timed out");

    // The last byte completes the frame, which shows that the timed-out receive kept the partial
    // bytes it had already read.
    ASSERT_TRUE(link.peer.write(&frame.back(), 1));
    c.receive_timeout_ms = 10000;
    ASSERT_TRUE(c.receive(m, error)) << error;
    EXPECT_EQ(m.type, 14);
    EXPECT_EQ(m.flags, 3);
    EXPECT_EQ(m.payload, text_payload("clipboard text"));
    c.receive_timeout_ms = 50;
    EXPECT_FALSE(c.receive(m, error));
    EXPECT_EQ(error, "timed out");
}

TEST(Connection, SeveralFramesInOneWriteArriveInOrder) {
    Link link = open_link(false);
    std::vector<uint8_t> bytes;
    // Frame i has type 1 + i and i bytes of value i, so frame 0 is empty and every frame length
    // differs.
    for (int i = 0; i < 50; ++i) append(bytes, frame_bytes(static_cast<uint8_t>(1 + i), 0, std::vector<uint8_t>(i, static_cast<uint8_t>(i))));
    ASSERT_TRUE(link.peer.write(bytes));
    link.connection->receive_timeout_ms = 10000;
    for (int i = 0; i < 50; ++i) {
        Message m;
        std::string error;
        ASSERT_TRUE(link.connection->receive(m, error)) << error;
        EXPECT_EQ(m.type, 1 + i);
        EXPECT_EQ(m.payload, std::vector<uint8_t>(i, static_cast<uint8_t>(i)));
    }
}

TEST(Connection, PeerSendsThenCloses) {
    Link link = open_link(false);
    ASSERT_TRUE(link.peer.write(frame_bytes(10, 0, text_payload("bye"))));
    link.peer.close_now();
    Connection& c = *link.connection;
    // The peer's close is noticed while a complete frame is still undelivered.
    ASSERT_TRUE(wait_until([&] { return c.closed.load(); }, 10000));
    Message m;
    std::string error;
    // Frames already received are still handed out after the peer closed; only then does receive
    // report the close, and it keeps reporting it on every later call.
    ASSERT_TRUE(c.receive(m, error)) << error;
    EXPECT_EQ(m.payload, text_payload("bye"));
    EXPECT_FALSE(c.receive(m, error));
    EXPECT_EQ(error, "connection closed by peer");
    EXPECT_FALSE(c.receive(m, error));
    EXPECT_EQ(error, "connection closed by peer");
    EXPECT_FALSE(c.send(MessageType::Ping, {}));
}

TEST(Connection, ReceiveTimesOutAndStaysUsable) {
    Link link = open_link(false);
    Connection& c = *link.connection;
    c.receive_timeout_ms = 300;
    Message m;
    std::string error;
    const int64_t start = now_us();
    EXPECT_FALSE(c.receive(m, error));
    EXPECT_EQ(error, "timed out");
    EXPECT_GE(elapsed_ms(start), 299);
    EXPECT_LT(elapsed_ms(start), 5000);
    // A time-out leaves the connection open, as the next receive shows.
    EXPECT_FALSE(c.closed.load());

    ASSERT_TRUE(link.peer.write(frame_bytes(8, 0, text_payload("ping"))));
    c.receive_timeout_ms = 10000;
    ASSERT_TRUE(c.receive(m, error)) << error;
    EXPECT_EQ(m.payload, text_payload("ping"));
}

TEST(Connection, LoweredFrameLimit) {
    Link link = open_link(false);
    Connection& c = *link.connection;
    // max_frame can be lowered per connection below the global limit. The 1024-byte frame is
    // accepted and the 1025-byte frame is refused with the same text as the global limit, after
    // which the connection is closed.
    c.max_frame = 1024;
    std::vector<uint8_t> bytes = frame_bytes(2, 0, std::vector<uint8_t>(1024, 1));
    append(bytes, frame_bytes(2, 0, std::vector<uint8_t>(1025, 2)));
    ASSERT_TRUE(link.peer.write(bytes));
    c.receive_timeout_ms = 10000;
    Message m;
    std::string error;
    ASSERT_TRUE(c.receive(m, error)) << error;
    EXPECT_EQ(m.payload.size(), 1024u);
    EXPECT_FALSE(c.receive(m, error));
    EXPECT_EQ(error, "RMED payload too large");
    EXPECT_TRUE(c.closed.load());
}

TEST(Connection, OrderlyCloseFlushesThenPeerSeesEnd) {
    auto [a, b] = open_connections(false);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a->send(MessageType::Bye, text_payload("m" + std::to_string(i))));
    // close() is orderly: the three queued messages are delivered before the peer sees the end.
    a->close();
    b->receive_timeout_ms = 10000;
    for (int i = 0; i < 3; ++i) {
        Message m;
        std::string error;
        ASSERT_TRUE(b->receive(m, error)) << error;
        EXPECT_EQ(m.payload, text_payload("m" + std::to_string(i)));
    }
    Message m;
    std::string error;
    EXPECT_FALSE(b->receive(m, error));
    EXPECT_EQ(error, "connection closed by peer");
    EXPECT_TRUE(wait_until([&] { return a->closed.load(); }, 5000));
    EXPECT_FALSE(a->receive(m, error));
    // The closing side reports "connection closed", without "by peer", because it closed itself.
    EXPECT_EQ(error, "connection closed");
}

// Output queued towards a peer that never reads is given up after the flush
// limit, by close() and by the destructor alike.
TEST(Connection, CloseWithOutputQueuedToNonReadingPeerEndsInBoundedTime) {
    for (bool explicit_close : {true, false}) {
        SCOPED_TRACE(explicit_close ? "close()" : "destructor");
        // With 4 KiB socket buffers and a peer that never reads, the 10 MiB queued here cannot
        // drain.
        Link link = open_link(false, 4096);
        std::vector<uint8_t> chunk(kMiB, 0x5a);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(link.connection->send(MessageType::FileData, chunk));
        // Waiting for the first bytes to leave ensures that writing had started before the close.
        ASSERT_TRUE(wait_until([&] { return link.connection->bytes_sent.load() > 0; }, 10000));
        const int64_t start = now_us();
        if (explicit_close) {
            link.connection->close();
            ASSERT_TRUE(wait_until([&] { return link.connection->closed.load(); }, 10000));
            Message m;
            std::string error;
            EXPECT_FALSE(link.connection->receive(m, error));
            EXPECT_EQ(error, "connection closed");
            // Bytes are still queued after the close, which shows the output was abandoned rather
            // than delivered.
            EXPECT_GT(link.connection->queued_bytes.load(), 0);
        }
        link.connection.reset();
        // Covers both the close in the first round and the destructor in both rounds.
        EXPECT_LT(elapsed_ms(start), 3000);
    }
}

struct BadHeaderCase {
    std::vector<uint8_t> header;
    const char* error;
};

// The parameter is whether the link runs over TLS.
class ConnectionOverStream : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectionOverStream, BadHeaderEndsAfterGoodFrames) {
    // Each case names one check: magic ("RMEX" and the lower-case "rMED"), version 0 and 2, and a
    // length one past kMaxPayload.
    const BadHeaderCase cases[] = {
        {raw_header("RMEX", 1, 8, 0), "not an RMED stream"},
        {raw_header("rMED", 1, 8, 0), "not an RMED stream"},
        {raw_header("RMED", 2, 8, 0), "unsupported RMED framing 2"},
        {raw_header("RMED", 0, 8, 0), "unsupported RMED framing 0"},
        {raw_header("RMED", 1, 4, kMaxPayload + 1), "RMED payload too large"},
    };
    for (const BadHeaderCase& c : cases) {
        SCOPED_TRACE(c.error);
        Link link = open_link(GetParam());
        std::vector<uint8_t> bytes = frame_bytes(8, 0, text_payload("one"));
        append(bytes, frame_bytes(9, 0, text_payload("two")));
        append(bytes, c.header);
        // Trailing zero bytes show that nothing after the bad header is delivered as a frame.
        append(bytes, std::vector<uint8_t>(100, 0));
        ASSERT_TRUE(link.peer.write(bytes));
        Connection& conn = *link.connection;
        conn.receive_timeout_ms = 10000;
        Message m;
        std::string error;
        ASSERT_TRUE(conn.receive(m, error)) << error;
        EXPECT_EQ(m.payload, text_payload("one"));
        ASSERT_TRUE(conn.receive(m, error)) << error;
        EXPECT_EQ(m.payload, text_payload("two"));
        EXPECT_FALSE(conn.receive(m, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST_P(ConnectionOverStream, ExactlyLargestFrameIsAccepted) {
    Link link = open_link(GetParam());
    std::vector<uint8_t> payload(kMaxPayload);
    XorShift{42}.fill(payload.data(), payload.size());
    // The frame far exceeds the socket buffers, so the peer writes from its own thread while this
    // thread receives; otherwise both would block.
    std::thread writer([&] { EXPECT_TRUE(link.peer.write(frame_bytes(35, 0, payload), 60000)); });
    link.connection->receive_timeout_ms = 60000;
    Message m;
    std::string error;
    const bool ok = link.connection->receive(m, error);
    writer.join();
    ASSERT_TRUE(ok) << error;
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print both multi-megabyte
    // vectors.
    EXPECT_TRUE(m.payload == payload);
}

// 50 MB each way at once through small socket buffers; what arrives is what
// was sent, in order.
TEST_P(ConnectionOverStream, BulkBothWaysAtOnce) {
    // The 4 KiB buffers force many partial reads and writes. With TLS both ends use the shared
    // identity, so each peer fingerprint equals it.
    auto [a, b] = open_connections(GetParam(), 4096);
    if (GetParam()) {
        EXPECT_EQ(a->peer_fingerprint, test::shared_test_identity()->fingerprint);
        EXPECT_EQ(b->peer_fingerprint, test::shared_test_identity()->fingerprint);
    }
    constexpr size_t kTotal = 50'000'000;
    struct Side {
        // Both hashes start at the FNV-1a 64-bit offset basis, so a sent hash and a received hash
        // are comparable.
        uint64_t sent_hash = 0xcbf29ce484222325ULL;
        uint64_t received_hash = 0xcbf29ce484222325ULL;
        // Frames are counted so that the 16-byte header overhead can be added when bytes_sent is
        // checked.
        int64_t frames = 0;
        bool send_ok = true;
        bool receive_ok = true;
        std::string error;
    };
    Side side_a, side_b;

    auto sender = [](Connection& c, uint64_t seed, Side& s) {
        XorShift rng{seed};
        std::vector<uint8_t> payload;
        size_t sent = 0;
        while (sent < kTotal) {
            // Frame sizes run from 1 to 196608 bytes, and the last frame is cut to what is left of
            // kTotal.
            size_t n = std::min(kTotal - sent, static_cast<size_t>(1 + rng.next() % (192 * 1024)));
            payload.resize(n);
            rng.fill(payload.data(), n);
            s.sent_hash = fnv1a(s.sent_hash, payload.data(), n);
            // Keep the queue short, as the file senders do.
            if (!wait_until([&] { return c.queued_bytes.load() < int64_t{2 * kMiB} || c.closed.load(); }, 60000) ||
                !c.send(MessageType::FileData, 0, payload.data(), n)) {
                s.send_ok = false;
                return;
            }
            ++s.frames;
            sent += n;
        }
    };
    // Counts payload bytes rather than frames, because the receiver cannot know how the sender
    // sized them.
    auto receiver = [](Connection& c, Side& s) {
        c.receive_timeout_ms = 60000;
        size_t got = 0;
        while (got < kTotal) {
            Message m;
            if (!c.receive(m, s.error)) {
                s.receive_ok = false;
                return;
            }
            s.received_hash = fnv1a(s.received_hash, m.payload.data(), m.payload.size());
            got += m.payload.size();
        }
    };
    // Both connections send and receive at the same time, four activities in all, with b's receive
    // on the test thread. A deadlock between two full directions would show up here as a time-out.
    std::thread send_a([&] { sender(*a, 0x1234567, side_a); });
    std::thread send_b([&] { sender(*b, 0x7654321, side_b); });
    std::thread receive_a([&] { receiver(*a, side_a); });
    receiver(*b, side_b);
    receive_a.join();
    send_a.join();
    send_b.join();

    ASSERT_TRUE(side_a.send_ok && side_b.send_ok);
    ASSERT_TRUE(side_a.receive_ok) << side_a.error;
    ASSERT_TRUE(side_b.receive_ok) << side_b.error;
    // Each side's received hash must equal the other side's sent hash, which covers both content
    // and order.
    EXPECT_EQ(side_b.received_hash, side_a.sent_hash);
    EXPECT_EQ(side_a.received_hash, side_b.sent_hash);
    EXPECT_TRUE(wait_until([&] { return a->queued_bytes.load() == 0 && b->queued_bytes.load() == 0; }, 10000));
    // Each frame adds a 16-byte header to its payload.
    EXPECT_EQ(a->bytes_sent.load(), static_cast<int64_t>(kTotal) + 16 * side_a.frames);
    EXPECT_EQ(b->bytes_received.load(), a->bytes_sent.load());
    EXPECT_EQ(b->bytes_sent.load(), static_cast<int64_t>(kTotal) + 16 * side_b.frames);
    EXPECT_EQ(a->bytes_received.load(), b->bytes_sent.load());
}

// Names the instances Plain and Tls, for running false and true.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, ConnectionOverStream, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// A peer that writes count numbered frames of payload bytes to the raw
// socket from a thread of its own, as fast as the socket takes them.
class Flooder {
public:
    // The thread starts in the initializer and captures this. It only touches quit_ and the
    // counters, which are constructed before it because thread_ is declared last.
    Flooder(Socket socket, size_t payload, int count) : thread_([=, this] { run(socket, payload, count); }) {}
    // Gives up on what is left when the test ended early.
    ~Flooder() {
        // quit_ is checked before every send attempt and each poll waits at most 500 ms, so the
        // join returns soon even if the reader has stopped.
        quit_ = true;
        join();
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    // Frames fully written so far; a frame counts only once all its bytes are taken.
    std::atomic<int> frames_written{0};
    // Half a second went by without room to write: the reader has stopped.
    std::atomic<bool> stalled{false};

private:
    // The frame buffer is reused, and only the frame number in the first four payload bytes,
    // offset 16 past the header, changes per frame. A negative send result ends the thread
    // quietly.
    void run(Socket socket, size_t payload, int count) {
        std::vector<uint8_t> frame = frame_bytes(35, 0, std::vector<uint8_t>(payload, 0));
        for (int i = 0; i < count; ++i) {
            std::memcpy(frame.data() + 16, &i, sizeof i);
            size_t done = 0;
            while (done < frame.size()) {
                if (quit_) return;
                const int n = send_some(socket, frame.data() + done, frame.size() - done);
                if (n < 0) return;
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                // A poll that returns 0 has waited the full 500 ms with no room. stalled is never
                // reset afterwards.
                if (poll_socket(socket, false, true, 500) == 0) stalled = true;
            }
            frames_written = i + 1;
        }
    }

    std::atomic<bool> quit_{false};
    std::thread thread_;  // last: starts once the counters exist
};

// Receives count frames of payload bytes, each carrying its number, in order.
void expect_numbered_frames(Connection& c, int count, size_t payload) {
    // ASSERT is usable here because the function returns void; a failure ends only this helper,
    // and the test then reports it.
    c.receive_timeout_ms = 30000;
    for (int i = 0; i < count; ++i) {
        Message m;
        std::string error;
        ASSERT_TRUE(c.receive(m, error)) << "frame " << i << ": " << error;
        ASSERT_EQ(m.payload.size(), payload);
        int seq;
        // The number is read back in the same native layout that Flooder wrote it in.
        std::memcpy(&seq, m.payload.data(), sizeof seq);
        ASSERT_EQ(seq, i);
    }
}

// A peer that floods while the owner does not receive: the connection stops
// reading once its inbox is full, and everything arrives once the owner drains it.
TEST(Connection, InboxIsBoundedWhileOwnerDoesNotReceive) {
    Link link = open_link(false);
    Connection& c = *link.connection;
    constexpr size_t kPayload = 64 * 1024;
    // 4096 frames of 64 KiB, far more than the inbox limit allows.
    constexpr int kFrames = 4096;  // 256 MiB in all
    Flooder flooder(link.peer.socket, kPayload, kFrames);

    // The stall is taken as the sign that the connection stopped reading, and its counters are
    // read at that moment.
    const bool did_stall = wait_until([&] { return flooder.stalled.load(); }, 60000);
    const int64_t received_at_stall = c.bytes_received.load();
    const int written_at_stall = flooder.frames_written.load();
    EXPECT_TRUE(did_stall);
    // The inbox limit, plus what one turn of reads may add on top of it.
    EXPECT_LT(received_at_stall, Connection::kInboxLimit + int64_t{4 * kMiB});
    // The flooder cannot get far past the limit, because unread data stays in the socket buffers.
    EXPECT_LT(written_at_stall, kFrames / 2);

    expect_numbered_frames(c, kFrames, kPayload);
    flooder.join();
    // Every frame counts its payload plus 16 header bytes: 4096 × 65552.
    EXPECT_EQ(c.bytes_received.load(), int64_t{kFrames} * int64_t{kPayload + 16});
}

// An owner that lowers the inbox limit (a peer that has not authenticated)
// keeps little of what the peer floods it with.
TEST(Connection, LoweredInboxLimitHoldsWhileOwnerDoesNotReceive) {
    // 64 KiB socket buffers keep the amount hidden in the kernel small next to the 256 KiB limit.
    Link link = open_link(false, 64 * 1024);
    Connection& c = *link.connection;
    c.inbox_limit = 256 * 1024;
    constexpr size_t kPayload = 16 * 1024;
    constexpr int kFrames = 2048;  // 32 MiB in all, within the default limit
    Flooder flooder(link.peer.socket, kPayload, kFrames);
    EXPECT_TRUE(wait_until([&] { return flooder.stalled.load(); }, 60000));
    // The lowered limit, plus what one turn of reads may add on top of it.
    EXPECT_LT(c.bytes_received.load(), 256 * 1024 + int64_t{Connection::kReadBudget} + int64_t{kMiB});

    // Raised again (the peer was admitted): everything arrives in order.
    c.inbox_limit = Connection::kInboxLimit;
    expect_numbered_frames(c, kFrames, kPayload);
}

// Output towards a peer that reads nothing is bounded: a send beyond the
// limit ends the connection instead of queueing.
TEST(Connection, SendBeyondTheQueueLimitEndsTheConnection) {
    Link link = open_link(false, 4096);
    Connection& c = *link.connection;
    // Lowers the queue limit to 4 MiB so that it is reached quickly, with 4 KiB socket buffers and
    // a peer that never reads.
    c.max_queued = 4 * int64_t{kMiB};
    const std::vector<uint8_t> chunk(64 * 1024, 0x11);
    int accepted = 0;
    while (accepted < 1024 && c.send(MessageType::FileData, chunk)) ++accepted;
    EXPECT_LT(accepted, 1024);
    // What the socket took plus at most the limit.
    EXPECT_LE(int64_t{accepted} * int64_t(chunk.size() + 16), c.bytes_sent.load() + 4 * int64_t{kMiB});
    EXPECT_LE(c.queued_bytes.load(), 4 * int64_t{kMiB});
    EXPECT_TRUE(c.closed.load());
    EXPECT_EQ(c.error_text(), "send queue full");
    EXPECT_FALSE(c.send(MessageType::Ping, std::vector<uint8_t>(8, 0)));
}

// A bulk sender waits for room: in vain (with its time-out or give-up) while
// the peer reads nothing, and successfully once it reads.
TEST(Connection, WaitForRoomFollowsThePeerReading) {
    Link link = open_link(false, 4096);
    Connection& c = *link.connection;
    const std::vector<uint8_t> chunk(64 * 1024, 0x22);
    // Queues 32 × 64 KiB, about 2 MiB, which 4 KiB socket buffers and a silent peer cannot drain.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.send(MessageType::FileData, chunk));
    constexpr int64_t kRoom = 256 * 1024;
    // A 100 ms time-out elapses without the queue dropping to 256 KiB.
    EXPECT_FALSE(c.wait_for_room(kRoom, 100));
    int asked = 0;
    // Here the give-up callback ends the wait: it answers true on its fourth call.
    EXPECT_FALSE(c.wait_for_room(kRoom, 0, [&] { return ++asked > 3; }));
    EXPECT_GT(c.queued_bytes.load(), kRoom);

    std::atomic<bool> reading{true};
    // Drains the peer socket; when recv_some returns 0 it waits up to 20 ms for readability before
    // trying again.
    std::thread reader([&] {
        std::vector<uint8_t> buffer(64 * 1024);
        while (reading.load())
            if (recv_some(link.peer.socket, buffer.data(), buffer.size()) == 0)
                poll_socket(link.peer.socket, true, false, 20);
    });
    // Succeeds once the reader has drained enough for the queue to fall to 256 KiB.
    EXPECT_TRUE(c.wait_for_room(kRoom, 0));
    EXPECT_LE(c.queued_bytes.load(), kRoom);
    reading = false;
    reader.join();
}

// An allocation failure inside the I/O thread ends the connection with an
// error text instead of taking the process down (checked in a child process
// whose large allocations fail).
TEST(Connection, FailureInsideIoThreadEndsConnection) {
    // Runs the fault case in a separate program, so that its failing allocations cannot affect
    // this process. The child reports each step as one line and must exit with status 0.
    test::ChildProcess child(test::test_program("connection_alloc_fault"), {});
    ASSERT_TRUE(child.started());
    std::string line;
    ASSERT_TRUE(child.read_line(line, 60000));
    EXPECT_EQ(line, "first: ok\n");
    ASSERT_TRUE(child.read_line(line, 60000));
    EXPECT_EQ(line, "second: connection failed: std::bad_alloc\n");
    EXPECT_EQ(child.wait(60000), 0);
}

}  // namespace
}  // namespace remote
