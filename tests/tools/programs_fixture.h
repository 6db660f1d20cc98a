// Running qev-connect-host and qev-connect-probe as real processes: their
// standard output and standard error as one stream of lines, a host on a
// private X server, and a free port for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace remote::test {

// Generous deadline for a program's start, a session's setup and an exit.
constexpr int kProgramWaitMs = 30000;

std::string probe_program();
std::string host_program();

// A program with its standard error joined to its standard output;
// display, when not empty, becomes its DISPLAY; env adds "NAME=value" entries.
std::unique_ptr<ChildProcess> start_program(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& display = std::string(),
                                            const std::vector<std::string>& env = {});

// Runs a program to its end with the given standard input; returns its exit
// code (-1 when it did not end in time) and everything it printed.
int run_program(const std::string& program, const std::vector<std::string>& args, std::string& output,
                const std::string& input = std::string(), const std::string& display = std::string());

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// Reads lines until one contains needle; appends every line read to log.
// False when the output ended or the deadline passed first.
bool read_until(ChildProcess& child, const std::string& needle, std::string& log, int timeout_ms = kProgramWaitMs,
                std::string* found = nullptr);

// qev-connect-host on its own X server, with its own configuration folder,
// its own empty home folder (so the command lines it starts read no profile
// of the machine's user) and a known password; started and read up to its
// fingerprint line.
class HostOnXvfb {
public:
    explicit HostOnXvfb(const std::vector<std::string>& extra_args = {}, int width = 1280, int height = 720);
    ~HostOnXvfb();

    bool ok() const { return ok_; }
    const std::string& display() const { return xvfb_.display(); }
    // "127.0.0.1:PORT" of the running host.
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    const std::string& password() const { return password_; }
    const std::string& fingerprint() const { return fingerprint_; }
    ChildProcess& process() { return *host_; }
    // Everything the host printed so far (as read by the fixture).
    std::string log;

    // Stops the host with SIGTERM and returns its exit code; what it printed
    // meanwhile is added to log.
    int stop();

private:
    Xvfb xvfb_;
    TempDir config_;
    TempDir home_;
    std::unique_ptr<ChildProcess> host_;
    bool ok_ = false;
    int port_ = 0;
    std::string password_ = "pass-4711";
    std::string fingerprint_;
};

// Whether text matches pattern, in which '*' stands for any text and '#'
// for a number as the programs print it: blanks of padding, an optional
// minus sign, then digits and decimal points (at least one).
bool matches(const std::string& text, const std::string& pattern);

// The lines of output (without their line feeds) that match pattern.
std::vector<std::string> matching_lines(const std::string& output, const std::string& pattern);

// Output lines of a probe run.
struct ProbeRun {
    int exit_code = -1;
    std::string output;
};

// Runs qev-connect-probe against the host with its password and the options.
ProbeRun run_probe(const HostOnXvfb& host, const std::vector<std::string>& options);

}  // namespace remote::test
