/*
 * Turns the raw command line into a start plan and computes the start-up paths, the window title
 * and sizes, and the main loop's wait. plan_start derives the log path through log_path. open_log
 * makes the log's folders with make_folders, sets an oversized log aside with rotate_log, then
 * moves standard error onto the file. take_over_folder also uses make_folders, for the new
 * folder's parent, before renaming or copying.
 */
#include "app/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/config_dir.h"
#include "app/file_write.h"

namespace remote {

namespace {

// "a/b" gives "a", "/x" gives "/", "name" gives "." and "a/b/" gives "a/b".
std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// stat follows links, so a link to a folder counts as a folder.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow links, so even a dangling link counts as present.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

StartPlan plan_start(int argc, char* const argv[], const std::string& default_folder,
                     const std::string& agent_folder) {
    StartPlan plan;
    plan.config_dir = default_folder;
    // Only looks: the option reader reads everything again later.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The value is not skipped, so "--config-dir --agent" takes "--agent" as the folder and
        // also sets the agent mode on the next turn.
        if (arg == "--config-dir" && i + 1 < argc) {
            plan.config_dir = argv[i + 1];
            plan.config_dir_given = true;
        } else if (arg == "--agent") {
            plan.agent = true;
        } else if (arg == "--session") {
            plan.session = true;
        }
    }
    if (plan.agent && !plan.config_dir_given) plan.config_dir = agent_folder;
    // Only a default run may take over the former folder.
    plan.take_over = !plan.config_dir_given && !plan.agent;
    plan.log_path = log_path(plan.config_dir, plan.agent, plan.session);
    plan.instance_name = plan.agent ? "qev-connect-agent" : "qev-connect";
    return plan;
}

std::string log_path(const std::string& folder, bool agent, bool session) {
    if (agent) return folder + "/public/agent.log";
    if (session) return folder + "/session.log";
    return folder + "/app.log";
}

std::string old_log_path(const std::string& path) { return path + ".old"; }

bool rotate_log(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A log of exactly kLogRotateBytes stays; rename replaces an existing ".old" file.
    if (static_cast<uint64_t>(st.st_size) <= kLogRotateBytes) return false;
    return ::rename(path.c_str(), old_log_path(path).c_str()) == 0;
}

bool make_folders(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string failed_level;
    if (!make_missing_levels(path, failed_level)) return false;
    // A path that exists but is not a folder is reported as ENOTDIR.
    if (!is_folder(path)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

bool open_log(const std::string& path, bool public_folder) {
    const std::string folder = parent_of(path);
    if (public_folder) {
        // Only the levels above "public" go through make_folders; "public" itself is made 0755,
        // and an existing one keeps its mode.
        if (!make_folders(parent_of(folder))) return false;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    } else if (!make_folders(folder)) {
        return false;
    }
    // A failed rotation is ignored; the log is opened and appended to either way.
    rotate_log(path);
    // A log that others may read never holds a secret; the user's own log
    // stays private. Only a regular file of ours is written to, and a FIFO
    // in its place never holds the start.
    const int fd = open_own_file(path, O_WRONLY | O_APPEND | O_CREAT, public_folder ? 0644 : 0600);
    if (fd < 0) return false;
    // Flushed first so that text still buffered reaches the old destination before the descriptor
    // changes.
    std::fflush(stderr);
    const bool moved = ::dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    ::close(fd);
    if (moved) std::setvbuf(stderr, nullptr, _IONBF, 0);
    return moved;
}

bool check_start_folder(const std::string& folder, std::string& error) {
    if (!check_config_dir(folder, error)) return false;
    const std::string settings = folder + "/settings.conf";
    const int fd = open_own_file(settings, O_RDONLY);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno == EPERM) {
        error = settings + " belongs to another user";
        return false;
    }
    return true;
}

TakeOver take_over_folder(const std::string& old_dir, const std::string& new_dir, std::string& error,
                          const RenameFn& rename_fn) {
    if (!is_folder(old_dir) || exists(new_dir)) return TakeOver::nothing;
    // The new folder's parent (such as ~/.config) may not exist yet on a
    // fresh account; without it neither the rename nor the copy could work.
    const std::string parent = parent_of(new_dir);
    if (!make_folders(parent)) {
        error = std::strerror(errno);
        return TakeOver::failed;
    }
    const int renamed = rename_fn ? rename_fn(old_dir.c_str(), new_dir.c_str())
                                  : ::rename(old_dir.c_str(), new_dir.c_str());
    // rename fails across file systems (EXDEV), and then the folder is copied instead.
    if (renamed == 0) return TakeOver::renamed;

    namespace fs = std::filesystem;
    std::error_code ec;
    fs::copy(old_dir, new_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) return TakeOver::copied;
    error = ec.message();
    std::error_code ignored;
    // The error from removing the half copy is dropped; the copy's own error is the one reported.
    fs::remove_all(new_dir, ignored);
    return TakeOver::failed;
}

std::string shown_target(const std::string& connect) {
    // "123456789" becomes "123 456 789"; "12345678a" or a ten-digit text is returned unchanged.
    if (connect.size() != 9) return connect;
    for (char c : connect)
        if (c < '0' || c > '9') return connect;
    return connect.substr(0, 3) + " " + connect.substr(3, 3) + " " + connect.substr(6, 3);
}

std::string window_title(const std::string& connect, bool session) {
    if (!session) return "Qev Connect";
    return shown_target(connect) + " - Qev Connect";
}

WindowSize window_size(int32_t width, int32_t height, bool session) {
    // If either number is below 1, both are replaced by the default size.
    if (width >= 1 && height >= 1) return {width, height};
    return session ? WindowSize{1280, 800} : WindowSize{900, 600};
}

WindowSize minimum_window_size(bool session) { return session ? WindowSize{640, 400} : WindowSize{600, 500}; }

bool video_driver_usable(const char* current, const char* requested) {
    if (!current) return false;
    const std::string driver = current;
    // Any driver other than these two is accepted; "offscreen" counts only when requested is also
    // "offscreen".
    if (driver != "offscreen" && driver != "dummy") return true;
    return requested && driver == requested;
}

uint32_t loop_wait_ms(uint32_t kit_next_ms) {
    // 0 becomes 1 and 40 becomes 16.
    if (kit_next_ms < 1) return 1;
    if (kit_next_ms > 16) return 16;
    return kit_next_ms;
}

}  // namespace remote
