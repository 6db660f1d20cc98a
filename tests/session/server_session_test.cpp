// Hosting and connecting through the ID/relay server, as whole sessions in
// one process: a real host session (the test doubles for the screen, the
// input and the clipboard, and libx264) registers at the loopback test
// server; real viewer sessions reach it by ID over a relay, or directly over
// its listener, and the host reports those direct sessions to the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/host_link.h"
#include "link/http_proxy.h"
#include "link/machine.h"
#include "link/server_address.h"
#include "session/host_session.h"
#include "session/viewer_services.h"
#include "session/viewer_session.h"
#include "tests/session/doubles.h"
#include "tests/session/loopback_host.h"
#include "tests/support/loopback_port.h"
#include "tests/support/server/test_proxy.h"
#include "tests/support/server/test_server.h"
#include "tests/support/temp_dir.h"
#include "transport/identity.h"
#include "transport/lan.h"

namespace remote {
namespace {

using test::eventually;
using test::TestServer;

constexpr const char* kPassword = "864209";
constexpr int kWaitMs = 20000;
constexpr const char* kInterceptionText =
    "the host's identity does not match what the server says (possible interception)";
// How the test server names the viewer in its session requests.
constexpr const char* kRelayedViewer = "viewer 127.0.0.1 (relay)";

// A UDP port on 127.0.0.1 that nobody used a moment ago, for the host's LAN
// responder (the host session does not say which port its responder bound).
uint16_t free_udp_port() { return test::free_loopback_port(SOCK_DGRAM); }

// Whether a socket is bound to this UDP port on 127.0.0.1: a bind without
// address reuse fails while any other socket holds the port.
bool udp_port_taken(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool taken = ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == EADDRINUSE;
    ::close(s);
    return taken;
}

// Holds a UDP port on 127.0.0.1 without address reuse, so that nobody else
// can bind it while the holder lives.
class UdpPortHolder {
public:
    explicit UdpPortHolder(uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~UdpPortHolder() { ::close(socket_); }
    UdpPortHolder(const UdpPortHolder&) = delete;
    UdpPortHolder& operator=(const UdpPortHolder&) = delete;

private:
    int socket_;
};

// The messages of one kind that the host with this key sent to the server.
std::vector<TestServer::Received> sent_by(const TestServer& server, MessageType type,
                                          const tls::Fingerprint& key) {
    std::vector<TestServer::Received> out;
    for (TestServer::Received& r : server.received(type))
        if (r.client == key) out.push_back(std::move(r));
    return out;
}

// A direct session's report as the server received it.
struct LanReport {
    std::string token;
    std::string text;  // viewer key (LanBegan) or reason (LanEnded)
    std::string peer;  // LanBegan only
    std::optional<uint64_t> bytes;  // LanUsage and the long form of LanEnded
};

LanReport read_report(const TestServer::Received& received) {
    PayloadReader reader(received.message.payload);
    LanReport report;
    report.token = reader.get_string();
    switch (static_cast<MessageType>(received.message.type)) {
    case MessageType::LanBegan:
        report.text = reader.get_string();
        report.peer = reader.get_string();
        break;
    case MessageType::LanUsage:
        report.bytes = reader.get_u64();
        break;
    default:
        report.text = reader.get_string();
        if (reader.remaining() > 0) report.bytes = reader.get_u64();
        break;
    }
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
    return report;
}

std::vector<uint8_t> session_stop(const std::string& session, const std::string& text) {
    return PayloadWriter().put_string(session).put_string(text).bytes;
}

bool is_lower_hex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ServerSession : public test::LoopbackHostTest {
protected:
    ServerSession() : LoopbackHostTest(kPassword, "relay host") {
        options.device_key = "test device";
        // Reconnects take a short back-off, not seconds.
        options.link_timings.max_backoff_ms = 400;
    }

    void TearDown() override {
        end_host();
        set_proxy("");
    }

    // Starts a host (a fresh identity each time) at server; no server when null.
    void start_host(const TestServer* server) {
        end_host();
        LoopbackHostTest::start_host(server, file_and_shell_services());
    }

    void end_host() {
        viewers.clear();
        LoopbackHostTest::end_host();
    }

    // Waits until the host is registered and returns the ID it shows.
    std::string registered_id() {
        EXPECT_TRUE(eventually([&] { return host->status().link_state == "online"; }, kWaitMs))
            << host->status().link_state;
        return host->status().id;
    }

    // A viewer that goes to the server for an ID (the LAN is not asked).
    ViewerSession& new_viewer() {
        viewers.push_back(std::make_unique<ViewerSession>());
        viewers.back()->lan_lookup = false;
        return *viewers.back();
    }

    bool connect(ViewerSession& viewer, const std::string& target, const TestServer& server, std::string& error) {
        return viewer.connect(target, kPassword, viewer_identity, server.endpoint(), error);
    }

    // The session carries pictures and input both ways through whatever
    // lies between the two sides.
    void expect_session_works(ViewerSession& viewer) {
        test::Seen seen;
        EXPECT_TRUE(test::await_picture(viewer, [](const test::Seen& s) { return s.counter >= 0; }, seen));
        EXPECT_EQ(seen.width, 320);
        EXPECT_LE(seen.counter, static_cast<int64_t>(screen->counter()));
        const InputEvent move = input_move(123, 45);
        const size_t before = input->event_count();
        viewer.send_input(move);
        ASSERT_TRUE(input->wait_for_events(before + 1, kWaitMs));
        EXPECT_EQ(input->events().back().event, move);
    }

    bool host_has_viewer(bool connected) {
        return eventually([&] { return host->status().viewer_connected == connected; }, kWaitMs);
    }

    test::HostLog log;
    std::vector<std::unique_ptr<ViewerSession>> viewers;
};

// ---------------------------------------------------------------------------
// Registration and LAN discovery

struct DiscoveryCase {
    const char* name;
    bool with_server;
    const char* listen_address;
    bool always_ask;
    const char* device_key;  // empty: the machine key is registered
    bool port_held;          // another socket holds the discovery port
    bool answers;            // a LAN responder answers for the ID
};

TEST_F(ServerSession, RegistrationAndDiscoveryFollowTheOptions) {
    TestServer server;
    const DiscoveryCase cases[] = {
        {"server, loopback listener", true, "127.0.0.1", false, "device one", false, false},
        {"server, listener on every address", true, "0.0.0.0", true, "", false, true},
        {"server, discovery port held elsewhere", true, "0.0.0.0", false, "device two", true, false},
        {"no server", false, "0.0.0.0", false, "", false, false},
    };
    for (const DiscoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t udp_port = free_udp_port();
        options.listen_address = c.listen_address;
        options.always_ask = c.always_ask;
        options.device_key = c.device_key;
        options.lan.udp_port = udp_port;
        std::unique_ptr<UdpPortHolder> holder;
        if (c.port_held) holder = std::make_unique<UdpPortHolder>(udp_port);
        start_host(c.with_server ? &server : nullptr);
        const tls::Fingerprint host_key = options.identity->fingerprint;

        if (c.with_server) {
            const std::string id = registered_id();
            EXPECT_TRUE(valid_host_id(id)) << id;
            EXPECT_EQ(id, server.id_of(host_key));
            EXPECT_TRUE(server.online(id));
            const auto registers = sent_by(server, MessageType::Register, host_key);
            ASSERT_EQ(registers.size(), 1u);
            PayloadReader reader(registers[0].message.payload);
            EXPECT_EQ(reader.get_u16(), 2);
            EXPECT_EQ(reader.get_string(), "relay host");
            EXPECT_EQ(reader.get_u8(), c.always_ask ? 1 : 3);  // unattended unless every viewer is asked for
            EXPECT_EQ(reader.get_u8(), 0);                     // no relays measured
            EXPECT_EQ(reader.get_string(), *c.device_key ? std::string(c.device_key) : machine_key());
            EXPECT_TRUE(reader.ok);
        } else {
            const HostStatus status = host->status();
            EXPECT_EQ(status.id, "");
            EXPECT_EQ(status.link_state, "");
        }

        // The responder binds its port before start returns; without it the
        // host goes on hosting.
        const std::string discovery_off = "LAN discovery off: UDP port " + std::to_string(udp_port) + " is taken";
        EXPECT_EQ(log.contains(discovery_off), c.port_held);
        if (!c.port_held) {
            EXPECT_EQ(udp_port_taken(udp_port), c.answers);
        }
        if (c.answers) {
            const std::vector<LanPeer> peers =
                lan_lookup(host->status().id, kWaitMs, LanLookupOptions{udp_port, {"127.0.0.1"}});
            ASSERT_EQ(peers.size(), 1u);
            EXPECT_EQ(peers[0].address, host_address());
            EXPECT_EQ(peers[0].fingerprint, host_key);
        }
        end_host();
        holder.reset();
        EXPECT_FALSE(udp_port_taken(udp_port));
    }
}

// ---------------------------------------------------------------------------
// Viewers by ID through a relay

enum class RelayKind { server, separate, secure_behind_proxy };

struct RelayCase {
    const char* name;
    RelayKind relay;
    const char* ticket;
    bool direct;      // the host listens for direct viewers too
    bool ask_lan;     // the viewer first asks the LAN, where nobody answers
    bool download;
};

TEST_F(ServerSession, AViewerReachesTheHostByIdThroughARelay) {
    const RelayCase cases[] = {
        {"the ID server relays to a host without listener", RelayKind::server, "", false, false, false},
        {"a separate relay that wants a ticket", RelayKind::separate, "ticket-42", true, true, false},
        {"a wss relay behind a proxy with a login", RelayKind::secure_behind_proxy, "", true, false, true},
    };
    for (const RelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        TestServer separate;
        TestServer& relay = c.relay == RelayKind::server ? server : separate;
        std::optional<test::TestProxy> proxy;
        std::string relay_address;
        if (c.relay == RelayKind::separate) relay_address = separate.address();
        if (c.relay == RelayKind::secure_behind_proxy) {
            test::TestProxy::Options proxy_options;
            proxy_options.user = "viewer";
            proxy_options.password = "s3cret";
            proxy.emplace(proxy_options);
            set_proxy(proxy->url("viewer:s3cret"));
            relay_address = separate.wss_address();
        }
        server.set_route({relay_address, c.ticket}, {});
        relay.require_ticket(c.ticket);
        options.direct = c.direct;
        start_host(&server);
        const std::string id = registered_id();
        ASSERT_TRUE(valid_host_id(id)) << id;
        EXPECT_EQ(host->status().port != 0, c.direct);

        ViewerSession& viewer = new_viewer();
        if (c.ask_lan) {
            viewer.lan_lookup = true;
            viewer.lan_options = LanLookupOptions{free_udp_port(), {"127.0.0.1"}};
            viewer.timings.lan_lookup_ms = 200;
        }
        std::string error;
        ASSERT_TRUE(connect(viewer, id, server, error)) << error;
        EXPECT_TRUE(viewer.via_server);
        EXPECT_FALSE(viewer.found_on_lan);
        EXPECT_EQ(viewer.peer_address(), id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6));
        EXPECT_EQ(viewer.host_fingerprint(), options.identity->fingerprint);
        EXPECT_EQ(viewer.host_name(), "relay host");
        expect_session_works(viewer);
        const HostStatus status = host->status();
        EXPECT_TRUE(status.viewer_connected);
        EXPECT_EQ(status.viewer_address, kRelayedViewer);

        // Both sides met at the relay the server named, under one token.
        const std::vector<TestServer::JoinSeen> joins = relay.joins();
        ASSERT_EQ(joins.size(), 2u);
        EXPECT_EQ(joins[0].token, joins[1].token);
        EXPECT_EQ(joins[0].role + joins[1].role, 3);  // one host (1), one viewer (2)
        for (const TestServer::JoinSeen& join : joins) EXPECT_EQ(join.ticket, c.ticket);
        if (&relay != &server) {
            EXPECT_TRUE(server.joins().empty());
        }
        if (proxy) {
            const std::vector<std::string> requests = proxy->requests();
            EXPECT_EQ(requests.size(), 2u);  // the two relay streams; the server is reached directly
            for (const std::string& request : requests)
                EXPECT_EQ(http_header(request, "Proxy-Authorization"), "Basic " + base64("viewer:s3cret", 13));
        }

        if (c.download) {
            test::TempDir host_files;
            test::TempDir viewer_files;
            std::string content;
            for (int i = 0; i < 150000; ++i) content += static_cast<char>(i * 7 % 251);
            test::write_file(host_files.file("report.bin"), content);
            const int32_t job = viewer.file_transfer->download(host_files.file("report.bin"), false,
                                                               viewer_files.path());
            ASSERT_NE(job, 0);
            TransferJob done;
            ASSERT_TRUE(eventually(
                [&] {
                    uint64_t changes = 0;
                    for (const TransferJob& j : viewer.file_transfer->jobs(changes))
                        if (j.id == job && finished(j.state)) done = j;
                    return done.id == job;
                },
                kWaitMs));
            EXPECT_EQ(done.state, TransferState::Done) << done.error;
            EXPECT_EQ(test::read_file(viewer_files.file("report.bin")), content);
        }

        viewer.disconnect("viewer closed the session");
        EXPECT_TRUE(host_has_viewer(false));
        EXPECT_TRUE(log.contains(std::string(kRelayedViewer) + " disconnected: viewer closed the session"));
        // Relayed sessions are the server's own business: none is reported.
        end_host();
        EXPECT_TRUE(server.received(MessageType::LanBegan).empty());
        EXPECT_TRUE(server.received(MessageType::LanEnded).empty());
        set_proxy("");
    }
}

TEST_F(ServerSession, AHostWithAnotherKeyThanTheServerNamesGetsNoAuth) {
    TestServer server;
    server.wrong_host_key = true;
    start_host(&server);
    const std::string id = registered_id();

    ViewerSession& viewer = new_viewer();
    std::string error;
    EXPECT_FALSE(connect(viewer, id, server, error));
    EXPECT_EQ(error, kInterceptionText);
    EXPECT_FALSE(viewer.connected);

    // The relayed connection reached the host and ended before any proof.
    ASSERT_TRUE(log.wait_for(std::string(kRelayedViewer) + ": no Auth (", kWaitMs));
    EXPECT_FALSE(log.contains(std::string(kRelayedViewer) + " authenticated"));
    EXPECT_FALSE(log.contains(std::string(kRelayedViewer) + " refused"));
    EXPECT_EQ(screen->capturers_made(), 0);
    EXPECT_FALSE(host->status().viewer_connected);
    EXPECT_EQ(server.joins().size(), 2u);
    end_host();
}

// Relayed connections count, all under one key, against the cap of
// connections that have proved nothing: sessions the server offers and no
// viewer takes push out only the oldest of their own, and a viewer with the
// password still gets in.
TEST_F(ServerSession, SilentRelayedConnectionsMeetTheCapOfUnprovedOnes) {
    options.timings.max_unproved_per_address = 2;
    options.timings.handshake_timeout_ms = 600'000;  // nothing ends by time in this test
    options.timings.unauthenticated_limit_ms = 600'000;
    TestServer server;
    start_host(&server);
    const std::string id = registered_id();

    // Nobody joins these at the relay: the host's stream waits in the TLS
    // handshake.
    for (int i = 1; i <= 3; ++i) {
        PayloadWriter incoming;
        incoming.put_string("silent-" + std::to_string(i)).put_string("stranger " + std::to_string(i));
        incoming.put_string("").put_string("").put_u8(0);
        ASSERT_TRUE(server.push(id, MessageType::Incoming, incoming.bytes));
    }
    ASSERT_TRUE(log.wait_for("(relay): too many connections waiting; dropped one from relay", kWaitMs));

    ViewerSession& viewer = new_viewer();
    std::string error;
    ASSERT_TRUE(connect(viewer, id, server, error)) << error;
    expect_session_works(viewer);
    end_host();
}

struct RefusalCase {
    const char* name;
    std::function<void(TestServer&)> arrange;
    bool unknown_id;
    const char* viewer_error;
    const char* host_error;  // what the host's own join ends with; null: the host is not asked
};

TEST_F(ServerSession, RefusalsOfTheServerAndTheRelayReachTheViewerUnchanged) {
    TestServer server;
    const RefusalCase cases[] = {
        {"the relay refuses the join", [](TestServer& s) { s.refuse_join = true; }, false,
         "relay refused the session", "relay refused the session"},
        {"the relay closes on the join", [](TestServer& s) { s.close_on_join = true; }, false,
         "relay: connection closed", "relay: connection closed"},
        {"the ID is not online", [](TestServer&) {}, true, "the host is not online", nullptr},
        {"the server refuses without a reason",
         [](TestServer& s) {
             const uint8_t no_key[32] = {};
             s.set_reply(MessageType::ConnectRequest,
                         Message{static_cast<uint8_t>(MessageType::ConnectReply), 0,
                                 PayloadWriter().put_u8(0).put_string("").put_string("").put_bytes(no_key, 32).bytes});
         },
         false, "the server refused the connection", nullptr},
    };
    start_host(&server);
    const std::string id = registered_id();
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.refuse_join = false;
        server.close_on_join = false;
        c.arrange(server);
        const size_t joins_before = server.joins().size();
        ViewerSession& viewer = new_viewer();
        std::string error;
        EXPECT_FALSE(connect(viewer, c.unknown_id ? "123 456 789" : id, server, error));
        EXPECT_EQ(error, c.viewer_error);
        if (c.host_error) {
            EXPECT_TRUE(log.wait_for(std::string("relay join for viewer 127.0.0.1 failed: ") + c.host_error,
                                     kWaitMs));
            EXPECT_TRUE(server.wait_joins(joins_before + 2));
        } else {
            EXPECT_EQ(server.joins().size(), joins_before);
        }
    }
    // Nobody got in, and the host stays registered.
    EXPECT_EQ(screen->capturers_made(), 0);
    EXPECT_EQ(host->status().link_state, "online");
    EXPECT_FALSE(host->status().viewer_connected);
    end_host();
}

// ---------------------------------------------------------------------------
// The server's stop command

TEST_F(ServerSession, TheServerEndsTheSessionItNamesAndNoOther) {
    TestServer server;
    start_host(&server);
    const std::string id = registered_id();
    const tls::Fingerprint host_key = options.identity->fingerprint;

    struct StopCase {
        const char* name;
        bool relayed;
        const char* text;
    };
    const StopCase cases[] = {
        {"relayed session", true, "stopped by the administrator (relay)"},
        {"direct session", false, "stopped by the administrator (direct)"},
    };
    std::string earlier_token = "0123456789abcdef";
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerSession& viewer = new_viewer();
        std::string error;
        ASSERT_TRUE(connect(viewer, c.relayed ? id : host_address(), server, error)) << error;
        std::string token;
        if (c.relayed) {
            ASSERT_EQ(server.joins().size(), 2u);
            token = server.joins()[0].token;
        } else {
            // The server names a direct session by the token of its LanBegan.
            ASSERT_TRUE(server.wait_received(MessageType::LanBegan, 1));
            token = read_report(sent_by(server, MessageType::LanBegan, host_key).at(0)).token;
        }
        ASSERT_TRUE(host_has_viewer(true));

        // Handled in order: the first names another session and must leave
        // this one running, or the viewer would see its text.
        ASSERT_TRUE(server.push(id, MessageType::SessionStop, session_stop(earlier_token, "not this session")));
        ASSERT_TRUE(server.push(id, MessageType::SessionStop, session_stop(token, c.text)));
        ASSERT_TRUE(eventually([&] { return !viewer.connected; }, kWaitMs));
        EXPECT_EQ(viewer.end_reason(), c.text);
        EXPECT_TRUE(log.wait_for(std::string("session ended by the server: ") + c.text, kWaitMs));
        EXPECT_FALSE(log.contains("not this session"));
        EXPECT_TRUE(host_has_viewer(false));
        if (!c.relayed) {
            // The host closed it on the server's word: nothing was lost.
            ASSERT_TRUE(server.wait_received(MessageType::LanEnded, 1));
            const LanReport ended = read_report(server.received(MessageType::LanEnded).at(0));
            EXPECT_EQ(ended.token, token);
            EXPECT_EQ(ended.text, "closed");
        }
        earlier_token = token;
    }
    EXPECT_EQ(host->status().link_state, "online");
    end_host();
}

// ---------------------------------------------------------------------------
// Reports of direct sessions

struct ReportCase {
    const char* name;
    bool found_on_lan;  // the viewer asks the LAN for the ID; else it dials the address
    bool host_stops;    // the host stops during the session; else the viewer leaves
    const char* reason;
    bool with_bytes;    // the end carries the byte count
};

TEST_F(ServerSession, DirectSessionsAreReportedFromBeginningToEnd) {
    const ReportCase cases[] = {
        {"the viewer dials the address and leaves", false, false, "closed", true},
        {"the viewer finds the host on the LAN, the host stops", true, true, "host_closed", false},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        const uint16_t udp_port = free_udp_port();
        options.listen_address = c.found_on_lan ? "0.0.0.0" : "127.0.0.1";
        options.lan.udp_port = udp_port;
        start_host(&server);
        const std::string id = registered_id();
        const tls::Fingerprint host_key = options.identity->fingerprint;

        ViewerSession& viewer = new_viewer();
        std::string error;
        if (c.found_on_lan) {
            viewer.lan_lookup = true;
            viewer.lan_options = LanLookupOptions{udp_port, {"127.0.0.1"}};
            viewer.timings.lan_lookup_ms = kWaitMs;
            viewer.timings.lan_handshake_ms = kWaitMs;
            ASSERT_TRUE(connect(viewer, id, server, error)) << error;
            EXPECT_TRUE(viewer.found_on_lan);
            EXPECT_FALSE(viewer.via_server);
        } else {
            ASSERT_TRUE(connect(viewer, host_address(), server, error)) << error;
        }
        expect_session_works(viewer);
        EXPECT_TRUE(server.received(MessageType::ConnectRequest).empty());

        ASSERT_TRUE(server.wait_received(MessageType::LanBegan, 1));
        const LanReport began = read_report(sent_by(server, MessageType::LanBegan, host_key).at(0));
        EXPECT_EQ(began.token.size(), 16u);
        EXPECT_EQ(began.text.size(), 64u);
        EXPECT_TRUE(is_lower_hex(began.text)) << began.text;
        EXPECT_EQ(began.text, tls::to_hex(viewer_identity->fingerprint));
        EXPECT_EQ(began.peer, "127.0.0.1");

        ASSERT_TRUE(server.wait_received(MessageType::LanUsage, 1));
        const LanReport usage = read_report(server.received(MessageType::LanUsage).at(0));
        EXPECT_EQ(usage.token, began.token);
        ASSERT_TRUE(usage.bytes.has_value());
        EXPECT_GT(*usage.bytes, 0u);

        if (c.host_stops) {
            host->stop();
            ASSERT_TRUE(eventually([&] { return !viewer.connected; }, kWaitMs));
            EXPECT_EQ(viewer.end_reason(), "disconnected by host");
        } else {
            viewer.disconnect("viewer closed the session");
            EXPECT_TRUE(host_has_viewer(false));
        }
        ASSERT_TRUE(server.wait_received(MessageType::LanEnded, 1));
        const std::vector<TestServer::Received> ended = server.received(MessageType::LanEnded);
        ASSERT_EQ(ended.size(), 1u);
        const LanReport end = read_report(ended[0]);
        EXPECT_EQ(end.token, began.token);
        EXPECT_EQ(end.text, c.reason);
        EXPECT_EQ(end.bytes.has_value(), c.with_bytes);
        if (end.bytes) {
            EXPECT_GE(*end.bytes, *usage.bytes);
        }
        EXPECT_EQ(server.received(MessageType::LanBegan).size(), 1u);
        end_host();
    }
}

}  // namespace
}  // namespace remote
