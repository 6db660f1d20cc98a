// The server connection, one-shot requests, connecting through the server
// and relay joins, against the loopback test server.
#include "link/server_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "link/http_proxy.h"
#include "link/relay_table.h"
#include "link/server_address.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server/net_helpers.h"
#include "tests/support/server/test_proxy.h"
#include "tests/support/server/test_server.h"

namespace remote {
namespace {

using test::TestServer;

// Clears the proxy settings of the environment for the length of a test.
class ServerLink : public ::testing::Test {
protected:
    // The proxy setting is process-wide, so it is cleared before each test and again after it.
    void SetUp() override { set_proxy(""); }
    void TearDown() override {
        env_.restore();
        set_proxy("");
    }
    test::ClearedEnv env_{{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                           "http_proxy", "HTTP_PROXY"}};
};

// A host registered by hand on its own server connection.
struct FakeHost {
    // If the connection or the Registered reply fails, this records a test failure and leaves id
    // empty. Callers check id.empty() before going on.
    FakeHost(const ServerEndpoint& server) : identity(test::new_test_identity()) {
        std::string error;
        connection = open_server_connection(server, identity, error);
        if (!connection) {
            ADD_FAILURE() << error;
            return;
        }
        PayloadWriter reg;
        // The register fields are given as the server under test expects them.
        reg.put_u16(2).put_string("test host").put_u8(1).put_u8(0).put_string("device");
        connection->send(MessageType::Register, reg.bytes);
        Message reply;
        if (!connection->receive(reply, error) || reply.type != static_cast<uint8_t>(MessageType::Registered)) {
            ADD_FAILURE() << "no Registered: " << error;
            return;
        }
        PayloadReader reader(reply.payload);
        id = reader.get_string();
    }
    // Waits for the next Incoming push.
    bool incoming(std::string& token, RelayRoute& route) {
        // Messages of any other type are skipped. The second string of the push is read and
        // ignored. reader.ok makes a push cut short count as failure.
        Message message;
        std::string error;
        connection->receive_timeout_ms = test::kGenerousMs;
        while (connection->receive(message, error)) {
            if (message.type != static_cast<uint8_t>(MessageType::Incoming)) continue;
            PayloadReader reader(message.payload);
            token = reader.get_string();
            (void)reader.get_string();
            route.address = reader.get_string();
            route.ticket = reader.get_string();
            return reader.ok;
        }
        ADD_FAILURE() << "no Incoming: " << error;
        return false;
    }
    std::shared_ptr<tls::Identity> identity;
    std::unique_ptr<Connection> connection;
    std::string id;
};

// Sends a block each way across a relayed pair and checks it arrives whole.
void expect_spliced(Socket viewer, Socket host) {
    // The two directions use different lengths and seeds. Each send runs in its own thread,
    // because a block larger than the socket buffers can only finish while the other end reads.
    std::vector<uint8_t> up = test::test_bytes(300000, 1), down = test::test_bytes(200000, 2);
    std::thread writer([&] { EXPECT_TRUE(test::send_bytes(viewer, up.data(), up.size())); });
    std::vector<uint8_t> got;
    EXPECT_TRUE(test::recv_bytes(host, got, up.size()));
    writer.join();
    EXPECT_EQ(test::digest_of(got), test::digest_of(up));
    std::thread back([&] { EXPECT_TRUE(test::send_bytes(host, down.data(), down.size())); });
    EXPECT_TRUE(test::recv_bytes(viewer, got, down.size()));
    back.join();
    EXPECT_EQ(test::digest_of(got), test::digest_of(down));
}

TEST_F(ServerLink, ServerIsAlwaysPinned) {
    TestServer server;
    auto identity = test::new_test_identity();
    std::string error;
    // An empty pin and one made only of a space and a colon both count as no pin.
    EXPECT_EQ(open_server_connection({server.address(), ""}, identity, error), nullptr);
    EXPECT_EQ(error, kNoPinText);
    error.clear();
    EXPECT_EQ(open_server_connection({server.address(), " : "}, identity, error), nullptr);
    EXPECT_EQ(error, kNoPinText);
}

TEST_F(ServerLink, PinForms) {
    TestServer server;
    auto identity = test::new_test_identity();
    std::string hex = server.fingerprint();
    std::string colons;
    // Rebuilds the fingerprint as colon-separated pairs and upper-cases it, so this tests the
    // second accepted pin form.
    for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
    for (char& c : colons) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string error;
    auto connection = open_server_connection({server.address(), colons}, identity, error);
    ASSERT_NE(connection, nullptr) << error;
    // A fresh connection's receive time-out is 10000 ms.
    EXPECT_EQ(connection->receive_timeout_ms.load(), 10000);

    // Dropping the first digit leaves a pin of odd length, which is refused as malformed before
    // any certificate check.
    EXPECT_EQ(open_server_connection({server.address(), hex.substr(1)}, identity, error), nullptr);
    EXPECT_EQ(error, "invalid server fingerprint setting");

    std::string other = hex;
    // Swaps the first digit for another digit, so the pin stays well formed but names a different
    // certificate.
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(open_server_connection({server.address(), other}, identity, error), nullptr);
    EXPECT_EQ(error, "server " + server.address() + " is not the configured server (certificate mismatch)");
}

TEST_F(ServerLink, OneShotRequestAnswers) {
    struct Case {
        uint8_t type;
        std::vector<uint8_t> payload;
        std::string error;
    };
    PayloadWriter with_text, empty_text;
    with_text.put_string("accounts are off");
    empty_text.put_string("");
    // A Bye with text turns that text into the error. A Bye with empty text, or a reply of another
    // type, gives the fixed "older server" error.
    const std::vector<Case> cases = {
        {static_cast<uint8_t>(MessageType::Bye), with_text.bytes, "accounts are off"},
        {static_cast<uint8_t>(MessageType::Bye), empty_text.bytes, "the server does not know accounts; it may be older"},
        {static_cast<uint8_t>(MessageType::Pong), {}, "the server does not know accounts; it may be older"},
    };
    for (const Case& c : cases) {
        // A fresh server for each case keeps one case's reply from reaching the next.
        TestServer server;
        Message answer;
        answer.type = c.type;
        answer.payload = c.payload;
        server.set_reply(MessageType::AccountQuery, answer);
        Message reply;
        std::string error;
        EXPECT_FALSE(server_request(server.endpoint(), test::new_test_identity(), MessageType::AccountQuery, {0},
                                    MessageType::AccountInfo, reply, error));
        EXPECT_EQ(error, c.error);
    }
    TestServer server;
    server.set_account_info({1, 2, 3});
    Message reply;
    std::string error;
    ASSERT_TRUE(server_request(server.endpoint(), test::new_test_identity(), MessageType::AccountQuery, {0},
                               MessageType::AccountInfo, reply, error))
        << error;
    EXPECT_EQ(reply.payload, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(ServerLink, SilentServerTimesOut) {
    TestServer server;
    server.silent = true;
    Message reply;
    std::string error;
    EXPECT_FALSE(server_request(server.endpoint(), test::new_test_identity(), MessageType::AccountQuery, {0},
                                MessageType::AccountInfo, reply, error));
    // A server that never answers ends in the plain "timed out" error.
    EXPECT_EQ(error, "timed out");
}

TEST_F(ServerLink, RegisteredHostGetsNineDigitId) {
    TestServer server;
    FakeHost host(server.endpoint());
    ASSERT_EQ(host.id.size(), 9u);
    EXPECT_EQ(host.id.find_first_not_of("0123456789"), std::string::npos);
    // The server maps the host's certificate fingerprint to the same id it handed out.
    EXPECT_EQ(server.id_of(host.identity->fingerprint), host.id);
}

// The ways a relayed session can meet: on the server itself, on a separate
// relay, with a ticket, and on a relay reached through the WebSocket tunnel.
TEST_F(ServerLink, ConnectThroughServerAndRelay) {
    enum class Where { server, relay, relay_ticket, wss_relay };
    for (Where where : {Where::server, Where::relay, Where::relay_ticket, Where::wss_relay}) {
        SCOPED_TRACE(static_cast<int>(where));
        TestServer server;
        TestServer relay;
        RelayRoute route;
        if (where == Where::relay) route.address = relay.address();
        if (where == Where::relay_ticket) {
            route.address = relay.address();
            route.ticket = "t-42";
            relay.require_ticket("t-42");
        }
        if (where == Where::wss_relay) route.address = relay.wss_address();
        server.set_route(route, {});
        // The joins are checked on whichever side the route sends both parties to: the server
        // itself, or the separate relay.
        TestServer& meeting = where == Where::server ? server : relay;

        FakeHost host(server.endpoint());
        ASSERT_FALSE(host.id.empty());
        // Starts as zeros. connect_via_server fills it with the host's key, which is compared with
        // the host's fingerprint further down.
        uint8_t host_key[32] = {};
        std::string viewer_error;
        Socket viewer = kInvalidSocket;
        // connect_via_server blocks until the host has joined too, so the viewer runs in a thread
        // while the main thread plays the host.
        std::thread viewer_thread([&] {
            viewer = connect_via_server(server.endpoint(), test::new_test_identity(), host.id, host_key, viewer_error);
        });
        std::string token;
        RelayRoute host_route;
        ASSERT_TRUE(host.incoming(token, host_route));
        EXPECT_EQ(host_route.address, route.address);
        EXPECT_EQ(host_route.ticket, route.ticket);
        std::string host_error;
        // The host joins with the token and route from its Incoming push.
        Socket host_side = join_relay(server.endpoint(), token, JoinRole::Host, host_error, host_route);
        viewer_thread.join();
        ASSERT_NE(viewer, kInvalidSocket) << viewer_error;
        ASSERT_NE(host_side, kInvalidSocket) << host_error;
        EXPECT_EQ(std::memcmp(host_key, host.identity->fingerprint.data(), 32), 0);

        auto joins = meeting.joins();
        ASSERT_EQ(joins.size(), 2u);
        // Both joins carry the same token and the ticket that was set, and they have opposite
        // roles.
        for (const auto& join : joins) {
            EXPECT_EQ(join.token, token);
            EXPECT_EQ(join.has_ticket, !route.ticket.empty());
            EXPECT_EQ(join.ticket, route.ticket);
        }
        EXPECT_NE(joins[0].role, joins[1].role);
        expect_spliced(viewer, host_side);
        close_socket(viewer);
        close_socket(host_side);
    }
}

// The proxy insists on this login, and set_proxy passes it as user info in the proxy URL. Both the
// server link and the relay go over wss, so they pass through the proxy.
TEST_F(ServerLink, WssServerAndRelayThroughProxyWithBasicLogin) {
    TestServer server;
    TestServer relay;
    test::TestProxy::Options options;
    options.user = "viewer";
    options.password = "s3cret";
    test::TestProxy proxy(options);
    set_proxy(proxy.url("viewer:s3cret"));
    server.set_route({relay.wss_address(), ""}, {});

    FakeHost host(server.wss_endpoint());
    ASSERT_FALSE(host.id.empty());
    uint8_t host_key[32] = {};
    std::string viewer_error;
    Socket viewer = kInvalidSocket;
    std::thread viewer_thread([&] {
        viewer = connect_via_server(server.wss_endpoint(), test::new_test_identity(), host.id, host_key, viewer_error);
    });
    std::string token;
    RelayRoute route;
    ASSERT_TRUE(host.incoming(token, route));
    std::string host_error;
    Socket host_side = join_relay(server.wss_endpoint(), token, JoinRole::Host, host_error, route);
    viewer_thread.join();
    ASSERT_NE(viewer, kInvalidSocket) << viewer_error;
    ASSERT_NE(host_side, kInvalidSocket) << host_error;
    expect_spliced(viewer, host_side);
    close_socket(viewer);
    close_socket(host_side);
    // Server link of the host and the viewer, and both relay streams.
    EXPECT_GE(proxy.requests().size(), 4u);
    for (const std::string& request : proxy.requests()) {
        // "viewer:s3cret" is 13 bytes, and every request must carry it as a Basic
        // Proxy-Authorization header.
        EXPECT_EQ(http_header(request, "Proxy-Authorization"), "Basic " + base64("viewer:s3cret", 13));
    }
}

TEST_F(ServerLink, ConnectRequestCarriesTargetAndMeasuredRelays) {
    TestServer server;
    FakeHost host(server.endpoint());
    // The stat is given a measurement time of 1 µs and is still reported in the request below.
    set_relay_stat(server.endpoint(), "north", {"", 17, 1});
    uint8_t key[32];
    std::string error;
    std::thread viewer([&] {
        // The viewer closes its socket at once. Only the request it sends matters here.
        Socket s = connect_via_server(server.endpoint(), test::new_test_identity(), host.id, key, error);
        close_socket(s);
    });
    std::string token;
    RelayRoute route;
    ASSERT_TRUE(host.incoming(token, route));
    std::string host_error;
    // The host joins only so the viewer's connect can finish. The socket is closed right away.
    close_socket(join_relay(server.endpoint(), token, JoinRole::Host, host_error, route));
    viewer.join();
    auto requests = server.received(MessageType::ConnectRequest);
    ASSERT_EQ(requests.size(), 1u);
    PayloadReader reader(requests[0].message.payload);
    // The request holds a leading u16, the host id, a u8, and then a count of measured relays.
    // Here that count is 1: "north" with 17 ms. Nothing may follow.
    EXPECT_EQ(reader.get_u16(), 2);
    EXPECT_EQ(reader.get_string(), host.id);
    EXPECT_EQ(reader.get_u8(), 1);
    EXPECT_EQ(reader.get_u8(), 1);
    EXPECT_EQ(reader.get_string(), "north");
    EXPECT_EQ(reader.get_u16(), 17);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST_F(ServerLink, WrongHostKeyIsHandedToTheCaller) {
    TestServer server;
    // The server hands out a key that is not the host's. The connect still succeeds, and the
    // differing key reaches the caller, who has to compare it.
    server.wrong_host_key = true;
    FakeHost host(server.endpoint());
    uint8_t key[32] = {};
    std::string error;
    Socket viewer = kInvalidSocket;
    std::thread viewer_thread(
        [&] { viewer = connect_via_server(server.endpoint(), test::new_test_identity(), host.id, key, error); });
    std::string token;
    RelayRoute route;
    ASSERT_TRUE(host.incoming(token, route));
    std::string host_error;
    Socket host_side = join_relay(server.endpoint(), token, JoinRole::Host, host_error, route);
    viewer_thread.join();
    ASSERT_NE(viewer, kInvalidSocket) << error;
    EXPECT_NE(std::memcmp(key, host.identity->fingerprint.data(), 32), 0);
    close_socket(viewer);
    close_socket(host_side);
}

TEST_F(ServerLink, ConnectRefusals) {
    TestServer server;
    uint8_t key[32];
    std::string error;
    // An id that is not registered is refused with "the host is not online".
    EXPECT_EQ(connect_via_server(server.endpoint(), test::new_test_identity(), "999999999", key, error),
              kInvalidSocket);
    EXPECT_EQ(error, "the host is not online");

    Message refusal;
    refusal.type = static_cast<uint8_t>(MessageType::ConnectReply);
    PayloadWriter w;
    uint8_t zero[32] = {};
    // A result byte of 0 means refused, however the rest of the reply reads.
    w.put_u8(0).put_string("").put_string("").put_bytes(zero, 32);
    refusal.payload = w.bytes;
    server.set_reply(MessageType::ConnectRequest, refusal);
    EXPECT_EQ(connect_via_server(server.endpoint(), test::new_test_identity(), "1", key, error), kInvalidSocket);
    EXPECT_EQ(error, "the server refused the connection");

    // Accepted but cut inside the host key: refused as well.
    PayloadWriter cut;
    // The result says accepted, but the key has only 31 of its 32 bytes, so the reply counts as a
    // refusal.
    cut.put_u8(1).put_string("").put_string("tok").put_bytes(zero, 31);
    refusal.payload = cut.bytes;
    server.set_reply(MessageType::ConnectRequest, refusal);
    EXPECT_EQ(connect_via_server(server.endpoint(), test::new_test_identity(), "1", key, error), kInvalidSocket);
    EXPECT_EQ(error, "the server refused the connection");

    Message pong;
    pong.type = static_cast<uint8_t>(MessageType::Pong);
    server.set_reply(MessageType::ConnectRequest, pong);
    EXPECT_EQ(connect_via_server(server.endpoint(), test::new_test_identity(), "1", key, error), kInvalidSocket);
    // A reply of the wrong type gives this text with nothing behind the colon.
    EXPECT_EQ(error, "no answer from the server: ");
}

TEST_F(ServerLink, ConnectReplyWithoutRouteJoinsTheServerWithoutTicket) {
    PayloadWriter w;
    // Only the first key byte is 7, and the rest are zero, so host_key[0] shows where the key
    // landed.
    uint8_t key[32] = {7};
    w.put_u8(1).put_string("").put_string("tok").put_bytes(key, 32);
    ConnectReplyInfo info = parse_connect_reply(w.bytes);
    EXPECT_TRUE(info.complete);
    EXPECT_EQ(info.result, 1);
    EXPECT_EQ(info.token, "tok");
    EXPECT_EQ(info.host_key[0], 7);
    // An empty route address sends both sides to the server itself, without a ticket.
    EXPECT_TRUE(info.route.address.empty());
    EXPECT_TRUE(info.route.ticket.empty());

    TestServer server;
    std::string error;
    // The host side joins from another thread, since a join waits for its counterpart.
    std::thread other([&] {
        std::string e;
        close_socket(join_relay(server.endpoint(), "tok", JoinRole::Host, e, {}));
    });
    Socket s = join_relay(server.endpoint(), "tok", JoinRole::Viewer, error, info.route);
    other.join();
    EXPECT_NE(s, kInvalidSocket) << error;
    close_socket(s);
    for (const auto& join : server.joins()) EXPECT_FALSE(join.has_ticket);
}

TEST_F(ServerLink, RefusedAndClosingRelay) {
    TestServer server;
    std::string error;
    server.refuse_join = true;
    // An outright refusal and a connection closed during the join give different texts.
    EXPECT_EQ(join_relay(server.endpoint(), "tok", JoinRole::Viewer, error, {}), kInvalidSocket);
    EXPECT_EQ(error, "relay refused the session");
    server.refuse_join = false;
    server.close_on_join = true;
    EXPECT_EQ(join_relay(server.endpoint(), "tok", JoinRole::Viewer, error, {}), kInvalidSocket);
    EXPECT_EQ(error, "relay: connection closed");
    // A wrong ticket is refused by the relay.
    server.close_on_join = false;
    server.require_ticket("right");
    // The route names no relay, so the join goes to the server, which checks the ticket.
    EXPECT_EQ(join_relay(server.endpoint(), "tok", JoinRole::Viewer, error, {"", "wrong"}), kInvalidSocket);
    EXPECT_EQ(error, "relay refused the session");
}

TEST_F(ServerLink, PresenceAnswersAtMost64) {
    TestServer server;
    FakeHost host(server.endpoint());
    std::vector<std::string> ids;
    // Seventy ids are sent, but only the first 64 are queried and answered. The count byte in the
    // payload shows 64. Only index 3, the registered host, is online.
    for (int i = 0; i < 70; ++i) ids.push_back(std::to_string(100000000 + i));
    ids[3] = host.id;
    std::vector<bool> online;
    std::string error;
    ASSERT_TRUE(query_presence(server.endpoint(), test::new_test_identity(), ids, online, error)) << error;
    ASSERT_EQ(online.size(), 64u);
    for (size_t i = 0; i < online.size(); ++i) EXPECT_EQ(online[i], i == 3) << i;
    auto queries = server.received(MessageType::Presence);
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].message.payload[0], 64);

    // An empty id list succeeds with an empty result and sends no query, so the count of received
    // queries stays at 1.
    EXPECT_TRUE(query_presence(server.endpoint(), test::new_test_identity(), {}, online, error));
    EXPECT_TRUE(online.empty());
    EXPECT_EQ(server.received(MessageType::Presence).size(), 1u);
}

TEST_F(ServerLink, PresenceReplies) {
    std::vector<bool> online;
    std::string error;
    // The first byte gives 3 flags for 5 asked ids, and the ids without a flag come back as
    // offline. A count of 5 with only 3 flags present fails and leaves the result empty.
    ASSERT_TRUE(parse_presence_reply({3, 1, 0, 1}, 5, online, error));
    EXPECT_EQ(online, (std::vector<bool>{true, false, true, false, false}));
    EXPECT_FALSE(parse_presence_reply({5, 1, 0, 1}, 5, online, error));
    EXPECT_EQ(error, "bad presence reply");
    EXPECT_TRUE(online.empty());
}

TEST_F(ServerLink, LinkCodeComesWithHttpsAddress) {
    TestServer server;
    LinkOffer offer;
    std::string error;
    ASSERT_TRUE(request_link_code(server.endpoint(), test::new_test_identity(), "desk", "linux", "0.1.168", offer,
                                  error))
        << error;
    // The test server answers with this code, an https URL and 900 seconds.
    EXPECT_EQ(offer.code, "K7Q-42X");
    EXPECT_EQ(offer.url.rfind("https://", 0), 0u);
    EXPECT_EQ(offer.left_s, 900u);
    auto starts = server.received(MessageType::LinkStart);
    ASSERT_EQ(starts.size(), 1u);
    // The LinkStart payload carries the name, system and version strings in the order passed.
    PayloadReader reader(starts[0].message.payload);
    EXPECT_EQ(reader.get_string(), "desk");
    EXPECT_EQ(reader.get_string(), "linux");
    EXPECT_EQ(reader.get_string(), "0.1.168");

    // Plain http, another scheme, a bare scheme, a URL with a space and a file URL are each
    // refused. The offer's URL stays empty.
    for (const std::string url : {"http://console.test/link", "javascript:alert(1)", "https://", "https://a b",
                                  "file:///etc/passwd"}) {
        server.set_link_url(url);
        LinkOffer kept;
        EXPECT_FALSE(request_link_code(server.endpoint(), test::new_test_identity(), "desk", "linux", "0.1.168",
                                       kept, error))
            << url;
        EXPECT_TRUE(kept.url.empty());
    }
}

TEST_F(ServerLink, LinkCodeReplies) {
    LinkOffer offer;
    std::string error;
    PayloadWriter refused;
    // A result byte of 0 turns the reply's message string into the error.
    refused.put_u8(0).put_string("linking is off").put_string("").put_string("").put_u32(0);
    EXPECT_FALSE(parse_link_code(refused.bytes, offer, error));
    EXPECT_EQ(error, "linking is off");
    PayloadWriter good;
    good.put_u8(1).put_string("").put_string("C").put_string("https://x.test/").put_u32(60);
    // Every prefix of the good reply, from empty to one byte short, fails with the same error.
    // Only the whole reply parses.
    for (size_t cut = 0; cut < good.bytes.size(); ++cut) {
        std::vector<uint8_t> part(good.bytes.begin(), good.bytes.begin() + static_cast<long>(cut));
        EXPECT_FALSE(parse_link_code(part, offer, error));
        EXPECT_EQ(error, "bad reply from the server");
    }
    EXPECT_TRUE(parse_link_code(good.bytes, offer, error));
}

}  // namespace
}  // namespace remote
