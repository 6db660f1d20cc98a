// The settings the desktop application keeps between runs, in the file
// "settings.conf" of a configuration folder, and the protected form of the
// one secret among them.
#pragma once

#include <cstdint>
#include <string>

#ifndef QEV_DEFAULT_SERVER
#define QEV_DEFAULT_SERVER "id.qev-connect.net:47801"
#endif
#ifndef QEV_DEFAULT_SERVER_FP
#define QEV_DEFAULT_SERVER_FP "0000000000000000000000000000000000000000000000000000000000000000"
#endif
#ifndef QEV_RETIRED_SERVER_HOST
#define QEV_RETIRED_SERVER_HOST "id-old.qev-connect.net"
#endif

namespace remote {

// Build settings: the ID/relay server a fresh installation uses, the SHA-256
// fingerprint of its certificate (64 lower-case hex digits), and the host
// name of a former default server, which files may still name.
inline constexpr const char* kDefaultServer = QEV_DEFAULT_SERVER;
inline constexpr const char* kDefaultServerFingerprint = QEV_DEFAULT_SERVER_FP;
inline constexpr const char* kRetiredServerHost = QEV_RETIRED_SERVER_HOST;

// Where the machine key that protects setting secrets lives.
inline constexpr const char* kMachineSecretKeyPath = "/var/lib/qev-connect/secret.key";

struct Settings {
    bool ask_consent = true;
    bool clipboard = true;
    bool direct = true;
    uint16_t port = 0;  // 0 stands for the default port
    std::string server = kDefaultServer;
    std::string server_fp = kDefaultServerFingerprint;
    int32_t fps = 30;        // 5..60
    int32_t quality = 1;     // 0 speed, 1 balanced, 2 quality
    int32_t bandwidth = 0;   // kbit/s, 0..100000; 0 = no bound
    std::string language;    // "en", "tr"; anything else follows the system
    bool autostart = false;
    bool toolbar_pinned = false;
    bool banner_pinned = false;
    std::string unattended_password;  // set only by the service program

    bool operator==(const Settings&) const = default;

    // Writes the whole record to folder + "/settings.conf" through
    // write_file_atomic. The unattended password is written only in its
    // protected form: when it cannot be protected, nothing is written and the
    // result is false.
    bool save(const std::string& folder, const std::string& key_path = kMachineSecretKeyPath) const;

    // Takes every field in which changed differs from base.
    void merge_changes(const Settings& base, const Settings& changed);

    // The quality preset (clamped to 0..2) as bits per pixel: 0.05, 0.1, 0.18.
    double quality_factor() const;
};

// Whose folder a settings file is in. The unattended password belongs to the
// machine folder only: in a user's folder its line is dropped when read.
enum class SettingsFolder { user, machine };

// Reads folder + "/settings.conf" over settings, which holds the defaults or
// earlier values: unknown keys, comments and lines without "=" are ignored,
// the last line of a key counts, numbers are read leniently and brought into
// their ranges. A missing or unreadable file, or one that is not a regular
// file of this user, changes nothing (apart from the retired server host,
// which always becomes the default server). Of a file over 1 MiB the whole
// lines within 1 MiB are read.
void load_settings(Settings& settings, const std::string& folder,
                   const std::string& key_path = kMachineSecretKeyPath,
                   SettingsFolder kind = SettingsFolder::machine);

// Holds the settings lock of a folder while it lives: an exclusive flock on
// folder + "/settings.conf.lock" (a regular file of this user, made 0600
// when missing, with the folder's missing levels), waiting while another
// process holds it. Every writer of the folder's settings.conf (the
// application's windows, the agent and the service's commands) reads,
// changes and writes it under this lock, so that two processes never write
// from the same old copy.
class SettingsLock {
public:
    explicit SettingsLock(const std::string& folder);
    ~SettingsLock();
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;
    // False when the lock file could not be opened or locked.
    bool held() const { return fd_ >= 0; }
    // Why the lock is not held ("PATH: reason").
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

// Writes the fields in which changed differs from base into folder's
// settings.conf as it is now, under the folder's settings lock: what other
// windows or the service wrote since this process read the file is kept.
// written receives the record as written. A file read only in part is
// first kept as settings.conf.bad. False when the lock could not be had,
// the unattended password cannot be protected or the write failed.
bool update_settings_file(const std::string& folder, const Settings& base, const Settings& changed,
                          SettingsFolder kind, const std::string& key_path, Settings& written);

// The text form of settings as save writes it; false when the unattended
// password cannot be protected.
bool format_settings(const Settings& settings, std::string& text,
                     const std::string& key_path = kMachineSecretKeyPath);

// Reads the text of a settings file over settings.
void parse_settings(Settings& settings, const std::string& text,
                    const std::string& key_path = kMachineSecretKeyPath,
                    SettingsFolder kind = SettingsFolder::machine);

// The protected form of a setting secret: base64 of a version byte, a
// 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte tag, under the
// 32-byte machine key at key_path (made, mode 0600, when it is missing and
// its folder can be written). False when there is no usable key.
bool protect_setting_secret(const std::string& secret, std::string& value,
                            const std::string& key_path = kMachineSecretKeyPath);

// The secret back from a line value; a value that is not valid base64 or
// does not unprotect is taken as it stands (older files hold it in clear).
std::string unprotect_setting_secret(const std::string& value,
                                     const std::string& key_path = kMachineSecretKeyPath);

}  // namespace remote
