// Runs qev-connect-service as a real process for the tests, with its folders
// in a temporary root, and reads back what it left there.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace remote::test {

struct RunResult {
    int code = -1;  // exit code; 128 + signal; -1 when it did not end in time
    std::string out;
    std::string err;
};

// A program run to its end: its standard input gets input (then end of
// file), its two outputs are collected. extra_env replaces the caller's
// QEV_CONNECT_ variables. on_start runs with the pid before input is sent.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env, const std::string& input = {},
                      std::optional<RunAs> as = std::nullopt,
                      const std::function<void(pid_t)>& on_start = nullptr);

// A temporary root that stands in for /opt, /var/lib and /run: the
// service's folders are overridden into it, with the plain backend.
class ServiceRoot {
public:
    ServiceRoot();
    ~ServiceRoot();

    std::string install_dir() const { return temp_.path() + "/opt/qev-connect"; }
    std::string data_dir() const { return temp_.path() + "/var/lib/qev-connect"; }
    std::string run_dir() const { return temp_.path() + "/run/qev-connect"; }
    std::string path() const { return temp_.path(); }
    // Stands in for the console: "DISPLAY=" and "XAUTHORITY=" lines; no file,
    // no console session.
    std::string console_file() const { return temp_.path() + "/console"; }
    std::vector<std::string> env() const;

    // Runs the service program of the build with the root's folders.
    RunResult run(const std::vector<std::string>& args, const std::string& input = {},
                  std::optional<RunAs> as = std::nullopt, const std::vector<std::string>& more_env = {}) const;
    std::string log() const;

private:
    TempDir temp_;
};

// The service program in the build.
std::string service_program();

// Waits until condition holds, checking every few milliseconds; false when
// deadline_ms passes first.
bool wait_until(const std::function<bool()>& condition, int deadline_ms = 30000);

// Writes an X authority file with one entry that serves any display: a
// MIT-MAGIC-COOKIE-1 of 16 bytes for the wildcard family (mode 0600).
void write_authority(const std::string& path);

// The file's text, or empty when it cannot be read.
std::string file_text(const std::string& path);

// Whether the process runs (a zombie no longer does).
bool process_running(long pid);

// The parent of a running process; 0 when it cannot be read.
long parent_of(long pid);

// Every live process (other than this one) whose environment names the
// root's run folder: the service and the agents it started, sorted.
std::vector<long> processes_of(const ServiceRoot& root);

}  // namespace remote::test
