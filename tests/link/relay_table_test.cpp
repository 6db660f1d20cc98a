// The relay table and its wire lists.
#include "link/relay_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "link/http_proxy.h"
#include "tests/support/server/net_helpers.h"
#include "tests/support/server/test_proxy.h"
#include "transport/socket.h"

namespace remote {
namespace {

// Writes a count byte claiming `count` relays, then `entries` name/address pairs named r100, r101
// and so on. The two numbers can differ, which lets a test build a list that is cut short. A count
// above 255 wraps in the cast.
std::vector<uint8_t> relay_list(size_t count, size_t entries) {
    PayloadWriter w;
    w.put_u8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < entries; ++i) w.put_string("r" + std::to_string(100 + i)).put_string("a:1");
    return w.bytes;
}

// Forty entries are present, but only the first 32 are kept, so the last kept name is r100 + 31 =
// r131. The short list claims 3 entries but holds 2, and yields nothing at all rather than the two
// pairs it could read.
TEST(RelayTable, ReadsAtMost32RelaysAndNothingFromAShortList) {
    std::vector<uint8_t> forty = relay_list(40, 40);
    PayloadReader reader(forty);
    auto entries = read_relay_list(reader);
    ASSERT_EQ(entries.size(), 32u);
    EXPECT_EQ(entries[31].name, "r131");
    std::vector<uint8_t> short_list = relay_list(3, 2);
    PayloadReader short_reader(short_list);
    EXPECT_TRUE(read_relay_list(short_reader).empty());
}

// The map orders keys as strings: n100 to n139. n100 is set to 70000 and must come out clamped to
// 65535. n101 gets 1 - 1 = 0. Only the first 32 keys in map order are written, behind a count byte
// of 32.
TEST(RelayTable, WritesAtMost32ClampedRoundTrips) {
    std::map<std::string, int> rtts;
    for (int i = 0; i < 40; ++i) rtts["n" + std::to_string(100 + i)] = i - 1;
    rtts["n100"] = 70000;
    std::vector<uint8_t> bytes = write_relay_rtts(rtts);
    PayloadReader r(bytes);
    ASSERT_EQ(r.get_u8(), 32);
    EXPECT_EQ(r.get_string(), "n100");
    EXPECT_EQ(r.get_u16(), 65535);
    EXPECT_EQ(r.get_string(), "n101");
    EXPECT_EQ(r.get_u16(), 0);
    // An empty table is written as a lone zero count byte.
    EXPECT_EQ(write_relay_rtts({}), std::vector<uint8_t>{0});
}

// Relay a keeps its address and so keeps its 30 ms measurement. Relay b moves to b:2 and loses its
// measurement. An empty update afterwards leaves both entries in place.
TEST(RelayTable, UpdateKeepsMeasurementsOfUnchangedRelays) {
    ServerEndpoint server{"update.test:1", "x"};
    update_relays(server, {{"a", "a:1"}, {"b", "b:1"}});
    set_relay_stat(server, "a", {"a:1", 30, 5});
    set_relay_stat(server, "b", {"b:1", 40, 5});
    update_relays(server, {{"a", "a:1"}, {"b", "b:2"}});
    auto measured = measured_relays(server);
    EXPECT_EQ(measured, (std::map<std::string, int>{{"a", 30}}));
    update_relays(server, {});
    EXPECT_EQ(relay_stats(server).size(), 2u);
}

// The closed port comes from a listener that is gone once its scope ends, so connecting there is
// expected to fail. The relay with an empty address is expected to be reached through the server's
// own address, which is the open listener.
TEST(RelayTable, ProbeMeasuresReachableAndMarksUnreachable) {
    Listener open;
    std::string error;
    ASSERT_TRUE(open.listen("127.0.0.1", 0, error)) << error;
    uint16_t closed_port;
    {
        Listener closed;
        ASSERT_TRUE(closed.listen("127.0.0.1", 0, error));
        closed_port = closed.port;
    }
    ServerEndpoint server{"127.0.0.1:" + std::to_string(open.port), "x"};
    update_relays(server, {{"gone", "127.0.0.1:" + std::to_string(closed_port)}, {"home", ""}});
    probe_relays(server, 1500);
    auto stats = relay_stats(server);
    // An unreachable relay is marked with the 65535 ceiling rather than left unmeasured.
    EXPECT_EQ(stats["gone"].rtt_ms, 65535);
    EXPECT_GE(stats["home"].rtt_ms, 0);
    EXPECT_LT(stats["home"].rtt_ms, 65535);
    EXPECT_GT(stats["home"].measured_at_us, 0);

    // Fresh measurements are not redone; old ones are.
    set_relay_stat(server, "gone", {stats["gone"].address, 65535, now_us() - 1400LL * 1000000});
    set_relay_stat(server, "home", {"", 77, now_us() - 1501LL * 1000000});
    probe_relays(server, 1500);
    stats = relay_stats(server);
    EXPECT_EQ(stats["gone"].rtt_ms, 65535);
    EXPECT_NE(stats["home"].rtt_ms, 77);
}

// The flag is already false when the round starts, so it returns before measuring either relay.
TEST(RelayTable, RoundStopsWhenItsOwnerStops) {
    ServerEndpoint server{"127.0.0.1:1", "x"};
    update_relays(server, {{"a", ""}, {"b", ""}});
    std::atomic<bool> keep_going{false};
    probe_relays(server, 1500, &keep_going);
    EXPECT_TRUE(measured_relays(server).empty());
}

// A first round under way: its one relay is reached through a proxy that
// holds the connect until it is released.
class HeldRound : public ::testing::Test {
protected:
    // The proxy holds each CONNECT until release(). It then answers with an error status, which
    // leaves the held relay unreachable.
    static test::TestProxy::Options holding() {
        test::TestProxy::Options options;
        options.mode = test::TestProxy::Mode::error_status;
        options.hold = true;
        return options;
    }

    // The proxy is declared before the thread member, so the proxy is built before the thread.
    test::TestProxy proxy{holding()};
    // A server of this test's own: the relay tables live as long as the process.
    ServerEndpoint server{std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".test:1",
                          "x"};
    std::jthread first;

    // The proxy must be set before the round starts so the wss relay is reached through it.
    // Waiting for its first request makes sure the round really is held when the test body begins.
    void SetUp() override {
        set_proxy(proxy.url());
        update_relays(server, {{"held", "wss://127.0.0.1:9"}});
        first = std::jthread([this] { probe_relays(server, 1500); });
        ASSERT_TRUE(proxy.wait_requests(1, test::kGenerousMs));
    }
    // Releasing the proxy before joining matters: otherwise the first round would still be held in
    // the proxy, and the join would wait on it. set_proxy is reset because the proxy setting
    // outlives the test.
    void TearDown() override {
        proxy.release();
        if (first.joinable()) first.join();
        set_proxy("");
    }

    // Polls until done() holds or a generous deadline passes; done()'s last answer.
    static bool wait_until(const std::function<bool()>& done) {
        // now_us counts microseconds, so the millisecond allowance is multiplied by 1000.
        const int64_t deadline = now_us() + int64_t{test::kGenerousMs} * 1000;
        while (!done() && now_us() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // done() is asked once more after the loop, so a condition that turned true at the
        // deadline still counts.
        return done();
    }
};

// The second round starts while the first is held. The test releases the proxy only once the
// second round is counted as waiting, or has already finished.
TEST_F(HeldRound, ASecondRoundWaitsForTheRunningOne) {
    std::atomic<bool> second_done{false};
    std::map<std::string, int> seen_by_second;
    std::jthread second([&] {
        probe_relays(server, 1500);
        seen_by_second = measured_relays(server);
        second_done = true;
    });
    wait_until([&] { return second_done || relay_rounds_waiting(server) != 0; });
    proxy.release();
    first.join();
    second.join();
    // A caller that returned before the running round ended would report an
    // empty table (and the host link then waits half an hour to try again).
    EXPECT_EQ(seen_by_second, (std::map<std::string, int>{{"held", kRelayUnreachable}}));
    // A single proxy request shows the second round did not start its own connect.
    EXPECT_EQ(proxy.requests().size(), 1u);  // the second round found nothing left to measure
}

// The waiting second round gets a flag of its own. Clearing that flag must end its wait while the
// first round is still held.
TEST_F(HeldRound, AWaitingRoundEndsWhenItsOwnerStops) {
    std::atomic<bool> keep_going{true};
    std::atomic<bool> second_done{false};
    std::jthread second([&] {
        probe_relays(server, 1500, &keep_going);
        second_done = true;
    });
    wait_until([&] { return relay_rounds_waiting(server) != 0; });
    keep_going = false;
    // It returns although the first round still waits for the proxy.
    const bool returned_while_held = wait_until([&] { return second_done.load(); });
    proxy.release();
    EXPECT_TRUE(returned_while_held);
}

}  // namespace
}  // namespace remote
