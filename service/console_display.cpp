#include "service/console_display.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fd.h"
#include "app/file_write.h"
#include "service/service_data.h"

namespace remote {

namespace {

// Reads at most max_bytes of the file name in folder (a descriptor, or
// AT_FDCWD for a path).
bool read_small_at(int folder, const std::string& name, std::string& out, std::size_t max_bytes = 65536) {
    Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISFIFO(st.st_mode) || S_ISDIR(st.st_mode)) return false;
    out.clear();
    char buffer[4096];
    while (out.size() < max_bytes) {
        const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, max_bytes - out.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

bool read_small(const std::string& path, std::string& out, std::size_t max_bytes = 65536) {
    return read_small_at(AT_FDCWD, path, out, max_bytes);
}

// The folder of a process in proc: files read through it after the process
// has ended fail, so they all come from one process even when its id is
// taken again.
Fd open_process(const std::string& proc, const std::string& pid) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return Fd();
    return Fd(::open((proc + "/" + pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The value of the last "KEY=value" among lines split at separator.
std::string value_of(const std::string& text, const std::string& key, char separator = '\n') {
    std::string result;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(separator, pos);
        if (end == std::string::npos) end = text.size();
        if (end - pos > key.size() && text.compare(pos, key.size(), key) == 0 && text[pos + key.size()] == '=') {
            result = text.substr(pos + key.size() + 1, end - pos - key.size() - 1);
        }
        pos = end + 1;
    }
    return result;
}

bool is_display_name(const std::string& text) {
    return text.size() >= 2 && text.size() <= 8 && text[0] == ':' &&
           text.find_first_not_of("0123456789.", 1) == std::string::npos;
}

// A decimal number without sign or spaces, below limit.
bool parse_decimal(const std::string& text, unsigned long long limit, unsigned long long& value) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value < limit;
}

bool parse_uid(const std::string& text, uid_t& uid) {
    unsigned long long value = 0;
    if (!parse_decimal(text, static_cast<uid_t>(-1), value)) return false;
    uid = static_cast<uid_t>(value);
    return true;
}

struct XServer {
    std::string pid;
    uid_t real_uid = 0;
    uid_t effective_uid = 0;
    std::string display;
    std::string auth;
    std::string vt;
};

// The real and effective user of a process, from the "Uid:" line of its
// status (the owner of its /proc folder turns to root when the process makes
// itself undumpable, so that owner says nothing).
bool process_users(int process, uid_t& real, uid_t& effective) {
    std::string status;
    if (!read_small_at(process, "status", status)) return false;
    const std::size_t line = status.rfind("\nUid:", std::string::npos);
    if (line == std::string::npos) return false;
    std::size_t pos = status.find_first_not_of(" \t", line + 5);
    std::string ids[2];
    for (std::string& id : ids) {
        if (pos == std::string::npos) return false;
        const std::size_t end = status.find_first_of(" \t\n", pos);
        id = status.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? end : status.find_first_not_of(" \t", end);
    }
    return parse_uid(ids[0], real) && parse_uid(ids[1], effective);
}

std::vector<XServer> x_servers(const std::string& proc) {
    std::vector<XServer> servers;
    DIR* dir = ::opendir(proc.c_str());
    if (dir == nullptr) return servers;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        XServer server;
        server.pid = name;
        const Fd process = open_process(proc, name);
        if (process.get() >= 0 && read_small_at(process.get(), "cmdline", cmdline) &&
            parse_x_server_command_line(cmdline, server.display, server.auth, server.vt) &&
            process_users(process.get(), server.real_uid, server.effective_uid)) {
            servers.push_back(server);
        }
    }
    ::closedir(dir);
    std::sort(servers.begin(), servers.end(), [](const XServer& a, const XServer& b) {
        const long da = std::atol(a.display.c_str() + 1);
        const long db = std::atol(b.display.c_str() + 1);
        if (da != db) return da < db;
        return std::atol(a.pid.c_str()) < std::atol(b.pid.c_str());
    });
    return servers;
}

// The socket file of a display: ":0" and ":0.1" listen on ".../X0".
std::string display_socket(const std::string& folder, const std::string& display) {
    return folder + "/X" + display.substr(1, display.find('.') == std::string::npos ? std::string::npos
                                                                                     : display.find('.') - 1);
}

// The inodes of the stream sockets that listen on path, from the kernel's
// table of local sockets ("Num RefCount Protocol Flags Type St Inode Path").
std::vector<std::string> listening_inodes(const std::string& proc, const std::string& path) {
    constexpr unsigned long kAcceptsConnections = 0x10000;
    std::vector<std::string> inodes;
    std::string table;
    if (!read_small(proc + "/net/unix", table, 64u << 20)) return inodes;
    std::size_t pos = 0;
    while (pos < table.size()) {
        std::size_t end = table.find('\n', pos);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> fields;
        std::size_t at = 0;
        while (fields.size() < 7 && at < line.size()) {
            const std::size_t start = line.find_first_not_of(' ', at);
            if (start == std::string::npos) break;
            const std::size_t stop = line.find(' ', start);
            if (stop == std::string::npos) break;
            fields.push_back(line.substr(start, stop - start));
            at = stop + 1;
        }
        if (fields.size() != 7 || line.compare(at, std::string::npos, path) != 0) continue;
        const unsigned long flags = std::strtoul(fields[3].c_str(), nullptr, 16);
        unsigned long long inode = 0;
        if (fields[0].back() != ':' || (flags & kAcceptsConnections) == 0 || fields[4] != "0001" ||
            fields[5] != "01" || !parse_decimal(fields[6], ~0ull, inode)) {
            continue;
        }
        inodes.push_back(fields[6]);
    }
    return inodes;
}

// True when the process holds one of the sockets.
bool holds_socket(const std::string& proc, const std::string& pid, const std::vector<std::string>& inodes) {
    if (inodes.empty()) return false;
    const std::string folder = proc + "/" + pid + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        char target[64];
        const ssize_t size = ::readlinkat(::dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (size <= 0) continue;
        const std::string text(target, static_cast<std::size_t>(size));
        for (const std::string& inode : inodes) found = found || text == "socket:[" + inode + "]";
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

// A FIFO or a link in an authority file's place neither stops the service
// nor reaches the agent.
bool usable_authority(const std::string& path, uid_t owner) {
    std::string why;
    Fd fd(open_authority_file(path, owner, why));
    return fd.get() >= 0;
}

bool run_by_root_or(const XServer& server, uid_t user) {
    return (server.real_uid == 0 || server.real_uid == user) &&
           (server.effective_uid == 0 || server.effective_uid == user);
}

// The user a process acts for: its real user when that is not root (a
// setuid wrapper's caller), else its effective one.
uid_t acting_user(uid_t real, uid_t effective) { return real != 0 ? real : effective; }

// The session leader's XAUTHORITY and the user of the leader, who named it.
struct LeaderAuthority {
    std::string path;
    uid_t owner = 0;
};

// Checks one X server for the console of user (0: root's only); empty when
// it may be taken, with console filled in, else why not. The X server's own
// "-auth" file must be its user's; without one, the leader's XAUTHORITY
// must be the leader's user's.
std::string take_server(const ConsolePlaces& places, const XServer& server, uid_t user,
                        const LeaderAuthority& leader, ConsoleDisplay& console) {
    const std::string which = "the X server of display " + server.display;
    if (!run_by_root_or(server, user)) return which + " is run by another user";
    const std::string socket = display_socket(places.x11_sockets, server.display);
    if (!holds_socket(places.proc, server.pid, listening_inodes(places.proc, socket))) {
        return which + " does not listen on " + socket;
    }
    const uid_t server_user = acting_user(server.real_uid, server.effective_uid);
    const std::string authority = server.auth.empty() ? leader.path : server.auth;
    const uid_t owner = server.auth.empty() ? leader.owner : server_user;
    if (!authority.empty() && !usable_authority(authority, owner)) {
        return which + " has an authority file that is no regular file of the user who named it";
    }
    console.display = server.display;
    console.xauthority = authority;
    console.user = server_user;
    console.authority_owner = authority.empty() ? 0 : owner;
    return {};
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool is_session_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// The XAUTHORITY in the session leader's environment and the leader's user;
// none when either cannot be read.
LeaderAuthority leader_authority_of(const ConsolePlaces& places, const std::string& leader) {
    LeaderAuthority found;
    const Fd process = open_process(places.proc, leader);
    std::string environ;
    uid_t real = 0;
    uid_t effective = 0;
    if (process.get() < 0 || !process_users(process.get(), real, effective) ||
        !read_small_at(process.get(), "environ", environ)) {
        return found;
    }
    found.path = value_of(environ, "XAUTHORITY", '\0');
    found.owner = acting_user(real, effective);
    return found;
}

void console_from_login_state(const ConsolePlaces& places, const std::string& seat, ConsoleLookup& lookup) {
    const std::string active = value_of(seat, "ACTIVE");
    std::string details;
    if (!is_session_name(active) || !read_small(places.login_state + "/sessions/" + active, details)) return;
    // Whose session it is: root's X server serves any session, a user's X
    // server only that user's own. Without a user only root's is taken.
    uid_t user = 0;
    if (!parse_uid(value_of(details, "UID"), user)) parse_uid(value_of(seat, "ACTIVE_UID"), user);
    const std::string display = value_of(details, "DISPLAY");
    const std::string vt = value_of(details, "VTNR");
    if (!display.empty() && !is_display_name(display)) return;
    const LeaderAuthority leader_authority = leader_authority_of(places, value_of(details, "LEADER"));
    for (const XServer& server : x_servers(places.proc)) {
        const bool ours = display.empty() ? !vt.empty() && server.vt == "vt" + vt : server.display == display;
        if (!ours) continue;
        ConsoleDisplay console;
        console.session = active;
        const std::string refused = take_server(places, server, user, leader_authority, console);
        if (refused.empty()) {
            lookup.console = console;
            lookup.refused.clear();
            return;
        }
        if (lookup.refused.empty()) lookup.refused = refused;
    }
}

// Without the login manager's state nobody's session is known: only an X
// server of root's is taken, the one on the active virtual terminal, else
// the first.
void console_without_login_state(const ConsolePlaces& places, ConsoleLookup& lookup) {
    std::string active;
    read_small(places.active_vt, active, 64);
    active = trimmed(active);
    const std::string active_vt = active.empty() ? "" : "vt" + active.substr(active.rfind("tty", 0) == 0 ? 3 : 0);
    for (const XServer& server : x_servers(places.proc)) {
        ConsoleDisplay console;
        const std::string refused = take_server(places, server, 0, {}, console);
        if (!refused.empty()) {
            if (lookup.refused.empty()) lookup.refused = refused;
            continue;
        }
        console.session = console.display;
        const bool on_active = !active_vt.empty() && server.vt == active_vt;
        if (!lookup.console || on_active) lookup.console = console;
        if (on_active) break;
    }
    if (lookup.console) lookup.refused.clear();
}

}  // namespace

int open_authority_file(const std::string& path, uid_t owner, std::string& why) {
    if (path.empty() || path[0] != '/') {
        why = "not an absolute path";
        return -1;
    }
    int error = 0;
    std::string name;
    Fd folder(open_parent_folder(path, name, error));
    if (folder.get() < 0) {
        why = error == EPERM ? "a path through a link that is not root's" : system_error_text(error);
        return -1;
    }
    Fd fd(open_regular_file(folder.get(), name, O_RDONLY | O_NONBLOCK, 0, error));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        why = fd.get() < 0 ? open_error_text(error) : system_error_text(errno);
        return -1;
    }
    if (st.st_uid != owner) {
        why = "owned by another user";
        return -1;
    }
    if (st.st_uid == 0 && st.st_nlink != 1) {
        why = "a file of root's with more than one name";
        return -1;
    }
    return fd.release();
}

bool copy_authority_file(const std::string& source, uid_t owner, const std::string& target, std::string& why) {
    Fd fd(open_authority_file(source, owner, why));
    if (fd.get() < 0) return false;
    std::string bytes;
    errno = 0;
    if (!read_to_end(fd.get(), bytes, kMaxAuthorityBytes)) {
        why = errno != 0 && errno != EAGAIN ? system_error_text(errno) : "larger than 64 KiB";
        return false;
    }
    if (!write_file_atomic(target, bytes)) {
        why = "no copy could be made in " + target;
        return false;
    }
    return true;
}

ConsoleLookup look_up_console(const ConsolePlaces& places) {
    ConsoleLookup lookup;
    std::string seat;
    lookup.has_login_state = read_small(places.login_state + "/seats/seat0", seat);
    if (lookup.has_login_state) {
        console_from_login_state(places, seat, lookup);
    } else {
        console_without_login_state(places, lookup);
    }
    return lookup;
}

bool parse_x_server_command_line(const std::string& cmdline, std::string& display, std::string& auth,
                                 std::string& vt) {
    std::vector<std::string> args;
    std::size_t pos = 0;
    while (pos < cmdline.size()) {
        std::size_t end = cmdline.find('\0', pos);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(pos, end - pos));
        pos = end + 1;
    }
    if (args.empty()) return false;
    const std::string program = args[0].substr(args[0].rfind('/') == std::string::npos ? 0 : args[0].rfind('/') + 1);
    if (program != "X" && program != "Xorg") return false;
    display.clear();
    auth.clear();
    vt.clear();
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-auth" && i + 1 < args.size()) {
            auth = args[++i];
        } else if (display.empty() && is_display_name(args[i])) {
            display = args[i];
        } else if (args[i].size() > 2 && args[i].compare(0, 2, "vt") == 0 &&
                   args[i].find_first_not_of("0123456789", 2) == std::string::npos) {
            vt = args[i];
        }
    }
    return !display.empty();
}

std::optional<ConsoleDisplay> console_display_from_file(const std::string& path) {
    std::string text;
    if (!read_small(path, text)) return std::nullopt;
    ConsoleDisplay console;
    console.display = value_of(text, "DISPLAY");
    console.xauthority = value_of(text, "XAUTHORITY");
    if (!is_display_name(console.display)) return std::nullopt;
    console.session = console.display;
    return console;
}

std::optional<ConsoleDisplay> find_console_display(std::string& refused) {
    refused.clear();
    if (const char* file = std::getenv("QEV_CONNECT_CONSOLE_FILE"); file != nullptr && file[0] == '/') {
        return console_display_from_file(file);
    }
    ConsoleLookup lookup = look_up_console(ConsolePlaces{});
    refused = std::move(lookup.refused);
    return std::move(lookup.console);
}

}  // namespace remote
