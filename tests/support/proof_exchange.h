// The password proof between two message connections, as the sessions run
// it, for tests and benchmarks of the transport on its own: the host sends
// its first round, the viewer both of its rounds, the host its second round
// with its tag, the viewer its tag, and the host answers ok or not.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "transport/connection.h"
#include "transport/frame.h"
#include "transport/pake.h"

namespace remote::test {

struct ProofOptions {
    bool swap_fingerprints = false;  // mix the fingerprints in the wrong order
    bool flip_round_two = false;     // host: flip one bit of its second round
};

struct ProofResult {
    bool ok = false;
    std::string error;
    std::array<uint8_t, 32> host_tag{};
    std::array<uint8_t, 32> viewer_tag{};
};

inline bool receive_type(Connection& c, MessageType want, Message& m, std::string& error) {
    if (!c.receive(m, error)) return false;
    if (m.type != static_cast<uint8_t>(want)) {
        error = std::string("unexpected ") + message_type_name(m.type);
        return false;
    }
    return true;
}

inline ProofResult host_proof(Connection& c, const std::string& password,
                              const std::array<uint8_t, 32>& own_fingerprint, ProofOptions options = {}) {
    ProofResult result;
    auto host_fp = own_fingerprint;
    auto viewer_fp = c.peer_fingerprint;
    if (options.swap_fingerprints) std::swap(host_fp, viewer_fp);
    Pake pake(false, password, host_fp, viewer_fp);
    std::string r1, r2;
    if (!pake.write_round_one(r1)) {
        result.error = "round one";
        return result;
    }
    c.send(MessageType::HostHello, PayloadWriter().put_string(r1).bytes);
    Message m;
    if (!receive_type(c, MessageType::Auth, m, result.error)) return result;
    PayloadReader auth(m.payload);
    std::string v1 = auth.get_string(), v2 = auth.get_string();
    if (!auth.ok || !pake.read_round_one(v1) || !pake.read_round_two(v2) || !pake.write_round_two(r2) ||
        !pake.derive()) {
        result.error = "key exchange";
        c.send(MessageType::AuthResult, PayloadWriter().put_u8(0).put_string("authentication failed").bytes);
        return result;
    }
    if (options.flip_round_two) r2[r2.size() / 2] ^= 0x10;
    result.host_tag = pake.confirm_tag(false);
    c.send(MessageType::AuthChallenge,
           PayloadWriter().put_string(r2).put_bytes(result.host_tag.data(), 32).bytes);
    if (!receive_type(c, MessageType::AuthConfirm, m, result.error)) return result;
    if (m.payload.size() < 32 || !pake.check_tag(true, m.payload.data())) {
        result.error = "wrong password";
        c.send(MessageType::AuthResult, PayloadWriter().put_u8(0).put_string("wrong password").bytes);
        return result;
    }
    result.viewer_tag = pake.confirm_tag(true);
    c.send(MessageType::AuthResult, PayloadWriter().put_u8(1).put_string("").bytes);
    result.ok = true;
    return result;
}

inline ProofResult viewer_proof(Connection& c, const std::string& password,
                                const std::array<uint8_t, 32>& own_fingerprint, ProofOptions options = {}) {
    ProofResult result;
    auto host_fp = c.peer_fingerprint;
    auto viewer_fp = own_fingerprint;
    if (options.swap_fingerprints) std::swap(host_fp, viewer_fp);
    Pake pake(true, password, host_fp, viewer_fp);
    // The viewer's first round does not depend on the host's, so it is made
    // while the host makes its own.
    std::string r1, r2;
    const bool wrote_one = pake.write_round_one(r1);
    Message m;
    if (!receive_type(c, MessageType::HostHello, m, result.error)) return result;
    PayloadReader hello(m.payload);
    std::string h1 = hello.get_string();
    if (!wrote_one || !hello.ok || !pake.read_round_one(h1) || !pake.write_round_two(r2)) {
        result.error = "key exchange";
        return result;
    }
    c.send(MessageType::Auth, PayloadWriter().put_string(r1).put_string(r2).bytes);
    if (!receive_type(c, MessageType::AuthChallenge, m, result.error)) return result;
    PayloadReader challenge(m.payload);
    std::string h2 = challenge.get_string();
    challenge.get_bytes(result.host_tag.data(), 32);
    if (!challenge.ok || !pake.read_round_two(h2) || !pake.derive() || !pake.check_tag(false, result.host_tag)) {
        result.error = "wrong password";
        c.send(MessageType::Bye, PayloadWriter().put_string("wrong password").bytes);
        return result;
    }
    result.viewer_tag = pake.confirm_tag(true);
    c.send(MessageType::AuthConfirm, 0, result.viewer_tag.data(), 32);
    if (!receive_type(c, MessageType::AuthResult, m, result.error)) return result;
    if (m.payload.empty() || m.payload[0] != 1) {
        result.error = "refused";
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace remote::test
