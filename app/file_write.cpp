#include "app/file_write.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/fd.h"

namespace remote {

namespace {

// Makes every missing folder of path, new ones with mode 0700; errors are
// left to the open that follows.
void make_parents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads from the descriptor's position until its end or until out holds
// limit bytes; false on a read error.
bool read_up_to(int fd, size_t limit, std::string& out) {
    out.assign(limit, '\0');
    size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::read(fd, out.data() + done, limit - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return true;
}

// Reads the last limit bytes of a file of size bytes, from the first line
// after the cut.
bool read_tail(int fd, off_t size, size_t limit, std::string& text) {
    if (::lseek(fd, size - static_cast<off_t>(limit), SEEK_SET) < 0 || !read_up_to(fd, limit, text)) return false;
    const size_t line_end = text.find('\n');
    text.erase(0, line_end == std::string::npos ? text.size() : line_end + 1);
    return true;
}

// Reads up to limit bytes from the start; a longer file keeps its whole
// lines within the limit.
bool read_head(int fd, size_t limit, std::string& text, bool& cut) {
    if (!read_up_to(fd, limit + 1, text)) return false;
    cut = text.size() > limit;
    if (cut) {
        const size_t line_end = text.rfind('\n', limit - 1);
        text.resize(line_end == std::string::npos ? 0 : line_end + 1);
    }
    return true;
}

}  // namespace

bool sync_folder(const std::string& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0 && ::fsync(fd.get()) == 0) return true;
    std::fprintf(stderr, "cannot flush the folder %s: %s\n", folder.c_str(), std::strerror(errno));
    return false;
}

bool write_file_atomic(const std::string& path, const std::string& bytes) {
    if (path.empty()) return false;
    make_parents(path);
    // A fresh temporary file of our own per write (mode 0600, created
    // exclusively): two processes that replace the same target never write
    // into one temporary file, and nothing planted under a temporary name is
    // ever written through.
    std::string temp = path + ".tmp.XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    const bool written = write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    if (!fd.close() || !written) {
        ::unlink(temp.c_str());
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The new content is in place; only its survival of a crash depends on
    // the folder's flush.
    sync_folder(folder_of(path));
    return true;
}

int open_own_file(const std::string& path, int flags, mode_t mode) {
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (fd.get() < 0) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return -1;
    return fd.release();
}

OwnFile read_own_file(const std::string& path, size_t limit, KeepPart part) {
    OwnFile file;
    Fd fd(open_own_file(path, O_RDONLY));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return file;
    bool read = false;
    if (part == KeepPart::tail && limit > 0 && st.st_size > static_cast<off_t>(limit)) {
        read = read_tail(fd.get(), st.st_size, limit, file.text);
        file.cut = true;
    } else {
        read = read_head(fd.get(), limit, file.text, file.cut);
    }
    if (!read) return OwnFile{};
    file.found = true;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    return file;
}

bool set_aside_cut_file(const std::string& path, const OwnFile& read) {
    if (!read.found || !read.cut) return true;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (st.st_dev != read.device || st.st_ino != read.inode) return true;
    const std::string aside = path + ".bad";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        std::fprintf(stderr, "%s could not be read whole and cannot be kept as %s: %s\n", path.c_str(),
                     aside.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(stderr, "%s could not be read whole: the original is kept as %s\n", path.c_str(), aside.c_str());
    return true;
}

}  // namespace remote
