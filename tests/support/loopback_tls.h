// Helpers for loopback connections in tests, optionally inside TLS. Header
// only: the tests that use it link the transport library themselves.
#pragma once

#include <memory>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "transport/identity.h"

namespace remote::test {

// One in-memory identity for every TLS end of the test program.
inline std::shared_ptr<tls::Identity> shared_test_identity() {
    static std::shared_ptr<tls::Identity> identity = [] {
        std::string error;
        auto id = tls::Identity::load_or_create("", error, "");
        EXPECT_TRUE(id) << error;
        return id;
    }();
    return identity;
}

// Sets the send and receive buffers of a socket to size bytes.
inline void set_buffers(int s, int size) {
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Loopback's segment size (64 KiB) is far above such buffers, and then the
    // kernel's window updates wait for a whole segment of room: the sender
    // falls back to zero-window probes with growing back-off and crawls.
    // An Ethernet-sized segment keeps the stream flowing as on a real network.
    const int segment = 1460;
    ::setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
}

}  // namespace remote::test
