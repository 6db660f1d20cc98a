/*
 * Opens a byte stream to a server address. A plain address gets a bare TCP connection; a secure
 * one gets TCP (possibly through a proxy), an outer TLS session, an HTTP upgrade to a WebSocket at
 * "/ws-connect", and then a client bridge from start_bridge, whose local socket is what the caller
 * receives. One deadline, fixed before the TLS step, bounds the TLS retry, the upgrade request and
 * the reply header.
 */
#include "link/stream_opener.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "link/http_proxy.h"
#include "link/websocket.h"
#include "transport/random.h"
#include "transport/tls_stream.h"

namespace remote {

// For host "::1" on port 8443 this gives "[::1]:8443"; a host on 443, the default https port,
// stays bare.
std::string websocket_host_header(const ServerAddress& address) {
    std::string host = address.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    if (address.port != 443) host += ":" + std::to_string(address.port);
    return host;
}

namespace {

// Milliseconds left until deadline_us; at least 1.
int ms_left(int64_t deadline_us) { return static_cast<int>(std::max<int64_t>((deadline_us - now_us()) / 1000, 1)); }

// One TCP connection (direct or through the proxy) with the outer TLS session
// over it; false with error set, the socket closed.
bool connect_outer(const ServerAddress& target, int timeout_ms, tls::OuterSignatures signatures, TunnelLink& link,
                   std::string& peer, std::string& error) {
    Socket s = open_proxied(target, peer, error, timeout_ms);
    if (s == kInvalidSocket) return false;
    link.socket = s;
    // A handshake error gets host:port prefixed below; open_outer_session relies on that prefix to
    // tell a refused handshake from a failed connection.
    link.tls = tls::client_handshake(s, target.host, timeout_ms, error, signatures);
    if (link.tls) return true;
    close_socket(s);
    link.socket = kInvalidSocket;
    error = format_host_port(target) + ": " + error;
    return false;
}

// The outer session to the server's web endpoint. A server that refused the
// handshake is tried once more, within what is left of the time-out, without
// RSA-PSS among the signature algorithms: mbedtls offers it under TLS 1.2 as
// well, and then refuses the key exchange of a TLS 1.2 server with an RSA key
// that signed with it.
bool open_outer_session(const ServerAddress& target, int timeout_ms, int64_t deadline_us, TunnelLink& link,
                        std::string& peer, std::string& error) {
    std::string first_error;
    if (connect_outer(target, timeout_ms, tls::OuterSignatures::standard, link, peer, first_error)) return true;
    const std::string refused = format_host_port(target) + ": TLS handshake failed: ";
    // Only an error starting with the prefix that connect_outer adds to handshake failures is
    // retried; any other error, or a deadline already passed, returns the first error unchanged.
    if (first_error.rfind(refused, 0) != 0 || now_us() >= deadline_us) {
        error = first_error;
        return false;
    }
    // The retry gets only the time left before the shared deadline, at least 1 ms.
    return connect_outer(target, ms_left(deadline_us), tls::OuterSignatures::without_rsa_pss, link, peer, error);
}

}  // namespace

Socket open_tunnel(const std::string& address, std::string& peer, std::string& error, int timeout_ms) {
    const ServerAddress target = parse_server_address(address);
    if (target.host.empty()) {
        error = "invalid address: " + address;
        return kInvalidSocket;
    }
    const std::string host_port = format_host_port(target);
    // A plain address returns the bare TCP socket: no TLS, no WebSocket, no bridge.
    if (!target.secure) return connect_tcp(host_port, target.port, peer, error, timeout_ms);

    const int64_t deadline = now_us() + int64_t{timeout_ms} * 1000;
    TunnelLink link;
    if (!open_outer_session(target, timeout_ms, deadline, link, peer, error)) return kInvalidSocket;

    // 16 random bytes give the 24-character base64 Sec-WebSocket-Key; a failed draw drops the
    // outer link.
    uint8_t key_bytes[16];
    try {
        tls::random_bytes(key_bytes, sizeof key_bytes);
    } catch (const std::exception& e) {
        drop_link(link);
        error = host_port + ": " + e.what();
        return kInvalidSocket;
    }
    const std::string key = base64(key_bytes, sizeof key_bytes);
    const std::string request = "GET /ws-connect HTTP/1.1\r\nHost: " + websocket_host_header(target) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: QEV-Connect\r\n\r\n";
    std::string header;
    std::vector<uint8_t> rest;
    if (!send_all_until(link, request, deadline) || !read_http_header(link, header, rest, deadline)) {
        drop_link(link);
        error = host_port + ": no answer to the WebSocket request";
        return kInvalidSocket;
    }
    // Only the exact "HTTP/1.1 101" status, with an accept value matching the one computed from
    // this key, counts as upgraded.
    const bool upgraded = header.size() >= 12 && header.compare(0, 12, "HTTP/1.1 101") == 0 &&
                          http_header(header, "Sec-WebSocket-Accept") == websocket_accept(key);
    if (!upgraded) {
        drop_link(link);
        error = host_port + ": the server did not open a WebSocket (" + http_status_line(header) + ")";
        return kInvalidSocket;
    }
    // rest holds the bytes read past the reply header, so frames that came with it are not lost;
    // true makes this the client side, which masks frames and sends pings.
    return start_bridge(link, true, std::move(rest), error);
}

int probe_connect(const std::string& address, int timeout_ms) {
    const ServerAddress target = parse_server_address(address);
    const int64_t start = now_us();
    if (target.host.empty()) return -1;
    std::string peer, error;
    if (target.secure) {
        int ms = -1;
        // For a secure address, open_proxied does the timing and reports it through ms, which is
        // returned as it set it.
        Socket s = open_proxied(target, peer, error, timeout_ms, &ms);
        if (s == kInvalidSocket) return -1;
        close_socket(s);
        return ms;
    }
    Socket s = connect_tcp(format_host_port(target), target.port, peer, error, timeout_ms);
    if (s == kInvalidSocket) return -1;
    // Plain path: elapsed time since before parsing, clamped to 0..65000.
    const int64_t ms = (now_us() - start) / 1000;
    close_socket(s);
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 65000));
}

}  // namespace remote
