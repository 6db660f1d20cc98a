#include "service/service_commands.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "app/fd.h"
#include "app/platform.h"
#include "app/settings.h"
#include "service/agent_supervisor.h"
#include "service/service_backend.h"
#include "service/service_data.h"
#include "service/service_keeper.h"

namespace remote {

namespace {

constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr const char* kPasswordOnStandardInput =
    "set-password takes the password on standard input, never as an argument: set-password -";
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// The settings that import-settings takes over; language, autostart, the
// pinned bars and the unattended password stay the agent's own.
constexpr std::array<const char*, 10> kImportedKeys = {"version", "ask_consent", "clipboard", "direct", "port",
                                                       "server",  "server_fp",   "fps",       "quality", "bandwidth"};

// The files that make a device's identity and settings, taken over by install.
constexpr std::array<const char*, 3> kIdentityFiles = {"key.pem", "cert.pem", "settings.conf"};

// The programs that install copies: the service itself and its agent.
constexpr std::array<const char*, 2> kInstalledPrograms = {"qev-connect-service", "qev-connect"};

std::string own_program_path() {
    char buffer[4096];
    const ssize_t got = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string data_file(const char* name) { return machine_data_dir() + "/" + name; }

void say_error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// The machine's settings could not be changed: the message, with the reason
// in the service's log. The exit code.
int settings_not_written(const std::string& reason) {
    service_log("cannot write the settings: %s", reason);
    say_error("cannot write the settings");
    return 1;
}

// Reads one line from standard input: the password, never from the command
// line. A terminal gets a prompt and does not echo what is typed. False on a
// read error, a line above 1024 bytes, or input that ends before anything
// was given (an empty line is an empty password, which clears).
bool read_password_from_stdin(std::string& password) {
    const bool terminal = ::isatty(0) == 1;
    termios saved {};
    if (terminal && ::tcgetattr(0, &saved) == 0) {
        std::fprintf(stderr, "password: ");
        std::fflush(stderr);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSAFLUSH, &quiet);
    }
    password.clear();
    bool ok = true;
    bool line = false;  // a line feed ended the password
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(0, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        if (got <= 0) break;
        if (c == '\n') {
            line = true;
            break;
        }
        if (password.size() >= kMaxPasswordBytes) {
            ok = false;
            break;
        }
        password.push_back(c);
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (terminal) {
        ::tcsetattr(0, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // Empty input is no password: only an empty line clears it.
    return ok && (line || !password.empty());
}

std::string pkexec_path() {
    const char* value = std::getenv("QEV_CONNECT_PKEXEC");
    return value != nullptr && value[0] == '/' ? std::string(value) : std::string("/usr/bin/pkexec");
}

// Runs this program again as root through pkexec with args (the command and
// its arguments), feeding input to its standard input when given. Its exit
// code, or 5 when no elevated run took place (no pkexec, refused, failed).
int run_elevated(const std::vector<std::string>& args, const std::string* input = nullptr) {
    const std::string pkexec = pkexec_path();
    const std::string self = own_program_path();
    if (self.empty() || ::access(pkexec.c_str(), X_OK) != 0) {
        say_error("administrator rights are needed");
        return 5;
    }
    std::vector<std::string> argv_strings = {pkexec, self};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_strings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int feed[2] = {-1, -1};
    if (input != nullptr && ::pipe2(feed, O_CLOEXEC) != 0) {
        say_error("administrator rights are needed");
        return 5;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (input != nullptr) ::dup2(feed[0], 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (input != nullptr) {
        ::close(feed[0]);
        Fd writer(feed[1]);
        if (pid > 0) {
            ::signal(SIGPIPE, SIG_IGN);
            std::size_t done = 0;
            while (done < input->size()) {
                const ssize_t wrote = ::write(writer.get(), input->data() + done, input->size() - done);
                if (wrote < 0 && errno == EINTR) continue;
                if (wrote <= 0) break;
                done += static_cast<std::size_t>(wrote);
            }
        }
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        say_error("administrator rights are needed");
        return 5;
    }
    // pkexec answers 126 when the user declined and 127 when not allowed
    // (or it could not run at all).
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code == 126 || code == 127) {
        say_error("administrator rights are needed");
        return 5;
    }
    return code;
}

// The user on whose behalf a root process reads a configuration folder: the
// one who ran pkexec, else the real user; nothing for a root caller.
std::optional<uid_t> calling_user() {
    if (::getuid() != 0) return ::getuid();
    const char* value = std::getenv("PKEXEC_UID");
    if (value != nullptr && value[0] != '\0') {
        char* end = nullptr;
        const unsigned long uid = std::strtoul(value, &end, 10);
        if (end != nullptr && *end == '\0' && uid < 0xFFFFFFFFul) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

// Opens folder one component at a time, from "/" (or from the working folder
// for a relative path), never through a symbolic link anywhere on the way,
// so that a link a user put in the middle of the path cannot lead elsewhere.
// -1 when a component is a link, no folder or cannot be opened.
int open_folder_without_links(const std::string& folder) {
    std::optional<Fd> current;
    current.emplace(::open(folder.compare(0, 1, "/") == 0 ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t pos = 0;
    while (current->get() >= 0 && pos < folder.size()) {
        std::size_t end = folder.find('/', pos);
        if (end == std::string::npos) end = folder.size();
        const std::string name = folder.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") continue;
        current.emplace(
            ::openat(current->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    return current->release();
}

// Whose files may be read from folder: the calling user's, or for a root
// caller the folder owner's (root's own files are always allowed).
bool allowed_owner(const std::string& folder, uid_t& uid) {
    if (auto caller = calling_user()) {
        uid = *caller;
        return true;
    }
    Fd dir(open_folder_without_links(folder));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return false;
    uid = st.st_uid;
    return true;
}

bool write_new_file(const std::string& path, const std::string& bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            fd.close();
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return fd.close();
}

bool same_folder(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool make_folders(const std::string& path, int& error) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string prefix = path.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            error = errno;
            return false;
        }
    }
    return true;
}

// Copies one program into the target folder: a new file beside the target,
// renamed over it, so that a program that runs from the old file keeps it.
bool copy_program(const std::string& source, const std::string& target, int& error) {
    Fd in(open_regular_file(AT_FDCWD, source, O_RDONLY, 0, error));
    if (in.get() < 0) {
        if (error == kNotRegularFile) error = EINVAL;
        return false;
    }
    std::string temp = target + ".new.XXXXXX";
    Fd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0) {
        error = errno;
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            ok = false;
            break;
        }
        if (got == 0) break;
        ssize_t done = 0;
        while (done < got) {
            const ssize_t wrote = ::write(out.get(), buffer + done, static_cast<std::size_t>(got - done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                error = wrote < 0 ? errno : EIO;
                ok = false;
                break;
            }
            done += wrote;
        }
        if (!ok) break;
    }
    if (ok && (::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0)) {
        error = errno;
        ok = false;
    }
    if (!out.close() && ok) {
        error = errno;
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// Copies the service program and its agent (when built) into the install
// folder; nothing when the program runs from there. Error text on failure.
bool copy_programs(std::string& error) {
    const std::string source = folder_of(own_program_path());
    const std::string target = install_dir();
    int code = 0;
    if (!make_folders(target, code)) {
        error = "cannot create " + target + ": " + system_error_text(code);
        return false;
    }
    if (same_folder(source, target)) return true;
    for (const char* name : kInstalledPrograms) {
        const std::string from = source + "/" + name;
        struct stat st {};
        if (std::strcmp(name, "qev-connect-service") != 0 && ::lstat(from.c_str(), &st) != 0) continue;
        if (!copy_program(from, target + "/" + name, code)) {
            error = "cannot copy " + from + ": " + system_error_text(code);
            return false;
        }
    }
    return true;
}

// Takes over the installing user's identity and settings when the data
// folder has no key yet; never over a file that is there.
void take_over_identity(const std::string& folder) {
    struct stat st {};
    if (folder.empty() || ::lstat(data_file("key.pem").c_str(), &st) == 0) return;
    uid_t owner = 0;
    if (!allowed_owner(folder, owner)) return;
    const SettingsLock lock(machine_data_dir());
    if (!lock.held()) return;
    for (const char* name : kIdentityFiles) {
        std::string bytes;
        if (!read_user_file(folder, name, owner, bytes) || !write_new_file(data_file(name), bytes)) continue;
        // Only this program sets the agent's unattended password: one in the
        // user's file would let viewers in without consent.
        if (std::strcmp(name, "settings.conf") == 0) {
            set_setting_line(data_file(name), "unattended_password", "");
        }
    }
}

volatile sig_atomic_t g_stop_write_fd = -1;

void on_stop_signal(int) {
    const int saved = errno;
    const char byte = 1;
    if (g_stop_write_fd >= 0) {
        const ssize_t wrote = ::write(g_stop_write_fd, &byte, 1);
        (void)wrote;
    }
    errno = saved;
}

bool is_root() { return ::geteuid() == 0; }

// A folder named on the command line as an absolute path, so that the
// elevated run, which may start elsewhere, finds the same folder. Links are
// left as they are: the reader refuses them itself.
std::string absolute_folder(const std::string& folder) {
    if (folder.empty() || folder[0] == '/') return folder;
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return folder;
    const std::string cwd = buffer;
    return cwd == "/" ? "/" + folder : cwd + "/" + folder;
}

// The arguments for the elevated run of a command, with the folders of
// "--from-config" made absolute.
std::vector<std::string> elevated_arguments(const std::string& command, std::vector<std::string> args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--from-config") args[i + 1] = absolute_folder(args[i + 1]);
    }
    args.insert(args.begin(), command);
    return args;
}

}  // namespace

void print_service_usage() {
    std::fputs("usage: qev-connect-service install [--from-config DIR] | uninstall | set-password - |\n"
               "                           clear-password | import-settings --from-config DIR | status | run\n",
               stderr);
}

std::string from_config_folder(const std::vector<std::string>& args) {
    std::string folder;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--from-config") folder = args[i + 1];
    }
    return folder;
}

bool read_user_file(const std::string& folder, const std::string& name, uid_t allowed_uid, std::string& out) {
    Fd dir(open_folder_without_links(folder));
    struct stat st {};
    if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) return false;
    if (st.st_uid != allowed_uid && st.st_uid != 0) return false;
    int error = 0;
    Fd fd(open_regular_file(dir.get(), name, O_RDONLY, 0, error));
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return false;
    if (st.st_uid != allowed_uid && st.st_uid != 0) return false;
    return read_to_end(fd.get(), out, kMaxSettingsBytes);
}

int install_service(const std::vector<std::string>& args) {
    const std::string folder = from_config_folder(args);
    std::unique_ptr<ServiceBackend> backend = make_service_backend();
    const bool existed = backend->state() != ServiceState::not_installed;
    if (existed && !backend->stop()) {
        say_error("the running service did not stop");
        return 1;
    }
    std::string error;
    std::string ignored;
    if (!prepare_data_folder(error) || !copy_programs(error)) {
        say_error(error);
        if (existed) backend->start(ignored);
        return 1;
    }
    take_over_identity(folder);
    if (!backend->register_service(install_dir() + "/qev-connect-service", error)) {
        say_error("cannot create the service: " + error);
        return 1;
    }
    int code = 0;
    if (!backend->start(error)) {
        say_error("installed, but it did not start: " + error);
        code = 1;
    }
    std::printf("installed in %s\n", install_dir().c_str());
    return code;
}

int uninstall_service() {
    std::unique_ptr<ServiceBackend> backend = make_service_backend();
    if (backend->state() != ServiceState::not_installed) {
        if (!backend->stop()) {
            say_error("the service did not stop");
            return 1;
        }
        std::string ignored;
        backend->unregister_service(ignored);
    }
    struct stat st {};
    if (::lstat(data_file("settings.conf").c_str(), &st) == 0) {
        const SettingsLock lock(machine_data_dir());
        if (lock.held()) set_setting_line(data_file("settings.conf"), "unattended_password", "");
    }
    std::printf("removed (this computer keeps its ID for a later install)\n");
    return 0;
}

int set_unattended_password(const std::string& password) {
    if (!password.empty() && password.size() < 8) {
        say_error("the password needs at least 8 characters");
        return 2;
    }
    std::string error;
    if (!prepare_data_folder(error)) {
        say_error(error);
        return 1;
    }
    const SettingsLock lock(machine_data_dir());
    if (!lock.held()) return settings_not_written(lock.error());
    std::string value;
    if (!password.empty() && !protect_setting_secret(password, value, data_file("secret.key"))) {
        return settings_not_written("cannot protect the password with " + data_file("secret.key"));
    }
    std::string reason;
    if (!set_setting_line(data_file("settings.conf"), "unattended_password", value, &reason)) {
        return settings_not_written(reason);
    }
    signal_named_event(kAgentReloadEvent);
    return 0;
}

int import_settings(const std::string& folder) {
    std::string error;
    if (!prepare_data_folder(error)) {
        say_error(error);
        return 1;
    }
    uid_t owner = 0;
    std::string text;
    if (!allowed_owner(folder, owner) || !read_user_file(folder, "settings.conf", owner, text)) {
        say_error("no settings in that folder");
        return 1;
    }
    const SettingsLock lock(machine_data_dir());
    if (!lock.held()) return settings_not_written(lock.error());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        for (const char* known : kImportedKeys) {
            std::string reason;
            if (key == known && !set_setting_line(data_file("settings.conf"), key, line.substr(equals + 1), &reason)) {
                return settings_not_written(reason);
            }
        }
    }
    signal_named_event(kAgentReloadEvent);
    return 0;
}

int service_status() {
    switch (make_service_backend()->state()) {
    case ServiceState::not_installed:
        std::printf("not installed\n");
        return 3;
    case ServiceState::running:
        std::printf("running\n");
        return 0;
    case ServiceState::stopped:
        break;
    }
    std::printf("stopped\n");
    return 0;
}

namespace {

// The service until SIGTERM, SIGINT or SIGHUP: keeps the agent running.
int serve_until_stopped() {
    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    Fd stop_read(stop_pipe[0]);
    Fd stop_write(stop_pipe[1]);
    g_stop_write_fd = stop_write.get();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(sig, &action, nullptr);
        sigaddset(&stops, sig);
    }
    // A worker of the plain backend's service starts with them blocked.
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    service_log("service started");
    {
        SupervisorOptions options;
        const char* agent = std::getenv("QEV_CONNECT_AGENT_PROGRAM");
        options.agent_program = agent != nullptr && agent[0] == '/' ? std::string(agent)
                                                                    : folder_of(own_program_path()) + "/qev-connect";
        options.stop_fd = stop_read.get();
        AgentSupervisor supervisor(std::move(options));
        supervisor.run();
    }
    service_log("service stopped");
    return 0;
}

}  // namespace

int run_service() {
    std::string error;
    prepare_data_folder(error);  // renewed at every start; the service runs without it too
    int code = 0;
    make_folders(machine_run_dir(), code);
    ServiceClaim claim;
    if (!claim.take(error)) {
        say_error(error);
        return 1;
    }
    if (restart_on_failure_wanted()) return keep_service_running(serve_until_stopped, service_restart_delays());
    return serve_until_stopped();
}

int service_main(const std::vector<std::string>& command_line) {
    if (command_line.size() < 2) {
        print_service_usage();
        return 2;
    }
    const std::string& command = command_line[1];
    const std::vector<std::string> args(command_line.begin() + 2, command_line.end());
    if (command == "run") return run_service();
    if (command == "status") return service_status();
    if (command == "install") return is_root() ? install_service(args) : run_elevated(elevated_arguments(command, args));
    if (command == "uninstall") return is_root() ? uninstall_service() : run_elevated({"uninstall"});
    if (command == "clear-password") return is_root() ? set_unattended_password("") : run_elevated({"clear-password"});
    if (command == "set-password") {
        // The password comes from standard input only: an argument is in the
        // process list, readable by every user, from the exec on (and in
        // that of every wrapper that started us) before main could blank it.
        if (args.size() != 1 || args[0] != "-") {
            say_error(kPasswordOnStandardInput);
            print_service_usage();
            return 2;
        }
        std::string password;
        if (!read_password_from_stdin(password)) {
            say_error("cannot read the password");
            return 2;
        }
        if (!password.empty() && password.size() < 8) {
            say_error("the password needs at least 8 characters");
            return 2;
        }
        if (is_root()) return set_unattended_password(password);
        const std::string input = password + "\n";
        return run_elevated({"set-password", "-"}, &input);
    }
    if (command == "import-settings") {
        const std::string folder = from_config_folder(args);
        if (folder.empty()) {
            print_service_usage();
            return 2;
        }
        return is_root() ? import_settings(folder)
                         : run_elevated({"import-settings", "--from-config", absolute_folder(folder)});
    }
    print_service_usage();
    return 2;
}

}  // namespace remote
