// Server and relay address texts, and the small HTTP exchange shared by the
// proxy traversal, the WebSocket endpoint and the byte-stream opener: a link
// (socket with an optional TLS stream), sending a text before a deadline,
// reading an HTTP header block, looking up a header, and base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/socket.h"
#include "transport/tls_stream.h"

namespace remote {

// A parsed server or relay address. An unusable text gives an empty host.
struct ServerAddress {
    std::string host;  // host name or IP address text, without brackets
    uint16_t port = 443;
    bool secure = true;  // reached through the TLS WebSocket tunnel, else plain TCP
};

// Largest HTTP header block that is read; a block that has not ended once
// more than this many bytes have arrived is refused.
inline constexpr size_t kMaxHeaderBlock = 16384;

// Parses "[wss://]host[:port][/path]" ("[v6]:port" for IPv6 with a port, a
// bare IPv6 address is taken whole). The path is ignored. The text is refused
// (empty host) when it holds control characters or blanks, when the host is
// not a host name, IPv4 or IPv6 address, or when a port is given that is not
// a decimal number from 1 to 65535. Without a port the port is 443. secure is
// set for the "wss://" prefix or port 443.
ServerAddress parse_server_address(const std::string& text);

// Whether host is a DNS host name (dot-separated labels of letters, digits
// and inner "-", one trailing dot allowed), a dotted IPv4 address or an IPv6
// address (without brackets). Nothing else can reach a request line or a
// Host header.
bool valid_server_host(const std::string& host);

// host:port, the host in brackets when it contains ":"; the port always written.
std::string format_host_port(const ServerAddress& address);

// The transport of one HTTP exchange. The socket stays the owner's (the link
// never closes it); the TLS stream, when there is one, belongs to the link.
struct TunnelLink {
    Socket socket = kInvalidSocket;
    std::unique_ptr<tls::Stream> tls;
};

// Ends a link whose exchange failed: TLS close alert, then the socket is
// closed (the one case in which the link closes it).
void drop_link(TunnelLink& link);

// Writes every byte of text before deadline_us (remote::now_us time).
bool send_all_until(TunnelLink& link, const std::string& text, int64_t deadline_us);

// Reads until the blank line that ends an HTTP header block. header gets the
// block up to and including the CR LF of its last line; rest gets every byte
// received after the blank line. False on failure, time-out, or a block that
// has not ended after kMaxHeaderBlock bytes.
bool read_http_header(TunnelLink& link, std::string& header, std::vector<uint8_t>& rest, int64_t deadline_us);

// Looks for the end of a header block in data. When found, fills header and
// rest as read_http_header does and returns true.
bool split_http_header(const std::string& data, std::string& header, std::vector<uint8_t>& rest);

// Value of the first header line called name (any letter case), without the
// blanks and tabs around it; the block's first line is never a header line.
std::string http_header(const std::string& block, const std::string& name);

// The first line of a header block (without its CR LF).
std::string http_status_line(const std::string& block);

// The decimal number after the first blank of a status line (leading white
// space and one sign allowed); 0 when there is none.
int http_status_code(const std::string& status_line);

// Standard base64 (with "=" padding); empty when the encoder fails.
std::string base64(const void* data, size_t length);

// ASCII lower case (other bytes unchanged).
std::string lower_ascii(std::string text);

}  // namespace remote
