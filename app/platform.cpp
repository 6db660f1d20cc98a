#include "app/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utmp.h>

#include "transport/mutex.h"

namespace remote {

// No process on Linux waits on a named event (the secure attention sequence
// has no counterpart here), so there is never an event to set and callers
// take their fallback path.
bool signal_named_event(const std::string& /*name*/) { return false; }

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

std::optional<uid_t> uid_of_name(const std::string& name) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::unique_ptr<char[]> buffer(new char[size]);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwnam_r(name.c_str(), &entry, buffer.get(), size, &found);
        if (rc == ERANGE) {
            size *= 4;
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return found->pw_uid;
    }
    return std::nullopt;
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::string fixed_field(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

// The owner of the first X display socket (by display number) that root
// does not own.
std::optional<uid_t> seat_user_from_display_sockets(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    std::vector<std::pair<long, std::string>> displays;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 2 || name[0] != 'X' || name.size() > 8) continue;
        if (name.find_first_not_of("0123456789", 1) != std::string::npos) continue;
        displays.emplace_back(std::strtol(name.c_str() + 1, nullptr, 10), name);
    }
    ::closedir(dir);
    std::sort(displays.begin(), displays.end());
    for (const auto& display : displays) {
        struct stat st {};
        if (::lstat((folder + "/" + display.second).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        if (st.st_uid != 0) return st.st_uid;
    }
    return std::nullopt;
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

std::optional<uid_t> seat_user_from_login_records(const std::string& records_path,
                                                  const std::string& active_console) {
    const int fd = ::open(records_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string display_user;
    std::string console_user_name;
    utmp record{};
    // The file holds a few hundred records at most; a runaway file is read
    // no further than this.
    for (int count = 0; count < 100000; ++count) {
        const ssize_t got = ::read(fd, &record, sizeof record);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof record)) break;
        if (record.ut_type != USER_PROCESS || !process_alive(record.ut_pid)) continue;
        const std::string name = fixed_field(record.ut_user, sizeof record.ut_user);
        const std::string line = fixed_field(record.ut_line, sizeof record.ut_line);
        const std::string host = fixed_field(record.ut_host, sizeof record.ut_host);
        if (name.empty()) continue;
        if ((!line.empty() && line[0] == ':') || (!host.empty() && host[0] == ':')) {
            if (display_user.empty()) display_user = name;
        } else if (!active_console.empty() && line == active_console) {
            if (console_user_name.empty()) console_user_name = name;
        }
    }
    ::close(fd);
    if (!display_user.empty()) {
        if (auto uid = uid_of_name(display_user)) return uid;
    }
    if (!console_user_name.empty()) return uid_of_name(console_user_name);
    return std::nullopt;
}

std::optional<uid_t> find_seat_user() {
    std::optional<uid_t> user;
    if (seat_user_from_login_state("/run/systemd", user)) return user;
    std::string console;
    if (read_small_file("/sys/class/tty/tty0/active", console, 64)) {
        while (!console.empty() && (console.back() == '\n' || console.back() == ' ')) console.pop_back();
    }
    if (auto found = seat_user_from_login_records(_PATH_UTMP, console)) return found;
    return seat_user_from_display_sockets("/tmp/.X11-unix");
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
