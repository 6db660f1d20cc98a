#include "link/http_proxy.h"

#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/server/net_helpers.h"
#include "tests/support/server/test_proxy.h"

namespace remote {
namespace {

using test::kGenerousMs;
using test::TestProxy;

TEST(ProxyUrl, Parses) {
    struct Case {
        std::string text, host, user, password;
        uint16_t port;
    };
    const Case cases[] = {
        {"http://proxy.lan:3128", "proxy.lan", "", "", 3128},
        {"proxy.lan", "proxy.lan", "", "", 1080},
        {"  HTTP://proxy.lan:8080/some/path \r\n", "proxy.lan", "", "", 8080},
        {"http://u%40corp:p%3Ass@proxy.lan:3128", "proxy.lan", "u@corp", "p:ss", 3128},
        {"http://a@b:c@proxy.lan:3128", "proxy.lan", "a@b", "c", 3128},
        {"http://user@proxy.lan", "proxy.lan", "user", "", 1080},
        {"http://[fd00::1]:3128", "fd00::1", "", "", 3128},
        {"http://[fd00::1]", "fd00::1", "", "", 1080},
        {"proxy.lan:0", "proxy.lan", "", "", 0},
        {"proxy.lan:70000", "proxy.lan", "", "", 0},
        {"socks5://proxy.lan:1080", "", "", "", 0},
        {"http://user:pw@[fd00::1", "", "", "", 0},
    };
    for (const Case& c : cases) {
        const ProxySetting s = parse_proxy_url(c.text);
        EXPECT_EQ(s.host, c.host) << c.text;
        EXPECT_EQ(s.user, c.user) << c.text;
        EXPECT_EQ(s.password, c.password) << c.text;
        EXPECT_EQ(s.port, c.port) << c.text;
        EXPECT_EQ(s.error, "") << c.text;
    }
}

// The link to a proxy is plain TCP; a proxy URL that asks for TLS is refused
// openly instead of sending the login in the clear.
TEST(ProxyUrl, RefusesHttpsProxies) {
    const ProxySetting s = parse_proxy_url("HTTPS://user:secret@proxy.lan:3128");
    EXPECT_TRUE(s.host.empty());
    EXPECT_EQ(s.port, 0);
    EXPECT_EQ(s.error, "proxy proxy.lan:3128: a proxy reached by https is not supported; use an http:// proxy address");
    EXPECT_EQ(s.error.find("secret"), std::string::npos);
}

TEST(ProxyUrl, PercentDecode) {
    EXPECT_EQ(percent_decode("a%40b%3a%2Fc"), "a@b:/c");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%4"), "%4");
    EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
    EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
}

TEST(ProxyList, PicksHttpsThenPlainThenHttp) {
    EXPECT_EQ(pick_proxy("http=one:1 https=two:2").host, "two");
    EXPECT_EQ(pick_proxy("HTTPS=two:2;http=one:1").host, "two");
    EXPECT_EQ(pick_proxy("plain:3 http=one:1").host, "plain");
    EXPECT_EQ(pick_proxy("http=one:1;http=other:2").host, "one");
    EXPECT_EQ(pick_proxy("ftp=f:21").host, "");
    EXPECT_EQ(pick_proxy(" ; ").host, "");
}

TEST(ProxyBypass, MatchesEntries) {
    struct Case {
        std::string host, list;
        bool bypassed;
    };
    const Case cases[] = {
        {"relay.intra", ".intra", true},
        {"intra", ".intra", true},
        {"myintra", ".intra", false},
        {"relay.intra", "*.intra", true},
        {"intra", "*.intra", true},
        {"myintra", "*.intra", false},
        {"10.1.2.3", "10.*", true},
        {"110.1.2.3", "10.*", false},
        {"relay", "relay:8080", true},
        {"relay", "<local>", true},
        {"relay.intra", "<local>", false},
        {"fd00::1", "<local>", false},
        {"anything.example", "*", true},
        {"Relay.Intra", "RELAY.INTRA", true},
        {"relay.intra", "other.lan, relay.intra;x", true},
        {"sub.relay.intra", "relay.intra", true},
        {"xrelay.intra", "relay.intra", false},
        {"fd00::1", "fd00::1", true},
        {"relay.intra", "", false},
    };
    for (const Case& c : cases) {
        ServerAddress target;
        target.host = c.host;
        EXPECT_EQ(proxy_bypassed(target, c.list), c.bypassed) << c.host << " / " << c.list;
    }
}

TEST(ProxyRequest, CarriesTargetAndBasicLogin) {
    const ServerAddress target = parse_server_address("wss://[fd00::5]:8443");
    ProxySetting setting = parse_proxy_url("http://us%3Aer:p%40ss@proxy:3128");
    EXPECT_EQ(connect_request(target, setting),
              "CONNECT [fd00::5]:8443 HTTP/1.1\r\nHost: [fd00::5]:8443\r\nUser-Agent: QEV-Connect\r\n"
              "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic " +
                  base64("us:er:p@ss", 10) + "\r\n\r\n");
    setting.user.clear();
    EXPECT_EQ(connect_request(parse_server_address("relay.example.com"), setting),
              "CONNECT relay.example.com:443 HTTP/1.1\r\nHost: relay.example.com:443\r\nUser-Agent: QEV-Connect\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
}

// A system proxy configuration given by the test.
class FakeSystemProxy : public SystemProxySource {
public:
    bool user_config(SystemProxyConfig& config) override {
        ++user_calls;
        config = user;
        return has_user;
    }
    bool proxy_for_url(const std::string& url, const SystemProxyConfig&, bool& named,
                       std::string& proxy_list) override {
        asked_url = url;
        named = discovery_named;
        proxy_list = discovery_list;
        return discovery_runs;
    }
    bool default_config(std::string& proxy_list, std::string& bypass_list) override {
        proxy_list = machine_list;
        bypass_list = machine_bypass;
        return !machine_list.empty();
    }

    bool has_user = true;
    SystemProxyConfig user;
    bool discovery_runs = false;
    bool discovery_named = false;
    std::string discovery_list;
    std::string asked_url;
    std::string machine_list;
    std::string machine_bypass;
    int user_calls = 0;
};

// Every test starts without proxy variables, explicit setting or cache, and
// leaves the process that way.
class ProxyDecision : public ::testing::Test {
protected:
    static constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                                 "ALL_PROXY",   "no_proxy",    "NO_PROXY"};
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        set_proxy("");
        set_system_proxy_source(nullptr);
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        set_proxy("");
        set_system_proxy_source(nullptr);
    }
    static ServerAddress target(const std::string& text) { return parse_server_address(text); }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyDecision, EnvironmentOrderAndBypass) {
    ::setenv("https_proxy", "", 1);
    ::setenv("HTTPS_PROXY", "http://upper:1111", 1);
    ::setenv("all_proxy", "http://all:2222", 1);
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "upper");

    set_proxy("");
    ::setenv("NO_PROXY", ".example.com", 1);
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "");
    EXPECT_EQ(decide_proxy(target("wss://relay.other.org")).host, "upper");

    // no_proxy, when set and not empty, wins over NO_PROXY.
    set_proxy("");
    ::setenv("no_proxy", "other.org", 1);
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "upper");
    EXPECT_EQ(decide_proxy(target("wss://relay.other.org")).host, "");
}

TEST_F(ProxyDecision, UnusableUrlsMeanNoProxy) {
    for (const char* value : {"socks5://proxy:1080", "http://proxy:0", "http://proxy:70000"}) {
        set_proxy("");
        ::setenv("HTTPS_PROXY", value, 1);
        const ProxySetting s = decide_proxy(target("wss://relay.example.com"));
        EXPECT_TRUE(s.host.empty() || s.port == 0) << value;
        EXPECT_EQ(s.error, "") << value;
    }
}

TEST_F(ProxyDecision, LoopbackIsNeverProxiedAutomaticallyButExplicitlyItIs) {
    ::setenv("all_proxy", "http://proxy.lan:3128", 1);
    for (const char* host : {"wss://127.0.0.1", "wss://[::1]", "wss://LocalHost:8443"})
        EXPECT_EQ(decide_proxy(target(host)).host, "") << host;
    EXPECT_EQ(decide_proxy(target("wss://127.0.0.2")).host, "proxy.lan");

    set_proxy("http://explicit:3128");
    EXPECT_EQ(decide_proxy(target("wss://127.0.0.1")).host, "explicit");
    set_proxy("DiReCt");
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "");
}

TEST_F(ProxyDecision, DecisionsAreKeptPerHostUntilTheSettingChanges) {
    ::setenv("HTTPS_PROXY", "http://first:1", 1);
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "first");
    ::setenv("HTTPS_PROXY", "http://second:2", 1);
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com:8443")).host, "first");  // the port plays no part
    EXPECT_EQ(decide_proxy(target("wss://other.example.com")).host, "second");
    set_proxy("");
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "second");

    // An entry past its life is decided again.
    {
        MutexLock lock(proxy_mutex);
        proxy_cache["relay.example.com"].decided_at_us = now_us() - kProxyDecisionLifeUs - 1;
    }
    ::setenv("HTTPS_PROXY", "http://third:3", 1);
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "third");
}

TEST_F(ProxyDecision, TheDefaultSystemSourceFindsNothing) {
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "");
}

TEST_F(ProxyDecision, SystemConfiguration) {
    auto system = std::make_shared<FakeSystemProxy>();
    set_system_proxy_source(system);

    // Static list with a bypass list.
    system->user.proxy_list = "http=plain:80;https=secure:443";
    system->user.bypass_list = "<local>;*.corp";
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "secure");
    EXPECT_EQ(decide_proxy(target("wss://relay.corp")).host, "");
    EXPECT_EQ(decide_proxy(target("wss://relay")).host, "");

    // Discovery runs first when enabled; its own list decides.
    set_proxy("");
    system->user.auto_detect = true;
    system->discovery_runs = true;
    system->discovery_named = true;
    system->discovery_list = "found:8080";
    EXPECT_EQ(decide_proxy(target("wss://relay.corp")).host, "found");
    EXPECT_EQ(system->asked_url, "https://relay.corp/");
    set_proxy("");
    system->discovery_named = false;
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "");

    // Failed discovery falls back to the static configuration, and an empty
    // user list to the machine's default.
    set_proxy("");
    system->discovery_runs = false;
    system->user.proxy_list.clear();
    system->machine_list = "machine:3128";
    system->machine_bypass = "relay.corp";
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "machine");
    EXPECT_EQ(decide_proxy(target("wss://relay.corp")).host, "");

    // The environment comes before the system.
    set_proxy("");
    ::setenv("ALL_PROXY", "http://env:1", 1);
    const int calls = system->user_calls;
    EXPECT_EQ(decide_proxy(target("wss://relay.example.com")).host, "env");
    EXPECT_EQ(system->user_calls, calls);
}

// Connecting through the test proxy.
class ProxyTraversal : public ProxyDecision {
protected:
    void SetUp() override {
        ProxyDecision::SetUp();
        std::string error;
        ASSERT_TRUE(target_listener_.listen("127.0.0.1", 0, error)) << error;
        target_ = parse_server_address("wss://127.0.0.1:" + std::to_string(target_listener_.port));
    }
    // Accepts the tunnelled connection at the target and checks that bytes
    // pass both ways.
    void expect_tunnel_works(Socket s) {
        std::string peer, error;
        Socket far = target_listener_.accept(peer, error);
        ASSERT_NE(far, kInvalidSocket) << error;
        (void)set_nonblocking(far, true);
        ASSERT_TRUE(test::send_text(s, "ping"));
        std::vector<uint8_t> got;
        ASSERT_TRUE(test::recv_bytes(far, got, 4));
        EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
        ASSERT_TRUE(test::send_text(far, "pong"));
        ASSERT_TRUE(test::recv_bytes(s, got, 4));
        EXPECT_EQ(std::string(got.begin(), got.end()), "pong");
        close_socket(far);
    }

    Listener target_listener_;
    ServerAddress target_;
};

TEST_F(ProxyTraversal, DirectWithoutProxy) {
    std::string peer, error;
    int ms = -1;
    Socket s = open_proxied(target_, peer, error, kGenerousMs, &ms);
    ASSERT_NE(s, kInvalidSocket) << error;
    EXPECT_EQ(peer, format_host_port(target_));
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 65000);
    expect_tunnel_works(s);
    close_socket(s);
}

TEST_F(ProxyTraversal, ThroughAProxyWithBasicLogin) {
    TestProxy::Options options;
    options.user = "user@corp";
    options.password = "p:ss word";
    TestProxy proxy(options);
    set_proxy(proxy.url("user%40corp:p%3Ass%20word"));
    std::string peer, error;
    int ms = -1;
    Socket s = open_proxied(target_, peer, error, kGenerousMs, &ms);
    ASSERT_NE(s, kInvalidSocket) << error;
    EXPECT_EQ(peer, format_host_port(target_));
    EXPECT_GE(ms, 0);
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string request = proxy.requests()[0];
    EXPECT_EQ(http_status_line(request), "CONNECT " + format_host_port(target_) + " HTTP/1.1");
    EXPECT_EQ(http_header(request, "Host"), format_host_port(target_));
    EXPECT_EQ(http_header(request, "User-Agent"), "QEV-Connect");
    EXPECT_EQ(http_header(request, "Proxy-Connection"), "Keep-Alive");
    expect_tunnel_works(s);
    close_socket(s);
}

TEST_F(ProxyTraversal, ThroughAProxyFromTheEnvironment) {
    TestProxy proxy;
    // 127.0.0.2 is loopback too, but only the exact loopback names skip the proxy.
    Listener far;
    std::string error;
    ASSERT_TRUE(far.listen("127.0.0.2", 0, error)) << error;
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    const ServerAddress t = parse_server_address("wss://127.0.0.2:" + std::to_string(far.port));
    std::string peer;
    Socket s = open_proxied(t, peer, error, kGenerousMs);
    ASSERT_NE(s, kInvalidSocket) << error;
    EXPECT_EQ(peer, format_host_port(t));
    EXPECT_EQ(proxy.requests().size(), 1u);
    close_socket(s);

    // The decision is kept: with the variable gone the proxy is still used ...
    ::unsetenv("https_proxy");
    s = open_proxied(t, peer, error, kGenerousMs);
    ASSERT_NE(s, kInvalidSocket) << error;
    EXPECT_EQ(proxy.requests().size(), 2u);
    close_socket(s);
    // ... until the setting is changed.
    set_proxy("");
    s = open_proxied(t, peer, error, kGenerousMs);
    ASSERT_NE(s, kInvalidSocket) << error;
    EXPECT_EQ(proxy.requests().size(), 2u);
    close_socket(s);
}

struct FailureCase {
    const char* name;
    TestProxy::Options options;
    std::string credentials;  // in the proxy URL
    std::string expected;     // after "proxy " + P
};

TEST_F(ProxyTraversal, ProxyFailuresAreReportedWithTheirTexts) {
    auto options = [](TestProxy::Mode mode, std::string user, std::string challenge, std::string status) {
        TestProxy::Options o;
        o.mode = mode;
        o.user = std::move(user);
        o.password = "right";
        if (!challenge.empty()) o.challenge = std::move(challenge);
        if (!status.empty()) o.status = std::move(status);
        return o;
    };
    const FailureCase cases[] = {
        {"login missing", options(TestProxy::Mode::tunnel, "u", "", ""), "", " asks for a login"},
        {"login wrong", options(TestProxy::Mode::tunnel, "u", "", ""), "u:wrong", " did not accept the login"},
        {"negotiate", options(TestProxy::Mode::tunnel, "u", "Negotiate", ""), "",
         " asks for a login (negotiate: not supported yet)"},
        {"ntlm with realm", options(TestProxy::Mode::tunnel, "u", "NTLM realm=x", ""), "u:wrong",
         " did not accept the login (ntlm: not supported yet)"},
        {"basic challenge", options(TestProxy::Mode::tunnel, "u", "BASIC realm=\"x\"", ""), "", " asks for a login"},
        {"error status", options(TestProxy::Mode::error_status, "", "", "HTTP/1.1 502 Bad Gateway"), "",
         ": HTTP/1.1 502 Bad Gateway"},
        {"bytes after 200", options(TestProxy::Mode::extra_bytes, "", "", ""), "",
         ": HTTP/1.1 200 Connection established"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestProxy proxy(c.options);
        set_proxy(proxy.url(c.credentials));
        std::string peer, error;
        Socket s = open_proxied(target_, peer, error, kGenerousMs);
        EXPECT_EQ(s, kInvalidSocket);
        close_socket(s);
        EXPECT_EQ(error, "proxy " + proxy.address() + c.expected);
    }
}

TEST_F(ProxyTraversal, ASilentProxyTimesOut) {
    TestProxy::Options options;
    options.mode = TestProxy::Mode::silent;
    TestProxy proxy(options);
    set_proxy(proxy.url());
    std::string peer, error;
    const int64_t start = now_us();
    Socket s = open_proxied(target_, peer, error, 300);
    EXPECT_EQ(s, kInvalidSocket);
    EXPECT_EQ(error, "proxy " + proxy.address() + " did not answer");
    EXPECT_LT(now_us() - start, 5'000'000);
    EXPECT_GE(now_us() - start, 300'000);
}

TEST_F(ProxyTraversal, AnUnreachableProxyFallsBackToADirectConnection) {
    // A port that nothing listens on: take one and free it again.
    uint16_t dead_port;
    {
        Listener l;
        std::string error;
        ASSERT_TRUE(l.listen("127.0.0.1", 0, error));
        dead_port = l.port;
    }
    set_proxy("http://127.0.0.1:" + std::to_string(dead_port));
    std::string peer, error = "old text";
    int ms = -1;
    Socket s = open_proxied(target_, peer, error, kGenerousMs, &ms);
    ASSERT_NE(s, kInvalidSocket);
    EXPECT_EQ(error, "");
    EXPECT_GE(ms, 0);
    expect_tunnel_works(s);
    close_socket(s);

    // With the target gone too, the proxy's failure is reported.
    const ServerAddress gone = parse_server_address("wss://127.0.0.1:" + std::to_string(dead_port));
    s = open_proxied(gone, peer, error, kGenerousMs);
    EXPECT_EQ(s, kInvalidSocket);
    EXPECT_EQ(error.rfind("proxy 127.0.0.1:" + std::to_string(dead_port) + ": cannot connect to", 0), 0u) << error;
}

TEST_F(ProxyTraversal, AnHttpsProxyIsRefusedNotUsedInTheClear) {
    TestProxy proxy;
    ::setenv("HTTPS_PROXY", ("https://user:secret@" + proxy.address()).c_str(), 1);
    const ServerAddress t = parse_server_address("wss://relay.example.com");
    std::string peer, error;
    Socket s = open_proxied(t, peer, error, kGenerousMs);
    EXPECT_EQ(s, kInvalidSocket);
    EXPECT_EQ(error, "proxy " + proxy.address() +
                         ": a proxy reached by https is not supported; use an http:// proxy address");
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
}  // namespace remote
