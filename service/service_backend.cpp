#include "service/service_backend.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/fd.h"
#include "app/file_write.h"
#include "app/platform.h"
#include "service/service_data.h"

extern char** environ;

namespace remote {

namespace {

constexpr const char* kUnitName = "qev-connect.service";

std::string read_link(const std::string& path) {
    char buffer[4096];
    const ssize_t got = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// The environment of programs the service starts: a fixed search path and
// the folder overrides of this process, nothing else of the caller's.
std::vector<std::string> service_environment() {
    std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "QEV_CONNECT_", 12) == 0) env.emplace_back(*entry);
    }
    return env;
}

// Runs a program with arguments and waits for it; its exit code, or -1 when
// it could not be run.
int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with arguments and returns the first line of its standard
// output (at most a few hundred bytes are read); empty when it could not be run.
std::string program_output_line(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) ::dup2(null, 0);
        ::dup2(write_end.get(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    write_end.close();
    std::string text;
    char buffer[256];
    while (text.size() < 512) {
        const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    read_end.close();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

std::string systemctl() { return ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl"; }

class SystemdBackend : public ServiceBackend {
public:
    bool register_service(const std::string& program_path, std::string& error) override {
        if (!write_file_atomic(kSystemdUnitPath, systemd_unit_text(program_path)) ||
            ::chmod(kSystemdUnitPath, 0644) != 0) {
            error = "cannot write " + std::string(kSystemdUnitPath) + ": " + system_error_text(errno);
            return false;
        }
        run_program({systemctl(), "daemon-reload"});
        if (run_program({systemctl(), "enable", kUnitName}) != 0) {
            error = "systemctl enable failed";
            return false;
        }
        return true;
    }
    bool unregister_service(std::string& /*error*/) override {
        run_program({systemctl(), "disable", kUnitName});
        ::unlink(kSystemdUnitPath);
        run_program({systemctl(), "daemon-reload"});
        return true;
    }
    bool start(std::string& error) override {
        if (run_program({systemctl(), "start", kUnitName}) == 0) return true;
        error = "systemctl start failed";
        return false;
    }
    bool stop() override { return run_program({systemctl(), "stop", kUnitName}) == 0; }
    ServiceState state() override {
        struct stat st {};
        if (::stat(kSystemdUnitPath, &st) != 0) return ServiceState::not_installed;
        return service_state_from_active_state(program_output_line({systemctl(), "is-active", kUnitName}));
    }
};

// The fields of /proc/PID/stat after the command name: the state first
// (field 3), the start time at index 19 (field 22). Empty when unreadable.
std::vector<std::string> process_stat_fields(long pid) {
    Fd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[1024] = {};
    const ssize_t got = fd.get() >= 0 ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
    if (got <= 0) return {};
    const char* close_paren = std::strrchr(buffer, ')');
    if (close_paren == nullptr) return {};
    std::vector<std::string> fields;
    for (const char* at = close_paren + 1; *at != '\0';) {
        while (*at == ' ') ++at;
        const char* end = at;
        while (*end != ' ' && *end != '\0' && *end != '\n') ++end;
        if (end == at) break;
        fields.emplace_back(at, end);
        at = end;
    }
    return fields;
}

// The process's start time in clock ticks after boot; empty when it has
// ended (a zombie has too).
std::string live_start_time(long pid) {
    const std::vector<std::string> fields = process_stat_fields(pid);
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return {};
    return fields[19];
}

// True when the service has ended: the process that its pid file records
// is gone and nobody holds its lock (which a caller other than the
// service's user cannot look at).
bool service_ended() {
    if (recorded_service_pid() != 0) return false;
    Fd fd(::open(service_lock_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return fd.get() < 0 || ::flock(fd.get(), LOCK_SH | LOCK_NB) == 0;
}

// The process that was asked to stop, known by its pid and start time: the
// service lets go of its lock and pid file before its process has ended
// (what runs at exit may take a while), and a stop is over only when the
// process is gone too.
struct StoppingProcess {
    long pid = 0;
    std::string start_time;

    bool ended() const { return pid <= 0 || start_time.empty() || live_start_time(pid) != start_time; }
};

bool wait_for_end(const StoppingProcess& process, int deadline_ms) {
    for (int waited = 0;; waited += 50) {
        if (service_ended() && process.ended()) return true;
        if (waited >= deadline_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Makes the run folder when missing and keeps it writable for its owner
// only; false when it is a link or belongs to another user.
bool prepare_run_folder(const std::string& folder) {
    ::mkdir(folder.c_str(), 0755);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return st.st_uid == ::geteuid() && ::chmod(folder.c_str(), st.st_mode & 0755) == 0;
}

// Opens the lock file, a regular file of this user that nobody else may
// open; one that is not (left by an older version, or changed by hand) is
// replaced, so that nobody keeps a descriptor of it that counts.
int open_lock_file(const std::string& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
        struct stat st {};
        if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0) {
            return fd.release();
        }
        if (fd.get() < 0 && errno != ELOOP) return -1;
        ::unlink(path.c_str());
    }
    return -1;
}

// Replaces the pid file whole (readable by every user), so that a reader
// never sees it half written.
bool write_pid_file(const std::string& path, long pid, const std::string& start_time) {
    const std::string text = std::to_string(pid) + " " + start_time + "\n";
    std::string temp = path + ".tmp.XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    const bool written = ::fchmod(fd.get(), 0644) == 0 &&
                         ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!fd.close() || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

class PlainBackend : public ServiceBackend {
public:
    bool register_service(const std::string& program_path, std::string& error) override {
        if (!write_file_atomic(plain_registration_path(), program_path + "\n") ||
            ::chmod(plain_registration_path().c_str(), 0644) != 0) {
            error = "cannot write " + plain_registration_path() + ": " + system_error_text(errno);
            return false;
        }
        return true;
    }
    bool unregister_service(std::string& /*error*/) override {
        ::unlink(plain_registration_path().c_str());
        return true;
    }
    bool start(std::string& error) override {
        if (state() == ServiceState::running) return true;
        const std::string program = install_dir() + "/qev-connect-service";
        if (!start_detached(program, error)) return false;
        // The service writes its pid file when it runs; wait for that (up to
        // 30 s: a busy machine may take a while to start a program).
        for (int i = 0; i < 300; ++i) {
            if (state() == ServiceState::running) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        error = "the service did not start";
        return false;
    }
    bool stop() override {
        const long pid = recorded_service_pid();
        // Only the service program itself is ever signalled.
        if (pid > 0 && !is_service_process(pid)) return false;
        const StoppingProcess process{pid, pid > 0 ? live_start_time(pid) : std::string()};
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
        // Stopped when the lock is free too: every worker of the service
        // has ended.
        if (wait_for_end(process, 10000)) return true;
        if (pid > 0 && is_service_process(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        return wait_for_end(process, 5000);
    }
    ServiceState state() override {
        struct stat st {};
        if (::stat(plain_registration_path().c_str(), &st) != 0) return ServiceState::not_installed;
        return recorded_service_pid() > 0 ? ServiceState::running : ServiceState::stopped;
    }

private:
    // Starts "program run" in a session of its own, detached from the
    // caller (twice forked, so that init adopts it); it restarts its worker
    // when that fails, as systemd would.
    static bool start_detached(const std::string& program, std::string& error) {
        std::vector<std::string> env_strings = service_environment();
        env_strings.push_back(std::string(kRestartOnFailureVariable) + "=1");
        std::vector<char*> envp;
        for (const std::string& entry : env_strings) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        char run[] = "run";
        char* argv[] = {const_cast<char*>(program.c_str()), run, nullptr};
        const pid_t first = ::fork();
        if (first < 0) {
            error = system_error_text(errno);
            return false;
        }
        if (first == 0) {
            ::setsid();
            if (::fork() != 0) ::_exit(0);
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            if (::chdir("/") != 0) ::_exit(127);
            ::umask(022);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    }
};

}  // namespace

std::string service_lock_path() { return machine_run_dir() + "/service.lock"; }

std::string service_pid_path() { return machine_run_dir() + "/service.pid"; }

std::string plain_registration_path() { return install_dir() + "/qev-connect-service.registered"; }

ServiceClaim::~ServiceClaim() {
    if (recorded_) ::unlink(service_pid_path().c_str());
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool ServiceClaim::take(std::string& error) {
    const std::string folder = machine_run_dir();
    if (!prepare_run_folder(folder)) {
        error = "cannot use the folder " + folder;
        return false;
    }
    Fd lock(open_lock_file(service_lock_path()));
    if (lock.get() < 0) {
        error = "cannot use " + service_lock_path() + ": " + system_error_text(errno);
        return false;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        error = "the service runs already";
        return false;
    }
    const std::string start_time = live_start_time(::getpid());
    if (start_time.empty() || !write_pid_file(service_pid_path(), ::getpid(), start_time)) {
        error = "cannot write " + service_pid_path();
        return false;
    }
    lock_fd_ = lock.release();
    recorded_ = true;
    return true;
}

long recorded_service_pid() {
    Fd fd(::open(service_pid_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // Only the service's user (root) writes it.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return 0;
    char buffer[64] = {};
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (got <= 0) return 0;
    char* end = nullptr;
    const long pid = std::strtol(buffer, &end, 10);
    if (pid <= 0) return 0;
    // A pid alone is the file of an earlier version, which kept no start
    // time: its program must be the installed one.
    if (*end == '\n') return is_service_process(pid) ? pid : 0;
    if (*end != ' ') return 0;
    const char* start = end + 1;
    const char* start_end = std::strchr(start, '\n');
    if (start_end == nullptr || start_end == start) return 0;
    const std::string live = live_start_time(pid);
    return !live.empty() && live == std::string(start, start_end) ? pid : 0;
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool is_service_process(long pid) {
    if (pid <= 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string program = install_dir() + "/qev-connect-service";
    struct stat running {};
    struct stat installed {};
    if (::stat((proc + "/exe").c_str(), &running) != 0) return false;
    bool ours = ::stat(program.c_str(), &installed) == 0 && same_file(running, installed);
    if (!ours && running.st_nlink == 0) {
        // A program replaced while it ran: its old file has no name left;
        // the folder it ran from must be the install folder.
        std::string exe = read_link(proc + "/exe");
        const std::string deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
            exe.resize(exe.size() - deleted.size());
        }
        const std::size_t slash = exe.rfind('/');
        struct stat folder {};
        struct stat install_folder {};
        ours = slash != std::string::npos && exe.compare(slash + 1, std::string::npos, "qev-connect-service") == 0 &&
               ::stat(exe.substr(0, slash == 0 ? 1 : slash).c_str(), &folder) == 0 &&
               ::stat(install_dir().c_str(), &install_folder) == 0 && same_file(folder, install_folder);
    }
    // A zombie has ended already.
    return ours && !live_start_time(pid).empty();
}

std::string systemd_unit_text(const std::string& program_path) {
    return "[Unit]\n"
           "Description=Remote access to this computer with Qev Connect, also at the sign-in screen.\n"
           "After=systemd-logind.service display-manager.service\n"
           "StartLimitIntervalSec=3600\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" + program_path + " run\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "KillMode=mixed\n"
           "TimeoutStopSec=10\n"
           "\n"
           "[Install]\n"
           "WantedBy=graphical.target\n";
}

ServiceState service_state_from_active_state(std::string_view word) {
    // A service that is starting (or reloading) runs for the watch: it
    // hosts in a moment, and the App must not start a host of its own.
    return word == "active" || word == "activating" || word == "reloading" ? ServiceState::running
                                                                           : ServiceState::stopped;
}

bool service_running() { return make_service_backend()->state() == ServiceState::running; }

std::unique_ptr<ServiceBackend> make_service_backend() {
    const char* choice = std::getenv("QEV_CONNECT_SERVICE_BACKEND");
    struct stat st {};
    const bool plain = (choice != nullptr && std::strcmp(choice, "plain") == 0) ||
                       ::lstat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode);
    if (plain) return std::make_unique<PlainBackend>();
    return std::make_unique<SystemdBackend>();
}

}  // namespace remote
