// One end of a transport session in a process of its own, for the
// two-process tests: TCP on 127.0.0.1, TLS 1.3 with this process's identity,
// the password proof with confirmation tags, then framed messages echoed back.
//
//   transport_peer host <mode> [timeout_ms]
//       listens on 127.0.0.1 port 0 and prints "listening <port>"; serves one peer.
//       modes: normal, swap (mixes the fingerprints in the wrong order),
//              flip (flips one bit of its round-two message), silent (accepts and
//              never answers), tls12 (a TLS 1.2-only server).
//   transport_peer viewer <mode> <port> [timeout_ms] [messages]
//       connects, proves the password and sends [messages] messages of varying
//       size, checking that each comes back unchanged. modes: normal, swap.
//
// The password comes from the environment variable QEV_TEST_PASSWORD.
// Printed lines: "fingerprint <hex>", "peer <hex>", "tls failed: <text>",
// "tags <host tag hex> <viewer tag hex>", "auth ok", "auth failed: <text>",
// "echo ok <count>", "echo failed: <text>".
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/identity.h"
#include "transport/random.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"
#include "tests/support/proof_exchange.h"

using namespace remote;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string hex(const std::array<uint8_t, 32>& v) { return tls::to_hex(v); }

std::string password() {
    const char* p = std::getenv("QEV_TEST_PASSWORD");
    return p ? p : "";
}

// A TLS 1.2-only server: accepts one client and runs the handshake.
int serve_tls12(Socket s, const std::shared_ptr<tls::Identity>& id, int timeout_ms) {
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_rng(&conf, tls::rng, nullptr);
    mbedtls_ssl_conf_min_tls_version(&conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(&conf, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_own_cert(&conf, &id->credentials.certificate, &id->credentials.key);
    mbedtls_ssl_setup(&ssl, &conf);
    mbedtls_ssl_set_bio(
        &ssl, &s,
        [](void* ctx, const unsigned char* b, size_t n) {
            int r = send_some(*static_cast<Socket*>(ctx), b, n);
            return r < 0 ? MBEDTLS_ERR_NET_CONN_RESET : r == 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : r;
        },
        [](void* ctx, unsigned char* b, size_t n) {
            int r = recv_some(*static_cast<Socket*>(ctx), b, n);
            return r < 0 ? MBEDTLS_ERR_NET_CONN_RESET : r == 0 ? MBEDTLS_ERR_SSL_WANT_READ : r;
        },
        nullptr);
    set_nonblocking(s, true);
    const int64_t deadline = now_us() + int64_t(timeout_ms) * 1000;
    int r;
    while ((r = mbedtls_ssl_handshake(&ssl)) == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        int64_t left = deadline - now_us();
        if (left <= 0) break;
        poll_socket(s, r == MBEDTLS_ERR_SSL_WANT_READ, r == MBEDTLS_ERR_SSL_WANT_WRITE, int(left / 1000) + 1);
    }
    say(r == 0 ? "tls12 handshake done" : "tls12 handshake failed: " + tls::error_text(r));
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    return 0;
}

int run_host(const std::string& mode, int timeout_ms) {
    std::string error;
    auto id = tls::Identity::load_or_create("", error, "");
    if (!id) {
        say("identity failed: " + error);
        return 2;
    }
    Listener listener;
    if (!listener.listen("127.0.0.1", 0, error)) {
        say("listen failed: " + error);
        return 2;
    }
    say("fingerprint " + hex(id->fingerprint));
    say("listening " + std::to_string(listener.port));
    std::string peer;
    Socket s = listener.accept(peer, error);
    if (s == kInvalidSocket) {
        say("accept failed: " + error);
        return 2;
    }
    if (mode == "silent") {
        // Hold the connection without a word until the peer gives up.
        char byte;
        set_nonblocking(s, true);
        while (poll_socket(s, true, false, 60000) > 0 && recv_some(s, &byte, 1) >= 0) {
        }
        close_socket(s);
        return 0;
    }
    if (mode == "tls12") {
        int rc = serve_tls12(s, id, timeout_ms);
        close_socket(s);
        return rc;
    }
    auto stream = tls::peer_handshake(s, 1, id, timeout_ms, error, "");
    if (!stream) {
        say("tls failed: " + error);
        close_socket(s);
        return 1;
    }
    say("peer " + hex(stream->peer_fingerprint));
    Connection c(s, peer, std::move(stream));
    c.receive_timeout_ms = timeout_ms;

    test::ProofOptions options;
    options.swap_fingerprints = mode == "swap";
    options.flip_round_two = mode == "flip";
    test::ProofResult proof = test::host_proof(c, password(), id->fingerprint, options);
    if (!proof.ok) {
        say("auth failed: " + proof.error);
        return 1;
    }
    say("tags " + hex(proof.host_tag) + " " + hex(proof.viewer_tag));
    say("auth ok");

    // Echo every message until the viewer says Bye.
    Message m;
    int count = 0;
    while (c.receive(m, error)) {
        if (m.type == static_cast<uint8_t>(MessageType::Bye)) break;
        c.send(m.type, m.flags, m.payload.data(), m.payload.size());
        ++count;
    }
    say("echo ok " + std::to_string(count));
    return 0;
}

int run_viewer(const std::string& mode, int port, int timeout_ms, int messages) {
    std::string error, peer;
    auto id = tls::Identity::load_or_create("", error, "");
    if (!id) {
        say("identity failed: " + error);
        return 2;
    }
    say("fingerprint " + hex(id->fingerprint));
    Socket s = connect_tcp("127.0.0.1:" + std::to_string(port), 47800, peer, error, timeout_ms);
    if (s == kInvalidSocket) {
        say("connect failed: " + error);
        return 2;
    }
    auto stream = tls::peer_handshake(s, 0, id, timeout_ms, error, "");
    if (!stream) {
        say("tls failed: " + error);
        close_socket(s);
        return 1;
    }
    say("peer " + hex(stream->peer_fingerprint));
    Connection c(s, peer, std::move(stream));
    c.receive_timeout_ms = timeout_ms;

    test::ProofOptions options;
    options.swap_fingerprints = mode == "swap";
    test::ProofResult proof = test::viewer_proof(c, password(), id->fingerprint, options);
    if (!proof.ok) {
        say("auth failed: " + proof.error);
        return 1;
    }
    say("tags " + hex(proof.host_tag) + " " + hex(proof.viewer_tag));
    say("auth ok");

    Message m;
    // Messages of varying sizes, from empty to 1 MiB, each with its own pattern.
    std::vector<std::vector<uint8_t>> sent;
    uint32_t seed = 12345;
    for (int i = 0; i < messages; ++i) {
        size_t size = i == 0 ? 0 : (i % 5 == 0 ? 1024 * 1024 : (seed % 70000));
        std::vector<uint8_t> payload(size);
        for (auto& b : payload) {
            seed = seed * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(seed >> 24);
        }
        c.send(static_cast<uint8_t>(MessageType::Clipboard), static_cast<uint16_t>(i), payload.data(),
               payload.size());
        sent.push_back(std::move(payload));
    }
    for (int i = 0; i < messages; ++i) {
        if (!c.receive(m, error)) {
            say("echo failed: " + error);
            return 1;
        }
        if (m.flags != i || m.payload != sent[i]) {
            say("echo failed: message " + std::to_string(i) + " differs");
            return 1;
        }
    }
    c.send(MessageType::Bye, PayloadWriter().put_string("done").bytes);
    say("echo ok " + std::to_string(messages));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: transport_peer host|viewer <mode> ...\n");
        return 2;
    }
    std::string role = argv[1], mode = argv[2];
    try {
        if (role == "host") return run_host(mode, argc > 3 ? std::atoi(argv[3]) : 10000);
        if (role == "viewer" && argc > 3)
            return run_viewer(mode, std::atoi(argv[3]), argc > 4 ? std::atoi(argv[4]) : 10000,
                              argc > 5 ? std::atoi(argv[5]) : 20);
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: transport_peer host|viewer <mode> ...\n");
    return 2;
}
