// HTTP proxy traversal for tunnelled server and relay connections: deciding
// per target host whether to connect directly or through a proxy (explicit
// setting, then the proxy environment variables, then the system's proxy
// configuration), keeping each decision for 300 s, and the CONNECT exchange
// with optional Basic credentials.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "link/server_address.h"
#include "transport/mutex.h"
#include "transport/socket.h"

namespace remote {

// One proxy. Used only when host is not empty and port is not 0.
struct ProxySetting {
    std::string host;      // without brackets
    std::string user;      // percent-decoded; empty: no credentials are sent
    std::string password;  // percent-decoded
    uint16_t port = 0;
    // Set when a proxy was named but cannot be used safely (an https:// proxy
    // URL): connecting then fails with this text instead of going anywhere.
    std::string error;
};

struct ProxyCacheEntry {
    ProxySetting setting;
    int64_t decided_at_us = 0;
};

// How long a decision is reused, in microseconds (an entry this old or
// younger counts).
inline constexpr int64_t kProxyDecisionLifeUs = 299'999'999;

// Process-wide state, guarded by proxy_mutex. explicit_proxy: empty means
// automatic; "direct" (any case) means never a proxy; anything else is a proxy
// URL for every target. proxy_cache: decisions by target host text.
extern Mutex proxy_mutex;
extern std::string explicit_proxy GUARDED_BY(proxy_mutex);
extern std::map<std::string, ProxyCacheEntry> proxy_cache GUARDED_BY(proxy_mutex);

// What the system's proxy configuration says. A platform without one (the
// default source) finds nothing, so the environment variables are the only
// automatic source there.
struct SystemProxyConfig {
    bool auto_detect = false;
    std::string auto_config_url;
    std::string proxy_list;   // entries "scheme=proxy" or "proxy", split at blanks and ";"
    std::string bypass_list;  // split at blanks, "," and ";"
};

class SystemProxySource {
public:
    virtual ~SystemProxySource() = default;
    // The current user's configuration; false when there is none.
    virtual bool user_config(SystemProxyConfig& config) = 0;
    // Automatic discovery for one URL ("https://host/") by the auto-config
    // script (config.auto_config_url when not empty) or by detection. True
    // when discovery ran; named is then whether proxy_list names proxies.
    virtual bool proxy_for_url(const std::string& url, const SystemProxyConfig& config, bool& named,
                               std::string& proxy_list) = 0;
    // The machine's default configuration; false when it names no proxy.
    virtual bool default_config(std::string& proxy_list, std::string& bypass_list) = 0;
};

// Replaces the system source (null restores the default, which finds nothing).
void set_system_proxy_source(std::shared_ptr<SystemProxySource> source);

// Connects to target, directly or through the proxy decided for its host,
// within timeout_ms. On success the socket (non-blocking) reaches the target
// and none of the target's bytes have been consumed; peer is the resolved
// address when direct, format_host_port(target) through a proxy. connect_ms,
// when given, receives the connect time (direct) or the CONNECT round trip
// (proxy) in milliseconds, at most 65,000.
Socket open_proxied(const ServerAddress& target, std::string& peer, std::string& error, int timeout_ms,
                    int* connect_ms = nullptr);

// The proxy to use for target (an empty setting for none), from the cache
// when a fresh entry exists, else decided and cached.
ProxySetting decide_proxy(const ServerAddress& target);

// Sets explicit_proxy and empties the cache.
void set_proxy(const std::string& text);

ProxySetting parse_proxy_url(const std::string& text);
bool proxy_bypassed(const ServerAddress& target, const std::string& bypass_list);
ProxySetting pick_proxy(const std::string& proxy_list);
std::string percent_decode(const std::string& text);
// host:port, the host in brackets when it contains ":".
std::string format_proxy_address(const ProxySetting& setting);

// The CONNECT request for target (with Basic credentials when setting has a user).
std::string connect_request(const ServerAddress& target, const ProxySetting& setting);

}  // namespace remote
