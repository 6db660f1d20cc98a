/*
 * Runs the service program and other programs as child processes for the tests and inspects what
 * they leave behind. run_program feeds a child its input and collects both outputs and the exit
 * code under a single deadline. ServiceRoot places the service's folders under a temporary root
 * and passes them in through QEV_CONNECT_ variables. The /proc helpers find and examine the
 * processes whose environment names that root's run folder.
 */
#include "tests/service/service_runner.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace remote::test {

std::string service_program() { return QEV_SERVICE_PROGRAM; }

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const std::string& input, std::optional<RunAs> as,
                      const std::function<void(pid_t)>& on_start) {
    RunResult result;
    ChildSetup setup;
    setup.extra_env = extra_env;
    // Without this, a QEV_CONNECT_ value set in the test's own environment could reach the child
    // even when extra_env does not name it.
    setup.drop_env_prefix = "QEV_CONNECT_";
    setup.capture_stderr = true;
    setup.as = as;
    ChildProcess child(program, args, setup);
    if (!child.started()) return result;
    if (on_start) on_start(child.pid());
    ::signal(SIGPIPE, SIG_IGN);
    child.write_stdin(input);
    child.close_stdin();

    // Generous: a loaded machine may take long over a whole install.
    const int64_t deadline = now_ms() + 120000;
    // One 120 s deadline covers both reading and waiting, so the wait gets only the time reading
    // left over.
    ChildProcess::Outputs outputs = child.read_outputs(static_cast<int>(deadline - now_ms()));
    result.out = std::move(outputs.out);
    result.err = std::move(outputs.err);
    // The remaining time is clamped at 0, so a negative time is never passed after reading
    // overran.
    result.code = child.wait(static_cast<int>(std::max<int64_t>(deadline - now_ms(), 0)));
    // A negative code means the child did not end in time; the test is marked failed, but the
    // partial outputs are still returned.
    if (result.code < 0) {
        // Leaving here kills and reaps it.
        std::string shown;
        for (const std::string& arg : args) shown += " " + arg;
        ADD_FAILURE() << program << shown << " did not end in time; its errors: " << result.err;
    }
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

// The backend is forced to plain, and each folder variable points inside the temporary root.
std::vector<std::string> ServiceRoot::env() const {
    return {"QEV_CONNECT_INSTALL_DIR=" + install_dir(), "QEV_CONNECT_DATA_DIR=" + data_dir(),
            "QEV_CONNECT_RUN_DIR=" + run_dir(), "QEV_CONNECT_SERVICE_BACKEND=plain",
            "QEV_CONNECT_CONSOLE_FILE=" + console_file()};
}

RunResult ServiceRoot::run(const std::vector<std::string>& args, const std::string& input, std::optional<RunAs> as,
                           const std::vector<std::string>& more_env) const {
    std::vector<std::string> environment = env();
    // more_env goes after the root's variables.
    environment.insert(environment.end(), more_env.begin(), more_env.end());
    return run_program(service_program(), args, environment, input, as);
}

std::string ServiceRoot::log() const { return file_text(data_dir() + "/service.log"); }

// The condition is checked before the deadline, so a condition that is already true returns true
// even with a deadline of 0; between checks the loop sleeps 10 ms.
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
        // Each field is a two-byte big-endian length followed by its bytes; "MIT-MAGIC-COOKIE-1"
        // has 18 bytes, so its length is written as 0x00 0x12.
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
    // A file that cannot be read gives an empty string, which the /proc helpers below treat as no
    // process.
    text << in.rdbuf();
    return text.str();
}

bool process_running(long pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    // The state letter comes after the last ')' and one space. Searching from the end keeps a
    // command name that itself contains ')' from misleading the parse. 'Z' marks a zombie; a
    // missing or short file gives false.
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

long parent_of(long pid) {
    const std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    // The parent id follows ')', a space, the state letter and another space, so it starts at
    // close + 4; "12 (sh) S 1 ..." gives 1.
    if (close == std::string::npos || close + 4 >= stat.size()) return 0;
    return std::strtol(stat.c_str() + close + 4, nullptr, 10);
}

std::vector<long> processes_of(const ServiceRoot& root) {
    std::vector<long> found;
    const std::string mark = "QEV_CONNECT_RUN_DIR=" + root.run_dir();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names are process folders, and this test process itself is skipped.
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        // The environment is a run of NUL-separated NAME=value strings. A process whose environ
        // cannot be read gives an empty string and is passed over.
        const std::string env = file_text("/proc/" + std::string(entry->d_name) + "/environ");
        std::size_t pos = 0;
        while (pos < env.size()) {
            const std::size_t next = env.find('\0', pos);
            const std::string variable = env.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            // The variable must match whole, so a run folder whose path only begins with this one
            // does not count; zombies are left out.
            if (variable == mark && process_running(pid)) found.push_back(pid);
            if (next == std::string::npos) break;
            pos = next + 1;
        }
    }
    ::closedir(proc);
    // readdir returns entries in no set order, so the ids are sorted to make results comparable.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace remote::test
