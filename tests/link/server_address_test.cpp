/*
 * Tests turning server address text into host, port and a secure flag. It covers refusing any text
 * that is not a plain host and port, and formatting the pair back. It also tests looking up HTTP
 * header lines, parsing status codes and base64. The HeaderExchange fixture drives
 * read_http_header and send_all_until over a connected socket pair through a TunnelLink, with
 * deadlines given in microseconds from now_us. A final test reads the thread state from /proc. It
 * checks that a TLS write which must first read the server's handshake answer sleeps rather than
 * spins.
 */
#include "link/server_address.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/server/net_helpers.h"
#include "tests/support/server/test_server.h"
#include "transport/tls_stream.h"

namespace remote {
namespace {

using test::kGenerousMs;

// An empty host marks a case the parser must refuse.
struct AddressCase {
    std::string text;
    std::string host;  // empty: refused
    uint16_t port;
    bool secure;
};

TEST(ServerAddress, ParsesTheAddressForms) {
    const AddressCase cases[] = {
        {"10.0.0.5", "10.0.0.5", 443, true},
        {"10.0.0.5:47800", "10.0.0.5", 47800, false},
        {"10.0.0.5:443", "10.0.0.5", 443, true},
        {"wss://10.0.0.5:8443/ws", "10.0.0.5", 8443, true},
        {"wss://relay.example.com", "relay.example.com", 443, true},
        {"server.example.com:5000/ignored/path", "server.example.com", 5000, false},
        {"Server-1.Example.com.", "Server-1.Example.com.", 443, true},
        {"[fe80::1]:5000", "fe80::1", 5000, false},
        {"[fe80::1]", "fe80::1", 443, true},
        {"fe80::1", "fe80::1", 443, true},
        {"wss://[2001:db8::7]:8443", "2001:db8::7", 8443, true},
        {"relay:08443", "relay", 8443, false},
        {"relay:65535", "relay", 65535, false},
    };
    // Each failure message carries the input text, so a broken case can be told apart inside the
    // loop.
    for (const AddressCase& c : cases) {
        const ServerAddress a = parse_server_address(c.text);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.secure, c.secure) << c.text;
    }
}

// Nothing that could end up in a CONNECT line or a Host header other than a
// plain host and port gets through, and a bad port is no address at all.
TEST(ServerAddress, RefusesWhatIsNotAHostAndPort) {
    // This covers empty hosts and ports that are zero, too large, signed, spaced or partly digits.
    // It also covers control characters, NUL, tabs and CR LF, and user info. Underscores and bad
    // hyphen or dot placement are refused, as are labels over 63 characters. Malformed IPv4 and
    // IPv6 are refused, along with non-IPv6 text in brackets and non-ASCII bytes.
    const std::string refused[] = {
        "",
        "wss://",
        "wss:///path",
        "relay.example.com:0",
        "relay.example.com:70000",
        "relay.example.com:65536",
        "relay.example.com:abc",
        "relay.example.com:12ab",
        "relay.example.com:+443",
        "relay.example.com: 443",
        "relay.example.com:",
        "relay.example.com:1234567",
        "WSS://relay.example.com",  // leaves "WSS:" after the cut at "/"
        "relay example.com",
        " relay.example.com",
        "relay.example.com\r\nX-Injected: 1",
        "relay.example.com\r\n:443",
        std::string("relay\0x", 7),
        "relay.example.com\t",
        "user@relay.example.com",
        "user:pw@relay.example.com:443",
        "relay_1.example.com",
        "-relay.example.com",
        "relay-.example.com",
        "relay..example.com",
        ".relay.example.com",
        std::string(64, 'a') + ".example.com",
        "10.0.0.256",
        "10.1",
        "[fe80::1]x",
        "[fe80::1]:",
        "[fe80::1",
        "[relay.example.com]:443",
        "[10.0.0.5]:443",
        "fe80::zz",
        "rel\xc3\xa4y.example.com",
    };
    for (const std::string& text : refused) {
        EXPECT_EQ(parse_server_address(text).host, "") << text;
    }
    // The longest host name still fits.
    std::string longest;
    // Three 63-character labels, each with its dot, plus one of 61 characters: 3 * 64 + 61 = 253.
    // Adding one more character makes 254, which must be refused.
    for (int i = 0; i < 4; ++i) longest += std::string(i == 3 ? 61 : 63, 'a') + (i == 3 ? "" : ".");
    ASSERT_EQ(longest.size(), 253u);
    EXPECT_EQ(parse_server_address(longest).host, longest);
    EXPECT_EQ(parse_server_address(longest + "a").host, "");
}

TEST(ServerAddress, FormatsHostAndPort) {
    // IPv6 hosts are always written in brackets, and the port is always written, including the 443
    // default.
    EXPECT_EQ(format_host_port(parse_server_address("[fe80::1]:5000")), "[fe80::1]:5000");
    EXPECT_EQ(format_host_port(parse_server_address("[fe80::1]")), "[fe80::1]:443");
    EXPECT_EQ(format_host_port(parse_server_address("fe80::1")), "[fe80::1]:443");
    EXPECT_EQ(format_host_port(parse_server_address("wss://relay.example.com/x")), "relay.example.com:443");
    EXPECT_EQ(format_host_port(parse_server_address("10.0.0.5:47800")), "10.0.0.5:47800");
}

TEST(HttpHeader, FindsTheFirstMatchingLineInAnyCase) {
    // The block tests several things at once. Names match without regard to case. Spaces and tabs
    // around a value are trimmed. A repeated name yields its first value. An empty value reads as
    // empty. The last line may lack a closing CR LF.
    const std::string block =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "upgrade:   websocket \t\r\n"
        "SEC-WEBSOCKET-ACCEPT:\tfirst\r\n"
        "Sec-WebSocket-Accept: second\r\n"
        "X-Empty:\r\n"
        "X-Last: end";
    EXPECT_EQ(http_header(block, "Upgrade"), "websocket");
    EXPECT_EQ(http_header(block, "sec-websocket-accept"), "first");
    EXPECT_EQ(http_header(block, "X-Empty"), "");
    EXPECT_EQ(http_header(block, "X-Last"), "end");
    EXPECT_EQ(http_header(block, "Missing"), "");
    EXPECT_EQ(http_header(block, "Upgrad"), "");  // a prefix of a name is no match
    // The first line is never a header line, even when it looks like one.
    EXPECT_EQ(http_header("Host: first-line\r\nOther: x\r\n", "Host"), "");
}

TEST(HttpHeader, StatusCodes) {
    // Extra spaces before the code and a plus sign are accepted. Text that is not a number, or no
    // code at all, gives 0.
    EXPECT_EQ(http_status_code("HTTP/1.1 200 Connection established"), 200);
    EXPECT_EQ(http_status_code("HTTP/1.1   407 Proxy Authentication Required"), 407);
    EXPECT_EQ(http_status_code("HTTP/1.1 +201"), 201);
    EXPECT_EQ(http_status_code("HTTP/1.1 abc"), 0);
    EXPECT_EQ(http_status_code("HTTP/1.1"), 0);
    // For a number too large for any code, the test only asks that the same result come back both
    // times.
    EXPECT_EQ(http_status_code("HTTP/1.1 99999999999999999999"), http_status_code("HTTP/1.1 99999999999999999999"));
    // The status line ends at the first CR LF.
    EXPECT_EQ(http_status_line("HTTP/1.1 200 OK\r\nA: b\r\n"), "HTTP/1.1 200 OK");
}

// Inputs of 1, 2 and 3 bytes cover both padding lengths and none. The last bytes produce the '+'
// and '/' characters.
TEST(HttpHeader, Base64) {
    EXPECT_EQ(base64("", 0), "");
    EXPECT_EQ(base64("f", 1), "Zg==");
    EXPECT_EQ(base64("fo", 2), "Zm8=");
    EXPECT_EQ(base64("foo", 3), "Zm9v");
    EXPECT_EQ(base64("user:pa@ss", 10), "dXNlcjpwYUBzcw==");
    const uint8_t bytes[] = {0xfb, 0xff, 0x00};
    EXPECT_EQ(base64(bytes, 3), "+/8A");
}

// The link reads from reader_, and each test writes its server side into writer_.
class HeaderExchange : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(make_socket_pair(reader_, writer_));
        link_.socket = reader_;
    }
    void TearDown() override {
        close_socket(reader_);
        close_socket(writer_);
    }
    // Converts a millisecond allowance into an absolute deadline in now_us microseconds.
    int64_t deadline(int ms = kGenerousMs) { return now_us() + int64_t{ms} * 1000; }

    Socket reader_ = kInvalidSocket;
    Socket writer_ = kInvalidSocket;
    TunnelLink link_;
};

// rest starts as {9, 9} and ends as just the bytes behind the blank line, so it is replaced, not
// appended to. The returned header keeps the last line's CR LF but drops the blank line.
TEST_F(HeaderExchange, ReturnsTheBlockAndTheBytesBehindIt) {
    ASSERT_TRUE(test::send_text(writer_, "HTTP/1.1 101 Switching\r\nA: b\r\n\r\n\x82\x03xyz"));
    std::string header;
    std::vector<uint8_t> rest{9, 9};
    ASSERT_TRUE(read_http_header(link_, header, rest, deadline()));
    EXPECT_EQ(header, "HTTP/1.1 101 Switching\r\nA: b\r\n");
    EXPECT_EQ(rest, (std::vector<uint8_t>{0x82, 3, 'x', 'y', 'z'}));
}

TEST_F(HeaderExchange, ReadsABlockThatArrivesOneByteAtATime) {
    const std::string text = "HTTP/1.1 200 OK\r\nServer: slow\r\n\r\n";
    std::thread writer([&] {
        for (char c : text) {
            // ASSERT inside a lambda only leaves the lambda, so a failed send ends this writer
            // thread and not the test.
            ASSERT_TRUE(test::send_text(writer_, std::string(1, c)));
            // The reader must see the pieces separately: wait until it took this one.
            for (int i = 0; i < 1000 && poll_socket(reader_, true, false, 0) > 0; ++i) std::this_thread::yield();
        }
    });
    std::string header;
    std::vector<uint8_t> rest;
    const bool ok = read_http_header(link_, header, rest, deadline());
    writer.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nServer: slow\r\n");
    EXPECT_TRUE(rest.empty());
}

// 30000 bytes is well past the 16384-byte limit. The reader gives up, so the writer may still be
// blocked on full socket buffers.
TEST_F(HeaderExchange, RefusesABlockThatDoesNotEndWithin16KiB) {
    std::thread writer([&] {
        test::send_text(writer_, "HTTP/1.1 200 OK\r\nX: " + std::string(30000, 'a') + "\r\n\r\n");
    });
    std::string header;
    std::vector<uint8_t> rest;
    EXPECT_FALSE(read_http_header(link_, header, rest, deadline()));
    close_socket(reader_);  // lets a writer that is still blocked fail
    reader_ = kInvalidSocket;
    writer.join();
}

// Just over 16000 bytes stays under 16384. The header comes back without the final CR LF, so it is
// exactly 2 bytes shorter than the text.
TEST_F(HeaderExchange, AcceptsABlockJustUnderTheLimit) {
    const std::string text = "HTTP/1.1 200 OK\r\nX: " + std::string(16000, 'a') + "\r\n\r\n";
    std::thread writer([&] { test::send_text(writer_, text); });
    std::string header;
    std::vector<uint8_t> rest;
    EXPECT_TRUE(read_http_header(link_, header, rest, deadline()));
    writer.join();
    EXPECT_EQ(header.size(), text.size() - 2);
}

// Only an unfinished status line arrives, so the 200 ms deadline must end the call well within 5
// seconds. After that, the peer closing must also fail the read rather than wait.
TEST_F(HeaderExchange, FailsAtTheDeadlineOrWhenThePeerCloses) {
    std::string header;
    std::vector<uint8_t> rest;
    ASSERT_TRUE(test::send_text(writer_, "HTTP/1.1 200 OK\r\n"));
    const int64_t start = now_us();
    EXPECT_FALSE(read_http_header(link_, header, rest, deadline(200)));
    EXPECT_LT(now_us() - start, 5'000'000);

    close_socket(writer_);
    writer_ = kInvalidSocket;
    EXPECT_FALSE(read_http_header(link_, header, rest, deadline()));
}

// The 4 MiB are far more than socket buffers hold, so success needs the reading thread to drain
// them as the data goes.
TEST_F(HeaderExchange, SendAllUntilWritesEverythingOrFailsAtTheDeadline) {
    const std::string big(4 << 20, 'z');
    std::vector<uint8_t> got;
    std::thread reader([&] { test::recv_bytes(reader_, got, big.size()); });
    TunnelLink out;
    out.socket = writer_;
    EXPECT_TRUE(send_all_until(out, big, deadline()));
    reader.join();
    EXPECT_EQ(got.size(), big.size());

    // Nobody reads now: the buffers fill and the deadline ends the attempt.
    const int64_t start = now_us();
    // With no reader left, the buffers stay full and only the 200 ms deadline can end the send.
    EXPECT_FALSE(send_all_until(out, big, deadline(200)));
    EXPECT_LT(now_us() - start, 5'000'000);
}

// The scheduler's state letter of one thread of this process ('S': asleep).
char thread_state(pid_t tid) {
    // The command name in the stat line sits in parentheses and may itself contain ')'. So the
    // last ')' is found, and the state letter is taken two characters after it, past the space.
    // '?' covers an unreadable or cut line.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name_end = text.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// The writer gets three times the usual allowance so that it outlasts the sleep check and the
// handshake that follow.
TEST(SendAllUntil, WaitsToReadWhenTlsMustReadBeforeItCanWrite) {
    // A TLS client whose handshake runs with its first write: after its hello
    // the write can go on only once the server has answered, while the
    // socket stays writable all along.
    test::TcpPair pair;
    std::string error;
    TunnelLink link;
    link.socket = pair.client;
    link.tls = tls::client_stream_before_handshake(pair.client, "server.test", error);
    ASSERT_TRUE(link.tls) << error;
    const std::string text = "after the handshake";
    std::atomic<pid_t> writer_tid{0};
    bool sent = false;
    std::jthread writer([&] {
        writer_tid = gettid();
        sent = send_all_until(link, text, now_us() + int64_t{kGenerousMs} * 3000);
    });
    // A readable server socket means the client hello has been sent and the writer now waits for
    // the answer.
    ASSERT_GT(poll_socket(pair.server, true, false, kGenerousMs), 0);  // the hello is here
    // The writer must now sleep until the answer comes, not spin.
    const int64_t deadline = now_us() + int64_t{kGenerousMs} * 1000;
    bool asleep = false;
    // Polls the writer's scheduler state until it reads 'S' or the deadline passes. It stops on
    // the first 'S'.
    while (!(asleep = thread_state(writer_tid) == 'S') && now_us() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto server = tls::server_handshake(pair.server, test::new_test_identity(), kGenerousMs, error);
    EXPECT_TRUE(server) << error;
    std::string got;
    char buffer[64];
    // A negative read ends the loop. A read of zero bytes waits up to 100 ms for more before
    // trying again.
    while (server && got.size() < text.size() && now_us() < deadline + int64_t{kGenerousMs} * 1000) {
        const int n = server->read(buffer, sizeof buffer);
        if (n < 0) break;
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        else poll_socket(pair.server, true, false, 100);
    }
    writer.join();
    EXPECT_TRUE(asleep) << "the writer spun while waiting for the server's answer";
    EXPECT_TRUE(sent);
    EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace remote
