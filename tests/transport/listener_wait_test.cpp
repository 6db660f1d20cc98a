// How the listener's accept waits: in slices, looking at the stop flag after
// each, observed through a substituted wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/socket.h"

namespace remote {
namespace {

// Checks that Listener::accept waits through its replaceable wait_readable hook in slices of 200
// ms and looks at the stop flag after each slice. The hook records every time-out it is given and
// returns 0 for an empty slice or 1 for a ready socket. The first test stops the listener inside
// the third wait, so exactly three 200 ms slices must be recorded before accept gives
// kInvalidSocket and "listener closed". The second test queues a real loopback connection but
// reports the first slice empty, so accept must keep waiting and then accept on the second slice.
TEST(ListenerWait, AcceptWaitsInSlicesOf200MsAndNoticesAStopAfterEach) {
    Listener l;
    std::string error;
    ASSERT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
    std::vector<int> waits;
    l.wait_readable = [&](Socket s, int timeout_ms) {
        EXPECT_EQ(s, l.socket);
        waits.push_back(timeout_ms);
        if (waits.size() == 3) l.stop();
        return 0;  // nothing came in this slice
    };
    std::string peer;
    EXPECT_EQ(l.accept(peer, error), kInvalidSocket);
    EXPECT_EQ(error, "listener closed");
    EXPECT_EQ(waits, (std::vector<int>{200, 200, 200}));
}

TEST(ListenerWait, AConnectionFoundAfterAnEmptySliceIsAccepted) {
    Listener l;
    std::string error;
    ASSERT_TRUE(l.listen("127.0.0.1", 0, error)) << error;
    std::string peer;
    const Socket client = connect_tcp("127.0.0.1:" + std::to_string(l.port), 0, peer, error, 5000);
    ASSERT_NE(client, kInvalidSocket) << error;
    int waits = 0;
    l.wait_readable = [&](Socket, int) { return ++waits == 1 ? 0 : 1; };
    std::string from;
    const Socket accepted = l.accept(from, error);
    EXPECT_NE(accepted, kInvalidSocket) << error;
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(from.rfind("127.0.0.1:", 0), 0u) << from;
    close_socket(accepted);
    close_socket(client);
}

}  // namespace
}  // namespace remote
