#include "tests/service/service_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace remote::test {

namespace {

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string service_program() { return QEV_SERVICE_PROGRAM; }

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const std::string& input, std::optional<RunAs> as,
                      const std::function<void(pid_t)>& on_start) {
    RunResult result;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "QEV_CONNECT_", 12) != 0) env_strings.emplace_back(*e);
    }
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (as) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) ::_exit(126);
            if (::chdir("/") != 0) ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (on_start) on_start(pid);
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t sent = 0;
    while (sent < input.size()) {
        const ssize_t wrote = ::write(in[1], input.data() + sent, input.size() - sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
    }
    ::close(in[1]);

    // Generous: a loaded machine may take long over a whole install.
    const int64_t deadline = now_ms() + 120000;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0 && now_ms() < deadline) {
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) ::close(fd.fd);
    }
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (now_ms() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::string shown;
            for (const std::string& arg : args) shown += " " + arg;
            ADD_FAILURE() << program << shown << " did not end in time; its errors: " << result.err;
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ServiceRoot::ServiceRoot() {
    // Other users (the non-root tests) must reach the programs' folders.
    ::chmod(temp_.path().c_str(), 0755);
    // The folders that every system has.
    for (const char* folder : {"/run", "/var", "/var/lib", "/opt"}) ::mkdir((temp_.path() + folder).c_str(), 0755);
}

ServiceRoot::~ServiceRoot() {
    // A service that a test left running is stopped before its folder goes.
    run({"uninstall"});
}

std::vector<std::string> ServiceRoot::env() const {
    return {"QEV_CONNECT_INSTALL_DIR=" + install_dir(), "QEV_CONNECT_DATA_DIR=" + data_dir(),
            "QEV_CONNECT_RUN_DIR=" + run_dir(), "QEV_CONNECT_SERVICE_BACKEND=plain",
            "QEV_CONNECT_CONSOLE_FILE=" + console_file()};
}

RunResult ServiceRoot::run(const std::vector<std::string>& args, const std::string& input, std::optional<RunAs> as,
                           const std::vector<std::string>& more_env) const {
    std::vector<std::string> environment = env();
    environment.insert(environment.end(), more_env.begin(), more_env.end());
    return run_program(service_program(), args, environment, input, as);
}

std::string ServiceRoot::log() const { return file_text(data_dir() + "/service.log"); }

bool wait_until(const std::function<bool()>& condition, int deadline_ms) {
    const int64_t deadline = now_ms() + deadline_ms;
    while (!condition()) {
        if (now_ms() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void write_authority(const std::string& path) {
    std::string entry;
    const auto add_field = [&entry](const std::string& bytes) {
        entry += static_cast<char>(bytes.size() >> 8);
        entry += static_cast<char>(bytes.size() & 0xFF);
        entry += bytes;
    };
    entry += "\xff\xff";  // FamilyWild
    add_field("");          // address
    add_field("");          // display number: any
    add_field("MIT-MAGIC-COOKIE-1");
    add_field("0123456789abcdef");
    write_file(path, entry);
    ::chmod(path.c_str(), 0600);
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace remote::test
