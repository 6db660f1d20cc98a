/*
 * Keeps the settings record in a line-based text file and stores its one secret encrypted. Parsing
 * sends each key=value line through apply_line; the server lines are held in ServerLines until the
 * text ends, so server and fingerprint are taken together. format_settings writes every field back
 * in a fixed order, and the unattended password becomes base64 of a version byte, nonce,
 * AES-256-GCM ciphertext and tag, under a 32-byte key file that read_key checks and make_key
 * creates. update_settings_file holds the folder's lock while it re-reads the file, merges only
 * the changed fields and writes it atomically, so separate writers keep each other's changes.
 */
#include "app/settings.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <mbedtls/base64.h>
#include <mbedtls/gcm.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config_dir.h"
#include "app/fd.h"
#include "app/file_write.h"
#include "app/options.h"

namespace remote {

namespace {

// Part sizes of a protected secret: AES-256 key, GCM nonce and full tag. A secret of n bytes
// becomes 1 + 12 + n + 16 = 29 + n bytes before base64.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The first byte of every protected value; unprotect_setting_secret treats any other first byte as
// a value stored in clear.
constexpr unsigned char kProtectVersion = 1;
// A settings file is a few hundred bytes; of a bigger one only the lines
// within this many bytes are read.
constexpr size_t kMaxSettingsFile = 1 << 20;

std::string settings_path(const std::string& folder) { return folder + "/settings.conf"; }

using Key = std::array<unsigned char, kKeySize>;

// Loops over getrandom until size bytes are filled, carrying on after a short read and retrying
// after EINTR; any other failure gives false.
bool random_bytes(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the key: a regular file of exactly 32 bytes that belongs to us or to
// root and that nobody else may read. Opened without blocking, so that a
// FIFO in its place is refused instead of holding the caller.
bool read_key(const std::string& path, Key& key) {
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return false;
    struct stat st {};
    // The size must be exactly 32, so a truncated or padded key file is refused rather than read
    // in part.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    // 077 masks the group and other bits: any permission for them, even execute, refuses the key.
    if ((st.st_mode & 077) != 0) return false;
    size_t done = 0;
    while (done < kKeySize) {
        const ssize_t n = ::read(fd.get(), key.data() + done, kKeySize - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes a fresh key at path unless one is there: the bytes go into a private
// temporary file that is then linked to its name, so a reader never meets a
// half-written key and two makers never replace each other's.
bool make_key(const std::string& path) {
    Key key{};
    if (!random_bytes(key.data(), key.size())) return false;
    // The process ID keeps simultaneous makers on different temporary names; the unlink removes a
    // leftover from an earlier process that had the same ID.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    {
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        // fsync before the link, so the bytes are on disk before the key's name can appear.
        if (::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(fd.get()) != 0) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    // link never replaces an existing name. EEXIST counts as success: the key another maker linked
    // first is kept, and callers read that one.
    const bool linked = ::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
    ::unlink(temp.c_str());
    return linked;
}

// The first call, with no buffer, only reports the size needed. The second writes the text plus a
// terminating NUL, which written does not count, so the resize drops it. Failure gives an empty
// string.
std::string base64_encode(const std::vector<unsigned char>& bytes) {
    size_t needed = 0;
    mbedtls_base64_encode(nullptr, 0, &needed, bytes.data(), bytes.size());
    std::string out(needed, '\0');
    size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out.data()), out.size(), &written, bytes.data(),
                              bytes.size()) != 0)
        return {};
    out.resize(written);
    return out;
}

// The probe returns BUFFER_TOO_SMALL for valid input; any other error means the text is not
// base64. Empty text decodes to no bytes and returns true.
bool base64_decode(const std::string& text, std::vector<unsigned char>& bytes) {
    size_t needed = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const int probe = mbedtls_base64_decode(nullptr, 0, &needed, in, text.size());
    if (probe != 0 && probe != MBEDTLS_ERR_BASE64_BUFFER_TOO_SMALL) return false;
    bytes.assign(needed, 0);
    size_t written = 0;
    if (mbedtls_base64_decode(bytes.data(), bytes.size(), &written, in, text.size()) != 0) return false;
    bytes.resize(written);
    return true;
}

// Owns an mbedtls GCM context keyed with key.
class Gcm {
public:
    // kKeySize * 8 = 256 bits selects AES-256. ok_ stays false when setkey fails; the destructor
    // still frees, because init ran first.
    explicit Gcm(const Key& key) {
        mbedtls_gcm_init(&ctx_);
        ok_ = mbedtls_gcm_setkey(&ctx_, MBEDTLS_CIPHER_ID_AES, key.data(), kKeySize * 8) == 0;
    }
    ~Gcm() { mbedtls_gcm_free(&ctx_); }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;
    bool ok() const { return ok_; }
    mbedtls_gcm_context* get() { return &ctx_; }

private:
    mbedtls_gcm_context ctx_;
    bool ok_ = false;
};

// Only the exact texts "true" and "1" are on; "True", "yes" or " 1" all read as off.
bool read_bool(const std::string& value) { return value == "true" || value == "1"; }

// Skips the C whitespace set, reads one optional sign and then digits up to the first non-digit;
// no digits gives 0. "70000x" gives 70000. "99999999999" is held at 2147483648 in the loop and
// clamped to INT32_MAX, while its negative reaches INT32_MIN exactly.
int32_t read_int(const std::string& value) {
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\v' ||
                                value[i] == '\f' || value[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
    int64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = n * 10 + (value[i] - '0');
        // Held at the 32-bit ends, as a C library reader does.
        if (n > static_cast<int64_t>(INT32_MAX) + 1) n = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) n = -n;
    return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

// Written as "1" and "0", both of which read_bool reads back as written.
const char* bool_text(bool on) { return on ? "1" : "0"; }

// What the reader remembers of the server lines until the file has ended.
struct ServerLines {
    // The seen flags record that a line was present, even with an empty value; fp and server hold
    // the last accepted value.
    bool server_seen = false;
    bool version_seen = false;
    bool fp_seen = false;
    std::string server;
    std::string fp;
};

// Unknown keys match no branch and change nothing. A later line of a key overwrites an earlier
// one, so the last line counts. The password is unprotected as it is read, with the key at
// key_path.
void apply_line(Settings& s, ServerLines& lines, const std::string& key, const std::string& value,
                const std::string& key_path) {
    if (key == "ask_consent") s.ask_consent = read_bool(value);
    else if (key == "clipboard") s.clipboard = read_bool(value);
    else if (key == "direct") s.direct = read_bool(value);
    else if (key == "port") {
        // A number outside the port range is refused (the line is ignored),
        // never cut to its low 16 bits: 70000 must not become port 4464.
        const int32_t port = read_int(value);
        if (port >= 0 && port <= 65535) s.port = static_cast<uint16_t>(port);
    }
    else if (key == "fps") s.fps = std::clamp(read_int(value), 5, 60);
    else if (key == "quality") s.quality = std::clamp(read_int(value), 0, 2);
    else if (key == "bandwidth") s.bandwidth = std::clamp(read_int(value), 0, 100000);
    else if (key == "language") s.language = value;
    else if (key == "autostart") s.autostart = read_bool(value);
    else if (key == "toolbar_pinned") s.toolbar_pinned = read_bool(value);
    else if (key == "banner_pinned") s.banner_pinned = read_bool(value);
    else if (key == "unattended_password") s.unattended_password = unprotect_setting_secret(value, key_path);
    else if (key == "server") {
        // No address is that long: the line is not read.
        if (value.size() > kMaxAddressTextBytes) return;
        // Reached only when the value is within kMaxAddressTextBytes; an overlong line leaves any
        // earlier accepted server line standing.
        lines.server_seen = true;
        lines.server = value;
    } else if (key == "version") {
        // Only the presence of a version line is recorded; its value is not looked at.
        lines.version_seen = true;
    } else if (key == "server_fp") {
        lines.fp_seen = true;
        lines.fp = value;
    }
}

// Server and fingerprint are replaced together. An empty server value counts only when the file
// has a version line. A server without a server_fp line empties the fingerprint: "server=host:1"
// alone gives server "host:1" and server_fp "".
void apply_server_lines(Settings& s, const ServerLines& lines) {
    if (lines.server_seen && (lines.version_seen || !lines.server.empty())) {
        s.server = lines.server;
        s.server_fp = lines.fp_seen ? lines.fp : std::string();
    }
}

}  // namespace

bool protect_setting_secret(const std::string& secret, std::string& value, const std::string& key_path) {
    Key key{};
    // When reading fails, a key is made and then read again; that re-read picks up another maker's
    // key when the link met EEXIST.
    if (!read_key(key_path, key) && !(make_key(key_path) && read_key(key_path, key))) return false;
    Gcm gcm(key);
    if (!gcm.ok()) return false;
    // For a secret "abcd": 1 + 12 + 4 + 16 = 33 bytes, which base64 turns into 44 characters.
    std::vector<unsigned char> out(1 + kNonceSize + secret.size() + kTagSize);
    out[0] = kProtectVersion;
    unsigned char* nonce = out.data() + 1;
    unsigned char* cipher = nonce + kNonceSize;
    unsigned char* tag = cipher + secret.size();
    // A fresh random nonce on each call means the same secret yields a different value every time;
    // no additional data is authenticated.
    if (!random_bytes(nonce, kNonceSize)) return false;
    if (mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, secret.size(), nonce, kNonceSize, nullptr, 0,
                                  reinterpret_cast<const unsigned char*>(secret.data()), cipher, kTagSize, tag) != 0)
        return false;
    value = base64_encode(out);
    return !value.empty();
}

// Any failure returns value unchanged: not base64, shorter than 29 bytes, wrong version byte,
// unreadable key (none is made here) or a tag mismatch. A clear-text password therefore passes
// through as it stands.
std::string unprotect_setting_secret(const std::string& value, const std::string& key_path) {
    std::vector<unsigned char> bytes;
    if (!base64_decode(value, bytes) || bytes.size() < 1 + kNonceSize + kTagSize || bytes[0] != kProtectVersion)
        return value;
    Key key{};
    if (!read_key(key_path, key)) return value;
    Gcm gcm(key);
    if (!gcm.ok()) return value;
    // The size check above keeps this from underflowing; exactly 29 bytes gives an empty secret.
    const size_t length = bytes.size() - 1 - kNonceSize - kTagSize;
    const unsigned char* nonce = bytes.data() + 1;
    const unsigned char* cipher = nonce + kNonceSize;
    const unsigned char* tag = cipher + length;
    std::string plain(length, '\0');
    if (mbedtls_gcm_auth_decrypt(gcm.get(), length, nonce, kNonceSize, nullptr, 0, tag, kTagSize, cipher,
                                 reinterpret_cast<unsigned char*>(plain.data())) != 0)
        return value;
    return plain;
}

void parse_settings(Settings& settings, const std::string& text, const std::string& key_path, SettingsFolder kind) {
    ServerLines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Strips the CR of CRLF line endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        // Testing eq first guarantees the line is non-empty before line[0] is read. The key is
        // untrimmed text before the first '=', so "port = 5" has the unknown key "port ".
        if (eq == std::string::npos || line[0] == '#') continue;
        const std::string key = line.substr(0, eq);
        if (kind == SettingsFolder::user && key == "unattended_password") continue;
        apply_line(settings, lines, key, line.substr(eq + 1), key_path);
    }
    apply_server_lines(settings, lines);
    // Runs even on empty text, and replaces the server only when its whole text equals the retired
    // host.
    if (settings.server == kRetiredServerHost) settings.server = kDefaultServer;
}

void load_settings(Settings& settings, const std::string& folder, const std::string& key_path, SettingsFolder kind) {
    parse_settings(settings, read_own_file(settings_path(folder), kMaxSettingsFile, KeepPart::head).text, key_path,
                   kind);
}

// The folder's missing levels are made first so the lock file can be created in it. An EINVAL from
// open_own_file is reported as not a regular file.
SettingsLock::SettingsLock(const std::string& folder) {
    const std::string path = folder + "/settings.conf.lock";
    std::string failed_level;
    if (!make_missing_levels(folder, failed_level)) {
        error_ = failed_level + ": cannot be made";
        return;
    }
    Fd fd(open_own_file(path, O_RDWR | O_CREAT, 0600));
    if (fd.get() < 0) {
        error_ = path + ": " + (errno == EINVAL ? std::string("not a regular file") : std::strerror(errno));
        return;
    }
    // flock waits for another holder and is retried after a signal. The descriptor is released
    // into fd_ only once locked, so held() implies the lock; on failure Fd closes it.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = path + ": " + std::strerror(errno);
            return;
        }
    }
    fd_ = fd.release();
}

SettingsLock::~SettingsLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

bool update_settings_file(const std::string& folder, const Settings& base, const Settings& changed,
                          SettingsFolder kind, const std::string& key_path, Settings& written) {
    // The lock spans the re-read, the merge and the write. now starts from defaults, takes the
    // current file, then this process's changes.
    const SettingsLock lock(folder);
    if (!lock.held()) return false;
    const std::string path = settings_path(folder);
    const OwnFile file = read_own_file(path, kMaxSettingsFile, KeepPart::head);
    Settings now;
    parse_settings(now, file.text, key_path, kind);
    now.merge_changes(base, changed);
    std::string text;
    // set_aside_cut_file runs before the write, so a file read only in part is kept before being
    // replaced. written changes only on success.
    if (!format_settings(now, text, key_path) || !set_aside_cut_file(path, file) || !write_file_atomic(path, text))
        return false;
    written = std::move(now);
    return true;
}

bool format_settings(const Settings& s, std::string& text, const std::string& key_path) {
    // The version line lets a later read accept an empty server value, as apply_server_lines
    // requires.
    std::string out = "# Qev Connect settings (written by the app)\nversion=2\n";
    auto line = [&out](const char* key, const std::string& value) {
        out += key;
        out += '=';
        out += value;
        out += '\n';
    };
    line("ask_consent", bool_text(s.ask_consent));
    line("clipboard", bool_text(s.clipboard));
    line("direct", bool_text(s.direct));
    line("port", std::to_string(s.port));
    line("server", s.server);
    line("server_fp", s.server_fp);
    line("fps", std::to_string(s.fps));
    line("quality", std::to_string(s.quality));
    line("bandwidth", std::to_string(s.bandwidth));
    line("language", s.language);
    line("autostart", bool_text(s.autostart));
    line("toolbar_pinned", bool_text(s.toolbar_pinned));
    line("banner_pinned", bool_text(s.banner_pinned));
    if (!s.unattended_password.empty()) {
        std::string protected_value;
        // A protection failure fails the whole format, so the password line is never written in
        // clear.
        if (!protect_setting_secret(s.unattended_password, protected_value, key_path)) return false;
        line("unattended_password", protected_value);
    }
    text = std::move(out);
    return true;
}

// Takes no lock and does not re-read, unlike update_settings_file.
bool Settings::save(const std::string& folder, const std::string& key_path) const {
    std::string text;
    if (!format_settings(*this, text, key_path)) return false;
    return write_file_atomic(settings_path(folder), text);
}

// For each field, changed is taken only where it differs from base. With file fps 45 and base fps
// 30: changed fps 30 keeps 45, changed fps 60 gives 60. A new field needs its take line here as
// well as in apply_line and format_settings.
void Settings::merge_changes(const Settings& base, const Settings& changed) {
    auto take = [](auto& mine, const auto& b, const auto& c) {
        if (!(b == c)) mine = c;
    };
    take(ask_consent, base.ask_consent, changed.ask_consent);
    take(clipboard, base.clipboard, changed.clipboard);
    take(direct, base.direct, changed.direct);
    take(port, base.port, changed.port);
    take(server, base.server, changed.server);
    take(server_fp, base.server_fp, changed.server_fp);
    take(fps, base.fps, changed.fps);
    take(quality, base.quality, changed.quality);
    take(bandwidth, base.bandwidth, changed.bandwidth);
    take(language, base.language, changed.language);
    take(autostart, base.autostart, changed.autostart);
    take(toolbar_pinned, base.toolbar_pinned, changed.toolbar_pinned);
    take(banner_pinned, base.banner_pinned, changed.banner_pinned);
    take(unattended_password, base.unattended_password, changed.unattended_password);
}

double Settings::quality_factor() const {
    // Out-of-range presets are clamped first: -3 gives 0.05 and 7 gives 0.18.
    switch (std::clamp(quality, 0, 2)) {
        case 0: return 0.05;
        case 2: return 0.18;
        default: return 0.1;
    }
}

}  // namespace remote
