// A real child process for tests: started with arguments, its standard
// output captured through a pipe, waited for with a deadline, killed when the
// test ends early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace remote::test {

// Path of a helper program built into the test output folder.
std::string test_program(const std::string& name);

// The steady clock in milliseconds, for the deadlines of waits.
int64_t now_ms();

// The user and group a child runs its program as.
struct RunAs {
    uid_t uid = 0;
    gid_t gid = 0;
};

// How a child starts, beyond its program and arguments.
struct ChildSetup {
    // "NAME=value" entries after the inherited environment.
    std::vector<std::string> extra_env;
    // Inherited variables whose names begin with this are left out (empty: none is).
    std::string drop_env_prefix;
    // Standard error through a pipe of its own (see read_outputs); otherwise
    // it goes where the test's own goes.
    bool capture_stderr = false;
    // Without supplementary groups, in "/", as this user and group.
    std::optional<RunAs> as;
};

class ChildProcess {
public:
    // Starts program with args; extra_env entries are "NAME=value".
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const ChildSetup& setup);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Reads standard output up to and including the next line feed; false at
    // end of output or when timeout_ms passes first. With a timeout of 0 it
    // takes a line the child has already written, without waiting.
    bool read_line(std::string& line, int timeout_ms);
    // Everything the child still writes, until it closes its output or timeout_ms passes.
    std::string read_rest(int timeout_ms);
    // What the child still writes to standard output and to a captured
    // standard error, until it closes both or timeout_ms passes.
    struct Outputs {
        std::string out;
        std::string err;
    };
    Outputs read_outputs(int timeout_ms);
    // Writes to the child's standard input; close_stdin() sends end-of-file.
    bool write_stdin(const std::string& data);
    void close_stdin();

    // Waits for the exit; returns the exit code, 128 + signal for a signal,
    // or -1 when it is still running at the deadline.
    int wait(int timeout_ms);
    void kill_now(int signal_number);

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int in_fd_ = -1;
    std::string buffer_;
    int status_ = -1;
    bool reaped_ = false;
};

}  // namespace remote::test
