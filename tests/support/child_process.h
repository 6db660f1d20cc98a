// A real child process for tests: started with arguments, its standard
// output captured through a pipe, waited for with a deadline, killed when the
// test ends early.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace remote::test {

// Path of a helper program built into the test output folder.
std::string test_program(const std::string& name);

class ChildProcess {
public:
    // Starts program with args; extra_env entries are "NAME=value".
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});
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
    int in_fd_ = -1;
    std::string buffer_;
    int status_ = -1;
    bool reaped_ = false;
};

}  // namespace remote::test
