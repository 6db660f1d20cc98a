/*
 * Finds and prepares the per-user configuration folder. default_config_dir picks the path from
 * XDG_CONFIG_HOME, HOME or the account entry. make_config_dir creates each missing level through
 * make_missing_levels and then applies check_config_dir. That check refuses a non-folder or
 * another user's folder and removes group and other access.
 */
#include "app/config_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remote {

namespace {

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string home_folder() {
    std::string home = env_text("HOME");
    if (!home.empty()) return home;
    // sysconf can report -1 or a small size; 16384 bytes is used in that case.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    // Looked up for the effective user, the same user the ownership check in check_config_dir
    // compares against.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        home = found->pw_dir;
    return home;
}

// Trailing slashes are dropped but a lone "/" is kept, so "/home/u//" with "a" gives "/home/u/a",
// and "/" gives "/a".
std::string join(std::string folder, const std::string& name) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder == "/") return "/" + name;
    return folder + "/" + name;
}

}  // namespace

std::string default_config_dir(const std::string& name) {
    const std::string xdg = env_text("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored rather than resolved against the working folder.
    if (!xdg.empty() && xdg[0] == '/') return join(xdg, name);
    const std::string home = home_folder();
    if (!home.empty()) return join(join(home, ".config"), name);
    return "./" + name;
}

bool make_missing_levels(const std::string& path, std::string& failed_level) {
    size_t pos = 0;
    for (;;) {
        const size_t slash = path.find('/', pos);
        // Each prefix up to a slash is one level, so "/a/b" gives "", "/a" and "/a/b", and the
        // empty one is skipped. A level that already exists as anything gives EEXIST and passes
        // here.
        const std::string level = slash == std::string::npos ? path : path.substr(0, slash);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        if (!level.empty() && level != "." && level != "..") {
            if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
                failed_level = level;
                return false;
            }
        }
        if (slash == std::string::npos) return true;
    }
}

bool make_config_dir(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "no configuration folder";
        return false;
    }
    std::string level;
    if (!make_missing_levels(path, level)) {
        error = "cannot make " + level + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    return check_config_dir(path, error);
}

bool check_config_dir(const std::string& path, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // A missing folder passes, because nothing can be read from it.
        if (errno == ENOENT) return true;
        error = "cannot use " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = path + " is not a folder";
        return false;
    }
    // It holds our private key: another user's folder is not used, and ours
    // is closed to everyone else.
    if (st.st_uid != geteuid()) {
        error = path + " belongs to another user";
        return false;
    }
    // Only the group and other bits are tested, so a folder already at 0700 or 0500 is left
    // unchanged.
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        error = "cannot make " + path + " private: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace remote
