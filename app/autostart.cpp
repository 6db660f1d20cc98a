#include "app/autostart.h"

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <limits.h>
#include <unistd.h>

#include "app/config_dir.h"
#include "app/file_write.h"

namespace remote {

namespace {

constexpr const char* kEntryName = "qev-connect.desktop";
// The former product's entry: it would start the old program at sign-in.
constexpr const char* kFormerEntryName = "vorn-remote.desktop";
// At sign-in the program starts hidden in the tray with access on.
constexpr const char* kArguments = " --listen --background";

std::string autostart_folder() {
    const std::string folder = default_config_dir("autostart");
    // Without XDG_CONFIG_HOME or a home folder the lookup falls back to the
    // working folder, which is no place for a sign-in entry.
    if (folder.empty() || folder[0] != '/') return {};
    return folder;
}

std::string program_path() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    // A result that fills the buffer may have been cut short.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

bool needs_quotes(char c) {
    static constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`";
    return kReserved.find(c) != std::string_view::npos;
}

// The program as the first argument of an Exec line: quoted when it holds a
// reserved character (inside the quotes " ` $ \ get a backslash), then the
// string escapes of the file format (\ doubled) and field codes (% doubled).
bool exec_program(const std::string& path, std::string& out) {
    bool quote = false;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
        if (needs_quotes(c)) quote = true;
    }
    std::string argument;
    if (quote) argument += '"';
    for (const char c : path) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
        argument += c;
    }
    if (quote) argument += '"';
    out.clear();
    for (const char c : argument) {
        if (c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return true;
}

bool remove_entry(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

std::string autostart_file_path() {
    const std::string folder = autostart_folder();
    return folder.empty() ? std::string() : folder + "/" + kEntryName;
}

bool autostart_entry_text(const std::string& program, std::string& text) {
    std::string exec;
    if (program.empty() || !exec_program(program, exec)) return false;
    text = "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Qev Connect\n"
           "Exec=" + exec + kArguments + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
    return true;
}

bool set_autostart(bool on, std::string& error) {
    const std::string folder = autostart_folder();
    if (folder.empty()) {
        error = "no home directory";
        return false;
    }
    std::string text;
    if (on && !autostart_entry_text(program_path(), text)) {
        error = "cannot find the program's path";
        return false;
    }
    remove_entry(folder + "/" + kFormerEntryName);
    const std::string path = folder + "/" + kEntryName;
    if (!on) {
        if (remove_entry(path)) return true;
        error = "cannot write the autostart file";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) {
        error = "cannot create the autostart folder";
        return false;
    }
    if (!write_file_atomic(path, text)) {
        error = "cannot write the autostart file";
        return false;
    }
    return true;
}

}  // namespace remote
