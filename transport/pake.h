// One run of the password-authenticated key exchange (EC J-PAKE on P-256 with
// SHA-256) over the password bound to both TLS certificate fingerprints, with
// key-confirmation tags; and two small helpers that go with it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace remote {

class Pake {
public:
    // viewer_role: true for the viewer (J-PAKE client), false for the host.
    // The shared secret is password, then the host's, then the viewer's
    // fingerprint. A failed set-up shows only as failing rounds.
    Pake(bool viewer_role, const std::string& password, const std::array<uint8_t, 32>& host_fingerprint,
         const std::array<uint8_t, 32>& viewer_fingerprint);
    ~Pake();
    Pake(const Pake&) = delete;
    Pake& operator=(const Pake&) = delete;

    bool write_round_one(std::string& out);
    bool read_round_one(const std::string& message);
    bool write_round_two(std::string& out);
    bool read_round_two(const std::string& message);
    // Derives the 32-byte shared key; true once it succeeded.
    bool derive();
    // HMAC-SHA256 under the derived key over the role's label; 32 zero bytes
    // before derive succeeded.
    std::array<uint8_t, 32> confirm_tag(bool viewer_role) const;
    // Whether tag is the role's confirmation tag. Always false until derive
    // succeeded, so a run that never derived a key cannot pass.
    bool check_tag(bool viewer_role, const uint8_t* tag) const;
    bool check_tag(bool viewer_role, const std::array<uint8_t, 32>& tag) const {
        return check_tag(viewer_role, tag.data());
    }

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Compares two 32-byte values in a time that does not depend on their content.
bool equal32(const uint8_t* a, const uint8_t* b);
inline bool equal32(const std::array<uint8_t, 32>& a, const std::array<uint8_t, 32>& b) {
    return equal32(a.data(), b.data());
}

// count decimal digits from the shared random generator ("" for count <= 0).
// Throws std::runtime_error when the generator fails.
std::string random_digits(int count);

}  // namespace remote
