// Two real processes on 127.0.0.1: TCP, TLS 1.3 with both identities, the
// password proof with confirmation tags, then framed messages both ways.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "transport/connection.h"
#include "transport/identity.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

namespace remote {
namespace {

using test::ChildProcess;
using test::test_program;

constexpr int kWaitMs = 60000;  // generous: only a hang runs into it

// Reads lines until one starts with prefix; returns the rest of that line.
std::string expect_line(ChildProcess& child, const std::string& prefix) {
    std::string line;
    while (child.read_line(line, kWaitMs)) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        if (line.rfind("auth failed: ", 0) == 0 || line.rfind("tls failed: ", 0) == 0 ||
            line.rfind("echo failed: ", 0) == 0) {
            ADD_FAILURE() << "wanted \"" << prefix << "\", got \"" << line << "\"";
            return "";
        }
    }
    ADD_FAILURE() << "no line starting with \"" << prefix << "\"";
    return "";
}

std::string first_line_of(ChildProcess& child, const std::vector<std::string>& prefixes) {
    std::string line;
    while (child.read_line(line, kWaitMs)) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        for (const auto& p : prefixes)
            if (line.rfind(p, 0) == 0) return line;
    }
    return "";
}

struct Host {
    explicit Host(const std::string& mode, const std::string& password = "right", int timeout_ms = 10000)
        : child(test_program("transport_peer"), {"host", mode, std::to_string(timeout_ms)},
                {"QEV_TEST_PASSWORD=" + password}) {
        fingerprint = expect_line(child, "fingerprint ");
        port = expect_line(child, "listening ");
    }
    ChildProcess child;
    std::string fingerprint;
    std::string port;
};

std::unique_ptr<ChildProcess> start_viewer(const std::string& mode, const std::string& port,
                                           const std::string& password, int timeout_ms = 10000,
                                           int messages = 20) {
    return std::make_unique<ChildProcess>(
        test_program("transport_peer"),
        std::vector<std::string>{"viewer", mode, port, std::to_string(timeout_ms), std::to_string(messages)},
        std::vector<std::string>{"QEV_TEST_PASSWORD=" + password});
}

TEST(TwoProcesses, RightPasswordAuthenticatesAndCarriesMessagesBothWays) {
    Host host("normal");
    auto viewer = start_viewer("normal", host.port, "right");
    std::string viewer_fp = expect_line(*viewer, "fingerprint ");

    // Each side sees the other's certificate fingerprint.
    EXPECT_EQ(expect_line(*viewer, "peer "), host.fingerprint);
    EXPECT_EQ(expect_line(host.child, "peer "), viewer_fp);

    // Both derived the same key: their tags (host's, viewer's) agree, and the
    // two roles' tags differ.
    std::string viewer_tags = expect_line(*viewer, "tags ");
    std::string host_tags = expect_line(host.child, "tags ");
    EXPECT_EQ(viewer_tags, host_tags);
    ASSERT_EQ(viewer_tags.size(), 129u);
    EXPECT_NE(viewer_tags.substr(0, 64), viewer_tags.substr(65));

    EXPECT_EQ(expect_line(*viewer, "echo ok "), "20");
    EXPECT_EQ(expect_line(host.child, "echo ok "), "20");
    EXPECT_EQ(viewer->wait(kWaitMs), 0);
    EXPECT_EQ(host.child.wait(kWaitMs), 0);
}

// Each row: how the host and the viewer run, and what each must report.
struct RefusalCase {
    const char* name;
    const char* host_mode;
    const char* viewer_mode;
    const char* viewer_password;
    const char* viewer_line;  // prefix of the viewer's verdict
    const char* host_line;    // prefix of the host's verdict
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AreRefusedOnBothSides) {
    const RefusalCase& c = GetParam();
    Host host(c.host_mode);
    auto viewer = start_viewer(c.viewer_mode, host.port, c.viewer_password);
    std::string v = first_line_of(*viewer, {"auth ", "tls failed: "});
    std::string h = first_line_of(host.child, {"auth ", "tls failed: "});
    EXPECT_EQ(v.rfind(c.viewer_line, 0), 0u) << v;
    EXPECT_EQ(h.rfind(c.host_line, 0), 0u) << h;
    EXPECT_EQ(viewer->wait(kWaitMs), 1);
    EXPECT_EQ(host.child.wait(kWaitMs), 1);
}

INSTANTIATE_TEST_SUITE_P(
    TwoProcesses, Refusals,
    ::testing::Values(
        // The viewer checks the host's tag first and refuses with Bye.
        RefusalCase{"WrongPassword", "normal", "normal", "wrong", "auth failed: wrong password",
                    "auth failed: "},
        RefusalCase{"HostSwapsFingerprints", "swap", "normal", "right", "auth failed: wrong password",
                    "auth failed: "},
        RefusalCase{"ViewerSwapsFingerprints", "normal", "swap", "right", "auth failed: wrong password",
                    "auth failed: "},
        // A flipped bit fails the proof inside the round message.
        RefusalCase{"FlippedBitInRoundTwo", "flip", "normal", "right", "auth failed: wrong password",
                    "auth failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

// A party in the middle with TLS identities of its own relays every message
// between the two real peers, who both know the password. Because each side
// mixes in the fingerprints it sees, the tags disagree and both refuse.
TEST(TwoProcesses, PartyInTheMiddleIsRefused) {
    Host host("normal");
    std::string error;
    auto mitm_id = tls::Identity::load_or_create("", error, "");
    ASSERT_TRUE(mitm_id) << error;
    Listener front;
    ASSERT_TRUE(front.listen("127.0.0.1", 0, error)) << error;

    auto viewer = start_viewer("normal", std::to_string(front.port), "right");
    std::string peer;
    Socket viewer_side = front.accept(peer, error);
    ASSERT_NE(viewer_side, kInvalidSocket) << error;
    auto viewer_stream = tls::peer_handshake(viewer_side, 1, mitm_id, 10000, error, "");
    ASSERT_TRUE(viewer_stream) << error;
    Socket host_side = connect_tcp("127.0.0.1:" + host.port, 47800, peer, error, 10000);
    ASSERT_NE(host_side, kInvalidSocket) << error;
    auto host_stream = tls::peer_handshake(host_side, 0, mitm_id, 10000, error, "");
    ASSERT_TRUE(host_stream) << error;

    Connection to_viewer(viewer_side, "viewer", std::move(viewer_stream));
    Connection to_host(host_side, "host", std::move(host_stream));
    to_viewer.receive_timeout_ms = 200;
    to_host.receive_timeout_ms = 200;
    std::atomic<bool> stop{false};
    auto relay = [&stop](Connection& from, Connection& to) {
        Message m;
        std::string e;
        while (!stop) {
            if (from.receive(m, e)) {
                to.send(m.type, m.flags, m.payload.data(), m.payload.size());
            } else if (from.closed) {
                to.close();
                return;
            }
        }
    };
    std::thread a(relay, std::ref(to_viewer), std::ref(to_host));
    std::thread b(relay, std::ref(to_host), std::ref(to_viewer));

    // The viewer sees the relay's certificate, not the host's.
    EXPECT_EQ(expect_line(*viewer, "peer "), tls::to_hex(mitm_id->fingerprint));
    std::string v = first_line_of(*viewer, {"auth "});
    std::string h = first_line_of(host.child, {"auth "});
    EXPECT_EQ(v, "auth failed: wrong password");
    EXPECT_EQ(h.rfind("auth failed: ", 0), 0u) << h;
    EXPECT_EQ(viewer->wait(kWaitMs), 1);
    EXPECT_EQ(host.child.wait(kWaitMs), 1);
    stop = true;
    a.join();
    b.join();
}

TEST(TwoProcesses, TlsTwelveOnlyPeerFailsTheHandshake) {
    Host host("tls12");
    auto viewer = start_viewer("normal", host.port, "right", 5000);
    std::string v = first_line_of(*viewer, {"tls failed: ", "auth "});
    EXPECT_EQ(v.rfind("tls failed: TLS handshake failed: ", 0), 0u) << v;
    EXPECT_EQ(viewer->wait(kWaitMs), 1);
    EXPECT_EQ(first_line_of(host.child, {"tls12 handshake "}).rfind("tls12 handshake failed: ", 0), 0u);
}

TEST(TwoProcesses, SilentPeerTimesOutAfterTheHandshakeTimeOut) {
    Host host("silent");
    const int64_t start = now_us();
    auto viewer = start_viewer("normal", host.port, "right", 1500);
    std::string v = first_line_of(*viewer, {"tls failed: ", "auth "});
    const int64_t elapsed_ms = (now_us() - start) / 1000;
    EXPECT_EQ(v, "tls failed: TLS handshake timed out");
    EXPECT_GE(elapsed_ms, 1500);
    EXPECT_EQ(viewer->wait(kWaitMs), 1);
}

}  // namespace
}  // namespace remote
