// The start shared by the host programs: both ends of one plain loopback
// connection inside this process, the host's end and the viewer's.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "transport/connection.h"
#include "transport/socket.h"

namespace remote {

struct LoopbackPeers {
    std::unique_ptr<Connection> host;
    std::unique_ptr<Connection> viewer;
};

// Connects the two ends; false, with the reason printed, when that fails.
// The viewer's end waits at most 30 s for each message.
inline bool open_loopback_peers(LoopbackPeers& peers) {
    Listener listener;
    std::string error;
    if (!listener.listen("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "listen: %s\n", error.c_str());
        return false;
    }
    std::string viewer_peer;
    std::string host_peer;
    const Socket viewer_socket = connect_tcp("127.0.0.1:" + std::to_string(listener.port), 0, viewer_peer, error, 10000);
    const Socket host_socket = listener.accept(host_peer, error);
    if (viewer_socket == kInvalidSocket || host_socket == kInvalidSocket) {
        std::fprintf(stderr, "connect: %s\n", error.c_str());
        return false;
    }
    peers.host = std::make_unique<Connection>(host_socket, host_peer, nullptr);
    peers.viewer = std::make_unique<Connection>(viewer_socket, viewer_peer, nullptr);
    peers.viewer->receive_timeout_ms.store(30000);
    return true;
}

}  // namespace remote
