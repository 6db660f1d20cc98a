/*
 * Decides, per target host, whether a tunnelled connection goes directly or through an HTTP proxy,
 * and opens it. decide_proxy consults the explicit setting, then the https_proxy/all_proxy
 * environment variables with no_proxy, then the installed SystemProxySource, and keeps each
 * automatic decision in proxy_cache under proxy_mutex. Proxy texts pass through pick_proxy, which
 * chooses one entry from a list, and parse_proxy_url, which splits it into host, port and
 * credentials. open_proxied then connects to the proxy, sends connect_request's CONNECT and keeps
 * the socket only on a 2xx reply with nothing read beyond the header.
 */
#include "link/http_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace remote {

Mutex proxy_mutex;
std::string explicit_proxy GUARDED_BY(proxy_mutex);
std::map<std::string, ProxyCacheEntry> proxy_cache GUARDED_BY(proxy_mutex);

namespace {

// The system source of this platform: no system-wide proxy configuration
// exists beyond the environment variables, so it finds nothing.
class NoSystemProxy : public SystemProxySource {
public:
    bool user_config(SystemProxyConfig&) override { return false; }
    bool proxy_for_url(const std::string&, const SystemProxyConfig&, bool&, std::string&) override { return false; }
    bool default_config(std::string&, std::string&) override { return false; }
};

// Guarded by proxy_mutex; null means the default source.
std::shared_ptr<SystemProxySource>& system_source_slot() REQUIRES(proxy_mutex) {
    static std::shared_ptr<SystemProxySource> slot;
    return slot;
}

// The shared pointer is copied while the lock is held, so a source replaced meanwhile stays alive
// for this caller. When no source is installed, a new NoSystemProxy is made on each call.
std::shared_ptr<SystemProxySource> current_system_source() {
    {
        MutexLock lock(proxy_mutex);
        if (system_source_slot()) return system_source_slot();
    }
    return std::make_shared<NoSystemProxy>();
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Splits text at any of the separator characters, skipping empty pieces.
std::vector<std::string> split_any(const std::string& text, const char* separators) {
    std::vector<std::string> out;
    size_t start = 0;
    // Using <= lets the piece after the last separator be taken; start then passes the end and the
    // loop stops. For "a;;b" split at ";" the pieces are "a" and "b".
    while (start <= text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// atoi-like: optional white space and sign, then leading digits; saturates.
long leading_number(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Digits are still consumed once the value reaches 10,000,000, but it stops growing, so it
        // stays below 100,000,000 instead of overflowing; parse_proxy_url then rejects it as a
        // port. Example: "  +8080x" gives 8080.
        if (value < 10000000) value = value * 10 + (text[i] - '0');
        ++i;
    }
    return negative ? -value : value;
}

const char* env_value(const char* name) {
    return std::getenv(name);
}

int elapsed_ms(int64_t since_us) {
    const int64_t ms = (now_us() - since_us) / 1000;
    // The clamp to 0..65000 keeps a clock step backwards or a very long wait within the documented
    // connect_ms range.
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 65000));
}

bool is_loopback_host(const std::string& host) {
    return host == "::1" || host == "127.0.0.1" || lower_ascii(host) == "localhost";
}

ProxySetting decide_from_system(const ServerAddress& target) {
    std::shared_ptr<SystemProxySource> source = current_system_source();
    SystemProxyConfig config;
    if (!source->user_config(config)) config = SystemProxyConfig();
    // When automatic discovery ran, its answer is final: a named, non-empty list is picked from,
    // anything else means direct, and neither the static lists nor the bypass list are consulted.
    // Discovery that did not run falls through to the static configuration.
    if (config.auto_detect || !config.auto_config_url.empty()) {
        bool named = false;
        std::string list;
        if (source->proxy_for_url("https://" + target.host + "/", config, named, list)) {
            return named && !list.empty() ? pick_proxy(list) : ProxySetting();
        }
    }
    std::string proxy_list = config.proxy_list;
    std::string bypass_list = config.bypass_list;
    // The machine default is used only when the user's list is empty, and then its bypass list
    // replaces the user's as well.
    if (proxy_list.empty()) {
        std::string list, bypass;
        if (source->default_config(list, bypass)) {
            proxy_list = list;
            bypass_list = bypass;
        }
    }
    if (proxy_list.empty()) return {};
    if (proxy_bypassed(target, bypass_list)) return {};
    return pick_proxy(proxy_list);
}

}  // namespace

void set_system_proxy_source(std::shared_ptr<SystemProxySource> source) {
    MutexLock lock(proxy_mutex);
    system_source_slot() = std::move(source);
}

void set_proxy(const std::string& text) {
    MutexLock lock(proxy_mutex);
    explicit_proxy = text;
    // Emptying the cache keeps decisions made under the previous setting from being reused once
    // explicit_proxy is empty again.
    proxy_cache.clear();
}

std::string percent_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only when two hex digits follow it inside the text; otherwise it is
        // copied as it is. Example: "u%40x" becomes "u@x".
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string format_proxy_address(const ProxySetting& setting) {
    std::string host = setting.host;
    // Example: host "::1" with port 8080 gives "[::1]:8080".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(setting.port);
}

ProxySetting parse_proxy_url(const std::string& text) {
    size_t a = 0;
    size_t b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r' || text[b - 1] == '\n')) --b;
    std::string rest = text.substr(a, b - a);

    bool https = false;
    // Without "://" the text is taken as host[:port]; any scheme other than http or https gives an
    // empty setting, which means no proxy.
    const size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        const std::string scheme = lower_ascii(rest.substr(0, sep));
        if (scheme != "http" && scheme != "https") return {};
        https = scheme == "https";
        rest.erase(0, sep + 3);
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);

    ProxySetting out;
    // The last '@' separates the credentials, so an unencoded '@' in a password leaves the host
    // intact. Only the first ':' of the credentials splits the user from the password.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest.erase(0, at + 1);
        const size_t colon = credentials.find(':');
        out.user = percent_decode(credentials.substr(0, colon));
        if (colon != std::string::npos) out.password = percent_decode(credentials.substr(colon + 1));
    }

    std::string port_text;
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return {};
        out.host = rest.substr(1, close - 1);
        if (close + 2 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            out.host = rest.substr(0, colon);
            port_text = rest.substr(colon + 1);
        } else {
            out.host = rest;
        }
    }
    // A missing port means 1080. A port outside 1..65535 becomes 0, which open_proxied treats as
    // no proxy, so it connects directly.
    if (port_text.empty()) {
        out.port = 1080;
    } else {
        const long value = leading_number(port_text);
        out.port = value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
    }

    if (https && !out.host.empty() && out.port != 0) {
        // The link to the proxy would be plain TCP whatever the URL says; the
        // credentials and the CONNECT request would travel in the clear to a
        // proxy the user expects to reach through TLS. Refuse it instead.
        ProxySetting refused;
        refused.error = "proxy " + format_proxy_address(out) +
                        ": a proxy reached by https is not supported; use an http:// proxy address";
        return refused;
    }
    return out;
}

ProxySetting pick_proxy(const std::string& proxy_list) {
    std::string https_value;
    std::string http_value;
    std::string plain;
    bool have_https = false, have_http = false, have_plain = false;
    // The scan stops at the first "https=" entry; otherwise the first plain entry wins over the
    // first "http=" entry. Example: "http=a:80;b:3128" yields b:3128, and "b:3128;https=c:8080"
    // yields c:8080.
    for (const std::string& entry : split_any(proxy_list, " ;")) {
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            const std::string key = lower_ascii(entry.substr(0, eq));
            if (key == "https") {
                https_value = entry.substr(eq + 1);
                have_https = true;
                break;
            }
            if (key == "http" && !have_http) {
                http_value = entry.substr(eq + 1);
                have_http = true;
            }
        } else if (!have_plain) {
            plain = entry;
            have_plain = true;
        }
    }
    if (have_https) return parse_proxy_url(https_value);
    if (have_plain) return parse_proxy_url(plain);
    if (have_http) return parse_proxy_url(http_value);
    return {};
}

bool proxy_bypassed(const ServerAddress& target, const std::string& bypass_list) {
    const std::string host = lower_ascii(target.host);
    for (const std::string& raw : split_any(bypass_list, " ,;")) {
        std::string entry = lower_ascii(raw);
        // "<local>" matches only host names that contain neither a dot nor a colon.
        if (entry == "*") return true;
        if (entry == "<local>") {
            if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
            continue;
        }
        const size_t colon = entry.find(':');
        // A ":port" suffix is dropped only when the entry has exactly one colon, so IPv6 entries
        // are compared whole.
        if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) entry.resize(colon);
        if (entry.empty()) continue;
        if (entry.back() == '*') {
            entry.pop_back();
            if (host.compare(0, entry.size(), entry) == 0) return true;
            continue;
        }
        if (entry[0] == '*') entry.erase(0, 1);
        if (host == entry) return true;
        if (!entry.empty() && entry[0] == '.') {
            if (host == entry.substr(1)) return true;
            if (host.size() > entry.size() && ends_with(host, entry)) return true;
        } else {
            const std::string dotted = "." + entry;
            if (host.size() > dotted.size() && ends_with(host, dotted)) return true;
        }
    }
    return false;
}

ProxySetting decide_proxy(const ServerAddress& target) {
    std::string explicit_copy;
    {
        MutexLock lock(proxy_mutex);
        explicit_copy = explicit_proxy;
        // The cache is read only in automatic mode; an explicit setting is parsed on every call
        // and never cached.
        if (explicit_copy.empty()) {
            auto found = proxy_cache.find(target.host);
            // An entry counts while its age is at most kProxyDecisionLifeUs. The lock is released
            // before a new decision is made, so concurrent calls for one host may each decide, and
            // the later write replaces the earlier one.
            if (found != proxy_cache.end() && now_us() - found->second.decided_at_us <= kProxyDecisionLifeUs)
                return found->second.setting;
        }
    }
    if (lower_ascii(explicit_copy) == "direct") return {};
    if (!explicit_copy.empty()) return parse_proxy_url(explicit_copy);

    ProxySetting decision;
    const char* proxy_value = nullptr;
    // The first non-empty variable in this order is used; http_proxy is not among them. An
    // environment proxy means the system source is not consulted at all.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = env_value(name);
        if (value != nullptr && value[0] != '\0') {
            proxy_value = value;
            break;
        }
    }
    if (proxy_value != nullptr) {
        const char* bypass = env_value("no_proxy");
        // no_proxy takes precedence; NO_PROXY is read only when no_proxy is unset or empty.
        if (bypass == nullptr || bypass[0] == '\0') bypass = env_value("NO_PROXY");
        if (bypass == nullptr || !proxy_bypassed(target, bypass)) decision = parse_proxy_url(proxy_value);
    } else {
        decision = decide_from_system(target);
    }
    // Loopback targets always go direct, whatever the environment or system said, and that direct
    // decision is cached too.
    if (is_loopback_host(target.host)) decision = ProxySetting();

    MutexLock lock(proxy_mutex);
    proxy_cache[target.host] = ProxyCacheEntry{decision, now_us()};
    return decision;
}

std::string connect_request(const ServerAddress& target, const ProxySetting& setting) {
    const std::string h = format_host_port(target);
    std::string request = "CONNECT " + h + " HTTP/1.1\r\nHost: " + h +
                          "\r\nUser-Agent: QEV-Connect\r\nProxy-Connection: Keep-Alive\r\n";
    // The credentials are user:password in base64; a password without a user is never sent.
    if (!setting.user.empty()) {
        const std::string credentials = setting.user + ":" + setting.password;
        request += "Proxy-Authorization: Basic " + base64(credentials.data(), credentials.size()) + "\r\n";
    }
    return request + "\r\n";
}

Socket open_proxied(const ServerAddress& target, std::string& peer, std::string& error, int timeout_ms,
                    int* connect_ms) {
    const ProxySetting setting = decide_proxy(target);
    if (!setting.error.empty()) {
        error = setting.error;
        return kInvalidSocket;
    }
    const std::string target_text = format_host_port(target);
    if (setting.host.empty() || setting.port == 0) {
        const int64_t start = now_us();
        Socket s = connect_tcp(target_text, target.port, peer, error, timeout_ms);
        if (s != kInvalidSocket && connect_ms != nullptr) *connect_ms = elapsed_ms(start);
        return s;
    }

    const std::string p = format_proxy_address(setting);
    std::string proxy_peer, proxy_error;
    Socket s = connect_tcp(p, setting.port, proxy_peer, proxy_error, timeout_ms);
    if (s == kInvalidSocket) {
        // The proxy may be gone while the target is reachable directly.
        std::string direct_error;
        const int64_t start = now_us();
        Socket direct = connect_tcp(target_text, target.port, peer, direct_error, timeout_ms);
        if (direct != kInvalidSocket) {
            error.clear();
            if (connect_ms != nullptr) *connect_ms = elapsed_ms(start);
            return direct;
        }
        // The direct attempt's own error is discarded; the message reports why the proxy could not
        // be reached.
        error = "proxy " + p + ": " + proxy_error;
        return kInvalidSocket;
    }

    const int64_t t1 = now_us();
    // The CONNECT exchange gets its own timeout_ms, counted from the end of the TCP connect, so a
    // proxied open can take up to about twice timeout_ms.
    const int64_t deadline = t1 + int64_t{timeout_ms} * 1000;
    TunnelLink link;
    link.socket = s;
    std::string header;
    std::vector<uint8_t> rest;
    if (!send_all_until(link, connect_request(target, setting), deadline) ||
        !read_http_header(link, header, rest, deadline)) {
        close_socket(s);
        error = "proxy " + p + " did not answer";
        return kInvalidSocket;
    }
    if (connect_ms != nullptr) *connect_ms = elapsed_ms(t1);

    const std::string status_line = http_status_line(header);
    const int code = http_status_code(status_line);
    // Bytes read past the reply header would already belong to the target, so such a reply is
    // refused as well; this keeps the promise that none of the target's bytes are consumed.
    if (code >= 200 && code <= 299 && rest.empty()) {
        peer = target_text;
        return s;
    }
    close_socket(s);
    if (code == 407) {
        error = "proxy " + p + (setting.user.empty() ? " asks for a login" : " did not accept the login");
        // For a scheme other than Basic, only its first word is appended, in lower case, for
        // example "ntlm".
        const std::string scheme = lower_ascii(http_header(header, "Proxy-Authenticate"));
        if (!scheme.empty() && scheme.find("basic") == std::string::npos)
            error += " (" + scheme.substr(0, scheme.find(' ')) + ": not supported yet)";
    } else {
        error = "proxy " + p + ": " + status_line;
    }
    return kInvalidSocket;
}

}  // namespace remote
