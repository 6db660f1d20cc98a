#include "link/stream_opener.h"

#include <unistd.h>

#include <csignal>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "link/http_proxy.h"
#include "link/websocket.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/server/net_helpers.h"
#include "tests/support/server/test_proxy.h"
#include "tests/support/server/ws_endpoint.h"

namespace remote {
namespace {

using test::kGenerousMs;
using test::TestProxy;
using test::WsEndpoint;

// Sends data through s and expects it back (the endpoints echo).
void expect_echo(Socket s, size_t size) {
    // The size doubles as the seed, so each call size gets its own byte pattern.
    const std::vector<uint8_t> data = test::test_bytes(size, static_cast<uint32_t>(size));
    std::vector<uint8_t> got;
    bool sent = false;
    {
        // Sending runs on its own thread because the endpoint echoes while it reads. If all of a
        // large buffer were sent before reading, both directions could fill up and stall.
        std::jthread writer([&] { sent = test::send_bytes(s, data.data(), data.size()); });
        // The writer thread is joined when this block ends, even if the assertion returns early,
        // so sent is never read while the thread still writes it.
        ASSERT_TRUE(test::recv_bytes(s, got, data.size()));
    }
    EXPECT_TRUE(sent);
    // Comparing digests keeps a failure message short for payloads of up to a megabyte.
    EXPECT_EQ(test::digest_of(got), test::digest_of(data));
}

// Builds endpoint options from a mode and an optional greeting, which the endpoint sends along
// with its upgrade reply.
WsEndpoint::Options endpoint(WsEndpoint::Mode mode, std::string greeting = "") {
    WsEndpoint::Options o;
    o.mode = mode;
    o.greeting = std::move(greeting);
    return o;
}

// The fixture makes sure no proxy from the environment or from an earlier set_proxy call is used,
// so direct tests stay direct.
class Opener : public ::testing::Test {
protected:
    void SetUp() override { set_proxy(""); }
    void TearDown() override {
        // The environment is restored before the proxy is reset, so that each test undoes both
        // kinds of proxy setting it made.
        env_.restore();
        set_proxy("");
    }
    // Holds the six proxy variables, in both cases, out of the environment while a test runs;
    // restore() in TearDown puts them back.
    test::ClearedEnv env_{{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}};
};

TEST_F(Opener, RefusesInvalidAddresses) {
    // The addresses cover an empty string, a scheme with no host, a space in the host, port 0, a
    // port above 65535, a port that is not a number, a CR LF header injection and user info before
    // the host.
    for (const std::string text : {"", "wss://", "wss://bad host", "relay:0", "relay:70000", "relay:http",
                                   "wss://relay\r\nX-Evil: 1", "user@relay:443"}) {
        std::string peer, error;
        // Every refusal gives the same message with the address appended, and probe_connect gives
        // -1 for the same inputs.
        EXPECT_EQ(open_tunnel(text, peer, error, kGenerousMs), kInvalidSocket);
        EXPECT_EQ(error, "invalid address: " + text);
        EXPECT_EQ(probe_connect(text, 1500), -1);
    }
}

TEST_F(Opener, PlainAddressIsPlainTcp) {
    Listener listener;
    std::string error;
    // Port 0 lets the system choose a free port, which is then read back from listener.port.
    ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    const std::string address = "127.0.0.1:" + std::to_string(listener.port);
    std::string peer;
    Socket s = open_tunnel(address, peer, error, kGenerousMs);
    ASSERT_NE(s, kInvalidSocket) << error;
    // For a direct connection the peer reported is the address exactly as given.
    EXPECT_EQ(peer, address);
    std::string far_peer;
    Socket far = listener.accept(far_peer, error);
    ASSERT_NE(far, kInvalidSocket);
    (void)set_nonblocking(far, true);
    ASSERT_TRUE(test::send_text(s, "raw bytes"));
    std::vector<uint8_t> got;
    // Nine bytes is the length of "raw bytes". Receiving them unchanged shows that no framing or
    // TLS was added.
    ASSERT_TRUE(test::recv_bytes(far, got, 9));
    EXPECT_EQ(std::string(got.begin(), got.end()), "raw bytes");
    close_socket(far);
    close_socket(s);
}

TEST_F(Opener, SecureAddressOpensTheTunnel) {
    // Waiting first ensures no bridge from an earlier test is left, so the final check is about
    // this tunnel alone.
    ASSERT_TRUE(test::wait_no_bridges());
    WsEndpoint server(endpoint(WsEndpoint::Mode::manual_echo));
    std::string peer, error;
    Socket s = open_tunnel(server.address(), peer, error, kGenerousMs);
    ASSERT_NE(s, kInvalidSocket) << error;
    EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(server.port()));
    // One megabyte is enough to need many WebSocket frames in each direction.
    expect_echo(s, 1 << 20);

    // Exactly one upgrade request is recorded, so the tunnel opened without any retry.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string request = server.requests()[0];
    EXPECT_EQ(http_status_line(request), "GET /ws-connect HTTP/1.1");
    EXPECT_EQ(http_header(request, "Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(http_header(request, "Upgrade"), "websocket");
    EXPECT_EQ(http_header(request, "Connection"), "Upgrade");
    EXPECT_EQ(http_header(request, "Sec-WebSocket-Version"), "13");
    EXPECT_EQ(http_header(request, "User-Agent"), "QEV-Connect");
    // The key must be 24 characters, the base64 length of 16 random bytes.
    EXPECT_EQ(http_header(request, "Sec-WebSocket-Key").size(), 24u);
    close_socket(s);
    // Closing the program end of the socket must be enough for the bridge to finish by itself.
    EXPECT_TRUE(test::wait_no_bridges());
}

// A TLS 1.2-only front with an RSA certificate, as company reverse proxies
// often are: OpenSSL's test server, which shows what the client sends on its
// output and sends what it reads from its input.
class Tls12RsaFront {
public:
    // A fixed path; the test skips itself when nothing runnable is there.
    static constexpr const char* kOpenssl = "/usr/bin/openssl";

    // Creates a self-signed RSA key and certificate in the temporary directory, then starts
    // s_server on a free loopback port. If either step fails, port_ stays 0 and the test's
    // ASSERT_GT stops before server() is used.
    Tls12RsaFront() {
        test::ChildProcess make_key(kOpenssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=front.test",
                                               "-days", "1", "-keyout", dir_.file("rsa.key"), "-out", dir_.file("rsa.crt")});
        // Without a key and certificate s_server cannot start, so no server is made; server_ stays
        // null.
        if (make_key.wait(60000) != 0) return;
        server_ = std::make_unique<test::ChildProcess>(
            kOpenssl, std::vector<std::string>{"s_server", "-tls1_2", "-accept", "127.0.0.1:0", "-key",
                                               dir_.file("rsa.key"), "-cert", dir_.file("rsa.crt")});
        std::string line;
        while (server_->read_line(line, kGenerousMs)) {
            if (line.rfind("ACCEPT 127.0.0.1:", 0) == 0) {
                port_ = std::stoi(line.substr(17));
                return;
            }
        }
    }
    int port() const { return port_; }
    test::ChildProcess& server() { return *server_; }

    // Reads the server's output up to the end of the WebSocket upgrade
    // request; false when the output ends first (the handshake failed).
    bool read_upgrade_request(std::string& request) {
        std::string line;
        bool in_request = false;
        while (server_->read_line(line, kGenerousMs)) {
            // Lines before the request line are s_server's own output, such as handshake details,
            // and are skipped.
            if (line.rfind("GET /ws-connect ", 0) == 0) in_request = true;
            if (!in_request) continue;
            // Output lines keep their CR LF, so the blank line ending the HTTP header reads as
            // "\r\n". It is not added to the request.
            if (line == "\r\n") return true;
            request += line;
        }
        return false;
    }

private:
    test::TempDir dir_;
    std::unique_ptr<test::ChildProcess> server_;
    int port_ = 0;
};

TEST_F(Opener, TunnelPassesATls12FrontWithAnRsaCertificate) {
    if (::access(Tls12RsaFront::kOpenssl, X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    Tls12RsaFront front;
    ASSERT_GT(front.port(), 0);
    std::string peer, error;
    Socket s = kInvalidSocket;
    // open_tunnel blocks until it gets the 101 reply, and that reply is written on this thread
    // through s_server's input, so the opener needs its own thread.
    std::jthread opener([&] {
        s = open_tunnel("wss://127.0.0.1:" + std::to_string(front.port()), peer, error, kGenerousMs);
        // If the tunnel fails, s_server is killed; its output then ends and read_upgrade_request
        // returns false instead of waiting out its timeout.
        if (s == kInvalidSocket) front.server().kill_now(SIGTERM);  // ends the wait for the request
    });
    std::string request;
    const bool upgrade_seen = front.read_upgrade_request(request);
    if (upgrade_seen) {
        // The reply to the upgrade and one binary frame behind it.
        const std::string key = http_header("X\r\n" + request, "Sec-WebSocket-Key");
        // The accept value is computed from the client's own key, so the reply passes the check.
        // The bytes 0x82 0x05 after the header start an unmasked final binary frame of five bytes.
        ASSERT_TRUE(front.server().write_stdin("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                               websocket_accept(key) + "\r\n\r\n\x82\x05hello"));
    }
    // Joined before the assertions, so s and error are complete and the thread no longer touches
    // front.
    opener.join();
    ASSERT_TRUE(upgrade_seen) << error;
    ASSERT_NE(s, kInvalidSocket) << error;
    std::vector<uint8_t> got;
    // The five bytes "hello" arrive as plain data, which shows the frame sent right behind the
    // reply header was unwrapped.
    ASSERT_TRUE(test::recv_bytes(s, got, 5));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    close_socket(s);
    front.server().kill_now(SIGTERM);
}

TEST_F(Opener, TunnelToAnEndpointThatUsesTheServerUpgrade) {
    WsEndpoint server(endpoint(WsEndpoint::Mode::accept_echo));
    std::string peer, error;
    Socket s = open_tunnel(server.address(), peer, error, kGenerousMs);
    ASSERT_NE(s, kInvalidSocket) << error;
    // This endpoint mode is the one that uses the server upgrade; 300,000 bytes go through in
    // frames both ways.
    expect_echo(s, 300000);
    close_socket(s);
    // Any error the endpoint saw in the client's handshake or frames would appear here.
    EXPECT_TRUE(server.errors().empty());
}

TEST_F(Opener, FramesThatCameWithTheUpgradeReplyArriveFirst) {
    WsEndpoint server(endpoint(WsEndpoint::Mode::manual_echo, "welcome"));
    std::string peer, error;
    Socket s = open_tunnel(server.address(), peer, error, kGenerousMs);
    ASSERT_NE(s, kInvalidSocket) << error;
    std::vector<uint8_t> got;
    // The greeting sent along with the upgrade reply must reach the program before any echoed
    // data.
    ASSERT_TRUE(test::recv_bytes(s, got, 7));
    EXPECT_EQ(std::string(got.begin(), got.end()), "welcome");
    expect_echo(s, 1000);
    close_socket(s);
}

TEST_F(Opener, ThroughAProxyWithBasicLogin) {
    WsEndpoint server(endpoint(WsEndpoint::Mode::manual_echo));
    TestProxy::Options options;
    options.user = "viewer";
    options.password = "s3cret";
    TestProxy proxy(options);
    // The login is carried as user info in the proxy URL.
    set_proxy(proxy.url("viewer:s3cret"));
    std::string peer, error;
    Socket s = open_tunnel(server.address(), peer, error, kGenerousMs);
    ASSERT_NE(s, kInvalidSocket) << error;
    // Through a proxy the peer is still the target, not the proxy.
    EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(server.port()));
    expect_echo(s, 1 << 20);
    close_socket(s);
    ASSERT_EQ(proxy.requests().size(), 1u);
    // 13 is the length of "viewer:s3cret". The header must carry the Basic scheme and the base64
    // of those 13 bytes.
    EXPECT_EQ(http_header(proxy.requests()[0], "Proxy-Authorization"), "Basic " + base64("viewer:s3cret", 13));
}

// The proxy sends every tunnel to the endpoint, so the target's own port and
// host can be anything the Host line must show.
TEST_F(Opener, HostLineLeavesOutPort443AndBracketsIPv6) {
    WsEndpoint server(endpoint(WsEndpoint::Mode::manual_echo));
    TestProxy::Options options;
    // backend sends every CONNECT to the endpoint, whatever host and port it names.
    options.backend = "127.0.0.1:" + std::to_string(server.port());
    TestProxy proxy(options);
    set_proxy(proxy.url());
    struct Case {
        std::string address, connect, host;
    };
    // Port 443 appears in CONNECT but is left out of Host. An IPv6 host is bracketed in both, with
    // any other port kept. A path in the address goes into neither line.
    const Case cases[] = {
        {"wss://127.0.0.1", "127.0.0.1:443", "127.0.0.1"},
        {"wss://[::1]:8443/ws", "[::1]:8443", "[::1]:8443"},
        {"localhost", "localhost:443", "localhost"},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        std::string peer, error;
        Socket s = open_tunnel(c.address, peer, error, kGenerousMs);
        ASSERT_NE(s, kInvalidSocket) << c.address << ": " << error;
        EXPECT_EQ(peer, c.connect);
        // n counts tunnels opened so far, so the nth recorded request on both servers belongs to
        // this case.
        ++n;
        // The endpoint records requests on its own, so the test waits until the nth one is there
        // before reading it.
        ASSERT_TRUE(server.wait_requests(n, kGenerousMs));
        EXPECT_EQ(http_header(server.requests()[n - 1], "Host"), c.host) << c.address;
        EXPECT_EQ(http_status_line(proxy.requests()[n - 1]), "CONNECT " + c.connect + " HTTP/1.1");
        close_socket(s);
    }
}

TEST_F(Opener, UpgradeFailuresNameTheServer) {
    struct Case {
        WsEndpoint::Mode mode;
        // Every message begins with the endpoint's host and port, so a failure names the server
        // that caused it.
        std::string expected;  // after "127.0.0.1:port: "
    };
    const Case cases[] = {
        {WsEndpoint::Mode::reply_200, "the server did not open a WebSocket (HTTP/1.1 200 OK)"},
        {WsEndpoint::Mode::wrong_accept, "the server did not open a WebSocket (HTTP/1.1 101 Switching Protocols)"},
        {WsEndpoint::Mode::endless_header, "no answer to the WebSocket request"},
    };
    for (const Case& c : cases) {
        WsEndpoint server(endpoint(c.mode));
        std::string peer, error;
        EXPECT_EQ(open_tunnel(server.address(), peer, error, kGenerousMs), kInvalidSocket);
        EXPECT_EQ(error, "127.0.0.1:" + std::to_string(server.port()) + ": " + c.expected);
    }
}

TEST_F(Opener, AnEndpointWithoutTlsFailsTheHandshake) {
    WsEndpoint server(endpoint(WsEndpoint::Mode::plain_tcp));
    std::string peer, error;
    EXPECT_EQ(open_tunnel(server.address(), peer, error, kGenerousMs), kInvalidSocket);
    const std::string prefix = "127.0.0.1:" + std::to_string(server.port()) + ": TLS handshake";
    // Only the prefix is checked; the rest of the message comes from the TLS layer.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
}

TEST_F(Opener, ProxyErrorsPassUnchanged) {
    TestProxy::Options options;
    // A proxy with a user set wants a login, and the URL below gives none.
    options.user = "u";
    TestProxy proxy(options);
    set_proxy(proxy.url());
    std::string peer, error;
    EXPECT_EQ(open_tunnel("wss://relay.example.com", peer, error, kGenerousMs), kInvalidSocket);
    // The proxy's error is given as it is, and the target host is never reached.
    EXPECT_EQ(error, "proxy " + proxy.address() + " asks for a login");
}

TEST_F(Opener, ProbeTimesTheConnection) {
    Listener listener;
    std::string error;
    ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    const std::string port = std::to_string(listener.port);
    const int plain = probe_connect("127.0.0.1:" + port, 1500);
    // The listener never accepts, yet a completed TCP connect still gives a time within the
    // bounds.
    EXPECT_GE(plain, 0);
    EXPECT_LE(plain, 65000);
    // A secure address is timed to the TCP connection: this listener speaks
    // no TLS and still gives a time.
    const int secure = probe_connect("wss://127.0.0.1:" + port, 1500);
    EXPECT_GE(secure, 0);
    EXPECT_LE(secure, 65000);

    // Through a proxy, the CONNECT round trip is measured.
    TestProxy proxy;
    set_proxy(proxy.url());
    EXPECT_GE(probe_connect("wss://127.0.0.1:" + port, 1500), 0);
    // One CONNECT request to the proxy shows the probe went through it.
    EXPECT_EQ(proxy.requests().size(), 1u);
    set_proxy("");

    // With the listener closed the connection is refused, and probe_connect gives -1.
    listener.close();
    EXPECT_EQ(probe_connect("127.0.0.1:" + port, 1500), -1);
}

}  // namespace
}  // namespace remote
