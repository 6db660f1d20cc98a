// The background service as a user meets it, timed: qev-connect-service is
// installed into a temporary root (plain backend) with the real qev-connect
// as its agent on a private X server that admits only holders of its
// authority file, and the test ID/relay server in this process.
//   - install: from the start of "install" until qev-connect-probe, by the
//     agent's ID through the server, is connected with the unattended password;
//   - restart: from SIGKILL of the agent until a probe is connected again
//     (the service waits 1 s before its first restart);
//   - idle: the agent's processor time over 10 s with no viewer (goal: under
//     1% of one core), and the service's beside it.
// Each probe connection is also timed on a steady agent, the share of the
// figures above that the probe's own connect takes.
// Needs root (the service's commands do).
//   build/bench/service_bench [rounds=3]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/server/test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;
using remote::test::ChildProcess;

constexpr int kDeadlineMs = 60000;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool wait_until(const std::function<bool()>& condition, int deadline_ms = kDeadlineMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string file_text(const std::string& path) { return remote::test::read_file(path); }

struct Root {
    remote::test::TempDir temp;
    std::string run_dir() const { return temp.path() + "/run/qev-connect"; }
    std::string data_dir() const { return temp.path() + "/var/lib/qev-connect"; }
    std::vector<std::string> env() const {
        return {"QEV_CONNECT_INSTALL_DIR=" + temp.path() + "/opt/qev-connect", "QEV_CONNECT_DATA_DIR=" + data_dir(),
                "QEV_CONNECT_RUN_DIR=" + run_dir(), "QEV_CONNECT_SERVICE_BACKEND=plain",
                "QEV_CONNECT_CONSOLE_FILE=" + temp.path() + "/console",
                "QEV_CONNECT_AGENT_PROGRAM=" QEV_CONNECT_PROGRAM};
    }
};

int service(const Root& root, const std::vector<std::string>& args, const std::string& input = {}) {
    ChildProcess child(QEV_SERVICE_PROGRAM, args, root.env());
    if (!input.empty()) child.write_stdin(input);
    child.close_stdin();
    child.read_rest(kDeadlineMs);
    return child.wait(kDeadlineMs);
}

// The agent's pid: the live process named qev-connect whose environment
// names this root's run folder; 0 when none runs.
long agent_pid(const Root& root) {
    const std::string mark = "QEV_CONNECT_RUN_DIR=" + root.run_dir();
    long found = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string base = "/proc/" + std::string(entry->d_name);
        if (file_text(base + "/comm") != "qev-connect\n") continue;
        const std::string stat = file_text(base + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        const std::string env = file_text(base + "/environ");
        if (env.find(mark + '\0') != std::string::npos) found = pid;
    }
    ::closedir(proc);
    return found;
}

// utime + stime of the process in clock ticks.
long long cpu_ticks(long pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Fields after the name start at field 3 (state); utime is 14, stime 15.
    std::vector<std::string> fields;
    std::size_t pos = close + 2;
    while (pos < stat.size()) {
        const std::size_t next = stat.find(' ', pos);
        fields.push_back(stat.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    if (fields.size() < 13) return -1;
    return std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
}

// Runs the probe by ID; the time until it printed "connected to", or a
// negative figure when it did not connect.
double probe_connects(const remote::test::TestServer& server, const std::string& id, const std::string& password) {
    const Clock::time_point start = Clock::now();
    ChildProcess probe(QEV_PROBE_PROGRAM, {id, password, "--server", server.address(), "--server-fp",
                                           server.fingerprint(), "--seconds", "0.3"});
    std::string line;
    double connected = -1;
    while (probe.read_line(line, kDeadlineMs)) {
        if (connected < 0 && line.find("connected to ") != std::string::npos) connected = ms_since(start);
    }
    return probe.wait(kDeadlineMs) == 0 ? connected : -1;
}

struct Figures {
    std::vector<double> install_ms, install_registered_ms, restart_ms, restart_registered_ms, steady_probe_ms;
};

void print_series(const char* name, std::vector<double> values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    std::printf("%-44s median %8.1f ms  min %8.1f  max %8.1f  (n=%zu)\n", name, values[values.size() / 2],
                values.front(), values.back(), values.size());
}

// An authority file of one wildcard MIT-MAGIC-COOKIE-1 entry.
void write_wildcard_authority(const std::string& path) {
    std::string entry = "\xff\xff";
    for (const std::string& field :
         {std::string(), std::string(), std::string("MIT-MAGIC-COOKIE-1"), std::string("0123456789abcdef")}) {
        entry += static_cast<char>(field.size() >> 8);
        entry += static_cast<char>(field.size() & 0xFF);
        entry += field;
    }
    remote::test::write_file(path, entry);
}

// The unattended password and the server's settings, in place before the
// service starts, as after an earlier install (install takes over no
// settings.conf when the data folder has one, so they are imported).
bool prepare_data_folder(const Root& root, const remote::test::TestServer& server, const std::string& password) {
    remote::test::TempDir user;
    remote::test::write_file(user.file("settings.conf"), "server=" + server.address() + "\nserver_fp=" +
                                                             server.fingerprint() + "\ndirect=0\nask_consent=1\n");
    if (service(root, {"set-password", "-"}, password + "\n") != 0 ||
        service(root, {"import-settings", "--from-config", user.path()}) != 0) {
        std::fprintf(stderr, "set-password or import-settings failed\n");
        return false;
    }
    return true;
}

// install -> the agent registered -> a probe connected, then a few probes
// on the running agent.
bool measure_install(const Root& root, const remote::test::TestServer& server, const std::string& id_text,
                     const std::string& password, Figures& figures) {
    const Clock::time_point installing = Clock::now();
    if (service(root, {"install"}) != 0) {
        std::fprintf(stderr, "install failed\n%s\n", file_text(root.data_dir() + "/service.log").c_str());
        return false;
    }
    if (!wait_until([&] { return server.online(id_text); })) {
        std::fprintf(stderr, "the agent did not register\n%s", file_text(root.data_dir() + "/public/agent.log").c_str());
        return false;
    }
    figures.install_registered_ms.push_back(ms_since(installing));
    const double connected = probe_connects(server, id_text, password);
    if (connected < 0) {
        std::fprintf(stderr, "the probe did not connect after install\n");
        return false;
    }
    figures.install_ms.push_back(figures.install_registered_ms.back() + connected);
    for (int i = 0; i < 3; ++i) {
        const double steady = probe_connects(server, id_text, password);
        if (steady >= 0) figures.steady_probe_ms.push_back(steady);
    }
    return true;
}

// SIGKILL of the agent -> a probe connected again. The restart delay goes
// back to 1 s only a minute after a start, so each round kills once.
void measure_restart(const Root& root, const remote::test::TestServer& server, const std::string& id_text,
                     const std::string& password, Figures& figures) {
    const long killed_agent = agent_pid(root);
    const int registrations = server.registrations();
    if (killed_agent <= 0) return;
    const Clock::time_point killed = Clock::now();
    ::kill(static_cast<pid_t>(killed_agent), SIGKILL);
    if (!wait_until([&] { return server.registrations() > registrations && server.online(id_text); })) {
        std::fprintf(stderr, "the agent did not come back\n");
        return;
    }
    const double registered = ms_since(killed);
    figures.restart_registered_ms.push_back(registered);
    const double connected = probe_connects(server, id_text, password);
    if (connected >= 0) figures.restart_ms.push_back(registered + connected);
}

// The CPU of the agent and of the service while no viewer is connected.
void print_idle_cpu(const Root& root) {
    const long agent = agent_pid(root);
    const long service_pid = std::atol(file_text(root.run_dir() + "/service.pid").c_str());
    // The service runs the agent from a worker under the recorded process.
    const std::string agent_stat = file_text("/proc/" + std::to_string(agent) + "/stat");
    const std::size_t close = agent_stat.rfind(')');
    const long worker = close == std::string::npos ? 0 : std::atol(agent_stat.c_str() + close + 4);
    const auto service_ticks = [&] { return cpu_ticks(service_pid) + cpu_ticks(worker); };
    // Let the restart's set-up settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long agent_before = cpu_ticks(agent), service_before = service_ticks();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double seconds = ms_since(start) / 1000.0;
    const long long agent_after = cpu_ticks(agent), service_after = service_ticks();
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("idle over %.1f s with no viewer: agent %.2f%% of a core, service %.2f%% (goal: agent < 1%%)\n",
                seconds, 100.0 * static_cast<double>(agent_after - agent_before) / hz / seconds,
                100.0 * static_cast<double>(service_after - service_before) / hz / seconds);
}

bool one_round(Figures& figures, bool measure_idle) {
    Root root;
    const std::string authority = root.temp.path() + "/console.auth";
    write_wildcard_authority(authority);
    remote::test::Xvfb console(1280, 720, {"-auth", authority});
    if (!console.ok()) return false;
    remote::test::TestServer server;
    std::random_device random;
    const int id = static_cast<int>(100000000 + random() % 800000000);
    server.set_first_id(id);
    const std::string id_text = std::to_string(id);
    remote::test::write_file(root.temp.path() + "/console",
                             "DISPLAY=" + console.display() + "\nXAUTHORITY=" + authority + "\n");
    const std::string password = "bench-unattended-pw";
    if (!prepare_data_folder(root, server, password)) return false;

    const bool installed = measure_install(root, server, id_text, password, figures);
    if (installed) {
        measure_restart(root, server, id_text, password, figures);
        if (measure_idle) print_idle_cpu(root);
    }
    service(root, {"uninstall"});
    return installed;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "service_bench needs root\n");
        return 1;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::signal(SIGPIPE, SIG_IGN);
    Figures figures;
    for (int round = 0; round < rounds; ++round) {
        if (!one_round(figures, round == rounds - 1)) return 1;
    }
    print_series("install -> agent registered at the server", figures.install_registered_ms);
    print_series("install -> probe connected", figures.install_ms);
    print_series("agent SIGKILL -> registered again", figures.restart_registered_ms);
    print_series("agent SIGKILL -> probe connected (1 s delay)", figures.restart_ms);
    print_series("probe connect on a steady agent", figures.steady_probe_ms);
    return 0;
}
