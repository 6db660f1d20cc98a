/*
 * Wraps one mbedtls EC J-PAKE context in a Pake whose hidden State also keeps the derived key and
 * two flags. The constructor sets the context up from the password and both fingerprints. Each
 * side then writes and reads round one, writes and reads round two, and calls derive, after which
 * confirm_tag and check_tag show that both sides ended with the same key. Every step returns false
 * when set-up failed, and equal32 and random_digits support the same exchange.
 */
#include "transport/pake.h"

#include <vector>

#include <mbedtls/ecjpake.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include "transport/labels.h"
#include "transport/random.h"

namespace remote {

// ready records a successful setup and have_secret a successful derive; the destructor frees the
// context and wipes the key.
struct Pake::State {
    State() { mbedtls_ecjpake_init(&context); }
    ~State() {
        mbedtls_ecjpake_free(&context);
        mbedtls_platform_zeroize(derived.data(), derived.size());
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    mbedtls_ecjpake_context context;
    std::array<uint8_t, 32> derived{};
    bool have_secret = false;
    bool ready = false;
};

namespace {

// Largest round message either side writes.
constexpr size_t kMaxRoundMessage = 1024;

}  // namespace

Pake::Pake(bool viewer_role, const std::string& password, const std::array<uint8_t, 32>& host_fingerprint,
           const std::array<uint8_t, 32>& viewer_fingerprint)
    : state_(std::make_unique<State>()) {
    // Both roles build the secret in the same order, host fingerprint before viewer fingerprint,
    // so two sides with the same password and certificates feed J-PAKE identical bytes.
    std::vector<uint8_t> secret;
    secret.reserve(password.size() + 64);
    secret.insert(secret.end(), password.begin(), password.end());
    secret.insert(secret.end(), host_fingerprint.begin(), host_fingerprint.end());
    secret.insert(secret.end(), viewer_fingerprint.begin(), viewer_fingerprint.end());
    int r = mbedtls_ecjpake_setup(&state_->context, viewer_role ? MBEDTLS_ECJPAKE_CLIENT : MBEDTLS_ECJPAKE_SERVER,
                                  MBEDTLS_MD_SHA256, MBEDTLS_ECP_DP_SECP256R1, secret.data(), secret.size());
    // The copy is wiped right after setup, whether setup succeeded or not.
    mbedtls_platform_zeroize(secret.data(), secret.size());
    state_->ready = r == 0;
}

Pake::~Pake() = default;

bool Pake::write_round_one(std::string& out) {
    if (!state_->ready) return false;
    // Each round message is built in a fixed 1024-byte stack buffer, and a failure leaves out
    // unchanged.
    unsigned char buffer[kMaxRoundMessage];
    size_t length = 0;
    if (mbedtls_ecjpake_write_round_one(&state_->context, buffer, sizeof buffer, &length, tls::rng, nullptr) != 0)
        return false;
    out.assign(reinterpret_cast<const char*>(buffer), length);
    return true;
}

bool Pake::read_round_one(const std::string& message) {
    if (!state_->ready) return false;
    return mbedtls_ecjpake_read_round_one(&state_->context, reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size()) == 0;
}

bool Pake::write_round_two(std::string& out) {
    if (!state_->ready) return false;
    unsigned char buffer[kMaxRoundMessage];
    size_t length = 0;
    if (mbedtls_ecjpake_write_round_two(&state_->context, buffer, sizeof buffer, &length, tls::rng, nullptr) != 0)
        return false;
    out.assign(reinterpret_cast<const char*>(buffer), length);
    return true;
}

bool Pake::read_round_two(const std::string& message) {
    if (!state_->ready) return false;
    return mbedtls_ecjpake_read_round_two(&state_->context, reinterpret_cast<const unsigned char*>(message.data()),
                                          message.size()) == 0;
}

bool Pake::derive() {
    if (!state_->ready) return false;
    unsigned char buffer[64];
    size_t length = 0;
    // The 64-byte buffer takes whatever length the library writes, and any length but 32 is
    // refused so derived is filled exactly; the buffer is wiped on both paths.
    int r = mbedtls_ecjpake_derive_secret(&state_->context, buffer, sizeof buffer, &length, tls::rng, nullptr);
    bool ok = r == 0 && length == state_->derived.size();
    if (ok) {
        std::copy(buffer, buffer + length, state_->derived.begin());
        state_->have_secret = true;
    }
    mbedtls_platform_zeroize(buffer, sizeof buffer);
    return ok;
}

std::array<uint8_t, 32> Pake::confirm_tag(bool viewer_role) const {
    std::array<uint8_t, 32> tag{};
    if (!state_->have_secret) return tag;
    const std::string_view label = viewer_role ? labels::kViewerConfirmLabel : labels::kHostConfirmLabel;
    // The two roles use different labels, so a tag echoed back by the other side does not pass as
    // that side's own.
    int r = mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), state_->derived.data(),
                            state_->derived.size(), reinterpret_cast<const unsigned char*>(label.data()),
                            label.size(), tag.data());
    // On an HMAC failure the partly written tag is replaced with zeros.
    if (r != 0) tag.fill(0);
    return tag;
}

bool Pake::check_tag(bool viewer_role, const uint8_t* tag) const {
    // Checked here as well as in confirm_tag, so the zero tag that confirm_tag returns before
    // derive is never accepted.
    if (!state_->have_secret || tag == nullptr) return false;
    std::array<uint8_t, 32> expected = confirm_tag(viewer_role);
    bool ok = equal32(expected.data(), tag);
    mbedtls_platform_zeroize(expected.data(), expected.size());
    return ok;
}

bool equal32(const uint8_t* a, const uint8_t* b) {
    // volatile keeps every byte's XOR in the loop, so the time does not depend on where the first
    // difference lies; the OR of all XORs is zero only when all 32 bytes agree.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < 32; ++i) difference = static_cast<uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

std::string random_digits(int count) {
    std::string text;
    if (count <= 0) return text;
    text.reserve(static_cast<size_t>(count));
    uint8_t pool[64];
    // Draws 64 random bytes at a time until count digits are collected, and each byte below 250
    // gives its last decimal digit (37 gives '7'). A generator failure throws from random_bytes
    // and the partial text is discarded.
    while (text.size() < static_cast<size_t>(count)) {
        tls::random_bytes(pool, sizeof pool);
        for (uint8_t b : pool) {
            // Dropping the six highest values keeps all ten digits equally likely.
            if (b >= 250) continue;
            text += static_cast<char>('0' + b % 10);
            if (text.size() == static_cast<size_t>(count)) break;
        }
    }
    // Wipes the pool so no unused random bytes remain on the stack.
    mbedtls_platform_zeroize(pool, sizeof pool);
    return text;
}

}  // namespace remote
