/*
 * Loads, creates and keeps the TLS identity: a P-256 key and a self-signed certificate, stored as
 * key.pem and cert.pem in a private folder. load_or_create checks the folder, reads both files
 * under ownership, type and size checks, parses them with from_pem and either returns that pair or
 * makes a new one through make_identity and write_identity_files. With a machine string the
 * certificate carries a serial derived from that string; a stored pair with the other common name
 * is then kept as superseded until commit writes the new files. The rest hashes, signs and
 * verifies statements and converts fingerprints to and from hex.
 */
#include "transport/identity.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include "transport/labels.h"
#include "transport/log.h"
#include "transport/random.h"

namespace remote {

// Reads the whole file, retrying reads cut short by a signal; out is left untouched when the open
// or a read fails.
bool read_text_file(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    out = std::move(content);
    return true;
}

// Creates every prefix that ends just before a '/', skipping runs of slashes, then the path
// itself, all 0700. mkdir errors, such as an existing folder, are ignored; a failure shows up
// later when a file is written.
void make_dirs(const std::string& path) {
    if (path.empty()) return;
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/' && path[i - 1] != '/') ::mkdir(path.substr(0, i).c_str(), 0700);
    }
    ::mkdir(path.c_str(), 0700);
}

}  // namespace remote

namespace remote::tls {
namespace {

// Common name of an identity with a random serial; load_or_create tells the two kinds of stored
// identity apart by it.
constexpr const char* kRandomCommonName = "vorn-remote";
constexpr const char* kComputerCommonName = "qev-connect";

using Serial = std::array<uint8_t, 16>;

// The serial is the first 16 bytes of SHA-256 over the serial label and the machine string, so the
// same machine string always gives the same serial.
Serial serial_from_machine(const std::string& machine_string) {
    std::string input(remote::labels::kSerialLabel);
    input += machine_string;
    Fingerprint digest = sha256(input.data(), input.size());
    // The hashed input holds the machine string, so it is wiped before the string is freed.
    mbedtls_platform_zeroize(input.data(), input.size());
    Serial serial;
    std::memcpy(serial.data(), digest.data(), serial.size());
    // Keeps the first byte between 0x40 and 0x7F: positive as a DER integer and never zero, so the
    // encoded serial keeps all 16 bytes and compares equal to what serial() reads back.
    serial[0] = static_cast<uint8_t>((serial[0] & 0x3F) | 0x40);
    return serial;
}

// A fresh P-256 key, its certificate and both PEM texts, parsed back into an identity.
std::shared_ptr<Identity> make_identity(const std::string& common_name, const Serial& serial, std::string& error) {
    // The key is freed on every path before returning; only its PEM text survives, inside the
    // parsed identity.
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    int r = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (r == 0) r = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), rng, nullptr);
    if (r != 0) {
        error = "key generation failed: " + error_text(r);
        mbedtls_pk_free(&key);
        return nullptr;
    }
    std::string cert_pem;
    if (!make_certificate(key, common_name, serial.data(), cert_pem, error)) {
        mbedtls_pk_free(&key);
        return nullptr;
    }
    // The key PEM is written zero-terminated into this buffer, which is wiped on both outcomes.
    unsigned char buffer[2048];
    r = mbedtls_pk_write_key_pem(&key, buffer, sizeof buffer);
    mbedtls_pk_free(&key);
    if (r != 0) {
        mbedtls_platform_zeroize(buffer, sizeof buffer);
        return nullptr;
    }
    std::string key_pem(reinterpret_cast<const char*>(buffer));
    mbedtls_platform_zeroize(buffer, sizeof buffer);
    // Parsing the PEM back fills the credentials, the DER certificate and the fingerprint just as
    // a loaded pair would be.
    auto identity = Identity::from_pem(key_pem, cert_pem, error);
    mbedtls_platform_zeroize(key_pem.data(), key_pem.size());
    return identity;
}

// The most a key.pem or cert.pem may hold; ours are well under 2 KiB.
constexpr off_t kMaxPemSize = 64 * 1024;

enum class StoredFile {
    absent,    // missing or not readable: as if nothing was stored
    unusable,  // something other than a regular file of bounded size
    refused,   // another user's, or cannot be made private; error says why
    // out holds the whole file.
    read,
};

// Reads one file of the identity folder. Only a regular file of at most
// kMaxPemSize bytes is read: the name is opened without following a link and
// without waiting for a writer (a FIFO), and what was opened is checked
// before a byte is read. A file that is ours but open to others is made
// 0600; another user's file is refused, since its owner could change it.
StoredFile read_stored_file(const std::string& folder, const std::string& name, std::string& out,
                            std::string& error) {
    const std::string path = folder + "/" + name;
    // O_NOFOLLOW turns a link into ELOOP and O_NONBLOCK keeps a FIFO from blocking the open;
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A link (ELOOP) or a socket (ENXIO) stands where the file should be.
        if (errno == ELOOP || errno == ENXIO) {
            error = name + " is not a regular file";
            return StoredFile::unusable;
        }
        return StoredFile::absent;
    }
    struct stat st {};
    StoredFile result = StoredFile::read;
    // The checks run on the opened descriptor, so they apply to the very file that is then read,
    // not to whatever the name points to later.
    if (::fstat(fd, &st) != 0) {
        result = StoredFile::absent;
    } else if (!S_ISREG(st.st_mode)) {
        error = name + " is not a regular file";
        result = StoredFile::unusable;
    } else if (st.st_size > kMaxPemSize) {
        error = name + " is too large";
        result = StoredFile::unusable;
    } else if (st.st_uid != ::geteuid()) {
        error = "cannot use identity in " + folder + ": " + name + " belongs to another user";
        result = StoredFile::refused;
    } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
        error = "cannot use identity in " + folder + ": cannot make " + name + " private: " + std::strerror(errno);
        result = StoredFile::refused;
    }
    if (result == StoredFile::read) {
        std::string content;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = StoredFile::absent;
                break;
            }
            if (n == 0) break;
            content.append(buffer, static_cast<size_t>(n));
            // The size was checked by fstat, but a file that grew after that check is stopped here
            // rather than read without bound.
            if (content.size() > static_cast<size_t>(kMaxPemSize)) {  // grew while read
                error = name + " is too large";
                result = StoredFile::unusable;
                break;
            }
        }
        // Both the read buffer and the local copy are wiped; after a successful move content is
        // empty, so the second wipe then covers nothing.
        mbedtls_platform_zeroize(buffer, sizeof buffer);
        if (result == StoredFile::read) out = std::move(content);
        mbedtls_platform_zeroize(content.data(), content.size());
    }
    ::close(fd);
    return result;
}

// The identity folder, when it exists, must be ours and closed to others: a
// folder of ours that others may enter or change is made 0700; another
// user's folder is refused. A missing folder is made private when written.
bool check_folder(const std::string& folder, std::string& error) {
    struct stat st {};
    // stat follows links; a path that is missing or is not a directory passes here and is dealt
    // with when the files are read or written.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    if (st.st_uid != ::geteuid()) {
        error = "cannot use identity in " + folder + ": the folder belongs to another user";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        error = "cannot use identity in " + folder + ": cannot make the folder private: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes until every byte is out, retrying on a signal; a short write simply continues from where
// it stopped.
bool write_all(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes content to a new 0600 file beside path, syncs it and renames it over path.
bool replace_file(const std::string& folder, const std::string& name, const std::string& content) {
    // The temporary name joins the process id and a counter shared by all threads, so concurrent
    // writers in one or several processes pick different names.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "/." + name + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
        // O_EXCL never reuses an existing file; only a name clash (EEXIST) tries the next name, up
        // to 100 times, and any other error gives up at once.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = write_all(fd, content);
    // The data is synced before the rename, so the target name never points at a file whose
    // contents are not yet on disk.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    const std::string target = folder + "/" + name;
    // An empty folder in the file's place (a rename cannot replace it) goes;
    // a link or a FIFO there is replaced by the rename itself.
    struct stat st {};
    // rmdir removes only an empty folder; a non-empty one stays and makes the rename fail.
    if (ok && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::rmdir(target.c_str());
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
    // On any failure the temporary file is removed and the old target stays as it was.
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace

// The final 0 selects SHA-256 rather than SHA-224.
Fingerprint sha256(const void* data, size_t length) {
    Fingerprint out{};
    mbedtls_sha256(static_cast<const unsigned char*>(data), length, out.data(), 0);
    return out;
}

// Always 64 lowercase hex digits, high nibble first.
std::string to_hex(const Fingerprint& value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (uint8_t b : value) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// Spaces, tabs and colons are dropped and case is ignored, so "AB:cd ..." and "abcd..." parse
// alike; out changes only when exactly 64 valid digits remain.
bool parse_fingerprint(const std::string& text, Fingerprint& out) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':') continue;
        digits += c;
    }
    if (digits.size() != 64) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Fingerprint value{};
    for (size_t i = 0; i < 32; ++i) {
        int hi = nibble(digits[2 * i]);
        int lo = nibble(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        value[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    out = value;
    return true;
}

// mbedtls_strerror writes a zero-terminated text into the buffer, cut to its 160 bytes.
std::string error_text(int code) {
    char buffer[160];
    mbedtls_strerror(code, buffer, sizeof buffer);
    return buffer;
}

Credentials::Credentials() {
    mbedtls_pk_init(&key);
    mbedtls_x509_crt_init(&certificate);
}

Credentials::~Credentials() {
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&certificate);
}

// The key PEM is wiped when the last reference goes.
Identity::~Identity() {
    mbedtls_platform_zeroize(key_pem.data(), key_pem.size());
}

std::shared_ptr<Identity> Identity::from_pem(const std::string& key_pem, const std::string& cert_pem,
                                             std::string& error) {
    init_random();
    auto identity = std::make_shared<Identity>();
    Credentials& c = identity->credentials;
    // mbedtls parses PEM only when the length counts the terminating zero, hence size() + 1.
    int r = mbedtls_pk_parse_key(&c.key, reinterpret_cast<const unsigned char*>(key_pem.c_str()), key_pem.size() + 1,
                                 nullptr, 0, rng, nullptr);
    if (r != 0) {
        error = error_text(r);
        return nullptr;
    }
    r = mbedtls_x509_crt_parse(&c.certificate, reinterpret_cast<const unsigned char*>(cert_pem.c_str()),
                               cert_pem.size() + 1);
    // A positive result counts certificates that could not be parsed among several in the text;
    // only a negative one is fatal.
    if (r < 0) {
        error = error_text(r);
        return nullptr;
    }
    if (c.certificate.raw.p == nullptr || c.certificate.raw.len == 0) {
        error = "no certificate";
        return nullptr;
    }
    // Refuses a key.pem that does not belong to the certificate's public key.
    if (mbedtls_pk_check_pair(&c.certificate.pk, &c.key, rng, nullptr) != 0) {
        error = "key does not match certificate";
        return nullptr;
    }
    identity->certificate.assign(c.certificate.raw.p, c.certificate.raw.p + c.certificate.raw.len);
    // The fingerprint is SHA-256 over the certificate's DER bytes, the same value verify_statement
    // computes for a peer's certificate.
    identity->fingerprint = sha256(identity->certificate.data(), identity->certificate.size());
    identity->key_pem = key_pem;
    identity->cert_pem = cert_pem;
    return identity;
}

std::shared_ptr<Identity> Identity::load_or_create(const std::string& folder, std::string& error,
                                                   const std::string& machine_string) {
    init_random();

    std::shared_ptr<Identity> stored;
    bool unreadable = false;
    std::string parse_error;
    // An empty folder skips every check and read; nothing is stored and write_identity_files then
    // writes nothing.
    if (!folder.empty()) {
        if (!check_folder(folder, error)) return nullptr;
        std::string key_text, cert_text;
        const StoredFile key = read_stored_file(folder, "key.pem", key_text, parse_error);
        if (key == StoredFile::refused) {
            error = parse_error;
            return nullptr;
        }
        // cert.pem is read only when key.pem was not absent; a missing key means nothing is
        // stored, whatever cert.pem holds.
        const StoredFile cert = key == StoredFile::absent
                                    ? StoredFile::absent
                                    : read_stored_file(folder, "cert.pem", cert_text, parse_error);
        if (cert == StoredFile::refused) {
            mbedtls_platform_zeroize(key_text.data(), key_text.size());
            error = parse_error;
            return nullptr;
        }
        if (key == StoredFile::unusable || cert == StoredFile::unusable) {
            unreadable = true;  // like a pair that does not parse
        } else if (key == StoredFile::read && cert == StoredFile::read) {
            stored = from_pem(key_text, cert_text, parse_error);
            unreadable = stored == nullptr;
        }
        mbedtls_platform_zeroize(key_text.data(), key_text.size());
    }

    // Without a machine string an unreadable pair is an error, while with one it is silently
    // replaced below.
    if (machine_string.empty()) {
        if (unreadable) {
            error = "cannot read identity in " + folder + ": " + parse_error;
            return nullptr;
        }
        if (stored) {
            stored->folder = folder;
            return stored;
        }
        Serial serial;
        random_bytes(serial.data(), serial.size());
        serial[0] &= 0x7F;
        auto identity = make_identity(kRandomCommonName, serial, error);
        if (!identity || !write_identity_files(folder, identity->key_pem, identity->cert_pem, error)) return nullptr;
        identity->folder = folder;
        return identity;
    }

    // This computer's identity: its serial comes from the machine string, its
    // key is random and lives only in key.pem.
    const Serial serial = serial_from_machine(machine_string);
    // A stored pair is reused only when it already is this computer's identity: same common name
    // and the same 16 serial bytes.
    if (stored && stored->common_name() == kComputerCommonName &&
        stored->serial() == std::vector<uint8_t>(serial.begin(), serial.end())) {
        stored->folder = folder;
        return stored;
    }
    auto identity = make_identity(kComputerCommonName, serial, error);
    if (!identity) return nullptr;
    identity->folder = folder;
    // The new pair is not written yet: the files keep the old pair until commit, and previous()
    // hands the old one out meanwhile.
    if (stored && stored->common_name() == kRandomCommonName) {
        // Kept until the server has moved the registration to the new key.
        stored->folder = folder;
        {
            MutexLock lock(identity->mutex_);  // not shared yet, but the field is only ever touched locked
            identity->superseded_ = stored;
        }
        return identity;
    }
    if (stored)
        log_line("identity", "the identity in " + folder + " is not this computer's: replaced");
    // Any other stored pair, or none, is overwritten at once with the new identity.
    if (!write_identity_files(folder, identity->key_pem, identity->cert_pem, error)) return nullptr;
    return identity;
}

// Null once commit has succeeded or when nothing was superseded.
std::shared_ptr<Identity> Identity::previous() const {
    MutexLock lock(mutex_);
    return superseded_;
}

bool Identity::sign(const std::string& text, std::vector<uint8_t>& signature) const {
    // The text is hashed with SHA-256 and that digest is signed; verify_statement checks the same
    // digest.
    Fingerprint hash = sha256(text.data(), text.size());
    unsigned char buffer[1024];
    size_t length = 0;
    // Signing only reads the key; mbedtls takes the context without const.
    auto* key = const_cast<mbedtls_pk_context*>(&credentials.key);
    int r = mbedtls_pk_sign(key, MBEDTLS_MD_SHA256, hash.data(), hash.size(), buffer, sizeof buffer, &length, rng,
                            nullptr);
    if (r != 0) return false;
    signature.assign(buffer, buffer + length);
    return true;
}

// Writes this identity's files and drops the superseded one; when the write fails the superseded
// identity stays and commit can be called again. With no folder the superseded identity is just
// dropped.
void Identity::commit() {
    MutexLock lock(mutex_);
    if (!superseded_) return;
    if (!folder.empty()) {
        std::string error;
        if (!write_identity_files(folder, key_pem, cert_pem, error)) {
            log_line("identity", "cannot write " + folder);
            return;
        }
    }
    superseded_.reset();
}

// Returns the first common-name attribute of the certificate's subject, or empty when it has none.
std::string Identity::common_name() const {
    for (const mbedtls_x509_name* name = &credentials.certificate.subject; name != nullptr; name = name->next) {
        if (name->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &name->oid) == 0)
            return std::string(reinterpret_cast<const char*>(name->val.p), name->val.len);
    }
    return {};
}

// The serial bytes as stored in the certificate, without re-encoding.
std::vector<uint8_t> Identity::serial() const {
    const mbedtls_x509_buf& s = credentials.certificate.serial;
    if (s.p == nullptr) return {};
    return std::vector<uint8_t>(s.p, s.p + s.len);
}

// The rekey label followed by the 64 lowercase hex digits of the fingerprint.
std::string rekey_statement(const Fingerprint& fingerprint) {
    return std::string(remote::labels::kRekeyLabel) + to_hex(fingerprint);
}

bool verify_statement(const std::vector<uint8_t>& certificate_der, const std::string& statement,
                      const std::vector<uint8_t>& signature, Fingerprint& fingerprint, std::string& common_name) {
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // fingerprint and common_name are left untouched when the certificate does not parse.
    if (certificate_der.empty() ||
        mbedtls_x509_crt_parse_der(&crt, certificate_der.data(), certificate_der.size()) != 0) {
        mbedtls_x509_crt_free(&crt);
        return false;
    }
    // These are filled before the signature is checked, so a caller has them even when false comes
    // back for a bad signature.
    fingerprint = sha256(certificate_der.data(), certificate_der.size());
    common_name.clear();
    for (const mbedtls_x509_name* name = &crt.subject; name != nullptr; name = name->next) {
        if (name->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &name->oid) == 0) {
            common_name.assign(reinterpret_cast<const char*>(name->val.p), name->val.len);
            break;
        }
    }
    Fingerprint hash = sha256(statement.data(), statement.size());
    // An empty signature fails without calling mbedtls.
    int r = signature.empty() ? -1
                              : mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, hash.data(), hash.size(),
                                                  signature.data(), signature.size());
    mbedtls_x509_crt_free(&crt);
    return r == 0;
}

bool make_certificate(mbedtls_pk_context& key, const std::string& common_name, const uint8_t serial[16],
                      std::string& cert_pem, std::string& error) {
    mbedtls_x509write_cert writer;
    mbedtls_x509write_crt_init(&writer);
    mbedtls_x509write_crt_set_version(&writer, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&writer, MBEDTLS_MD_SHA256);
    // Subject and issuer use the same key and name: the certificate is self-signed.
    mbedtls_x509write_crt_set_subject_key(&writer, &key);
    mbedtls_x509write_crt_set_issuer_key(&writer, &key);
    const std::string name = "CN=" + common_name;
    unsigned char serial_bytes[16];
    // The serial is copied into a local array, which mbedtls_x509write_crt_set_serial_raw takes
    // without const.
    std::memcpy(serial_bytes, serial, sizeof serial_bytes);
    int r = mbedtls_x509write_crt_set_subject_name(&writer, name.c_str());
    if (r == 0) r = mbedtls_x509write_crt_set_issuer_name(&writer, name.c_str());
    if (r == 0) r = mbedtls_x509write_crt_set_serial_raw(&writer, serial_bytes, sizeof serial_bytes);
    if (r == 0) r = mbedtls_x509write_crt_set_validity(&writer, "20250101000000", "20491231235959");
    unsigned char buffer[4096];
    // The certificate is signed with the key and written as zero-terminated PEM into the 4 KiB
    // buffer.
    if (r == 0) r = mbedtls_x509write_crt_pem(&writer, buffer, sizeof buffer, rng, nullptr);
    mbedtls_x509write_crt_free(&writer);
    if (r != 0) {
        error = "certificate creation failed: " + error_text(r);
        return false;
    }
    cert_pem.assign(reinterpret_cast<const char*>(buffer));
    return true;
}

bool write_identity_files(const std::string& folder, const std::string& key_pem, const std::string& cert_pem,
                          std::string& error) {
    // An empty folder writes nothing and counts as success.
    if (folder.empty()) return true;
    make_dirs(folder);
    // key.pem is replaced before cert.pem, each through its own temporary file and rename.
    if (!replace_file(folder, "key.pem", key_pem) || !replace_file(folder, "cert.pem", cert_pem)) {
        error = "cannot write identity to " + folder;
        return false;
    }
    return true;
}

}  // namespace remote::tls
