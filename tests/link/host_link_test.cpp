// The host's registration link against the loopback test server, with a
// shortened schedule.
#include "link/host_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "link/relay_table.h"
#include "tests/support/server/net_helpers.h"
#include "tests/support/server/test_server.h"
#include "tests/support/temp_dir.h"

namespace remote {
namespace {

using test::TestServer;

// Polls cond until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& cond, int timeout_ms = 20000) {
    // Polls every 5 ms, with a default of 20 s.
    int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    while (!cond()) {
        if (now_us() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

HostLinkTimings fast() {
    HostLinkTimings t;
    // Back-off starts at 100 ms and is capped at 400 ms; pings go every 50 ms against a 600 ms
    // silence limit.
    t.first_backoff_ms = 100;
    t.max_backoff_ms = 400;
    t.tick_ms = 20;
    t.ping_every_us = 50'000;
    t.silence_limit_us = 600'000;
    t.relay_wait_ms = 50;
    return t;
}

struct Link {
    Link(const ServerEndpoint& server, std::shared_ptr<tls::Identity> identity = test::new_test_identity())
        : link(server, std::move(identity), "test host", [this](const HostLink::Incoming& in) {
              std::lock_guard<std::mutex> lock(mutex);
              // Called from the link's own threads, so the list is guarded by the mutex.
              incoming.push_back(in);
          }) {
        // Set before start, so the first attempt already uses the short schedule.
        link.timings = fast();
    }
    std::vector<HostLink::Incoming> incomings() {
        std::lock_guard<std::mutex> lock(mutex);
        return incoming;
    }
    // Declared before link, so the mutex and the list are built before the link and destroyed
    // after it, while its callback can still run.
    std::mutex mutex;
    std::vector<HostLink::Incoming> incoming;
    HostLink link;
};

TEST(HostLink, RegistersAndStaysOnlineThroughKeepalives) {
    TestServer server;
    Link host(server.endpoint());
    EXPECT_EQ(host.link.state_text(), "connecting");
    EXPECT_EQ(host.link.id(), "");
    host.link.unattended = true;
    host.link.device_key = "dev-1";
    host.link.start();
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; })) << host.link.state_text();
    EXPECT_TRUE(valid_host_id(host.link.id()));
    // Well past the silence limit, answered by Pongs.
    ASSERT_TRUE(server.wait_received(MessageType::Ping, 30));
    EXPECT_EQ(host.link.state_text(), "online");
    EXPECT_EQ(server.registrations(), 1);

    auto registers = server.received(MessageType::Register);
    ASSERT_EQ(registers.size(), 1u);
    PayloadReader r(registers[0].message.payload);
    // The Register payload fields in order: a u16, the host name, two bytes and the device key,
    // with nothing after them.
    EXPECT_EQ(r.get_u16(), 2);
    EXPECT_EQ(r.get_string(), "test host");
    EXPECT_EQ(r.get_u8(), 3);
    EXPECT_EQ(r.get_u8(), 0);
    EXPECT_EQ(r.get_string(), "dev-1");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(HostLink, ReconnectsAfterSilenceAndAfterTheServerGoesAway) {
    TestServer server;
    Link host(server.endpoint());
    host.link.start();
    ASSERT_TRUE(server.wait_registrations(1));
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
    std::string id = host.link.id();

    // A silent server trips the silence limit; once it answers again the link registers a second
    // time.
    server.silent = true;
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "server stopped answering"; }))
        << host.link.state_text();
    server.silent = false;
    ASSERT_TRUE(server.wait_registrations(2));

    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
    server.drop_connections();
    ASSERT_TRUE(server.wait_registrations(3));
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
    // The ID survives both the silence and the dropped connection.
    EXPECT_EQ(host.link.id(), id);
}

TEST(HostLink, BacksOffBetweenFailedAttempts) {
    TestServer server;
    server.set_register_bye("closed for repairs");
    Link host(server.endpoint());
    host.link.start();
    // Five Register messages, with a 60 s limit because the waits add up.
    ASSERT_TRUE(server.wait_received(MessageType::Register, 5, 60000));
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "closed for repairs"; }));
    host.link.stop();
    auto registers = server.received(MessageType::Register);
    // Waits of 100, 200, 400 and 400 ms (lower bounds only).
    const int64_t waits_ms[] = {100, 200, 400, 400};
    // Four gaps between five attempts: the wait doubles from 100 ms and stays at the 400 ms cap.
    for (size_t i = 0; i + 1 < 5; ++i) {
        EXPECT_GE(registers[i + 1].at_us - registers[i].at_us, waits_ms[i] * 1000) << i;
    }
    EXPECT_EQ(host.link.id(), "");
}

TEST(HostLink, ByeWithoutTextReadsAsDisconnected) {
    TestServer server;
    server.set_register_bye("");
    Link host(server.endpoint());
    host.link.start();
    ASSERT_TRUE(server.wait_received(MessageType::Register, 2));
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "disconnected from the server"; }))
        << host.link.state_text();
}

TEST(HostLink, TakesWhateverIdTheServerGives) {
    // The server's ID is shown and answered as it is, whatever its form; an
    // empty one leaves the link without an ID but registered.
    for (const std::string given : {"12345", "1234567890", "12345678x", ""}) {
        // A fresh server for each ID, so the counts do not carry over.
        TestServer server;
        server.set_register_id(given);
        Link host(server.endpoint());
        host.link.start();
        ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }))
            << given << ": " << host.link.state_text();
        // A single Register shows that no ID form makes the link retry.
        EXPECT_EQ(host.link.id(), given);
        EXPECT_EQ(server.received(MessageType::Register).size(), 1u) << given;
    }
}

TEST(HostLink, ReplyTooShortForItsFieldsStillRegisters) {
    TestServer server;
    // A reply too short for its fields still counts as registered, with no ID.
    server.cut_replies = 1;
    Link host(server.endpoint());
    host.link.start();
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; })) << host.link.state_text();
    EXPECT_EQ(host.link.id(), "");
}

TEST(HostLink, EmptyIdKeepsTheIdFromBefore) {
    TestServer server;
    Link host(server.endpoint());
    host.link.start();
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
    const std::string id = host.link.id();
    ASSERT_FALSE(id.empty());
    // The next registration gives an empty ID, which must not overwrite the one already held.
    server.set_register_id("");
    server.drop_connections();
    ASSERT_TRUE(server.wait_registrations(2));
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; })) << host.link.state_text();
    EXPECT_EQ(host.link.id(), id);
}

TEST(HostLink, ConnectionIsWithdrawnWhenACallbackThrows) {
    TestServer server;
    HostLink link(server.endpoint(), test::new_test_identity(), "test host",
                  [](const HostLink::Incoming&) { throw std::runtime_error("callback failed"); });
    link.timings = fast();
    // Only after a failure would the 600 s back-off apply, so the link stays in "internal error"
    // for the rest of the test.
    link.timings.first_backoff_ms = 600'000;  // stays in the back-off after the failure
    link.start();
    ASSERT_TRUE(eventually([&] { return link.state_text() == "online"; }));
    PayloadWriter incoming;
    // An Incoming payload of four strings and a byte, enough to reach the callback that throws.
    incoming.put_string("token").put_string("viewer").put_string("").put_string("").put_u8(0);
    ASSERT_TRUE(server.push(link.id(), MessageType::Incoming, incoming.bytes));
    ASSERT_TRUE(eventually([&] { return link.state_text() == "internal error"; })) << link.state_text();
    // The attempt's connection is gone: nothing may be sent through it.
    EXPECT_FALSE(link.request_account());
    const std::string key = link.lan_began("viewer key", "10.0.0.9");
    link.lan_ended(key, "closed", 10);
    link.stop();
    // Neither report reached the server, which shows that the failed attempt's connection was
    // withdrawn.
    EXPECT_TRUE(server.received(MessageType::LanBegan).empty());
}

TEST(HostLink, StopsForGoodOnDuplicateInstallation) {
    TestServer server;
    auto identity = test::new_test_identity();
    Link first(server.endpoint(), identity);
    first.link.start();
    ASSERT_TRUE(server.wait_registrations(1));
    // A second link with the same identity takes the registration over, and the first link is told
    // it is a duplicate.
    Link second(server.endpoint(), identity);
    second.link.start();
    ASSERT_TRUE(eventually([&] { return first.link.state_text() == kDuplicateInstallationText; }))
        << first.link.state_text();
    second.link.stop();
    // The first link makes no further attempt although the ID is free again.
    int before = server.registrations();
    // Waits until each counted registration's Register has arrived, so that the one-second check
    // only sees later attempts.
    ASSERT_TRUE(server.wait_received(MessageType::Register, static_cast<size_t>(before)));
    // Even with the second link stopped, no new registration comes within a second.
    EXPECT_FALSE(server.wait_registrations(before + 1, 1000));
    EXPECT_EQ(first.link.state_text(), kDuplicateInstallationText);
}

TEST(HostLink, RekeyMovesTheRegistrationToTheNewCertificate) {
    test::TempDir dir;
    std::string error;
    auto old_identity = tls::Identity::load_or_create(dir.path(), error, "");
    ASSERT_TRUE(old_identity) << error;
    TestServer server;
    std::string old_id;
    {
        Link host(server.endpoint(), old_identity);
        host.link.start();
        ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
        old_id = host.link.id();
    }
    auto identity = tls::Identity::load_or_create(dir.path(), error, "machine string for the test");
    ASSERT_TRUE(identity) << error;
    // Loading again with a different string gives a new certificate and keeps the old one as
    // previous.
    ASSERT_TRUE(identity->previous());
    ASSERT_NE(identity->fingerprint, old_identity->fingerprint);
    Link host(server.endpoint(), identity);
    host.link.start();
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
    EXPECT_EQ(host.link.id(), old_id);
    EXPECT_EQ(server.id_of(identity->fingerprint), old_id);
    // Once the server has moved the ID to the new fingerprint, the previous certificate is
    // dropped.
    EXPECT_EQ(identity->previous(), nullptr);
}

TEST(HostLink, ConnectRequestReachesTheHostAndTheRelayJoinsBoth) {
    TestServer server;
    Link host(server.endpoint());
    host.link.start();
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
    uint8_t key[32] = {};
    std::string viewer_error;
    Socket viewer = kInvalidSocket;
    // The viewer's connect blocks until the host joins the relay, so it runs on its own thread
    // while the host side reacts to Incoming.
    std::thread viewer_thread([&] {
        viewer = connect_via_server(server.endpoint(), test::new_test_identity(), host.link.id(), key, viewer_error);
    });
    ASSERT_TRUE(eventually([&] { return !host.incomings().empty(); }));
    HostLink::Incoming in = host.incomings()[0];
    EXPECT_FALSE(in.token.empty());
    EXPECT_FALSE(in.peer.empty());
    std::string error;
    // The host joins with the token and route from Incoming; the relay then carries the viewer's
    // bytes to it.
    Socket host_side = join_relay(server.endpoint(), in.token, JoinRole::Host, error, in.route);
    viewer_thread.join();
    ASSERT_NE(viewer, kInvalidSocket) << viewer_error;
    ASSERT_NE(host_side, kInvalidSocket) << error;
    const char hello[] = "hello";
    ASSERT_TRUE(test::send_bytes(viewer, hello, 5));
    std::vector<uint8_t> got;
    ASSERT_TRUE(test::recv_bytes(host_side, got, 5));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    close_socket(viewer);
    close_socket(host_side);
}

TEST(HostLink, ReportsReachTheServer) {
    TestServer server;
    Link host(server.endpoint());
    std::mutex mutex;
    std::vector<HostLink::Control> controls;
    host.link.on_control = [&](const HostLink::Control& c) {
        std::lock_guard<std::mutex> lock(mutex);
        controls.push_back(c);
    };
    host.link.start();
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
    std::string id = host.link.id();

    std::string key = host.link.lan_began("abcd", "192.0.2.7");
    ASSERT_TRUE(server.wait_received(MessageType::LanBegan, 1));
    const std::vector<uint8_t> began_payload = server.received(MessageType::LanBegan)[0].message.payload;
    PayloadReader began(began_payload);
    std::string token = began.get_string();
    // The server sees a 16-character token, not the local key that lan_began returned.
    EXPECT_EQ(token.size(), 16u);
    EXPECT_EQ(began.get_string(), "abcd");
    EXPECT_EQ(began.get_string(), "192.0.2.7");

    host.link.lan_progress(key, 5000);
    host.link.lan_progress(key, 7000);  // within 20 s: not sent
    ASSERT_TRUE(server.wait_received(MessageType::LanUsage, 1));

    PayloadWriter stop;
    stop.put_string(token).put_string("over quota");
    ASSERT_TRUE(server.push(id, MessageType::SessionStop, stop.bytes));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !controls.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The control callback gets the local session key that matches the server's token,
        // together with the stop text.
        EXPECT_EQ(controls[0].session, key);
        EXPECT_EQ(controls[0].text, "over quota");
        EXPECT_TRUE(controls[0].stop);
    }

    host.link.lan_ended(key, "closed", 9000);
    ASSERT_TRUE(server.wait_received(MessageType::LanEnded, 1));
    // This second session is still open at stop, so stop itself reports its end.
    std::string other = host.link.lan_began("ef01", "192.0.2.8");
    ASSERT_TRUE(server.wait_received(MessageType::LanBegan, 2));
    host.link.stop();
    ASSERT_TRUE(server.wait_received(MessageType::LanEnded, 2));

    auto usage = server.received(MessageType::LanUsage);
    ASSERT_EQ(usage.size(), 1u);
    PayloadReader u(usage[0].message.payload);
    EXPECT_EQ(u.get_string(), token);
    // One usage report, with the first progress figure of 5000.
    EXPECT_EQ(u.get_u64(), 5000u);
    EXPECT_EQ(u.remaining(), 0u);

    auto ended = server.received(MessageType::LanEnded);
    PayloadReader e(ended[0].message.payload);
    EXPECT_EQ(e.get_string(), token);
    EXPECT_EQ(e.get_string(), "closed");
    EXPECT_EQ(e.get_u64(), 9000u);
    EXPECT_TRUE(e.ok);
    // The end reported by stop has its token and "host_closed" but no byte count.
    PayloadReader short_form(ended[1].message.payload);
    EXPECT_EQ(short_form.get_string().size(), 16u);
    EXPECT_EQ(short_form.get_string(), "host_closed");
    EXPECT_EQ(short_form.remaining(), 0u);
}

TEST(HostLink, RelayRoundTripsAreReported) {
    TestServer server;
    // A port that refuses: bind and close a listener.
    std::string error;
    uint16_t closed_port;
    {
        Listener l;
        ASSERT_TRUE(l.listen("127.0.0.1", 0, error));
        closed_port = l.port;
    }
    // "gone" points at the closed port, and "home" has an empty address.
    server.set_route({}, {{"gone", "127.0.0.1:" + std::to_string(closed_port)}, {"home", ""}});
    Link host(server.endpoint());
    host.link.start();
    ASSERT_TRUE(server.wait_received(MessageType::RelayRtt, 1));
    const std::vector<uint8_t> payload = server.received(MessageType::RelayRtt)[0].message.payload;
    PayloadReader r(payload);
    ASSERT_EQ(r.get_u8(), 2);
    EXPECT_EQ(r.get_string(), "gone");
    // An unreachable relay is reported as 65535.
    EXPECT_EQ(r.get_u16(), 65535);
    EXPECT_EQ(r.get_string(), "home");
    EXPECT_LT(r.get_u16(), 65535);
    EXPECT_TRUE(r.ok);
}

TEST(HostLink, StopReturnsPromptlyWhileWaitingForTheServer) {
    TestServer server;
    // A silent server leaves the link waiting on its Register reply.
    server.silent = true;
    Link host(server.endpoint());
    host.link.start();
    ASSERT_TRUE(server.wait_received(MessageType::Register, 1));
    int64_t begin = now_us();
    host.link.stop();
    // Stop must end that wait well within 5 s.
    EXPECT_LT(now_us() - begin, 5'000'000);
}

TEST(HostLink, AccountPushesAreKept) {
    TestServer server;
    Link host(server.endpoint());
    AccountStatus status;
    std::string error;
    // Before start there is no connection to ask through, and no record is kept.
    EXPECT_FALSE(host.link.request_account());
    EXPECT_EQ(host.link.account(status, error), 0u);
    PayloadWriter info;
    info.put_u8(1).put_string("").put_u8(1).put_string("a@b.test").put_string("team");
    server.set_account_info(info.bytes);
    host.link.start();
    ASSERT_TRUE(eventually([&] { return host.link.state_text() == "online"; }));
    EXPECT_TRUE(host.link.request_account());
    // The count from account goes from 0 to 1 once the pushed record has been kept.
    ASSERT_TRUE(eventually([&] { return host.link.account(status, error) == 1; }));
    EXPECT_TRUE(status.linked);
    EXPECT_EQ(status.email, "a@b.test");
    EXPECT_EQ(status.workspace, "team");
    EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace remote
