#include "files/fs_helpers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "app/platform.h"

namespace remote {

namespace {

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

// The file-system user id of the calling thread. setfsuid with an invalid id
// changes nothing and returns the current one.
uid_t thread_fs_uid() {
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}

// The home folder from the passwd entry of uid; empty when there is none.
std::string passwd_home(uid_t uid) {
    UserAccount account;
    return find_passwd_entry(uid, account) ? account.home : std::string();
}

bool acting_as_process_user() {
    return thread_fs_uid() == geteuid();
}

std::string join_local(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Drops trailing '/' except the one of the root.
std::string strip_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Reads a small regular file without blocking on a FIFO or device and
// without reading more than max_bytes.
bool read_small_file(const std::string& path, std::size_t max_bytes, std::string& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out.clear();
    char buffer[4096];
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buffer, max_bytes - out.size());
        const ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

// The value of XDG_DESKTOP_DIR in the text of a user-dirs.dirs file: the
// last well-formed assignment, "$HOME/..." or an absolute path in double
// quotes. Empty when there is none.
std::string parse_desktop_entry(const std::string& text, const std::string& home) {
    static const std::string key = "XDG_DESKTOP_DIR";
    std::string result;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;

        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line.compare(i, key.size(), key) != 0) continue;
        i += key.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != '"') continue;
        ++i;
        std::string value;
        bool closed = false;
        for (; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value.push_back(line[++i]);
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(line[i]);
            }
        }
        if (!closed) continue;
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            result = strip_trailing_slashes(home + value.substr(5));
        } else if (!value.empty() && value[0] == '/') {
            result = strip_trailing_slashes(value);
        }
    }
    return result;
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool has_drive(const std::string& p) {
    return p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':';
}

// A path in a Windows host's grammar: it begins with a drive name or '\'.
bool is_windows_path(const std::string& p) {
    return has_drive(p) || (!p.empty() && p[0] == '\\');
}

// A drive root name: "C:", "C:\" or "C:/".
bool is_drive_root(const std::string& name) {
    return has_drive(name) && (name.size() == 2 || (name.size() == 3 && is_sep(name[2])));
}

// Length of the root of a Windows path: the drive name and the separator
// after it; the server part of a network path and its separator; a leading
// separator alone.
std::size_t windows_root_length(const std::string& p) {
    if (has_drive(p)) return (p.size() > 2 && is_sep(p[2])) ? 3 : 2;
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
        std::size_t i = 2;
        while (i < p.size() && !is_sep(p[i])) ++i;
        return i < p.size() ? i + 1 : i;
    }
    if (!p.empty() && is_sep(p[0])) return 1;
    return 0;
}

std::string windows_parent(const std::string& p) {
    const std::size_t root = windows_root_length(p);
    if (p.size() == root) return "/";
    std::size_t i = p.size();
    while (i > root && !is_sep(p[i - 1])) --i;
    std::size_t j = i;
    while (j > root && is_sep(p[j - 1])) --j;
    std::string parent = p.substr(0, j);
    if (parent.empty() || parent == p) return {};
    return parent;
}

std::string posix_parent(const std::string& p) {
    if (p.find_first_not_of('/') == std::string::npos) return {};  // the root
    const std::size_t root = p[0] == '/' ? 1 : 0;
    std::size_t i = p.size();
    while (i > root && p[i - 1] != '/') --i;
    std::size_t j = i;
    while (j > root && p[j - 1] == '/') --j;
    std::string parent = p.substr(0, j);
    if (parent.empty() || parent == p) return {};
    return parent;
}

std::string windows_join(const std::string& folder, const std::string& name) {
    const std::size_t name_root = windows_root_length(name);
    const bool name_has_drive = has_drive(name);
    const bool name_has_root_dir = name.size() > (name_has_drive ? 2u : 0u) &&
                                   is_sep(name[name_has_drive ? 2 : 0]);
    if (name_has_drive) {
        const bool same_drive = has_drive(folder) &&
                                std::toupper(static_cast<unsigned char>(folder[0])) ==
                                    std::toupper(static_cast<unsigned char>(name[0]));
        if (name_has_root_dir || !same_drive) return name;
        // Same drive, relative to it ("C:x"): joined like a relative name.
        return windows_join(folder, name.substr(2));
    }
    if (name_root >= 2) return name;  // a network path
    if (name_has_root_dir) {
        return folder.substr(0, has_drive(folder) ? 2 : 0) + name;
    }
    if (folder.empty() || is_sep(folder.back()) || (folder.size() == 2 && has_drive(folder))) {
        return folder + name;
    }
    return folder + "\\" + name;
}

std::string posix_join(const std::string& folder, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    return join_local(folder, name);
}

// Splits a file name into stem and extension: before its last '.', except
// when that '.' is the first character; "." and ".." have no extension.
void split_name(const std::string& name, std::string& stem, std::string& extension) {
    const std::size_t dot = name.rfind('.');
    if (name == "." || name == ".." || dot == std::string::npos || dot == 0) {
        stem = name;
        extension.clear();
        return;
    }
    stem = name.substr(0, dot);
    extension = name.substr(dot);
}

// Whether a directory entry exists at path (a dangling link counts). A
// status that cannot be read counts as nothing there.
bool name_taken(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::uint64_t seconds_since_epoch(const struct stat& st) {
    return st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

}  // namespace

std::string user_profile_dir() {
    const uid_t fs_uid = thread_fs_uid();
    if (fs_uid != geteuid()) {
        // The thread acts for another user: that user's home, never ours.
        std::string home = passwd_home(fs_uid);
        return home.empty() ? "/" : home;
    }
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] != '\0') return env;
    std::string home = passwd_home(geteuid());
    return home.empty() ? "/" : home;
}

std::string desktop_dir() {
    const std::string home = user_profile_dir();
    std::string config_dir = join_local(home, ".config");
    if (acting_as_process_user()) {
        const char* env = std::getenv("XDG_CONFIG_HOME");
        if (env != nullptr && env[0] == '/') config_dir = env;
    }
    std::string text;
    if (read_small_file(join_local(config_dir, "user-dirs.dirs"), 64 * 1024, text)) {
        std::string desktop = parse_desktop_entry(text, home);
        if (!desktop.empty()) return desktop;
    }
    return join_local(home, "Desktop");
}

std::string expand_desktop_alias(const std::string& path) {
    static const std::string alias = "~desktop";
    if (path.compare(0, alias.size(), alias) != 0) return path;
    if (path.size() == alias.size()) return desktop_dir();
    if (!is_sep(path[alias.size()])) return path;
    std::string desktop = desktop_dir();
    if (desktop.empty() || desktop.back() != '/') desktop.push_back('/');
    return desktop + path.substr(alias.size() + 1);
}

bool list_folder(const std::string& path, std::string& resolved,
                 std::vector<FileEntry>& entries, std::string& error) {
    namespace fs = std::filesystem;
    entries.clear();
    const std::string folder = path.empty() ? user_profile_dir() : expand_desktop_alias(path);

    std::error_code ec;
    const fs::path absolute = fs::absolute(fs::path(folder), ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    const fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    const std::string canonical_text = strip_trailing_slashes(canonical.string());

    struct stat st {};
    if (stat(canonical_text.c_str(), &st) != 0) {
        error = errno_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "not a folder";
        return false;
    }
    resolved = canonical_text;

    // O_DIRECTORY: should the name have been replaced meanwhile by anything
    // other than a folder, the open fails instead of blocking on it.
    const int fd = open(canonical_text.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) return true;  // may not be read: empty
        error = errno_text(err);
        return false;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        close(fd);
        error = errno_text(err);
        return false;
    }
    while (entries.size() < kMaxListEntries) {
        errno = 0;
        const dirent* item = readdir(dir);
        if (item == nullptr) break;  // the end, or an error: keep what we have
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        FileEntry entry;
        entry.name = name;
        struct stat info {};
        if (fstatat(dirfd(dir), name, &info, 0) == 0) {
            entry.is_dir = S_ISDIR(info.st_mode);
            if (!entry.is_dir && info.st_size > 0) {
                entry.size = static_cast<std::uint64_t>(info.st_size);
            }
            entry.mtime = seconds_since_epoch(info);
        }
        entries.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(), entry_less);
    return true;
}

bool entry_less(const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    const std::size_t n = std::min(a.name.size(), b.name.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(a.name[i]);
        auto y = static_cast<unsigned char>(b.name[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
        if (x != y) return x < y;
    }
    return a.name.size() < b.name.size();
}

std::string parent_folder(const std::string& path) {
    if (path.empty() || path == "/") return {};
    return is_windows_path(path) ? windows_parent(path) : posix_parent(path);
}

std::string child_path(const std::string& folder, const std::string& name) {
    if (folder == "/" && is_drive_root(name)) return name;
    return is_windows_path(folder) ? windows_join(folder, name) : posix_join(folder, name);
}

std::string join_remote_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder == "/") return is_drive_root(name) ? name : "/" + name;
    const char sep = (folder.find('\\') != std::string::npos || (folder.size() > 1 && folder[1] == ':'))
                         ? '\\'
                         : '/';
    if (folder.back() == sep) return folder + name;
    return folder + sep + name;
}

std::string numbered_path(const std::string& path, int n) {
    const std::string trimmed = strip_trailing_slashes(path);
    const std::size_t slash = trimmed.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : trimmed.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty()) return {};
    std::string stem;
    std::string extension;
    split_name(name, stem, extension);
    return folder + stem + " (" + std::to_string(n) + ")" + extension;
}

std::string unique_path(const std::string& path, std::string* error) {
    if (!name_taken(path)) return path;
    for (int n = 2; n <= kMaxNameNumber; ++n) {
        const std::string candidate = numbered_path(path, n);
        if (candidate.empty()) break;
        if (!name_taken(candidate)) return candidate;
    }
    if (error != nullptr) *error = "no free name for " + path;
    return {};
}

bool move_to_free_name(const std::string& from, const std::string& target,
                       std::string& final_path, std::string& error) {
    bool plain_rename = true;  // false once the file system refuses the no-replace flag
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        const std::string candidate = n == 1 ? target : numbered_path(target, n);
        if (candidate.empty()) break;
        if (plain_rename) {
            if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
                final_path = candidate;
                return true;
            }
            const int err = errno;
            if (err == EEXIST) continue;
            if (err != EINVAL && err != ENOSYS) {
                error = errno_text(err);
                return false;
            }
            plain_rename = false;
        }
        // A hard link never replaces an existing name either.
        if (link(from.c_str(), candidate.c_str()) == 0) {
            unlink(from.c_str());
            final_path = candidate;
            return true;
        }
        const int err = errno;
        if (err == EEXIST) continue;
        error = errno_text(err);
        return false;
    }
    error = "no free name for " + target;
    return false;
}

bool safe_entry_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// ------------------------------------------------------------ partial files

namespace {

constexpr const char* kPartialMark = "user.qev-connect.partial";
constexpr const char kPartialMarkValue[] = "host";

// A write lock on the whole file, held by the open file description (so a
// second descriptor of the same process conflicts with it too).
struct flock whole_file_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// name is the partial-file name "<base><suffix>" or "<base> (N)<suffix>" with
// N from 2 to kMaxNameNumber written without leading zeros.
bool is_partial_name(const std::string& name, const std::string& base, const std::string& suffix) {
    if (name == base + suffix) return true;
    const std::string head = base + " (";
    const std::string tail = ")" + suffix;
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 4 || digits[0] == '0') return false;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
    }
    const int n = std::atoi(digits.c_str());
    return n >= 2 && n <= kMaxNameNumber;
}

// Whether the entry opened as fd is a partial file that its writer left: a
// regular file of the acting user, marked, with nobody holding its lock.
bool left_behind(int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || st.st_uid != thread_fs_uid()) return false;
    char value[sizeof kPartialMarkValue] = {};
    const ssize_t got = ::fgetxattr(fd, kPartialMark, value, sizeof value);
    if (got != static_cast<ssize_t>(sizeof kPartialMarkValue - 1) ||
        std::memcmp(value, kPartialMarkValue, sizeof kPartialMarkValue - 1) != 0) {
        return false;
    }
    struct flock probe = whole_file_lock(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
}

}  // namespace

bool claim_partial_file(int fd) {
    struct flock lock = whole_file_lock(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
    return ::fsetxattr(fd, kPartialMark, kPartialMarkValue, sizeof kPartialMarkValue - 1, 0) == 0;
}

void release_partial_file(int fd) {
    ::fremovexattr(fd, kPartialMark);
}

bool remove_partial_file(int dir_fd, const std::string& name, const struct stat& created) {
    struct stat now {};
    return ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == created.st_dev &&
           now.st_ino == created.st_ino && ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

int remove_stale_partial_files(const std::string& target, const std::string& suffix) {
    const std::string path = strip_trailing_slashes(target);
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return 0;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = path.substr(slash + 1);
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR* dir = ::fdopendir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (dir == nullptr) {
        ::close(dir_fd);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        if (is_partial_name(entry->d_name, base, suffix)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);

    int removed = 0;
    for (const std::string& name : names) {
        // Opened without following a link or waiting on a FIFO, and checked
        // through the descriptor; the name must still lead to that file when
        // it is deleted.
        const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && left_behind(fd, st) && remove_partial_file(dir_fd, name, st)) ++removed;
        ::close(fd);
    }
    ::close(dir_fd);
    return removed;
}

}  // namespace remote
