/*
 * Gives the service its file helpers: reading a whole file under a size cap, creating the data
 * folder with set owner and modes, opening only regular files without following links, walking a
 * path from "/" while following only root-owned links, appending time-stamped lines to a rotating
 * log, and rewriting one key=value line of a settings file atomically. open_regular_file is the
 * common gate for read_whole and service_log_in, and open_parent_folder relies on split_path and
 * read_roots_link. Failures come back as errno values or kNotRegularFile, which open_error_text
 * turns into text.
 */
#include "service/service_data.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fd.h"
#include "app/file_write.h"
#include "app/platform.h"

namespace remote {

// Retries EINTR and returns false on a read error or as soon as out grows past max_bytes, so a
// file of exactly max_bytes passes. On false, out keeps what was read so far, and an oversize
// failure leaves errno untouched.
bool read_to_end(int fd, std::string& out, std::size_t max_bytes) {
    out.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > max_bytes) return false;
    }
}

namespace {

// Makes path and its missing parents (new levels 0755).
bool make_folders(const std::string& path, int& error) {
    // The search starts at pos + 1, so a leading slash never yields a prefix. For "/var/x/public"
    // it tries "/var", "/var/x", then the whole path. EEXIST is tolerated at every level, so the
    // stat at the end is what rejects a non-folder at path itself.
    std::string prefix;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        prefix = path.substr(0, pos);
        if (prefix.empty()) continue;
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            error = errno;
            return false;
        }
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    return true;
}

// Sets a folder's owner (the effective user) and mode without following a
// symbolic link in its place.
bool set_folder_rules(const std::string& path, mode_t mode, int& error) {
    // O_NOFOLLOW makes a link in place of the folder fail, and fchmod acts on the very folder
    // whose owner was just checked.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        error = errno;
        return false;
    }
    // A folder of another user may hold what that user planted: never taken over.
    if (st.st_uid != ::geteuid()) {
        error = EPERM;
        return false;
    }
    if (::fchmod(fd.get(), mode) != 0) {
        error = errno;
        return false;
    }
    return true;
}

// Reads a settings file whole; false with error set (ENOENT for a missing
// file, EFBIG for one above 16 MiB) otherwise.
bool read_whole(const std::string& path, std::string& out, int& error) {
    // errno is cleared first so that a size overflow, where read_to_end sets no errno, is reported
    // as EFBIG.
    Fd fd(open_regular_file(AT_FDCWD, path, O_RDONLY, 0, error));
    if (fd.get() < 0) return false;
    errno = 0;
    if (!read_to_end(fd.get(), out, 16u << 20)) {
        error = errno != 0 && errno != EINTR ? errno : EFBIG;
        return false;
    }
    return true;
}

}  // namespace

std::string install_dir() {
    const char* value = std::getenv("QEV_CONNECT_INSTALL_DIR");
    // Only an absolute value is accepted. An unset or relative variable falls back to the fixed
    // path.
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string("/opt/qev-connect");
}

bool prepare_data_folder(std::string& error) {
    // Parents are made 0755 by make_folders, then the folder itself is narrowed to 0700 while its
    // public subfolder stays 0755. Both must already be owned by the effective user.
    const std::string folder = machine_data_dir();
    const std::string pub = folder + "/public";
    int code = 0;
    if (!make_folders(pub, code)) {
        error = "cannot create " + folder + ": " + system_error_text(code);
        return false;
    }
    if (!set_folder_rules(folder, 0700, code) || !set_folder_rules(pub, 0755, code)) {
        error = "cannot set the folder's access rights: " + system_error_text(code);
        return false;
    }
    return true;
}

int open_regular_file(int dir_fd, const std::string& name, int flags, mode_t mode, int& error) {
    // O_NONBLOCK is always added so that opening a FIFO cannot hang. Once the file is known to be
    // regular, the flag is removed again unless the caller asked for it. The caller owns the
    // returned descriptor.
    Fd fd(::openat(dir_fd, name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
    struct stat st {};
    if (fd.get() < 0) {
        error = errno;
        // A FIFO without a reader (ENXIO) and a link (ELOOP) are there, but are no file of ours.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            error = kNotRegularFile;
        }
        return -1;
    }
    if (::fstat(fd.get(), &st) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        error = kNotRegularFile;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd.get(), F_GETFL);
        if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
            error = errno;
            return -1;
        }
    }
    return fd.release();
}

namespace {

// The components of path, in order.
void split_path(const std::string& path, std::vector<std::string>& parts) {
    // Empty and "." components are dropped and ".." is kept; parts is appended to, not cleared.
    // For example "/a//./b/" gives "a", "b".
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos && path.compare(pos, end - pos, ".") != 0) parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
}

// Reads the link name in the folder dir when only root can have made it or
// can change it; false with error set otherwise.
bool read_roots_link(int dir, const std::string& name, std::string& target, int& error) {
    // ENOTDIR here means the entry that failed to open as a folder is no link at all, so the walk
    // cannot continue through it. A result that fills the whole buffer is refused as possibly cut
    // short.
    struct stat folder {};
    struct stat link {};
    if (::fstat(dir, &folder) != 0 || ::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISLNK(link.st_mode)) {
        error = ENOTDIR;
        return false;
    }
    if (link.st_uid != 0 || folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = EPERM;
        return false;
    }
    char buffer[4096];
    const ssize_t size = ::readlinkat(dir, name.c_str(), buffer, sizeof buffer);
    if (size <= 0 || static_cast<std::size_t>(size) >= sizeof buffer) {
        error = size < 0 ? errno : ENAMETOOLONG;
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(size));
    return true;
}

}  // namespace

// Returns a descriptor for the folder holding the last component and sets name to that component,
// which is not itself opened or checked. The caller owns the descriptor. Every folder step uses
// O_NOFOLLOW, and a link is expanded only when read_roots_link accepts it; its components are
// pushed in front of the rest.
int open_parent_folder(const std::string& path, std::string& name, int& error) {
    std::vector<std::string> left;  // the components still to walk, the next one last
    split_path(path, left);
    if (path.empty() || path[0] != '/' || left.empty()) {
        error = EINVAL;
        return -1;
    }
    std::reverse(left.begin(), left.end());
    std::optional<Fd> current;
    current.emplace(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int links = 0;
    while (current->get() >= 0) {
        const std::string part = left.back();
        left.pop_back();
        if (left.empty()) {
            name = part;
            return current->release();
        }
        const int next =
            ::openat(current->get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (next >= 0) {
            current.emplace(next);
            continue;
        }
        std::string target;
        if (errno != ELOOP && errno != ENOTDIR) {
            error = errno;
            return -1;
        }
        // For "/etc/x/y" where x is a root link to "/srv/z", left becomes y, z, srv with srv next,
        // and the walk restarts at "/". A relative target instead goes on from the current folder.
        if (!read_roots_link(current->get(), part, target, error)) return -1;
        // Caps the number of expanded links at 40, so links that point at each other end with
        // ELOOP instead of looping forever.
        if (++links > 40) {
            error = ELOOP;
            return -1;
        }
        std::vector<std::string> more;
        split_path(target, more);
        left.insert(left.end(), more.rbegin(), more.rend());
        if (target[0] == '/') current.emplace(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    error = errno;
    return -1;
}

std::string open_error_text(int error) {
    return error == kNotRegularFile ? std::string("not a regular file") : system_error_text(error);
}

void service_log_in(const std::string& folder, const std::string& line, long long max_bytes) {
    const std::string path = folder + "/service.log";
    struct stat st {};
    // lstat measures a link itself, not its target. Rotation overwrites any earlier
    // service.log.old.
    if (::lstat(path.c_str(), &st) == 0 && st.st_size > max_bytes) {
        ::rename(path.c_str(), (folder + "/service.log.old").c_str());
    }
    int error = 0;
    // open_regular_file refuses a link or a non-regular file here, and any failure silently drops
    // the line.
    Fd fd(open_regular_file(AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT, 0600, error));
    if (fd.get() < 0) return;
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::string text = stamp + line + "\n";
    // One write, so that a line is never torn by another writer.
    const ssize_t wrote = ::write(fd.get(), text.data(), text.size());
    (void)wrote;
}

// Replaces each "%s" with a, then b; a third "%s" becomes nothing, and every other character,
// including a lone "%", is copied as is. "started %s" with a = "x" gives "started x".
void service_log(const char* format, const std::string& a, const std::string& b) {
    // The service's formats hold at most two "%s" and nothing else.
    std::string line;
    const std::string* args[2] = {&a, &b};
    int next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            if (next < 2) line += *args[next++];
            ++p;
        } else {
            line += *p;
        }
    }
    service_log_in(machine_data_dir(), line);
}

// A missing file counts as empty, but any other read failure aborts. Every line starting with key=
// is removed, CRLF endings become LF, and the new line goes last, so "a=1\r\nb=2" with key a and
// value 3 becomes "b=2\na=3\n". An empty value only removes the key.
bool set_setting_line(const std::string& path, const std::string& key, const std::string& value,
                      std::string* reason) {
    std::string old_text;
    int error = 0;
    if (!read_whole(path, old_text, error)) {
        if (error != ENOENT) {
            if (reason != nullptr) *reason = path + ": " + open_error_text(error);
            return false;
        }
        old_text.clear();
    }
    const std::string prefix = key + "=";
    std::string text;
    std::size_t pos = 0;
    while (pos < old_text.size()) {
        std::size_t end = old_text.find('\n', pos);
        if (end == std::string::npos) end = old_text.size();
        std::string line = old_text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, prefix.size(), prefix) != 0) text += line + "\n";
        pos = end + 1;
    }
    if (!value.empty()) text += prefix + value + "\n";
    if (write_file_atomic(path, text)) return true;
    if (reason != nullptr) *reason = "cannot replace " + path;
    return false;
}

// Uses the GNU strerror_r, which returns a pointer that may not be buffer. Empty or "Unknown
// error" text becomes "error N".
std::string system_error_text(int code) {
    char buffer[256];
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    const std::string result = text != nullptr ? text : "";
    if (result.empty() || result.rfind("Unknown error", 0) == 0) return "error " + std::to_string(static_cast<unsigned>(code));
    return trim_message_end(result);
}

// Strips any mix of trailing newlines, carriage returns and periods.
std::string trim_message_end(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
    return text;
}

}  // namespace remote
