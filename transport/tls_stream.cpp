/*
 * Runs mbedtls TLS sessions over the non-blocking sockets of the socket layer, in two kinds. A
 * peer stream speaks only TLS 1.3, presents this side's identity in either role and records the
 * SHA-256 fingerprint of the other side's certificate. An outer stream speaks TLS 1.2 or 1.3 with
 * ALPN http/1.1, checks no certificate and presents one only as a server. configure_stream builds
 * the Core and open_stream runs the handshake; bio_send and bio_recv turn would-block into mbedtls
 * WANT codes, and read and write turn those back into 0 so callers poll and call again.
 */
#include "transport/tls_stream.h"

#include <climits>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "transport/identity.h"
#include "transport/random.h"

namespace remote::tls {

// The TLS state of one stream. Allocated once and never moved: mbedtls keeps
// a pointer to it for the socket callbacks.
struct Stream::Core {
    // Both structures are initialised here, so the destructor may free them even when
    // configuration never ran or failed part way.
    Core() {
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&context);
    }
    // The context is freed before the configuration it was set up with.
    ~Core() {
        mbedtls_ssl_free(&context);
        mbedtls_ssl_config_free(&config);
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    mbedtls_ssl_config config;
    mbedtls_ssl_context context;
    Socket socket = kInvalidSocket;
    // Kept here so that the certificate and key the configuration points to live as long as the
    // stream does.
    std::shared_ptr<Identity> identity;
};

namespace {

// The ALPN list of the outer sessions; mbedtls keeps the pointer.
const char* kAlpnProtocols[] = {"http/1.1", nullptr};

// Suites whose records carry a full 16-byte tag, with an elliptic-curve key
// exchange in TLS 1.2; no suite with a short (8-byte) tag is ever offered or
// accepted. mbedtls keeps the pointer, so the lists live as long as the program.
const int kCipherSuites[] = {
    MBEDTLS_TLS1_3_AES_128_GCM_SHA256,
    MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
    MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS1_3_AES_128_CCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_CCM,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_CCM,
    0,
};

// Key exchange groups: elliptic curves only.
const uint16_t kGroups[] = {
    MBEDTLS_SSL_IANA_TLS_GROUP_X25519,
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP256R1,
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP384R1,
    MBEDTLS_SSL_IANA_TLS_GROUP_SECP521R1,
    MBEDTLS_SSL_IANA_TLS_GROUP_NONE,
};

// Signature algorithms without RSA-PSS, for TLS 1.2 servers with an RSA key:
// mbedtls offers RSA-PSS there but then refuses a key exchange signed with it.
const uint16_t kSignaturesWithoutRsaPss[] = {
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP256R1_SHA256,
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP384R1_SHA384,
    MBEDTLS_TLS1_3_SIG_ECDSA_SECP521R1_SHA512,
    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA256,
    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA384,
    MBEDTLS_TLS1_3_SIG_RSA_PKCS1_SHA512,
    MBEDTLS_TLS1_3_SIG_NONE,
};

enum class Kind { peer, outer };

// A stream set up for its handshake, which has not started; null with error
// set when mbedtls refuses the set-up.
std::unique_ptr<Stream> configure_stream(Kind kind, Socket s, bool server, std::shared_ptr<Identity> identity,
                                         std::string& error, const std::string& server_name,
                                         OuterSignatures signatures) {
    // Sets up the shared generator, PSA and ciphersuite list before rng is handed to mbedtls; it
    // throws when seeding fails, so this function can throw as well.
    init_random();
    auto stream = std::make_unique<Stream>();
    Stream::Core& core = *stream->core;
    core.socket = s;
    core.identity = std::move(identity);
    (void)set_nonblocking(s, true);

    mbedtls_ssl_config& config = core.config;
    int r = mbedtls_ssl_config_defaults(&config, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                        MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (r == 0) {
        mbedtls_ssl_conf_rng(&config, rng, nullptr);
        mbedtls_ssl_conf_ciphersuites(&config, kCipherSuites);
        mbedtls_ssl_conf_groups(&config, kGroups);
        if (signatures == OuterSignatures::without_rsa_pss) mbedtls_ssl_conf_sig_algs(&config, kSignaturesWithoutRsaPss);
        if (kind == Kind::peer) {
            mbedtls_ssl_conf_min_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_3);
            mbedtls_ssl_conf_max_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_3);
            // The peer's certificate is requested and parsed but not trusted
            // or rejected here: callers pin its fingerprint.
            mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_OPTIONAL);
        } else {
            mbedtls_ssl_conf_min_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_2);
            mbedtls_ssl_conf_max_tls_version(&config, MBEDTLS_SSL_VERSION_TLS1_3);
            mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
            // The ALPN result becomes r, so a refusal here ends the set-up like any other step.
            r = mbedtls_ssl_conf_alpn_protocols(&config, kAlpnProtocols);
        }
    }
    // A certificate is needed on both sides of a peer stream but only on the server side of an
    // outer one.
    if (r == 0 && (kind == Kind::peer || server)) {
        if (!core.identity) {
            error = "no TLS identity";
            return nullptr;
        }
        r = mbedtls_ssl_conf_own_cert(&config, &core.identity->credentials.certificate,
                                      &core.identity->credentials.key);
    }
    if (r == 0) r = mbedtls_ssl_setup(&core.context, &config);
    if (r == 0 && !server) {
        // A client that looks at the server's certificate must state a name or
        // explicitly none, or mbedtls fails the handshake; addresses get none.
        r = mbedtls_ssl_set_hostname(&core.context,
                                     should_send_server_name(server_name) ? server_name.c_str() : nullptr);
    }
    if (r != 0) {
        error = error_text(r);
        return nullptr;
    }
    // mbedtls keeps &core for bio_send and bio_recv; Core sits behind a unique_ptr, so moving the
    // Stream does not move it.
    mbedtls_ssl_set_bio(&core.context, &core, bio_send, bio_recv, nullptr);
    return stream;
}

std::unique_ptr<Stream> open_stream(Kind kind, Socket s, bool server, std::shared_ptr<Identity> identity,
                                    int timeout_ms, std::string& error, const std::string& server_name,
                                    OuterSignatures signatures = OuterSignatures::standard,
                                    const std::atomic<bool>* cancel = nullptr) {
    std::unique_ptr<Stream> stream =
        configure_stream(kind, s, server, std::move(identity), error, server_name, signatures);
    // A failed set-up or handshake drops the stream, whose Core destructor frees the mbedtls
    // state; error holds the reason.
    if (!stream || !stream->handshake(timeout_ms, error, cancel)) return nullptr;

    if (kind == Kind::peer) {
        const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&stream->core->context);
        // VERIFY_OPTIONAL lets a handshake finish without a certificate, so its absence has to be
        // caught here.
        if (peer == nullptr || peer->raw.p == nullptr) {
            error = "peer sent no certificate";
            return nullptr;
        }
        // The fingerprint is taken over the raw DER bytes of the certificate.
        stream->peer_fingerprint = sha256(peer->raw.p, peer->raw.len);
    }
    return stream;
}

}  // namespace

Stream::Stream() : core(std::make_unique<Core>()) {}

Stream::~Stream() = default;

bool Stream::handshake(int timeout_ms, std::string& error, const std::atomic<bool>* cancel) {
    // One deadline covers every handshake round; a timeout_ms of 0 or below fails at the first
    // WANT result.
    const int64_t deadline = now_us() + static_cast<int64_t>(timeout_ms) * 1000;
    for (;;) {
        int r = mbedtls_ssl_handshake(&core->context);
        if (r == 0) return true;
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
            error = "TLS handshake failed: " + error_text(r);
            return false;
        }
        const int64_t now = now_us();
        if (now >= deadline) {
            error = "TLS handshake timed out";
            return false;
        }
        // Rounded up by 1 ms so the wait never ends early or is zero: 2,500 us left gives 3 ms. A
        // poll time-out returns 0 and loops, and the deadline check then ends the handshake.
        int64_t wait_ms = (deadline - now) / 1000 + 1;
        if (wait_ms > INT_MAX) wait_ms = INT_MAX;
        // Waits for what mbedtls asked for: readable on WANT_READ, writable otherwise.
        bool want_read = r == MBEDTLS_ERR_SSL_WANT_READ;
        const int ready =
            poll_socket_cancellable(core->socket, want_read, !want_read, static_cast<int>(wait_ms), cancel);
        if (ready == -2) {
            error = "cancelled";
            return false;
        }
        if (ready < 0) {
            error = "TLS handshake: socket failed";
            return false;
        }
    }
}

int Stream::read(void* buffer, size_t size) {
    for (;;) {
        int r = mbedtls_ssl_read(&core->context, static_cast<unsigned char*>(buffer), size);
        if (r > 0) return r;
        // 0 means nothing was decrypted yet; the caller waits on the socket and calls again.
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return 0;
        // A TLS 1.3 session ticket is not application data, so reading goes on.
        if (r == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
        // Any other result, 0 and the peer's close_notify included, is reported as -1.
        return -1;
    }
}

int Stream::write(const void* data, size_t length) {
    // mbedtls expects a write that returned a WANT code to be repeated with the same data, so a
    // retry offers no more than the blocked length: blocked at 1,000 bytes, a call with 4,000
    // sends 1,000, while a call with 500 sends 500.
    size_t m = (blocked_write_length != 0 && blocked_write_length < length) ? blocked_write_length : length;
    int r = mbedtls_ssl_write(&core->context, static_cast<const unsigned char*>(data), m);
    if (r > 0) {
        blocked_write_length = 0;
        blocked_write_wants_read = false;
        return r;
    }
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        blocked_write_length = m;
        blocked_write_wants_read = r == MBEDTLS_ERR_SSL_WANT_READ;
        return 0;
    }
    return -1;
}

// Counts bytes already decrypted and buffered inside mbedtls; a poll on the socket does not see
// them, so they must be read before waiting there.
size_t Stream::pending() const {
    return core ? mbedtls_ssl_get_bytes_avail(&core->context) : 0;
}

// On a non-blocking socket this can return a WANT code, just as write can.
int Stream::close_notify() {
    return mbedtls_ssl_close_notify(&core->context);
}

// role 1 is the server side; any other value makes a client.
std::unique_ptr<Stream> peer_handshake(Socket s, int role, std::shared_ptr<Identity> identity, int timeout_ms,
                                       std::string& error, const std::string& server_name,
                                       const std::atomic<bool>* cancel) {
    return open_stream(Kind::peer, s, role == 1, std::move(identity), timeout_ms, error, server_name,
                       OuterSignatures::standard, cancel);
}

std::unique_ptr<Stream> client_handshake(Socket s, const std::string& server_name, int timeout_ms,
                                         std::string& error, OuterSignatures signatures) {
    return open_stream(Kind::outer, s, false, nullptr, timeout_ms, error, server_name, signatures);
}

// Set up but not handshaken: the caller runs handshake itself, and no fingerprint is taken.
std::unique_ptr<Stream> client_stream_before_handshake(Socket s, const std::string& server_name, std::string& error) {
    return configure_stream(Kind::outer, s, false, nullptr, error, server_name, OuterSignatures::standard);
}

std::unique_ptr<Stream> server_handshake(Socket s, std::shared_ptr<Identity> identity, int timeout_ms,
                                         std::string& error) {
    // No server name is needed, since set_hostname is only called for clients.
    return open_stream(Kind::outer, s, true, std::move(identity), timeout_ms, error, std::string());
}

// The old stream is destroyed on return, only after stream already holds the replacement.
void reset_stream(std::unique_ptr<Stream>& stream, std::unique_ptr<Stream> replacement) {
    std::unique_ptr<Stream> old = std::move(stream);
    stream = std::move(replacement);
}

bool should_send_server_name(const std::string& name) {
    if (name.empty() || name.find(':') != std::string::npos) return false;
    for (char c : name) {
        if (!(c == '.' || (c >= '0' && c <= '9'))) return true;
    }
    return false;
}

// A socket failure becomes CONN_RESET and would-block becomes WANT_WRITE, which makes mbedtls
// return to its caller instead of waiting.
int bio_send(void* core, const unsigned char* data, size_t length) {
    int n = send_some(static_cast<Stream::Core*>(core)->socket, data, length);
    if (n < 0) return MBEDTLS_ERR_NET_CONN_RESET;
    if (n == 0) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return n;
}

int bio_recv(void* core, unsigned char* buffer, size_t size) {
    int n = recv_some(static_cast<Stream::Core*>(core)->socket, buffer, size);
    // recv_some gives -1 both for a failure and for the peer closing, so both become CONN_RESET.
    if (n < 0) return MBEDTLS_ERR_NET_CONN_RESET;
    if (n == 0) return MBEDTLS_ERR_SSL_WANT_READ;
    return n;
}

}  // namespace remote::tls
