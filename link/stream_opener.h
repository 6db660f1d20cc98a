// Opening a byte stream to a server or relay address: plain TCP for a plain
// address, otherwise the TLS WebSocket tunnel ("/ws-connect"), reached through
// an HTTP proxy when one applies. The caller always gets one ordinary socket.
#pragma once

#include <string>

#include "link/server_address.h"
#include "transport/socket.h"

namespace remote {

// Opens a stream to address within timeout_ms (callers pass 10,000). Returns
// a connected non-blocking socket that the caller closes, or the invalid
// handle with error set. peer: the resolved address when connected directly,
// the target's host:port when through a proxy.
Socket open_tunnel(const std::string& address, std::string& peer, std::string& error, int timeout_ms);

// The Host header value of the upgrade request: the host (in brackets when it
// holds ":"), with ":" and the port unless the port is 443.
std::string websocket_host_header(const ServerAddress& address);

// How long a connection to address takes in milliseconds (at most 65,000), or
// -1 when none can be made. A secure address is timed up to the TCP
// connection (or the proxy's CONNECT round trip), without TLS or upgrade.
int probe_connect(const std::string& address, int timeout_ms);

}  // namespace remote
