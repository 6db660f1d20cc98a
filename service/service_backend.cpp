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

// The running service holds a lock on its pid file; the lock, not the
// file, tells that it runs (a file left behind by a killed service is
// stale). The pid is read only while the lock is held by someone else.
bool running_service_pid(long& pid) {
    Fd fd(::open(service_pid_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return false;
    char buffer[32] = {};
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer - 1);
    pid = 0;
    if (got > 0) pid = std::strtol(buffer, nullptr, 10);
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
        long pid = 0;
        if (!running_service_pid(pid)) return true;
        // Only the service program itself is ever signalled.
        if (!is_service_process(pid)) return false;
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        long still = 0;
        for (int i = 0; i < 100; ++i) {
            if (!running_service_pid(still)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (is_service_process(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        for (int i = 0; i < 50; ++i) {
            if (!running_service_pid(still)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    ServiceState state() override {
        struct stat st {};
        if (::stat(plain_registration_path().c_str(), &st) != 0) return ServiceState::not_installed;
        long pid = 0;
        return running_service_pid(pid) ? ServiceState::running : ServiceState::stopped;
    }

private:
    // Starts "program run" in a session of its own, detached from the
    // caller (twice forked, so that init adopts it).
    static bool start_detached(const std::string& program, std::string& error) {
        const std::vector<std::string> env_strings = service_environment();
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

std::string service_pid_path() { return machine_run_dir() + "/service.pid"; }

std::string plain_registration_path() { return install_dir() + "/qev-connect-service.registered"; }

bool is_service_process(long pid) {
    if (pid <= 0) return false;
    std::string exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
        exe.resize(exe.size() - deleted.size());
    }
    if (exe != install_dir() + "/qev-connect-service") return false;
    // A zombie has ended already.
    std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    Fd fd(::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[512] = {};
    const ssize_t got = fd.get() >= 0 ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
    if (got <= 0) return false;
    const char* close_paren = std::strrchr(buffer, ')');
    return close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] != 'Z';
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
