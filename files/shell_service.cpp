#include "files/shell_service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "app/platform.h"
#include "files/fs_helpers.h"
#include "files/process_guardian.h"
#include "transport/socket.h"

extern char** environ;

namespace remote {

namespace {

constexpr const char* kNobodySignedIn = "nobody is signed in at that computer";
constexpr const char* kCannotCreatePipes = "cannot create pipes";
constexpr const char* kCannotStart = "cannot start the shell";

// How long an ended shell's last output and exit are waited for.
constexpr int64_t kExitWaitUs = 2'000'000;
// Pause while the connection has too much queued.
constexpr int kBackPressureNapMs = 5;

constexpr uint16_t kDefaultColumns = 80;
constexpr uint16_t kDefaultRows = 24;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void put_u32_at(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Raw system calls for the child after fork: they change the calling (and
// only) thread and are safe there, unlike the C library's versions.
long raw_setgroups(std::size_t count, const gid_t* groups) {
#ifdef SYS_setgroups32
    return ::syscall(SYS_setgroups32, count, groups);
#else
    return ::syscall(SYS_setgroups, count, groups);
#endif
}
long raw_setresgid(gid_t gid) {
#ifdef SYS_setresgid32
    return ::syscall(SYS_setresgid32, gid, gid, gid);
#else
    return ::syscall(SYS_setresgid, gid, gid, gid);
#endif
}
long raw_setresuid(uid_t uid) {
#ifdef SYS_setresuid32
    return ::syscall(SYS_setresuid32, uid, uid, uid);
#else
    return ::syscall(SYS_setresuid, uid, uid, uid);
#endif
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool usable_shell(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<gid_t> tty_group() {
    std::vector<char> buffer(4096);
    for (int attempt = 0; attempt < 6; ++attempt) {
        group entry{};
        group* found = nullptr;
        const int rc = getgrnam_r("tty", &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return found->gr_gid;
    }
    return std::nullopt;
}

bool env_name_is(const char* entry, const char* name) {
    const std::size_t length = std::strlen(name);
    return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

}  // namespace

// Everything the child needs, made before fork: after fork the child may only
// make system calls, so nothing there allocates or looks anything up.
struct ShellProcess::Launch {
    uint16_t columns = kDefaultColumns;
    uint16_t rows = kDefaultRows;
    bool switch_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string shell;
    std::string home;
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;

    // Hand-over of the start's result from the command line's thread:
    // guards done, ok and error; done_signal is waited on with it.
    Mutex mutex;
    std::condition_variable done_signal;
    bool done GUARDED_BY(mutex) = false;
    bool ok GUARDED_BY(mutex) = false;
    std::string error GUARDED_BY(mutex);
};

// ---------------------------------------------------------------------------
// ShellService

ShellService::ShellService(Connection& connection) : connection_(connection) {}

ShellService::~ShellService() {
    MutexLock lock(mutex_);
    // All command lines hang up at once, then each is waited for.
    for (auto& entry : shells_) entry.second->request_stop();
    shells_.clear();
}

void ShellService::send_exit(uint32_t id, uint32_t code, const std::string& text) {
    PayloadWriter writer;
    writer.put_u32(id).put_u32(code).put_string(text);
    connection_.send(MessageType::ShellExit, writer.bytes);
}

void ShellService::handle(const Message& message, bool allowed) {
    try {
        PayloadReader reader(message.payload);
        const uint32_t id = reader.get_u32();
        if (!reader.ok) return;
        switch (static_cast<MessageType>(message.type)) {
            case MessageType::ShellOpen:
                open(id, reader, allowed);
                break;
            case MessageType::ShellInput: {
                if (!allowed) return;
                const std::size_t size = reader.remaining();
                if (size > kMaxInput) return;
                MutexLock lock(mutex_);
                auto found = shells_.find(id);
                if (found == shells_.end()) return;
                found->second->write(message.payload.data() + reader.pos, size);
                break;
            }
            case MessageType::ShellClose: {
                std::unique_ptr<ShellProcess> closing;
                {
                    MutexLock lock(mutex_);
                    auto found = shells_.find(id);
                    if (found == shells_.end()) return;
                    closing = std::move(found->second);
                    shells_.erase(found);
                }
                closing.reset();  // ends it and everything it started, without ShellExit
                break;
            }
            default:
                break;
        }
    } catch (const std::exception&) {
        // Out of memory: the request is dropped and the session goes on.
    }
}

void ShellService::open(uint32_t id, PayloadReader& reader, bool allowed) {
    // The size is optional: a ShellOpen with the id alone gets 80 x 24.
    const uint16_t columns = reader.get_u16();
    const uint16_t rows = reader.get_u16();
    if (!allowed) {
        send_exit(id, 1, "not allowed in this session");
        return;
    }
    MutexLock lock(mutex_);
    if (shells_.count(id) != 0 || shells_.size() >= kMaxShells) {
        send_exit(id, 1, "too many command lines");
        return;
    }
    auto shell = std::make_unique<ShellProcess>(connection_, id);
    std::string error;
    if (!shell->start(reader.ok ? columns : 0, reader.ok ? rows : 0, error)) {
        send_exit(id, 1, error);
        return;
    }
    shells_.emplace(id, std::move(shell));
}

// ---------------------------------------------------------------------------
// ShellProcess

ShellProcess::ShellProcess(Connection& connection, uint32_t id) : connection_(connection), id_(id) {}

ShellProcess::~ShellProcess() { terminate(); }

bool ShellProcess::connection_ended() const {
    return connection_.closing.load() || connection_.closed.load();
}

bool ShellProcess::output_allowed() const {
    return !connection_ended() && connection_.queued_bytes.load() <= ShellService::kQueueLimit;
}

void ShellProcess::wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool ShellProcess::start(uint16_t columns, uint16_t rows, std::string& error) {
    auto launch = std::make_shared<Launch>();
    launch->columns = columns != 0 ? columns : kDefaultColumns;
    launch->rows = rows != 0 ? rows : kDefaultRows;

    // Who the shell runs as, and where it starts.
    UserAccount account;
    if (running_as_system()) {
        ConsoleUserScope scope;
        if (!scope.ok || !scope.impersonated) {
            error = kNobodySignedIn;
            return false;
        }
        if (!find_user_account(scope.uid(), account)) {
            error = kNobodySignedIn;
            return false;
        }
        launch->home = user_profile_dir();  // the signed-in user's home
        launch->switch_user = true;
        launch->uid = account.uid;
        launch->gid = account.gid;
        launch->groups = account.groups;
    } else {
        if (!find_user_account(::geteuid(), account)) {
            account.uid = ::geteuid();
            account.gid = ::getegid();
            const char* user = std::getenv("USER");
            account.name = user != nullptr && *user != '\0' ? user : std::to_string(account.uid);
        }
        launch->home = user_profile_dir();
    }
    launch->shell = usable_shell(account.shell) ? account.shell : "/bin/sh";
    // A leading '-' in the name makes it a login shell, which reads the
    // user's profile as a login at the console would.
    launch->argv_strings = {"-" + base_name(launch->shell)};

    const std::string path_default = account.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                                       : "/usr/local/bin:/usr/bin:/bin:/usr/games";
    auto& env = launch->env_strings;
    bool have_path = false;
    if (!launch->switch_user) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            if (env_name_is(*entry, "HOME") || env_name_is(*entry, "USER") || env_name_is(*entry, "LOGNAME") ||
                env_name_is(*entry, "SHELL") || env_name_is(*entry, "TERM") || env_name_is(*entry, "COLUMNS") ||
                env_name_is(*entry, "LINES")) {
                continue;
            }
            if (env_name_is(*entry, "PATH")) have_path = true;
            env.emplace_back(*entry);
        }
    }
    env.push_back("HOME=" + launch->home);
    env.push_back("USER=" + account.name);
    env.push_back("LOGNAME=" + account.name);
    env.push_back("SHELL=" + launch->shell);
    env.push_back("TERM=dumb");
    if (!have_path) env.push_back("PATH=" + path_default);

    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        error = kCannotCreatePipes;
        return false;
    }
    try {
        thread_ = std::thread([this, launch]() mutable { run_thread(std::move(launch)); });
    } catch (const std::exception&) {
        close_fd(wake_fd_);
        error = kCannotStart;
        return false;
    }
    {
        Launch& started = *launch;
        MutexLock lock(started.mutex);
        started.done_signal.wait(lock.unique_lock(), [&]() REQUIRES(started.mutex) { return started.done; });
        if (started.ok) return true;
        error = started.error;
    }
    thread_.join();
    close_fd(wake_fd_);
    return false;
}

void ShellProcess::run_thread(std::shared_ptr<Launch> launch) {
    bool started = false;
    try {
        std::string error;
        started = spawn(*launch, error);
        {
            MutexLock lock(launch->mutex);
            launch->ok = started;
            launch->error = error;
            launch->done = true;
        }
        launch->done_signal.notify_all();
        launch.reset();
        if (started) serve();
    } catch (...) {
        if (launch) {
            {
                MutexLock lock(launch->mutex);
                if (!launch->done) {
                    launch->ok = false;
                    launch->error = kCannotStart;
                    launch->done = true;
                }
            }
            launch->done_signal.notify_all();
        }
        if (!started) close_fd(master_);
        if (started) {
            // Nothing may outlive the command line, not even on this path.
            try {
                finish(false, false, true);
            } catch (...) {
                end_everything();
                ended_.store(true);
                close_fd(master_);
                close_fd(status_fd_);
            }
        }
    }
}

// The pipes between the host and the guardian. report: tells the host why
// the shell could not run; end-of-file without a word means it runs.
// control: the guardian ends everything when the host closes it. status:
// the shell's wait status from the guardian.
struct ShellProcess::SpawnPipes {
    int report[2] = {-1, -1};
    int control[2] = {-1, -1};
    int status[2] = {-1, -1};

    bool open() {
        return ::pipe2(report, O_CLOEXEC) == 0 && ::pipe2(control, O_CLOEXEC) == 0 &&
               ::pipe2(status, O_CLOEXEC) == 0;
    }
    // The guardian's ends, which the host gives up after the fork.
    void close_guardian_ends() {
        close_fd(report[1]);
        close_fd(control[0]);
        close_fd(status[1]);
    }
    void close_all() {
        for (int* p : {report, control, status}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    }
};

// The pointer arrays execve() takes, made before fork from the launch's
// strings.
struct ShellProcess::ExecArrays {
    std::vector<char*> argv;
    std::vector<char*> envp;
};

bool ShellProcess::spawn(Launch& launch, std::string& error) {
    const ExecArrays exec = exec_arrays(launch);
    // The guardian's table of processes: it may not allocate after the fork.
    guardian::ProcessTable table;
    char slave_name[128] = {0};
    if (!open_terminal(launch, slave_name, sizeof slave_name)) {
        error = kCannotCreatePipes;
        return false;
    }
    SpawnPipes pipes;
    if (!pipes.open()) {
        pipes.close_all();
        close_fd(master_);
        error = kCannotCreatePipes;
        return false;
    }
    const pid_t guardian_pid = ::fork();
    if (guardian_pid == 0) run_guardian(launch, exec, slave_name, pipes, table);
    return adopt_guardian(guardian_pid, pipes, error);
}

ShellProcess::ExecArrays ShellProcess::exec_arrays(Launch& launch) {
    ExecArrays exec;
    for (auto& s : launch.argv_strings) exec.argv.push_back(s.data());
    exec.argv.push_back(nullptr);
    for (auto& s : launch.env_strings) exec.envp.push_back(s.data());
    exec.envp.push_back(nullptr);
    return exec;
}

bool ShellProcess::open_terminal(const Launch& launch, char* slave_name, std::size_t name_size) {
    // The terminal. Its host side is opened here and never inherited; the
    // child opens the terminal side by name.
    master_ = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, slave_name, name_size) != 0) {
        close_fd(master_);
        return false;
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    winsize size{};
    size.ws_col = launch.columns;
    size.ws_row = launch.rows;
    ::ioctl(master_, TIOCSWINSZ, &size);
    if (launch.switch_user) {
        // The terminal belongs to the user it serves, as after a login.
        const std::optional<gid_t> tty = tty_group();
        if (::chown(slave_name, launch.uid, tty ? *tty : launch.gid) == 0) ::chmod(slave_name, 0620);
    }
    return true;
}

// Runs in the guardian after fork: system calls only, nothing allocates.
void ShellProcess::run_guardian(const Launch& launch, const ExecArrays& exec, const char* slave_name,
                                const SpawnPipes& pipes, guardian::ProcessTable& table) {
    const int keep[] = {pipes.report[1], pipes.control[0], pipes.status[1]};
    const int signals = guardian::prepare(keep, 3);
    int failure = signals < 0 ? errno : 0;
    const pid_t parent = ::getpid();
    const pid_t pid = failure == 0 ? ::fork() : -1;
    if (pid == 0) run_shell(launch, exec, slave_name, pipes.report[1], parent);
    if (pid < 0) {
        if (failure == 0) failure = errno;
        [[maybe_unused]] const ssize_t n = ::write(pipes.report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(pipes.report[1]);
    guardian::run(pipes.control[0], pipes.status[1], signals, pid, table);
}

// Runs in the shell's process after the second fork: system calls only,
// nothing allocates. Reports why the shell could not run on report.
void ShellProcess::run_shell(const Launch& launch, const ExecArrays& exec, const char* slave_name, int report,
                             pid_t parent) {
    guardian::reset_signals();
    int failure = 0;
    int slave = -1;
    if (::setsid() < 0 || (slave = ::open(slave_name, O_RDWR | O_NOCTTY)) < 0 ||
        ::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 ||
        ::dup2(slave, 2) < 0) {
        failure = errno;
    }
    if (failure == 0 && slave > 2) ::close(slave);
    if (failure == 0 && launch.switch_user &&
        (raw_setgroups(launch.groups.size(), launch.groups.data()) != 0 || raw_setresgid(launch.gid) != 0 ||
         raw_setresuid(launch.uid) != 0)) {
        failure = errno;
    }
    if (failure == 0) {
        // Set after the change of user, which clears it: should the
        // guardian be killed, the shell is hung up.
        ::prctl(PR_SET_PDEATHSIG, SIGHUP);
        if (::getppid() != parent) ::_exit(129);
#ifdef SYS_close_range
        // Nothing of the guardian reaches the shell.
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
        if (launch.home.empty() || ::chdir(launch.home.c_str()) != 0) {
            [[maybe_unused]] const int ignored = ::chdir("/");
        }
        ::execve(launch.shell.c_str(), exec.argv.data(), exec.envp.data());
        failure = errno;
    }
    [[maybe_unused]] const ssize_t n = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

// The host's side after the fork: keeps its ends of the pipes and waits for
// the report of whether the shell runs.
bool ShellProcess::adopt_guardian(pid_t guardian_pid, SpawnPipes& pipes, std::string& error) {
    pipes.close_guardian_ends();
    if (guardian_pid < 0) {
        pipes.close_all();
        close_fd(master_);
        error = kCannotStart;
        return false;
    }
    guardian_ = guardian_pid;
    control_fd_ = pipes.control[1];
    status_fd_ = pipes.status[0];
    ::fcntl(status_fd_, F_SETFL, ::fcntl(status_fd_, F_GETFL) | O_NONBLOCK);
    int failure = 0;
    ssize_t got;
    do {
        got = ::read(pipes.report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close_fd(pipes.report[0]);
    if (got > 0) {
        end_everything();
        close_fd(status_fd_);
        close_fd(master_);
        error = kCannotStart;
        return false;
    }
    return true;
}

void ShellProcess::end_everything() {
    if (guardian_ <= 0) return;
    // The guardian hangs up, then kills, everything below it, and exits.
    close_fd(control_fd_);
    int status = 0;
    while (::waitpid(guardian_, &status, 0) < 0 && errno == EINTR) {
    }
    guardian_ = -1;
}

bool ShellProcess::send_output(const uint8_t* piece, std::size_t size) {
    return connection_.send(static_cast<uint8_t>(MessageType::ShellOutput), 0, piece, size);
}

void ShellProcess::write_pending(bool& input_closed) {
    MutexLock lock(input_mutex_);
    while (!input_.empty()) {
        const ssize_t n = ::write(master_, input_.data(), input_.size());
        if (n > 0) {
            input_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        // The terminal is gone: nothing will read this input.
        input_.clear();
        input_closed = true;
        return;
    }
}

bool ShellProcess::shell_exited() {
    if (shell_gone_) return true;
    int status = 0;
    ssize_t got;
    do {
        got = ::read(status_fd_, &status, sizeof status);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof status)) {
        shell_status_ = status;
        shell_gone_ = true;
    } else if (got == 0 || (got < 0 && errno != EAGAIN)) {
        shell_gone_ = true;  // the guardian is gone, and the shell with it
    }
    return shell_gone_;
}

void ShellProcess::serve() {
    uint8_t buffer[4 + ShellService::kOutputPiece];
    put_u32_at(buffer, id_);
    bool exited = false;
    bool hung_up = false;
    bool input_closed = false;
    for (;;) {
        if (stopping_.load()) break;
        const bool reading = output_allowed();
        bool writing = false;
        if (!input_closed) {
            MutexLock lock(input_mutex_);
            writing = !input_.empty();
        }
        pollfd fds[3] = {};
        fds[0].fd = reading || writing ? master_ : -1;
        fds[0].events = static_cast<short>((reading ? POLLIN : 0) | (writing ? POLLOUT : 0));
        fds[1].fd = wake_fd_;
        fds[1].events = POLLIN;
        fds[2].fd = status_fd_;
        fds[2].events = POLLIN;
        int timeout = -1;
        if (!reading && !connection_ended()) timeout = kBackPressureNapMs;  // waiting for the queue to drain
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        }
        if (stopping_.load()) break;
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && shell_exited()) {
            exited = true;
            break;
        }
        const short events = fds[0].revents;
        if (reading && (events & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(master_, buffer + 4, ShellService::kOutputPiece);
            if (n > 0) {
                send_output(buffer, 4 + static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Every holder of the terminal's other side has closed it.
                hung_up = true;
                break;
            }
        }
        if (writing && (events & (POLLOUT | POLLHUP | POLLERR))) write_pending(input_closed);
    }
    finish(exited, hung_up, stopping_.load());
}

void ShellProcess::finish(bool exited, bool hung_up, bool stopping) {
    if (!stopping) {
        const int64_t deadline = now_us() + kExitWaitUs;
        // The terminal was hung up first: give the shell its moment to exit.
        while (!exited && !stopping_.load() && now_us() < deadline) {
            if (shell_exited()) {
                exited = true;
                break;
            }
            pollfd fds[2] = {{status_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>((deadline - now_us()) / 1000 + 1));
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
            }
        }
        // Whatever the shell left running ends with it (the shell too, when
        // it did not exit in time).
        end_everything();
        // The rest of the output: now nobody holds the terminal, and reading
        // ends with the hang-up.
        uint8_t buffer[4 + ShellService::kOutputPiece];
        put_u32_at(buffer, id_);
        while (!hung_up && !stopping_.load() && !connection_ended() && now_us() < deadline) {
            if (!output_allowed()) {
                ::poll(nullptr, 0, kBackPressureNapMs);
                continue;
            }
            pollfd fd{master_, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>((deadline - now_us()) / 1000 + 1));
            const ssize_t n = ::read(master_, buffer + 4, ShellService::kOutputPiece);
            if (n > 0) {
                send_output(buffer, 4 + static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
    } else {
        end_everything();
    }
    // The guardian reaped the shell and reported it before it exited.
    shell_exited();
    ended_.store(true);
    {
        MutexLock lock(input_mutex_);
        input_.clear();
    }
    close_fd(master_);
    close_fd(status_fd_);
    if (stopping || stopping_.load()) return;
    uint32_t code = 0;
    if (shell_status_ && WIFEXITED(*shell_status_)) {
        code = static_cast<uint32_t>(WEXITSTATUS(*shell_status_));
    } else if (shell_status_ && WIFSIGNALED(*shell_status_)) {
        code = 128u + static_cast<uint32_t>(WTERMSIG(*shell_status_));
    }
    PayloadWriter writer;
    writer.put_u32(id_).put_u32(code).put_string("");
    connection_.send(MessageType::ShellExit, writer.bytes);
}

void ShellProcess::write(const uint8_t* data, std::size_t size) {
    if (size == 0 || ended_.load()) return;
    {
        MutexLock lock(input_mutex_);
        if (std::memchr(data, 0x03, size) != nullptr) input_.clear();
        if (input_.size() + size > ShellService::kInputQueueLimit) return;
        input_.append(reinterpret_cast<const char*>(data), size);
    }
    wake();
}

void ShellProcess::request_stop() {
    stopping_.store(true);
    wake();
}

void ShellProcess::terminate() {
    request_stop();
    if (thread_.joinable()) thread_.join();
    close_fd(wake_fd_);
}

}  // namespace remote
