/*
 * Tests the TLS stream layer over real loopback TCP pairs: peer handshakes where both sides
 * present identities, outer client and server handshakes without certificates, and how the
 * resulting streams read, write, buffer, close and tear down. TcpPair gives each test a connecting
 * and an accepted socket. The fixture creates two identities once per suite, and peer_pair runs
 * both handshakes at the same time. read_wait, read_exact and write_whole wrap the non-blocking
 * stream calls, which return 0 while nothing can move, with polling up to a deadline. run_raw_peer
 * drives a plain mbedtls session for protocol cases our own handshakes never produce, and
 * read_client_hello parses a client's first record so its offer can be checked.
 */
#include "transport/tls_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <functional>
#include <set>
#include <vector>
#include <thread>

#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>

#include "transport/identity.h"
#include "transport/random.h"

namespace remote::tls {
namespace {

constexpr int kGenerous = 10000;  // ms; a deadline that only a hung test reaches

// A connected TCP pair on 127.0.0.1, both ends closed at the end of the test.
struct TcpPair {
    // Listens on port 0 so the system picks a free port, then connects to it and accepts. A
    // failure is reported with ADD_FAILURE and leaves the sockets not yet set at kInvalidSocket.
    // The listener is destroyed when the constructor returns, after the accept.
    TcpPair() {
        std::string error, peer;
        Listener listener;
        if (!listener.listen("127.0.0.1", 0, error)) {
            ADD_FAILURE() << error;
            return;
        }
        client = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, peer, error, kGenerous);
        if (client == kInvalidSocket) {
            ADD_FAILURE() << error;
            return;
        }
        server = listener.accept(peer, error);
        if (server == kInvalidSocket) ADD_FAILURE() << error;
    }
    ~TcpPair() {
        close_socket(client);
        close_socket(server);
    }
    Socket client = kInvalidSocket;
    Socket server = kInvalidSocket;
};

class TlsStream : public ::testing::Test {
protected:
    // Both identities are created once and shared by every test in the suite; the assertion prints
    // the collected error text.
    static void SetUpTestSuite() {
        std::string error;
        host_ = Identity::load_or_create("", error, "host machine");
        viewer_ = Identity::load_or_create("", error, "");
        ASSERT_TRUE(host_ && viewer_) << error;
    }
    // Releases the shared identities after every test in the suite has run.
    static void TearDownTestSuite() {
        host_.reset();
        viewer_.reset();
    }

    // Runs the host's peer handshake on a thread and the viewer's here.
    void peer_pair(TcpPair& tcp, std::unique_ptr<Stream>& viewer_stream, std::unique_ptr<Stream>& host_stream,
                   const std::string& server_name = "127.0.0.1") {
        std::string host_error, viewer_error;
        {
            // The host side takes the accepted socket with role 1 and no server name. The
            // enclosing block makes the jthread join at its closing brace, so host_stream is fully
            // set before the assertions below read it.
            std::jthread host_side([&] { host_stream = peer_handshake(tcp.server, 1, host_, kGenerous, host_error, ""); });
            // The viewer takes the connecting socket with role 0 and the given server name,
            // running on the calling thread while the host thread runs.
            viewer_stream = peer_handshake(tcp.client, 0, viewer_, kGenerous, viewer_error, server_name);
        }
        // Each failing side prints its own error string.
        ASSERT_TRUE(viewer_stream) << viewer_error;
        ASSERT_TRUE(host_stream) << host_error;
    }

    static std::shared_ptr<Identity> host_;
    static std::shared_ptr<Identity> viewer_;
};

// Out-of-class definitions for the suite-wide static identities.
std::shared_ptr<Identity> TlsStream::host_;
std::shared_ptr<Identity> TlsStream::viewer_;

// Reads until some bytes arrive, the session ends, or the time-out passes (0).
int read_wait(Stream& stream, Socket s, void* buffer, size_t size, int timeout_ms = kGenerous) {
    // The deadline is in microseconds; for example, 10000 ms becomes now + 10,000,000 µs.
    const int64_t deadline = now_us() + int64_t(timeout_ms) * 1000;
    for (;;) {
        int r = stream.read(buffer, size);
        // Byte counts and negative results such as a session end return at once; only 0 means
        // nothing has arrived yet, which keeps the loop going.
        if (r != 0) return r;
        // Remaining whole milliseconds. Division truncates, so the poll below adds 1: with 2.7 ms
        // left, left is 2 and the poll waits 3 ms, which keeps it from ending just short of the
        // deadline.
        int64_t left = (deadline - now_us()) / 1000;
        if (left <= 0) return 0;
        // The poll result is ignored; the next read decides what happened.
        poll_socket(s, true, false, static_cast<int>(left) + 1);
    }
}

// Collects exactly n bytes into out by repeated read_wait calls. Each call asks for at most the
// bytes still missing, so nothing past n is consumed. It returns false on a time-out (0) or a
// session end (negative); for example, n = 10 asks for 10 bytes, then for whatever is still short.
bool read_exact(Stream& stream, Socket s, std::string& out, size_t n) {
    out.clear();
    char buffer[4096];
    while (out.size() < n) {
        int r = read_wait(stream, s, buffer, std::min(sizeof buffer, n - out.size()));
        if (r <= 0) return false;
        out.append(buffer, static_cast<size_t>(r));
    }
    return true;
}

// Sends all of data before a single kGenerous deadline. The stream may take fewer bytes than
// offered, so each call starts at the first unsent byte.
bool write_whole(Stream& stream, Socket s, const std::string& data) {
    const int64_t deadline = now_us() + int64_t(kGenerous) * 1000;
    size_t done = 0;
    while (done < data.size()) {
        int r = stream.write(data.data() + done, data.size() - done);
        if (r < 0) return false;
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        // A 0 return means the write would block, so wait until the socket is readable or writable
        // and retry. The +1 covers the truncated remainder, as in read_wait.
        int64_t left = (deadline - now_us()) / 1000;
        if (left <= 0) return false;
        poll_socket(s, true, true, static_cast<int>(left) + 1);
    }
    return true;
}

// ---- A plain mbedtls peer on a blocking socket, for behaviours our own
// ---- handshakes never show (old protocol versions, server names, tickets).

int raw_send(void* context, const unsigned char* data, size_t length) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE in the test process; any
    // failure maps to the mbedtls send error.
    ssize_t n = ::send(*static_cast<int*>(context), data, length, MSG_NOSIGNAL);
    return n < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(n);
}

int raw_recv(void* context, unsigned char* buffer, size_t size) {
    ssize_t n = ::recv(*static_cast<int*>(context), buffer, size, 0);
    // An orderly close (0 bytes received) is reported to mbedtls as a connection reset error.
    if (n == 0) return MBEDTLS_ERR_NET_CONN_RESET;
    return n < 0 ? MBEDTLS_ERR_NET_RECV_FAILED : static_cast<int>(n);
}

// Settings for one run_raw_peer session. The defaults give a server that accepts TLS 1.2 through
// 1.3, with no tickets, no server-name capture and nothing sent after the handshake.
struct RawOptions {
    bool server = true;
    mbedtls_ssl_protocol_version max_version = MBEDTLS_SSL_VERSION_TLS1_3;
    mbedtls_ssl_protocol_version min_version = MBEDTLS_SSL_VERSION_TLS1_2;
    bool tickets = false;
    // When set, receives the server name the client sent; it is left untouched if none arrives.
    std::string* seen_server_name = nullptr;
    // Written after a successful handshake and followed by a close alert; when empty, neither
    // happens.
    std::string send_after_handshake;
    const int* ciphersuites = nullptr;  // 0-terminated; null: mbedtls's own list
};

// Server-name callback: copies the name into the string passed as its context and returns 0, so
// every name is accepted.
int record_server_name(void* out, mbedtls_ssl_context*, const unsigned char* name, size_t length) {
    static_cast<std::string*>(out)->assign(reinterpret_cast<const char*>(name), length);
    return 0;
}

// Runs one session on fd; returns the handshake's mbedtls code.
int run_raw_peer(int fd, Identity* identity, const RawOptions& options) {
    // Switches to blocking mode with kGenerous / 1000 = 10 s send and receive time-outs, so a
    // silent peer makes the blocking calls fail instead of hanging the test.
    set_nonblocking(fd, false);
    timeval limit{kGenerous / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_ticket_context ticket;
    // All three contexts are initialised before any step can fail, so the free calls at the end
    // are valid on every path.
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_ticket_init(&ticket);
    // Each later step runs only while r is still 0. The result is the first setup failure or the
    // handshake's code; the writes after the handshake never change it.
    int r = mbedtls_ssl_config_defaults(&config, options.server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                        MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (r == 0) {
        mbedtls_ssl_conf_rng(&config, rng, nullptr);
        mbedtls_ssl_conf_min_tls_version(&config, options.min_version);
        mbedtls_ssl_conf_max_tls_version(&config, options.max_version);
        // No certificate verification in either role, so the raw peer accepts whatever our side
        // presents or omits.
        mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
        // Only a non-null identity supplies a certificate; a run given nullptr presents none.
        if (identity)
            r = mbedtls_ssl_conf_own_cert(&config, &identity->credentials.certificate, &identity->credentials.key);
        if (options.seen_server_name) mbedtls_ssl_conf_sni(&config, record_server_name, options.seen_server_name);
        if (options.ciphersuites) mbedtls_ssl_conf_ciphersuites(&config, options.ciphersuites);
    }
    if (r == 0 && options.tickets) {
        // Tickets are protected with AES-256-GCM and carry a 3600-second lifetime.
        r = mbedtls_ssl_ticket_setup(&ticket, rng, nullptr, MBEDTLS_CIPHER_AES_256_GCM, 3600);
        mbedtls_ssl_conf_session_tickets_cb(&config, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse, &ticket);
    }
    if (r == 0) r = mbedtls_ssl_setup(&ssl, &config);
    // Client role only: sets a null host name before the handshake.
    if (r == 0 && !options.server) r = mbedtls_ssl_set_hostname(&ssl, nullptr);
    if (r == 0) {
        // fd is passed by address; the variable lives until this function returns, which outlasts
        // the session.
        mbedtls_ssl_set_bio(&ssl, &fd, raw_send, raw_recv, nullptr);
        r = mbedtls_ssl_handshake(&ssl);
    }
    if (r == 0 && !options.send_after_handshake.empty()) {
        const std::string& data = options.send_after_handshake;
        size_t done = 0;
        // Stops early on any error or zero return, then sends the close alert either way.
        while (done < data.size()) {
            int n = mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(data.data()) + done,
                                      data.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        mbedtls_ssl_close_notify(&ssl);
    }
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_ssl_ticket_free(&ticket);
    return r;
}

// True when text begins with prefix; a prefix longer than text never matches.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Mutual peer handshake: each side must report the other's identity fingerprint and hold no
// buffered plaintext, and the client socket must still be non-blocking afterwards. Then one
// message goes each way.
TEST_F(TlsStream, PeerHandshakeSeesBothFingerprints) {
    TcpPair tcp;
    std::unique_ptr<Stream> viewer_stream, host_stream;
    peer_pair(tcp, viewer_stream, host_stream);
    EXPECT_EQ(viewer_stream->peer_fingerprint, host_->fingerprint);
    EXPECT_EQ(host_stream->peer_fingerprint, viewer_->fingerprint);
    EXPECT_EQ(viewer_stream->pending(), 0u);
    EXPECT_EQ(host_stream->pending(), 0u);
    EXPECT_NE(::fcntl(tcp.client, F_GETFL) & O_NONBLOCK, 0);

    std::string got;
    ASSERT_TRUE(write_whole(*viewer_stream, tcp.client, "hello host"));
    ASSERT_TRUE(read_exact(*host_stream, tcp.server, got, 10));
    EXPECT_EQ(got, "hello host");
    ASSERT_TRUE(write_whole(*host_stream, tcp.server, "hello viewer"));
    ASSERT_TRUE(read_exact(*viewer_stream, tcp.client, got, 12));
    EXPECT_EQ(got, "hello viewer");
}

// A server name that is sent must not change which peer is authenticated.
TEST_F(TlsStream, PeerHandshakeWithServerName) {
    TcpPair tcp;
    std::unique_ptr<Stream> viewer_stream, host_stream;
    peer_pair(tcp, viewer_stream, host_stream, "host.example");
    EXPECT_EQ(viewer_stream->peer_fingerprint, host_->fingerprint);
}

// A single 100000-byte write may take only part of the data. write_whole sends the rest while a
// second thread reads everything back.
TEST_F(TlsStream, LargeWriteMayTakeFewerBytes) {
    TcpPair tcp;
    std::unique_ptr<Stream> viewer_stream, host_stream;
    peer_pair(tcp, viewer_stream, host_stream);
    std::string data(100000, '\0');
    // Bytes follow i * 7 % 251, so a misplaced or repeated chunk changes the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
    std::string got;
    std::jthread reader([&] { read_exact(*host_stream, tcp.server, got, data.size()); });
    const int64_t deadline = now_us() + int64_t(kGenerous) * 1000;
    int r = 0;
    // A 0 return is would-block: retry with 100 ms polls until bytes are taken or the deadline
    // passes.
    while ((r = viewer_stream->write(data.data(), data.size())) == 0 && now_us() < deadline)
        poll_socket(tcp.client, true, true, 100);
    EXPECT_GT(r, 0);
    EXPECT_LE(r, 100000);
    // Continues from offset r, so the data arrives exactly once in total.
    ASSERT_TRUE(write_whole(*viewer_stream, tcp.client, data.substr(static_cast<size_t>(r))));
    reader.join();
    EXPECT_EQ(got, data);
}

// Our peer handshake must refuse a peer capped at TLS 1.2, first as client against a raw server,
// then as server against a raw client.
TEST_F(TlsStream, Tls12OnlyPeerIsRefused) {
    {
        TcpPair tcp;
        RawOptions options;
        options.max_version = MBEDTLS_SSL_VERSION_TLS1_2;
        Identity* identity = host_.get();
        // The raw server uses blocking calls; its jthread joins at the closing brace of this
        // block.
        std::jthread old_server([&] { run_raw_peer(tcp.server, identity, options); });
        std::string error;
        auto stream = peer_handshake(tcp.client, 0, viewer_, kGenerous, error, "127.0.0.1");
        EXPECT_FALSE(stream);
        EXPECT_TRUE(starts_with(error, "TLS handshake failed: ")) << error;
        shutdown_socket(tcp.client);  // lets the old server end
    }
    {
        TcpPair tcp;
        RawOptions options;
        options.server = false;
        options.max_version = MBEDTLS_SSL_VERSION_TLS1_2;
        std::jthread old_client([&] { run_raw_peer(tcp.client, nullptr, options); });
        std::string error;
        auto stream = peer_handshake(tcp.server, 1, host_, kGenerous, error, "");
        EXPECT_FALSE(stream);
        EXPECT_TRUE(starts_with(error, "TLS handshake failed: ")) << error;
        // As above: lets the old client's blocking calls end so its thread can join.
        shutdown_socket(tcp.server);
    }
}

// The other end never writes, so both roles must give up with the time-out message after at least
// 300 ms and well under 5 s.
TEST_F(TlsStream, SilentPeerTimesOut) {
    for (int role : {0, 1}) {
        TcpPair tcp;
        const int timeout_ms = 300;
        std::string error;
        const int64_t start = now_us();
        auto stream = role == 0 ? peer_handshake(tcp.client, 0, viewer_, timeout_ms, error, "127.0.0.1")
                                : peer_handshake(tcp.server, 1, host_, timeout_ms, error, "");
        const int64_t elapsed_us = now_us() - start;
        EXPECT_FALSE(stream);
        EXPECT_EQ(error, "TLS handshake timed out") << "role " << role;
        EXPECT_GE(elapsed_us, int64_t(timeout_ms) * 1000) << "role " << role;
        EXPECT_LT(elapsed_us, 5'000'000) << "role " << role;
        // A failed handshake leaves the socket open and non-blocking.
        Socket s = role == 0 ? tcp.client : tcp.server;
        EXPECT_NE(::fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    }
}

// The outer client presents no certificate. The host's peer handshake must refuse it with this
// exact message, while the client's own handshake is still expected to complete.
TEST_F(TlsStream, ClientWithoutCertificateIsRefusedByServer) {
    TcpPair tcp;
    std::unique_ptr<Stream> outer_client;
    std::string client_error;
    {
        std::jthread client_side([&] { outer_client = client_handshake(tcp.client, "127.0.0.1", kGenerous, client_error); });
        std::string error;
        auto stream = peer_handshake(tcp.server, 1, host_, kGenerous, error, "");
        EXPECT_FALSE(stream);
        EXPECT_EQ(error, "peer sent no certificate");
    }
    // Checked after the block, once the client thread has joined.
    EXPECT_TRUE(outer_client) << client_error;
}

// Table of server names and whether should_send_server_name accepts them. Host names are sent,
// even one starting with a digit. IP literals (bracketed or not), names with a port, the empty
// string and all-digit names are not.
TEST(TlsServerName, Rule) {
    struct Case {
        const char* name;
        bool sent;
    } cases[] = {
        {"relay.example.com", true},
        {"host-1.example", true},
        {"localhost", true},
        {"1host", true},
        {"192.168.1.20", false},
        {"127.0.0.1", false},
        {"::1", false},
        {"fe80::1", false},
        {"[2001:db8::1]", false},
        {"example.com:443", false},
        {"10.0.0.1:47800", false},
        {"", false},
        {"12345", false},
    };
    for (const Case& c : cases) EXPECT_EQ(should_send_server_name(c.name), c.sent) << c.name;
}

// For each name, a raw TLS 1.3 server records the server name it receives. seen keeps "(none)"
// when the callback never runs, so it must equal the name exactly when the rule says the name is
// sent.
TEST_F(TlsStream, ServerNameReachesTheServerOnlyWhenSent) {
    for (const char* name : {"relay.example.com", "127.0.0.1", "example.com:443"}) {
        TcpPair tcp;
        std::string seen = "(none)";
        RawOptions options;
        options.min_version = MBEDTLS_SSL_VERSION_TLS1_3;
        options.seen_server_name = &seen;
        Identity* identity = host_.get();
        int raw_result = -1;
        std::string error;
        {
            std::jthread server([&] { raw_result = run_raw_peer(tcp.server, identity, options); });
            auto stream = peer_handshake(tcp.client, 0, viewer_, kGenerous, error, name);
            EXPECT_TRUE(stream) << error;
            // On failure, shutting down our end lets the raw server's blocking calls end so the
            // thread can join.
            if (!stream) shutdown_socket(tcp.client);
        }
        // The raw server must also have completed its handshake.
        EXPECT_EQ(raw_result, 0) << error_text(raw_result);
        EXPECT_EQ(seen, should_send_server_name(name) ? std::string(name) : std::string("(none)")) << name;
    }
}

// A raw TLS 1.3 server with tickets enabled sends its ticket after the handshake, then data and a
// close alert. Reading must pass over the ticket and deliver the data.
TEST_F(TlsStream, ReadContinuesAfterSessionTicket) {
    TcpPair tcp;
    RawOptions options;
    options.min_version = MBEDTLS_SSL_VERSION_TLS1_3;
    options.tickets = true;
    options.send_after_handshake = "data after the ticket";
    Identity* identity = host_.get();
    int raw_result = -1;
    std::jthread server([&] { raw_result = run_raw_peer(tcp.server, identity, options); });
    std::string error;
    auto stream = peer_handshake(tcp.client, 0, viewer_, kGenerous, error, "host.example");
    ASSERT_TRUE(stream) << error;
    std::string got;
    EXPECT_TRUE(read_exact(*stream, tcp.client, got, options.send_after_handshake.size()));
    EXPECT_EQ(got, options.send_after_handshake);
    char byte;
    EXPECT_EQ(read_wait(*stream, tcp.client, &byte, 1), -1);  // then the close alert
    server.join();
    EXPECT_EQ(raw_result, 0) << error_text(raw_result);
}

// Data written before close_notify still arrives. The read after it must report -1, not the 0 of a
// time-out.
TEST_F(TlsStream, CloseAlertEndsReading) {
    TcpPair tcp;
    std::unique_ptr<Stream> viewer_stream, host_stream;
    peer_pair(tcp, viewer_stream, host_stream);
    ASSERT_TRUE(write_whole(*host_stream, tcp.server, "last words"));
    host_stream->close_notify();
    std::string got;
    ASSERT_TRUE(read_exact(*viewer_stream, tcp.client, got, 10));
    EXPECT_EQ(got, "last words");
    char buffer[16];
    EXPECT_EQ(read_wait(*viewer_stream, tcp.client, buffer, sizeof buffer), -1);
}

// Destroying the host stream and shutting its socket down without a close alert must also end
// reading with -1.
TEST_F(TlsStream, PeerClosingSocketEndsReading) {
    TcpPair tcp;
    std::unique_ptr<Stream> viewer_stream, host_stream;
    peer_pair(tcp, viewer_stream, host_stream);
    host_stream.reset();
    shutdown_socket(tcp.server);
    char buffer[16];
    EXPECT_EQ(read_wait(*viewer_stream, tcp.client, buffer, sizeof buffer), -1);
}

// One 100-byte write. After a 10-byte read, the other 90 decrypted bytes stay inside the stream,
// and pending() must report them.
TEST_F(TlsStream, PendingCountsBufferedBytes) {
    TcpPair tcp;
    std::unique_ptr<Stream> viewer_stream, host_stream;
    peer_pair(tcp, viewer_stream, host_stream);
    const std::string record(100, 'x');
    ASSERT_TRUE(write_whole(*host_stream, tcp.server, record));
    char small[10];
    ASSERT_EQ(read_wait(*viewer_stream, tcp.client, small, sizeof small), 10);
    EXPECT_EQ(viewer_stream->pending(), 90u);
    char rest[200];
    // The rest is already decrypted: no wait on the socket is needed.
    EXPECT_EQ(viewer_stream->read(rest, sizeof rest), 90);
    EXPECT_EQ(viewer_stream->pending(), 0u);
}

// Byte i of the stream that the blocked-write test sends.
std::string pattern(uint64_t offset, size_t length) {
    // Each byte depends only on its absolute offset, so pattern(a, n) followed by pattern(a + n,
    // m) equals pattern(a, n + m). For example, pattern(1000, 2) is bytes 1000 and 1001 of
    // pattern(0, 1002).
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((offset + i) % 251);
    return data;
}

TEST_F(TlsStream, BlockedWriteIsRetriedWithItsOwnLength) {
    TcpPair tcp;
    // 4096-byte buffers, set before the handshake on the writing and reading ends, make the
    // connection fill after a few writes.
    int small = 4096;
    ::setsockopt(tcp.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(tcp.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::unique_ptr<Stream> viewer_stream, host_stream;
    peer_pair(tcp, viewer_stream, host_stream);
    Stream& writer = *viewer_stream;
    Stream& reader = *host_stream;

    // Fill the socket buffers with 1000-byte writes until one would block.
    uint64_t sent = 0;
    // Starts at 1 only so the loop is entered.
    int r = 1;
    const int64_t deadline = now_us() + int64_t(kGenerous) * 1000;
    while (r > 0 && now_us() < deadline) {
        std::string chunk = pattern(sent, 1000);
        r = writer.write(chunk.data(), chunk.size());
        if (r > 0) sent += static_cast<uint64_t>(r);
    }
    // The last write would block, and the stream records the length it was offered.
    ASSERT_EQ(r, 0);
    EXPECT_EQ(writer.blocked_write_length, 1000u);

    // The caller retries from the same first byte with a longer range: only
    // the blocked 1000 bytes are taken, however long the wait.
    std::string retry = pattern(sent, 5000);
    std::string received;
    char buffer[4096];
    r = 0;
    // Each round retries the write, then drains what the reader has or waits up to 50 ms. Draining
    // frees space so the blocked write can go through.
    while (r == 0 && now_us() < deadline) {
        r = writer.write(retry.data(), retry.size());
        if (r != 0) break;
        // While blocked, the recorded length stays at the first attempt's 1000 even though 5000
        // bytes are now offered.
        EXPECT_EQ(writer.blocked_write_length, 1000u);
        int n = reader.read(buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
        else poll_socket(tcp.server, true, false, 50);
    }
    // The retry must take exactly the blocked 1000 bytes, not the longer range, and then clear the
    // record.
    ASSERT_EQ(r, 1000);
    EXPECT_EQ(writer.blocked_write_length, 0u);
    sent += 1000;

    // Everything arrives once, in order.
    while (received.size() < sent && now_us() < deadline) {
        // Each read waits at most 1 s; a 0 return appends nothing, and the loop keeps going until
        // the overall deadline.
        int n = read_wait(reader, tcp.server, buffer, sizeof buffer, 1000);
        ASSERT_GE(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    ASSERT_EQ(received.size(), sent);
    // Matching the continuous pattern shows no chunk was lost, repeated or reordered around the
    // blocked write.
    EXPECT_TRUE(received == pattern(0, sent));
}

// The outer server and client exchange no peer certificates, so both peer_fingerprint values must
// stay value-initialised while data still flows from client to server.
TEST_F(TlsStream, OuterSessionWithoutCertificates) {
    TcpPair tcp;
    std::unique_ptr<Stream> server_stream;
    std::string server_error, error;
    std::unique_ptr<Stream> client_stream;
    {
        std::jthread server([&] { server_stream = server_handshake(tcp.server, host_, kGenerous, server_error); });
        client_stream = client_handshake(tcp.client, "server.example", kGenerous, error);
    }
    ASSERT_TRUE(client_stream) << error;
    ASSERT_TRUE(server_stream) << server_error;
    EXPECT_EQ(client_stream->peer_fingerprint, Fingerprint{});
    EXPECT_EQ(server_stream->peer_fingerprint, Fingerprint{});
    std::string got;
    ASSERT_TRUE(write_whole(*client_stream, tcp.client, "GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(read_exact(*server_stream, tcp.server, got, 16));
    EXPECT_EQ(got, "GET / HTTP/1.1\r\n");
}

// Unlike the peer handshake, the outer client must accept a raw server capped at TLS 1.2 and read
// the data it sends.
TEST_F(TlsStream, OuterClientAcceptsTls12Server) {
    TcpPair tcp;
    RawOptions options;
    options.max_version = MBEDTLS_SSL_VERSION_TLS1_2;
    options.send_after_handshake = "old but fine";
    Identity* identity = host_.get();
    std::jthread server([&] { run_raw_peer(tcp.server, identity, options); });
    std::string error;
    auto stream = client_handshake(tcp.client, "127.0.0.1", kGenerous, error);
    ASSERT_TRUE(stream) << error;
    std::string got;
    EXPECT_TRUE(read_exact(*stream, tcp.client, got, 12));
    EXPECT_EQ(got, "old but fine");
}

// Suites whose records carry only an 8-byte tag.
bool short_tag_suite(uint16_t id) {
    // Matches three single IDs and two inclusive ranges of four IDs each.
    return id == 0x1305 || (id >= 0xC0A0 && id <= 0xC0A3) || (id >= 0xC0A8 && id <= 0xC0AB) || id == 0xC0AE ||
           id == 0xC0AF;
}

TEST_F(TlsStream, PeerOfferingOnlyShortTagSuitesIsRefused) {
    // The raw peer offers only these two 8-byte-tag suites, one for TLS 1.3 and one for TLS 1.2.
    // The trailing 0 ends the list, as mbedtls_ssl_conf_ciphersuites requires.
    static const int kShortTagOnly[] = {MBEDTLS_TLS1_3_AES_128_CCM_8_SHA256, MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CCM_8,
                                        0};
    enum class Ours { peer_client, peer_server, outer_client, outer_server };
    for (Ours ours : {Ours::peer_client, Ours::peer_server, Ours::outer_client, Ours::outer_server}) {
        // we_serve decides which socket end each side takes; the raw peer always plays the
        // opposite role.
        const bool we_serve = ours == Ours::peer_server || ours == Ours::outer_server;
        TcpPair tcp;
        RawOptions options;
        options.server = !we_serve;
        options.ciphersuites = kShortTagOnly;
        // A raw client is given the viewer identity and a raw server the host identity.
        Identity* identity = we_serve ? viewer_.get() : host_.get();
        Socket raw_end = we_serve ? tcp.client : tcp.server;
        Socket our_end = we_serve ? tcp.server : tcp.client;
        std::string error;
        std::unique_ptr<Stream> stream;
        {
            std::jthread raw([&] { run_raw_peer(raw_end, identity, options); });
            switch (ours) {
            case Ours::peer_client: stream = peer_handshake(our_end, 0, viewer_, kGenerous, error, "127.0.0.1"); break;
            case Ours::peer_server: stream = peer_handshake(our_end, 1, host_, kGenerous, error, ""); break;
            case Ours::outer_client: stream = client_handshake(our_end, "127.0.0.1", kGenerous, error); break;
            case Ours::outer_server: stream = server_handshake(our_end, host_, kGenerous, error); break;
            }
            shutdown_socket(our_end);  // lets the raw peer end
        }
        // Every case must fail its handshake with the generic handshake error prefix.
        EXPECT_FALSE(stream) << "case " << static_cast<int>(ours);
        EXPECT_TRUE(starts_with(error, "TLS handshake failed: ")) << "case " << static_cast<int>(ours) << ": " << error;
    }
}

// What a client offers in its ClientHello.
struct Offer {
    // IDs in the order the client listed them.
    std::vector<uint16_t> suites;
    std::vector<uint16_t> groups;
};

// Big-endian 16-bit value from b[at] and b[at + 1]; callers check that both indices lie inside b.
uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// Reads one ClientHello from a blocking socket and takes its cipher suites and
// supported groups; false when the bytes are not a ClientHello.
bool read_client_hello(Socket s, Offer& offer) {
    std::string error;
    uint8_t header[5];
    // Reads the 5-byte record header, checks its type byte, and takes the body length from its
    // last two bytes. The whole body is then read in one call.
    if (!recv_all(s, header, sizeof header, kGenerous, error) || header[0] != 22) return false;
    std::vector<uint8_t> body(static_cast<size_t>(header[3] << 8 | header[4]));
    if (!recv_all(s, body.data(), body.size(), kGenerous, error)) return false;
    // Offset 38 skips the 4-byte handshake header, the 2-byte version and the 32-byte random,
    // landing on the session id length byte.
    size_t at = 4 + 2 + 32;  // handshake header, version, random
    // Checks the handshake type byte and that the body reaches the session id length byte.
    if (body.empty() || body[0] != 1 || body.size() < at + 1) return false;
    // Skips the length byte and the id; for example, a 32-byte id moves at from 38 to 71.
    at += 1 + body[at];  // session id
    if (body.size() < at + 2) return false;
    // A 2-byte length, then 2-byte IDs. With an empty session id, a length of 4 at offset 39 gives
    // suites_end 45 and IDs at 41 and 43.
    const size_t suites_end = at + 2 + be16(body, at);
    if (body.size() < suites_end) return false;
    for (at += 2; at < suites_end; at += 2) offer.suites.push_back(be16(body, at));
    if (body.size() < at + 1) return false;
    // Compression methods are skipped the same way as the session id.
    at += 1 + body[at];  // compression methods
    if (body.size() < at + 2) return false;
    // The end of the extensions block is clamped to the body, so an overstated length cannot carry
    // reads past the received bytes.
    const size_t extensions_end = std::min(body.size(), at + 2 + be16(body, at));
    // Each extension is a 2-byte type, a 2-byte length and its data; the loop stops when fewer
    // than 4 bytes remain.
    for (at += 2; at + 4 <= extensions_end;) {
        const uint16_t type = be16(body, at);
        const size_t length = be16(body, at + 2);
        at += 4;
        if (type == 10 && at + 2 <= extensions_end) {  // supported_groups
            // The group list starts after its own 2-byte list length and ends at the earlier of
            // the list end and the block end.
            for (size_t g = at + 2; g + 2 <= std::min(extensions_end, at + 2 + be16(body, at)); g += 2)
                offer.groups.push_back(be16(body, g));
        }
        // Skips the extension's data whatever its type; an overlong length ends the loop at the
        // next check.
        at += length;
    }
    return true;
}

// Our side acts as client, in both peer and outer forms, while the test reads its first record as
// a bare server. Every offered suite must have a full-length tag, and every supported group must
// be in this set.
TEST_F(TlsStream, ClientsOfferFullTagSuitesAndEllipticCurveGroupsOnly) {
    const std::set<uint16_t> elliptic_curves = {0x0017, 0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E};
    for (bool outer : {false, true}) {
        TcpPair tcp;
        Offer offer;
        bool parsed = false;
        {
            std::jthread client([&] {
                std::string error;
                if (outer) (void)client_handshake(tcp.client, "relay.example", kGenerous, error);
                else (void)peer_handshake(tcp.client, 0, viewer_, kGenerous, error, "relay.example");
            });
            // Blocking mode for the raw reads of the ClientHello.
            set_nonblocking(tcp.server, false);
            parsed = read_client_hello(tcp.server, offer);
            // Shutting down after the read makes the client's handshake fail, so its thread can
            // join at the end of the block.
            shutdown_socket(tcp.server);  // ends the client's handshake
        }
        ASSERT_TRUE(parsed) << "outer " << outer;
        EXPECT_FALSE(offer.suites.empty()) << "outer " << outer;
        for (uint16_t suite : offer.suites) EXPECT_FALSE(short_tag_suite(suite)) << std::hex << suite;
        ASSERT_FALSE(offer.groups.empty()) << "outer " << outer;
        for (uint16_t group : offer.groups) EXPECT_TRUE(elliptic_curves.count(group)) << std::hex << group;
    }
}

// Destroying streams through reset_stream clears the pointer but keeps the sockets. The client
// descriptor stays valid, and plain bytes sent on it arrive unchanged at the server end.
TEST_F(TlsStream, DestroyingStreamLeavesSocketOpen) {
    TcpPair tcp;
    std::unique_ptr<Stream> viewer_stream, host_stream;
    peer_pair(tcp, viewer_stream, host_stream);
    reset_stream(viewer_stream);
    EXPECT_FALSE(viewer_stream);
    reset_stream(host_stream);
    ASSERT_NE(::fcntl(tcp.client, F_GETFD), -1);
    EXPECT_EQ(send_some(tcp.client, "raw", 3), 3);
    char buffer[3];
    std::string error;
    ASSERT_TRUE(recv_all(tcp.server, buffer, 3, kGenerous, error)) << error;
    EXPECT_EQ(std::string(buffer, 3), "raw");
}

}  // namespace
}  // namespace remote::tls
