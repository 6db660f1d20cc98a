// A relay join that waits for the other side can be called off by its owner.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link/server_link.h"
#include "tests/support/server/test_server.h"

namespace remote {
namespace {

TEST(RelayJoin, AJoinWaitingForTheOtherSideEndsWhenItsOwnerStops) {
    test::TestServer server;
    server.joined_when_paired = true;
    std::atomic<bool> keep_going{true};
    std::string error;
    Socket joined = kInvalidSocket;
    // Nobody joins as the viewer: without the flag this waits for the relay's
    // answer until its time-out and fails with another text.
    std::thread host([&] {
        joined = join_relay(server.endpoint(), "feedfacecafebeef", JoinRole::Host, error, RelayRoute{}, &keep_going);
    });
    ASSERT_TRUE(server.wait_joins(1));
    keep_going.store(false);
    host.join();
    EXPECT_EQ(joined, kInvalidSocket);
    EXPECT_EQ(error, "relay join cancelled");
}

TEST(RelayJoin, BothSidesJoinWhileTheFlagHolds) {
    test::TestServer server;
    server.joined_when_paired = true;
    std::atomic<bool> keep_going{true};
    std::string host_error, viewer_error;
    Socket host_socket = kInvalidSocket;
    std::thread host([&] {
        host_socket = join_relay(server.endpoint(), "0123456789abcdef", JoinRole::Host, host_error, RelayRoute{},
                                 &keep_going);
    });
    ASSERT_TRUE(server.wait_joins(1));
    const Socket viewer_socket =
        join_relay(server.endpoint(), "0123456789abcdef", JoinRole::Viewer, viewer_error, RelayRoute{});
    host.join();
    EXPECT_NE(host_socket, kInvalidSocket) << host_error;
    EXPECT_NE(viewer_socket, kInvalidSocket) << viewer_error;
    close_socket(host_socket);
    close_socket(viewer_socket);
}

}  // namespace
}  // namespace remote
