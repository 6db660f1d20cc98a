// HTTP header blocks, header lookups, status lines, server addresses and
// proxy settings parsed from arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/http_proxy.h"
#include "link/server_address.h"
#include "link/stream_opener.h"

namespace {

// Rejects control bytes, space, non-ASCII bytes and the characters @, /, [, ] and %, none of which
// may appear in an accepted host.
bool plain_host_text(const std::string& host) {
    for (unsigned char c : host) {
        if (c <= 0x20 || c >= 0x7f || c == '@' || c == '/' || c == '[' || c == ']' || c == '%') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string header;
    std::vector<uint8_t> rest;
    if (remote::split_http_header(text, header, rest)) {
        // The split drops only the two bytes that end the blank line. The header keeps its final
        // CRLF, and it cannot contain an earlier header end.
        if (header.size() + 2 + rest.size() != text.size()) std::abort();
        if (header.size() < 2 || header.compare(header.size() - 2, 2, "\r\n") != 0) std::abort();
        if (header.find("\r\n\r\n") != std::string::npos) std::abort();
    }
    // When the text could not be split, the lookups search the whole text.
    const std::string& block = header.empty() ? text : header;
    const std::string status = remote::http_status_line(block);
    if (status.find("\r\n") != std::string::npos) std::abort();
    (void)remote::http_status_code(status);
    // The one-letter name and the empty name test the edge cases of the lookup.
    for (const char* name : {"Upgrade", "Sec-WebSocket-Accept", "Proxy-Authenticate", "x", ""}) {
        const std::string value = remote::http_header(block, name);
        if (value.size() > block.size() || value.find("\r\n") != std::string::npos) std::abort();
        // Returned values are trimmed: there is no leading space and no trailing tab.
        if (!value.empty() && (value.front() == ' ' || value.back() == '\t')) std::abort();
    }

    // An accepted address is a clean host and a real port, and survives
    // being written out and parsed again.
    const remote::ServerAddress address = remote::parse_server_address(text);
    // An empty host means the text was not accepted as an address.
    if (!address.host.empty()) {
        if (!remote::valid_server_host(address.host) || !plain_host_text(address.host)) std::abort();
        if (address.port == 0) std::abort();
        // Writing the address as host:port and parsing it again must give the same host and port.
        const remote::ServerAddress again = remote::parse_server_address(remote::format_host_port(address));
        if (again.host != address.host || again.port != address.port) std::abort();
        const std::string host_line = remote::websocket_host_header(address);
        if (host_line.find_first_of("\r\n @/") != std::string::npos) std::abort();
        const std::string request = remote::connect_request(address, remote::ProxySetting{});
        // The request must end with its only blank line, so no part of the address can end the
        // header early.
        if (request.find("\r\n\r\n") != request.size() - 4) std::abort();
    }

    const remote::ProxySetting proxy = remote::parse_proxy_url(text);
    // A proxy setting that reports an error carries no host or port.
    if (!proxy.error.empty() && (!proxy.host.empty() || proxy.port != 0)) std::abort();
    const remote::ProxySetting picked = remote::pick_proxy(text);
    (void)picked;
    remote::ServerAddress target;
    // The text is split into halves to give an arbitrary target host and bypass list.
    target.host = text.substr(0, text.size() / 2);
    (void)remote::proxy_bypassed(target, text.substr(text.size() / 2));
    // Percent decoding never lengthens the text.
    if (remote::percent_decode(text).size() > text.size()) std::abort();
    // Credentials never break out of their header line.
    if (!proxy.user.empty()) {
        // The target is fixed, so only the parsed credentials vary in this request.
        const std::string request = remote::connect_request(remote::parse_server_address("relay:443"), proxy);
        if (request.find("\r\n\r\n") != request.size() - 4) std::abort();
    }
    return 0;
}
