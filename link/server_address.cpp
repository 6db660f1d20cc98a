/*
 * Checks and splits server address texts, and runs the small HTTP steps over a plain socket or a
 * TLS stream. parse_server_address cuts off scheme, path and port, then passes the host to
 * valid_server_host, which applies IPv6, dotted IPv4 or DNS-name rules. send_all_until and
 * read_http_header loop on writes and reads that return 0 when they must wait, polling the socket
 * until a microsecond deadline. The header block they read is then taken apart by
 * http_status_line, http_status_code and http_header.
 */
#include "link/server_address.h"

#include <arpa/inet.h>

#include <climits>

#include <mbedtls/base64.h>

namespace remote {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A port written as 1 to 5 decimal digits with a value from 1 to 65535.
bool parse_port(const std::string& text, uint16_t& port) {
    // At most five digits keeps the value below 100000, so the unsigned sum cannot overflow.
    // Leading zeros pass ("08080" gives 8080), while "0" and "99999" are refused by the range
    // check.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool valid_host_name(const std::string& host) {
    std::string name = host;
    // One trailing dot is dropped before the length checks, so "host.example." is judged as
    // "host.example". A second dot left behind ends in an empty label and fails.
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    // Each pass takes one label. After the last label, start becomes size + 1 and the loop ends.
    // An empty label from a leading or doubled dot has length 0 and is refused.
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const size_t length = end - start;
        if (length < 1 || length > 63) return false;
        if (name[start] == '-' || name[end - 1] == '-') return false;
        for (size_t i = start; i < end; ++i) {
            if (!is_alnum(name[i]) && name[i] != '-') return false;
        }
        start = end + 1;
    }
    return true;
}

int wait_ms(int64_t deadline_us, int64_t now) {
    // Rounds up by one millisecond so a poll cannot end just short of the deadline: 1500 us left
    // gives 2 ms, and 300 us gives 1 ms. Callers check now < deadline first, so the result is at
    // least 1.
    int64_t ms = (deadline_us - now) / 1000 + 1;
    if (ms > INT_MAX) ms = INT_MAX;
    return static_cast<int>(ms);
}

}  // namespace

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool valid_server_host(const std::string& host) {
    if (host.empty()) return false;
    // Any colon means the text can only be an IPv6 address.
    if (host.find(':') != std::string::npos) {
        in6_addr v6;
        return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    }
    bool numeric = true;
    for (char c : host) {
        if (!is_digit(c) && c != '.') numeric = false;
    }
    if (numeric) {
        // Only the dotted quad: shorter numeric forms ("10.1") would be taken
        // by the resolver as some other address.
        in_addr v4;
        return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
    }
    return valid_host_name(host);
}

ServerAddress parse_server_address(const std::string& text) {
    // Returned for every refusal; only its empty host marks it as invalid.
    const ServerAddress invalid{std::string(), 443, true};
    // Blanks, control bytes and DEL are refused anywhere in the text, the path included.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f) return invalid;
    }
    std::string rest = text;
    bool scheme = false;
    // The prefix is matched in lower case only. The path after the first "/" is cut off before the
    // host is examined.
    if (rest.rfind("wss://", 0) == 0) {
        rest.erase(0, 6);
        scheme = true;
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);
    if (rest.empty()) return invalid;

    std::string host;
    std::string port_text;
    bool has_port = false;
    // A bracketed host may be followed only by ":port". "[::1]:" gives an empty port text, which
    // parse_port refuses.
    if (rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return invalid;
        host = rest.substr(1, close - 1);
        if (host.find(':') == std::string::npos) return invalid;  // brackets hold IPv6 only
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return invalid;
            port_text = rest.substr(close + 2);
            has_port = true;
        }
    } else {
        const size_t colon = rest.find(':');
        // Exactly one colon splits host and port. With two or more colons the whole text is taken
        // as a bare IPv6 host, so "::1" gets port 443.
        if (colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
            host = rest.substr(0, colon);
            port_text = rest.substr(colon + 1);
            has_port = true;
        } else {
            host = rest;
        }
    }
    if (!valid_server_host(host)) return invalid;
    ServerAddress out;
    out.host = host;
    out.port = 443;
    if (has_port && !parse_port(port_text, out.port)) return invalid;
    out.secure = scheme || out.port == 443;
    return out;
}

std::string format_host_port(const ServerAddress& address) {
    std::string out;
    if (address.host.find(':') != std::string::npos)
        out = "[" + address.host + "]";
    else
        out = address.host;
    return out + ":" + std::to_string(address.port);
}

void drop_link(TunnelLink& link) {
    if (link.tls) {
        // The close alert goes out while the socket is still open. The socket is then marked
        // invalid so the link no longer refers to it.
        link.tls->close_notify();
        link.tls.reset();
    }
    close_socket(link.socket);
    link.socket = kInvalidSocket;
}

bool send_all_until(TunnelLink& link, const std::string& text, int64_t deadline_us) {
    size_t done = 0;
    while (done < text.size()) {
        const char* p = text.data() + done;
        const size_t left = text.size() - done;
        // A return of 0 means the write must wait. A negative return is a failure; a positive one
        // is progress and loops at once.
        const int n = link.tls ? link.tls->write(p, left) : send_some(link.socket, p, left);
        if (n < 0) return false;
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        const int64_t now = now_us();
        if (now >= deadline_us) return false;
        // Wait for what the write waits for: TLS may have to read before it
        // can write. (Waiting for either would return at once, over and
        // over, while the other direction is ready.)
        const bool wants_read = link.tls && link.tls->blocked_write_wants_read;
        if (poll_socket(link.socket, wants_read, !wants_read, wait_ms(deadline_us, now)) < 0) return false;
    }
    return true;
}

bool split_http_header(const std::string& data, std::string& header, std::vector<uint8_t>& rest) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // header keeps the CR LF of its last line but not the blank line: for "...A: b\r\n\r\nxyz",
    // header ends in "A: b\r\n" and rest is "xyz".
    header.assign(data, 0, end + 2);
    rest.assign(data.begin() + static_cast<std::ptrdiff_t>(end + 4), data.end());
    return true;
}

bool read_http_header(TunnelLink& link, std::string& header, std::vector<uint8_t>& rest, int64_t deadline_us) {
    std::string got;
    char buffer[4096];
    for (;;) {
        // The split is tried before the size check, so a block that ends in the last read is taken
        // even past the limit. got may grow up to 4096 bytes beyond kMaxHeaderBlock before it is
        // refused.
        if (split_http_header(got, header, rest)) return true;
        if (got.size() > kMaxHeaderBlock) return false;
        const int n = link.tls ? link.tls->read(buffer, sizeof buffer) : recv_some(link.socket, buffer, sizeof buffer);
        if (n < 0) return false;
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // Data the TLS stream already holds is read again at once instead of waiting on a socket
        // poll for it.
        if (link.tls && link.tls->pending() > 0) continue;
        const int64_t now = now_us();
        if (now >= deadline_us) return false;
        if (poll_socket(link.socket, true, false, wait_ms(deadline_us, now)) < 0) return false;
    }
}

std::string http_header(const std::string& block, const std::string& name) {
    const std::string wanted = lower_ascii(name) + ":";
    // Scanning starts at the first CR LF, which skips the status line. Each step moves line to the
    // next CR LF and then past it.
    size_t line = block.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        // A block that ends in CR LF leaves line at its end here, which stops the scan.
        if (line >= block.size()) break;
        size_t end = block.find("\r\n", line);
        const size_t stop = end == std::string::npos ? block.size() : end;
        // The name must be followed directly by the colon. "Upgrade:  websocket " asked for as
        // "upgrade" yields "websocket".
        if (stop - line >= wanted.size() && lower_ascii(block.substr(line, wanted.size())) == wanted) {
            size_t a = line + wanted.size();
            size_t b = stop;
            while (a < b && (block[a] == ' ' || block[a] == '\t')) ++a;
            while (b > a && (block[b - 1] == ' ' || block[b - 1] == '\t')) --b;
            return block.substr(a, b - a);
        }
        line = end;
    }
    return {};
}

std::string http_status_line(const std::string& block) {
    return block.substr(0, block.find("\r\n"));
}

int http_status_code(const std::string& status_line) {
    const size_t blank = status_line.find(' ');
    if (blank == std::string::npos) return 0;
    size_t i = blank + 1;
    while (i < status_line.size() &&
           (status_line[i] == ' ' || (status_line[i] >= '\t' && status_line[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < status_line.size() && (status_line[i] == '+' || status_line[i] == '-')) {
        negative = status_line[i] == '-';
        ++i;
    }
    long value = 0;
    while (i < status_line.size() && is_digit(status_line[i])) {
        // Digits stop adding once the value reaches a million, so the result stays within int.
        // "HTTP/1.1 200 OK" gives 200; "HTTP/1.1" and "HTTP/1.1 OK" give 0.
        if (value < 1000000) value = value * 10 + (status_line[i] - '0');  // saturates; codes are 3 digits
        ++i;
    }
    return static_cast<int>(negative ? -value : value);
}

std::string base64(const void* data, size_t length) {
    size_t needed = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The first call only reports the size needed, which counts a terminating NUL. Resizing to
    // written drops that NUL.
    mbedtls_base64_encode(nullptr, 0, &needed, bytes, length);
    std::string out(needed, '\0');
    size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, bytes, length) != 0)
        return {};
    out.resize(written);
    return out;
}

}  // namespace remote
