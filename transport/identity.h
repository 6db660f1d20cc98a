// This computer's TLS identity (a P-256 key and a self-signed certificate in
// key.pem and cert.pem, known to others by the SHA-256 of the certificate),
// and small helpers around mbedtls that go with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include "transport/mutex.h"

namespace remote {

// Whole content of a file (binary). False when it cannot be opened or read.
bool read_text_file(const std::string& path, std::string& out);
// Creates path and every missing parent folder ("/"-separated) with mode 0700;
// folders that exist already are left alone. An empty path does nothing.
void make_dirs(const std::string& path);

}  // namespace remote

namespace remote::tls {

using Fingerprint = std::array<uint8_t, 32>;

Fingerprint sha256(const void* data, size_t length);
// 64 lower-case hex digits, first byte first.
std::string to_hex(const Fingerprint& value);
// 64 hex digits in either case; blanks and ":" anywhere are ignored.
bool parse_fingerprint(const std::string& text, Fingerprint& out);
// mbedtls's text for an error code (at most 159 characters).
std::string error_text(int code);

// Private key and parsed certificate of one identity, made and freed together.
struct Credentials {
    Credentials();
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    mbedtls_pk_context key;
    mbedtls_x509_crt certificate;
};

class Identity {
public:
    Identity() = default;
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // Parses a PEM key and certificate. Fails (null, error set) when either
    // does not parse or the key is not the certificate's key.
    static std::shared_ptr<Identity> from_pem(const std::string& key_pem, const std::string& cert_pem,
                                              std::string& error);

    // Loads the identity kept in folder (empty: in memory only) or makes one.
    // machine_string empty: the stored pair, or a new random identity
    //   ("vorn-remote") written to the folder; an unreadable stored pair is refused.
    // machine_string given: this computer's identity ("qev-connect", serial
    //   from the machine string, random key). A stored pair of this computer is
    //   returned unchanged; a stored "vorn-remote" pair becomes the superseded
    //   identity of a new one (written only by commit); anything else is replaced.
    // Only regular files of at most 64 KiB are read as key.pem and cert.pem:
    // a link, FIFO, folder, device or larger file there counts as a pair that
    // does not parse. A folder or file of ours that others may use is made
    // private (0700, 0600); another user's is refused.
    // Null with error set on failure.
    static std::shared_ptr<Identity> load_or_create(const std::string& folder, std::string& error,
                                                    const std::string& machine_string);

    // The identity this one replaces until commit, or null.
    std::shared_ptr<Identity> previous() const;
    // DER ECDSA signature over SHA-256 of text with this identity's key.
    bool sign(const std::string& text, std::vector<uint8_t>& signature) const;
    // Writes this identity's files once its superseded identity is no longer
    // needed, then drops the superseded identity. A failed write keeps it.
    void commit();

    // Value of the first CN attribute of the certificate's subject ("" if none).
    std::string common_name() const;
    // Serial number bytes of the certificate as stored.
    std::vector<uint8_t> serial() const;

    Credentials credentials;
    Fingerprint fingerprint{};
    std::vector<uint8_t> certificate;  // DER
    std::string folder;
    std::string key_pem;
    std::string cert_pem;

private:
    mutable Mutex mutex_;  // guards superseded_
    std::shared_ptr<Identity> superseded_ GUARDED_BY(mutex_);
};

// The text the superseded key signs to hand its registration to fingerprint:
// the rekey label followed by 64 lower-case hex digits (85 bytes).
std::string rekey_statement(const Fingerprint& fingerprint);

// Verifier's check of a rekey statement. Parses the DER certificate (false,
// outputs untouched when it does not parse), sets fingerprint and common name,
// and returns whether signature is a valid ECDSA/SHA-256 signature of the
// statement under the certificate's key.
bool verify_statement(const std::vector<uint8_t>& certificate_der, const std::string& statement,
                      const std::vector<uint8_t>& signature, Fingerprint& fingerprint, std::string& common_name);

// Self-signed X.509 v3 certificate (CN only, ECDSA-SHA256, 16-byte serial,
// valid 2025-01-01 to 2049-12-31, no extensions) as PEM.
bool make_certificate(mbedtls_pk_context& key, const std::string& common_name, const uint8_t serial[16],
                      std::string& cert_pem, std::string& error);

// Writes key.pem and cert.pem into folder (created when missing), each through
// a 0600 temporary file that is synced and renamed over the target. An empty
// folder writes nothing and succeeds.
bool write_identity_files(const std::string& folder, const std::string& key_pem, const std::string& cert_pem,
                          std::string& error);

}  // namespace remote::tls
