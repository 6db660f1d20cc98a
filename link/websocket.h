// The WebSocket tunnel: RFC 6455 base framing (binary data, close, ping and
// pong), a bridge thread that carries the bytes of one end of a local socket
// pair as frames over the network connection, the accept value, and the
// server side of the upgrade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/server_address.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

namespace remote {

inline constexpr uint8_t kWsContinuation = 0;
inline constexpr uint8_t kWsBinary = 2;
inline constexpr uint8_t kWsClose = 8;
inline constexpr uint8_t kWsPing = 9;
inline constexpr uint8_t kWsPong = 10;

// Largest frame payload accepted; a longer frame ends the tunnel.
inline constexpr uint64_t kWsMaxFrame = 1048576;
// Flow limits of the bridge (bytes).
inline constexpr size_t kWsBufferLimit = 262144;     // frames for the network, data for the program
inline constexpr size_t kWsNetInLimit = 1310720;     // unparsed network bytes
inline constexpr size_t kWsLocalChunk = 16384;       // program bytes per binary frame
inline constexpr size_t kWsNetChunk = 65536;         // network bytes per read

// Periods of the bridge; the defaults are the product's values, tests shorten them.
struct WsTimings {
    int64_t ping_after_us = 25'000'001;  // client: ping after this long without a network write
    int64_t close_wait_us = 10'000'001;  // end this long after queueing the close frame
    int client_poll_ms = 1000;
    int server_poll_ms = 5000;
};

// What start_bridge hands to the bridge thread, which then owns it.
struct WsBridge {
    Socket net_socket = kInvalidSocket;
    std::unique_ptr<tls::Stream> tls;
    Socket local_socket = kInvalidSocket;
    bool client = false;  // masks its frames and sends pings
    std::vector<uint8_t> pending;  // network bytes that came with the upgrade header
    WsTimings timings;
};

// The parser's share of the bridge's working state.
struct WsFrameState {
    bool client = false;
    std::vector<uint8_t> net_in;    // received network bytes not parsed yet
    std::vector<uint8_t> to_local;  // payload bytes for the program
    std::vector<uint8_t> ws_out;    // encoded frames for the network
    bool close_sent = false;
    bool close_received = false;
    bool protocol_error = false;
    // Set when the last pass stopped because to_local was full while more
    // bytes were waiting in net_in.
    bool held_back = false;
};

// Appends one frame (FIN set) to out; masked with a fresh random key when mask
// is set. Throws only when the random generator fails.
void ws_write_frame(std::vector<uint8_t>& out, uint8_t opcode, const uint8_t* payload, size_t length, bool mask);

// One parsing pass over state.net_in: data payloads go to to_local, a close
// frame sets close_received, a ping is answered with a pong in ws_out, an
// unknown opcode or an oversized frame sets protocol_error. Does nothing while
// to_local holds kWsBufferLimit bytes or more.
void ws_read_frames(WsFrameState& state);

// The RFC 6455 accept value of an upgrade key.
std::string websocket_accept(const std::string& key);

// Starts a bridge thread over link (its TLS stream is moved out) and returns
// the program's end of a new local socket pair (non-blocking), or the invalid
// handle with error set; the link's socket is then closed. The thread ends by
// itself when either end closes and then closes both of its sockets.
Socket start_bridge(TunnelLink& link, bool client, std::vector<uint8_t> pending, std::string& error,
                    const WsTimings& timings = WsTimings());

// The bridge thread's body. Never throws.
void ws_bridge(std::unique_ptr<WsBridge> bridge);

// Server side of the upgrade on a freshly accepted TCP socket: reads the
// request ("/ws-connect"), answers 101 and starts a server bridge. peer may be
// replaced by a well-formed "X-Real-IP" value. Returns the program's end of
// the bridge's socket pair, or the invalid handle after closing the socket.
Socket accept_websocket(Socket s, std::string& peer, std::string& error);

// The same over a link that may carry a TLS stream (an endpoint behind TLS).
// On failure the link's socket is closed and its stream dropped.
Socket accept_websocket(TunnelLink& link, std::string& peer, std::string& error,
                        const WsTimings& timings = WsTimings());

// Bridge threads running in this process.
int bridge_count();

}  // namespace remote
