// qev-connect's start-up and idle cost on its own virtual X screen:
//  - start-up: from the program's start to its first presented, fully drawn
//    frame (the moment the QEV_CONNECT_UI_DUMP file appears), for a first
//    start (a new identity is made) and for later starts;
//  - idle CPU over 10 s with the home page shown, and with hosting on
//    (--listen on loopback, no viewer), from /proc/<pid>/stat.
// Goals: at most 300 ms to the first frame, under 1 % of a core when idle.
//   build/bench/app_start_bench [runs=10] [idle seconds=10]
// The server is pointed at a closed loopback port: nothing leaves the machine.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Expects qev-connect in ../bin next to the folder of this program, found through /proc/self/exe:
// build/bench/app_start_bench gives build/bench/../bin/qev-connect. If readlink fails, the
// fallback gives ./../bin/qev-connect.
std::string program_path() {
    char self[4096] = {};
    // readlink writes no terminating NUL, so only the n bytes it returns are used.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./app_start_bench");
    dir = dir.substr(0, dir.find_last_of('/'));
    return dir + "/../bin/qev-connect";
}

// mkdtemp replaces the XXXXXX in place and creates the folder; without it nothing can run, so the
// program exits.
std::string make_temp_dir() {
    char pattern[] = "/tmp/qev-app-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// In the child, env_add entries are added, out_fd becomes fd 3, and stdout and stderr go to
// /dev/null. A failed exec exits with 127. The parent gets the pid at once and does not wait for
// the child.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_add, int out_fd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // putenv stores the pointer itself; the strings stay alive until execvp copies the
        // environment into the new program.
        for (const std::string& e : env_add) ::putenv(const_cast<char*>(e.c_str()));
        // fd 3 is where Xvfb is told (-displayfd 3) to write its display number.
        if (out_fd >= 0) ::dup2(out_fd, 3);
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Xvfb picks a free display and writes its number to fd 3.
struct Xvfb {
    pid_t pid = -1;
    std::string display;
    // The parent closes its write end after the fork, so the read returns 0 if Xvfb exits without
    // writing.
    Xvfb() {
        int fds[2];
        if (::pipe(fds) != 0) std::exit(1);
        pid = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, {},
                    fds[1]);
        ::close(fds[1]);
        char buf[32] = {};
        size_t got = 0;
        // Reads until a newline appears in the bytes read so far, until EOF or an error, or until
        // 31 bytes fill the buffer; the last byte stays 0.
        while (got < sizeof buf - 1) {
            const ssize_t n = ::read(fds[0], buf + got, sizeof buf - 1 - got);
            if (n <= 0 || std::memchr(buf, '\n', got + static_cast<size_t>(n))) {
                if (n > 0) got += static_cast<size_t>(n);
                break;
            }
            got += static_cast<size_t>(n);
        }
        ::close(fds[0]);
        // The digits before the newline become the name, for example "99\n" gives ":99". A read
        // that got nothing leaves ":", which counts as a failed start.
        display = ":" + std::string(buf, std::strcspn(buf, "\n"));
        if (display == ":") {
            std::fprintf(stderr, "Xvfb did not start\n");
            std::exit(1);
        }
    }
    // Stops Xvfb and reaps it when main returns.
    ~Xvfb() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Waits for path to appear (its folder watched); false after timeout_ms.
bool wait_for_file(const std::string& path, int timeout_ms) {
    // The watch is on the folder because inotify cannot watch a file that does not exist yet.
    // IN_MOVED_TO also catches a file that is renamed into place.
    const std::string folder = path.substr(0, path.find_last_of('/'));
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The check comes after the watch is added, so a file created in between is not missed.
    bool found = exists(path);
    while (!found && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Any event wakes the loop. The nonblocking fd is drained and the path is checked again,
        // so events for other files in the folder only cost one extra stat.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) {
            }
        }
        found = exists(path);
    }
    ::close(fd);
    return found;
}

// utime + stime of a process, in clock ticks.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself contain spaces or ')', so the fields are counted
    // from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips ") ". Field 3 (state) comes first, so utime is field 14 and stime is field 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

// Reaping the child leaves no zombie, and the next start begins only after this one has gone.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

struct Run {
    pid_t pid = -1;
    double start_ms = -1;
};

// The old dump is removed first, so the wait sees only the file that this start writes.
Run start_app(const std::string& config, const std::string& dump, const std::vector<std::string>& extra,
              const std::string& display, const std::string& runtime) {
    ::unlink(dump.c_str());
    std::vector<std::string> args = {program_path(), "--config-dir", config, "--server", "127.0.0.1:1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // t0 is taken before the fork, so fork and exec count toward the start-up time.
    const auto t0 = Clock::now();
    Run run;
    run.pid = spawn(args, {"DISPLAY=" + display, "QEV_CONNECT_UI_DUMP=" + dump, "XDG_RUNTIME_DIR=" + runtime});
    if (!wait_for_file(dump, 30000)) {
        std::fprintf(stderr, "qev-connect showed no frame within 30 s\n");
        stop(run.pid);
        std::exit(1);
    }
    run.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return run;
}

double idle_percent(pid_t pid, int seconds) {
    const long long before = cpu_ticks(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = cpu_ticks(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    // The tick difference divided by ticks per second gives CPU seconds, and dividing by the
    // measured wall time gives the share of a core. For example, 5 ticks at 100 Hz over 10 s gives
    // 0.5 %.
    return 100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
}

}  // namespace

int main(int argc, char** argv) {
    // A missing, zero or non-numeric argument still gives at least one run, so report never sees
    // an empty vector.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
    if (!exists(program_path())) {
        std::fprintf(stderr, "%s is missing: build the qev-connect target\n", program_path().c_str());
        return 1;
    }
    Xvfb xvfb;
    const std::string work = make_temp_dir();
    // XDG_RUNTIME_DIR points at a private 0700 folder inside the work folder.
    const std::string runtime = work + "/run";
    ::mkdir(runtime.c_str(), 0700);
    const std::string dump = work + "/ui.txt";

    // Start-up: the first start makes the identity, later ones load it.
    std::vector<double> first, later;
    for (int i = 0; i < runs; ++i) {
        // Each round uses a fresh config folder: the first start creates the identity, and the
        // second start of the same folder loads it.
        const std::string config = work + "/config-" + std::to_string(i);
        Run r = start_app(config, dump, {}, xvfb.display, runtime);
        first.push_back(r.start_ms);
        stop(r.pid);
        r = start_app(config, dump, {}, xvfb.display, runtime);
        later.push_back(r.start_ms);
        stop(r.pid);
    }
    const auto report = [](const char* what, std::vector<double> v) {
        // v is a copy, so sorting it leaves the caller's vector alone. For an even count the
        // median is the upper middle value: with 10 runs it is index 5.
        std::sort(v.begin(), v.end());
        std::printf("%-40s median %6.1f ms  best %6.1f ms  worst %6.1f ms  (goal <= 300 ms)\n", what,
                    v[v.size() / 2], v.front(), v.back());
    };
    report("start to first frame, new identity", first);
    report("start to first frame, later start", later);

    // Idle: the home page, then hosting on loopback with no viewer.
    const std::string config = work + "/config-0";
    Run r = start_app(config, dump, {}, xvfb.display, runtime);
    std::printf("%-40s %6.2f %% of a core over %d s  (goal < 1 %%)\n", "idle, home page", idle_percent(r.pid, idle_seconds),
                idle_seconds);
    stop(r.pid);
    r = start_app(config, dump, {"--listen", "127.0.0.1:47991"}, xvfb.display, runtime);
    std::printf("%-40s %6.2f %% of a core over %d s  (goal < 1 %%)\n", "idle, hosting (--listen)",
                idle_percent(r.pid, idle_seconds), idle_seconds);
    stop(r.pid);

    // Removes the whole work folder, with its configs, the runtime folder and the dump. A failure
    // is only reported.
    std::string remove = "rm -rf '" + work + "'";
    if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", work.c_str());
    return 0;
}
