#include "app/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "transport/mutex.h"

namespace remote {

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string(fallback);
}

// Makes folder (one level) with mode when missing; true when it is then a
// real folder (no link) owned by the effective user or root, with no write
// access for others. The events folder itself must also be closed to
// everyone else (private).
bool ensure_owned_folder(const std::string& folder, mode_t mode, bool make_private) {
    if (::mkdir(folder.c_str(), mode) == 0) ::chmod(folder.c_str(), mode);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (make_private && (st.st_mode & 077) != 0) {
        if (st.st_uid != ::geteuid() || ::chmod(folder.c_str(), 0700) != 0) return false;
    }
    return true;
}

}  // namespace

std::string machine_data_dir() { return env_or("QEV_CONNECT_DATA_DIR", "/var/lib/qev-connect"); }

std::string machine_run_dir() { return env_or("QEV_CONNECT_RUN_DIR", "/run/qev-connect"); }

std::string named_event_path(const std::string& name) {
    const std::size_t slash = name.rfind('\\');
    const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    if (file.empty() || file.size() > 100 || file == "." || file == ".." ||
        file.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        return {};
    }
    return machine_run_dir() + "/events/" + file;
}

bool signal_named_event(const std::string& name) {
    const std::string path = named_event_path(name);
    if (path.empty() || (path.size() >= 14 && path.compare(path.size() - 14, 14, "/QEVConnectSAS") == 0)) return false;
    // No reader gives ENXIO: nobody waits, so nothing is set.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0);
    if (ok) {
        const char byte = 1;
        ssize_t wrote = -1;
        do {
            wrote = ::write(fd, &byte, 1);
        } while (wrote < 0 && errno == EINTR);
        // A full pipe holds unread signals already: the event is set.
        ok = wrote == 1 || (wrote < 0 && errno == EAGAIN);
    }
    ::close(fd);
    return ok;
}

NamedEventWaiter::NamedEventWaiter(const std::string& name) {
    path_ = named_event_path(name);
    if (path_.empty()) {
        error_ = "not a usable event name";
        return;
    }
    const std::string run = machine_run_dir();
    if (!ensure_owned_folder(run, 0755, false) || !ensure_owned_folder(run + "/events", 0700, true)) {
        error_ = "cannot make the events folder " + run + "/events";
        return;
    }
    // A FIFO with a live reader belongs to another waiter; one without is
    // left over from a waiter that died and is replaced.
    const int probe = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (probe >= 0) {
        ::close(probe);
        error_ = "the event is in use: " + path_;
        return;
    }
    ::unlink(path_.c_str());
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        error_ = "cannot make " + path_ + ": " + std::strerror(errno);
        return;
    }
    // Read and write: the FIFO always has a writer, so poll reports data
    // only, never the hang-up of a signaller that closed.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid() ||
        ::fchmod(fd, 0600) != 0) {
        if (fd >= 0) ::close(fd);
        ::unlink(path_.c_str());
        error_ = "cannot open " + path_;
        return;
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

NamedEventWaiter::~NamedEventWaiter() {
    if (fd_ < 0) return;
    // Only the FIFO this waiter made is removed, never one that replaced it.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
    ::close(fd_);
}

bool NamedEventWaiter::take() {
    if (fd_ < 0) return false;
    bool set = false;
    char buffer[64];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got > 0) {
            set = true;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return set;
    }
}

bool NamedEventWaiter::wait(int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    int rc = 0;
    do {
        rc = ::poll(&entry, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && take();
}

namespace {

std::atomic<bool> g_agent_mode{false};

Mutex g_lookup_mutex;  // guards g_lookup
ConsoleUserLookup g_lookup GUARDED_BY(g_lookup_mutex);

// Reads a small regular file whole; false when it cannot be opened or is no
// regular file. Never blocks on a FIFO and reads at most max_bytes.
bool read_small_file(const std::string& path, std::string& out, std::size_t max_bytes = 65536) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out.clear();
    char buffer[4096];
    while (out.size() < max_bytes) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - out.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

// The value of "KEY=value" in a text of such lines; empty when missing.
std::string state_value(const std::string& text, const std::string& key) {
    std::size_t pos = 0;
    std::string result;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        if (end - pos > key.size() && text.compare(pos, key.size(), key) == 0 && text[pos + key.size()] == '=') {
            result = text.substr(pos + key.size() + 1, end - pos - key.size() - 1);
        }
        pos = end + 1;
    }
    return result;
}

// A decimal user id; false for anything else (sign, spaces, overflow, -1).
bool parse_uid(const std::string& text, uid_t& uid) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// Supplementary groups of the calling thread only. The C library's setgroups
// applies the change to every thread of the process, so the system call is
// made directly.
bool set_thread_groups(const std::vector<gid_t>& groups) {
#ifdef SYS_setgroups32
    const long number = SYS_setgroups32;
#else
    const long number = SYS_setgroups;
#endif
    return ::syscall(number, groups.size(), groups.empty() ? nullptr : groups.data()) == 0;
}

bool thread_groups(std::vector<gid_t>& groups) {
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return false;
    groups.assign(static_cast<std::size_t>(count), 0);
    if (count == 0) return true;
    const int got = ::getgroups(count, groups.data());
    if (got < 0) return false;
    groups.resize(static_cast<std::size_t>(got));
    return true;
}

uid_t current_fsuid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t current_fsgid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

}  // namespace

void set_agent_mode(bool on) { g_agent_mode.store(on); }

bool agent_mode() { return g_agent_mode.load(); }

void keep_off_session_bus() {
    ::setenv(kNoSessionBusVariable, kNoSessionBusAddress, 1);
    ::unsetenv("DBUS_STARTER_ADDRESS");
    ::unsetenv("DBUS_STARTER_BUS_TYPE");
}

bool running_as_system() {
    static std::once_flag once;
    static bool root = false;
    std::call_once(once, [] { root = ::geteuid() == 0; });
    return root && g_agent_mode.load();
}

void set_console_user_lookup(ConsoleUserLookup lookup) {
    MutexLock lock(g_lookup_mutex);
    g_lookup = std::move(lookup);
}

std::optional<uid_t> console_user() {
    ConsoleUserLookup lookup;
    {
        MutexLock lock(g_lookup_mutex);
        lookup = g_lookup;
    }
    if (lookup) return lookup();
    return find_seat_user();
}

bool seat_user_from_login_state(const std::string& state_dir, std::optional<uid_t>& user) {
    std::string seat;
    if (!read_small_file(state_dir + "/seats/seat0", seat)) return false;
    user.reset();
    uid_t uid = 0;
    if (!parse_uid(state_value(seat, "ACTIVE_UID"), uid)) return true;
    // The active session's class tells a signed-in user from the sign-in
    // screen, which runs as a user of its own.
    const std::string session = state_value(seat, "ACTIVE");
    std::string details;
    if (!session.empty() && session.find('/') == std::string::npos && session != "." && session != ".." &&
        read_small_file(state_dir + "/sessions/" + session, details)) {
        if (state_value(details, "CLASS") == "greeter") return true;
    }
    user = uid;
    return true;
}

std::optional<uid_t> find_seat_user(const std::string& login_state) {
    std::optional<uid_t> user;
    if (seat_user_from_login_state(login_state, user)) return user;
    if (!agent_mode()) return std::nullopt;
    // Set by the service when it starts the agent, never inherited from elsewhere.
    uid_t uid = 0;
    const char* named = std::getenv(kSeatUserVariable);
    if (named == nullptr || !parse_uid(named, uid) || uid == 0) return std::nullopt;
    return uid;
}

bool find_passwd_entry(uid_t uid, UserAccount& account) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
    bool found_entry = false;
    for (int attempt = 0; attempt < 6 && !found_entry; ++attempt) {
        std::unique_ptr<char[]> buffer(new char[size]);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(uid, &entry, buffer.get(), size, &found);
        if (rc == ERANGE) {
            size *= 4;
            continue;
        }
        if (rc != 0 || found == nullptr) return false;
        account.uid = found->pw_uid;
        account.gid = found->pw_gid;
        account.name = found->pw_name != nullptr ? found->pw_name : "";
        account.home = found->pw_dir != nullptr ? found->pw_dir : "";
        account.shell = found->pw_shell != nullptr ? found->pw_shell : "";
        found_entry = true;
    }
    return found_entry;
}

bool find_user_account(uid_t uid, UserAccount& account) {
    if (!find_passwd_entry(uid, account)) return false;
    account.groups.assign(1, account.gid);
    if (account.name.empty()) return true;
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        int n = count;
        if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(std::max(n, 0)));
            account.groups = std::move(groups);
            break;
        }
        count = std::max(n, count * 2);
    }
    return true;
}

ConsoleUserScope::ConsoleUserScope() {
    if (!running_as_system()) return;
    ok = false;
    const std::optional<uid_t> user = console_user();
    if (!user) return;
    UserAccount account;
    if (!find_user_account(*user, account)) return;

    saved_fsuid_ = current_fsuid();
    saved_fsgid_ = current_fsgid();
    if (!thread_groups(saved_groups_)) return;
    // Groups, then the group, then the user, as a login switches them.
    if (!set_thread_groups(account.groups)) return;
    ::setfsgid(account.gid);
    ::setfsuid(account.uid);
    if (current_fsgid() != account.gid || current_fsuid() != account.uid) {
        ::setfsuid(saved_fsuid_);
        ::setfsgid(saved_fsgid_);
        set_thread_groups(saved_groups_);
        return;
    }
    uid_ = account.uid;
    gid_ = account.gid;
    ok = true;
    impersonated = true;
}

ConsoleUserScope::~ConsoleUserScope() {
    if (!impersonated) return;
    ::setfsuid(saved_fsuid_);
    ::setfsgid(saved_fsgid_);
    set_thread_groups(saved_groups_);
}

}  // namespace remote
