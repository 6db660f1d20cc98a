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

namespace remote {

namespace {

bool read_small(const std::string& path, std::string& out, std::size_t max_bytes = 65536) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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

struct XServer {
    std::string display;
    std::string auth;
    std::string vt;
};

std::vector<XServer> x_servers() {
    std::vector<XServer> servers;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return servers;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        XServer server;
        if (read_small("/proc/" + name + "/cmdline", cmdline) &&
            parse_x_server_command_line(cmdline, server.display, server.auth, server.vt)) {
            servers.push_back(server);
        }
    }
    ::closedir(dir);
    std::sort(servers.begin(), servers.end(), [](const XServer& a, const XServer& b) {
        return std::atol(a.display.c_str() + 1) < std::atol(b.display.c_str() + 1);
    });
    return servers;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::optional<ConsoleDisplay> console_display_from_login_state(const std::string& state_dir, bool& has_state) {
    std::string seat;
    has_state = read_small(state_dir + "/seats/seat0", seat);
    if (!has_state) return std::nullopt;
    const std::string session = value_of(seat, "ACTIVE");
    if (session.empty() || session.find('/') != std::string::npos || session == "." || session == "..") {
        return std::nullopt;
    }
    std::string details;
    if (!read_small(state_dir + "/sessions/" + session, details)) return std::nullopt;
    ConsoleDisplay console;
    console.session = session;
    console.display = value_of(details, "DISPLAY");
    const std::string vt = value_of(details, "VTNR");
    for (const XServer& server : x_servers()) {
        if ((!console.display.empty() && server.display == console.display) ||
            (console.display.empty() && !vt.empty() && server.vt == "vt" + vt)) {
            console.display = server.display;
            console.xauthority = server.auth;
            break;
        }
    }
    if (!is_display_name(console.display)) return std::nullopt;
    if (console.xauthority.empty()) {
        const std::string leader = value_of(details, "LEADER");
        std::string environ;
        if (!leader.empty() && leader.find_first_not_of("0123456789") == std::string::npos &&
            read_small("/proc/" + leader + "/environ", environ)) {
            console.xauthority = value_of(environ, "XAUTHORITY", '\0');
        }
    }
    return console;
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

std::optional<ConsoleDisplay> find_console_display() {
    if (const char* file = std::getenv("QEV_CONNECT_CONSOLE_FILE"); file != nullptr && file[0] == '/') {
        return console_display_from_file(file);
    }
    bool has_state = false;
    if (auto console = console_display_from_login_state("/run/systemd", has_state)) return console;
    if (has_state) return std::nullopt;
    std::string active;
    read_small("/sys/class/tty/tty0/active", active, 64);
    active = trimmed(active);
    const std::vector<XServer> servers = x_servers();
    const XServer* chosen = nullptr;
    for (const XServer& server : servers) {
        if (!active.empty() && "vt" + active.substr(active.rfind("tty") == 0 ? 3 : 0) == server.vt) {
            chosen = &server;
            break;
        }
    }
    if (chosen == nullptr && !servers.empty()) chosen = &servers.front();
    if (chosen == nullptr) return std::nullopt;
    return ConsoleDisplay{chosen->display, chosen->auth, chosen->display};
}

}  // namespace remote
