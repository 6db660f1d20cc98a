#include "app/autostart.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

#include "app/file_write.h"
#include "app/platform.h"

namespace remote {

namespace {

// A path as one argument of an Exec line: in double quotes, with the
// characters that are special there escaped, and "%" doubled (field codes).
// The file format then reads every backslash as an escape, so each one is
// written twice.
std::string exec_argument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";  // one escaping backslash, written twice
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";  // an escaped backslash, each written twice
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string running_program_path() {
    char buffer[4096];
    const ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // A full buffer may hold a path that was cut short.
    if (got <= 0 || got >= static_cast<ssize_t>(sizeof buffer)) return {};
    return std::string(buffer, static_cast<std::size_t>(got));
}

bool make_folders(const std::string& path) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (prefix.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/autostart";
    std::string home;
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
        home = value;
    } else {
        UserAccount account;
        if (find_passwd_entry(::getuid(), account) && !account.home.empty() && account.home[0] == '/') {
            home = account.home;
        }
    }
    return home.empty() ? std::string() : home + "/.config/autostart";
}

std::string autostart_entry_text(const std::string& program_path) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Qev Connect\n"
           "Comment=Remote access to this computer\n"
           "Exec=" + exec_argument(program_path) + " --listen --background\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool set_autostart_entry(bool on, const std::string& program_path, const std::string& folder, std::string& error) {
    // A line break in the path would end the Exec line and start another.
    bool control = false;
    for (unsigned char c : program_path) control = control || c < 0x20 || c == 0x7F;
    if (on && (program_path.empty() || program_path[0] != '/' || control)) {
        error = "cannot find the program's path";
        return false;
    }
    if (folder.empty()) {
        error = "no home directory";
        return false;
    }
    ::unlink((folder + "/vorn-remote.desktop").c_str());
    const std::string entry = folder + "/qev-connect.desktop";
    if (!on) {
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
            error = "cannot write the autostart file";
            return false;
        }
        return true;
    }
    if (!make_folders(folder)) {
        error = "cannot create the autostart folder";
        return false;
    }
    if (!write_file_atomic(entry, autostart_entry_text(program_path))) {
        error = "cannot write the autostart file";
        return false;
    }
    return true;
}

bool set_autostart(bool on, std::string& error) {
    return set_autostart_entry(on, running_program_path(), autostart_dir(), error);
}

}  // namespace remote
