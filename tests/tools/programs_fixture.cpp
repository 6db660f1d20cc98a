/*
 * Starts the host and probe executables as child processes whose standard error is merged into
 * standard output, so they can be read as one stream of lines. HostOnXvfb combines an X server,
 * temporary config and home folders and a host process. Its constructor writes the password to the
 * host's standard input, then reads the host's output until it finds the listening line (for the
 * port) and the fingerprint line, and only then sets ok_. matches and matching_lines check printed
 * lines against patterns with '*' and '#' wildcards. run_probe runs the probe to its end against a
 * host's address and password.
 */
#include "tests/tools/programs_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include "tests/support/loopback_port.h"

namespace remote::test {

// Both paths come from compile-time macros, which the build must define.
std::string probe_program() { return QEV_PROBE_PROGRAM; }
std::string host_program() { return QEV_HOST_PROGRAM; }

std::unique_ptr<ChildProcess> start_program(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& display, const std::vector<std::string>& env) {
    // sh joins standard error to standard output and env sets DISPLAY
    // whatever the test's own environment holds; both exec, so the child's
    // process id is the program's.
    std::vector<std::string> full = {"-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env"};
    // With an empty display, the child keeps whatever DISPLAY it inherits.
    if (!display.empty()) full.push_back("DISPLAY=" + display);
    full.insert(full.end(), env.begin(), env.end());
    full.push_back(program);
    full.insert(full.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/bin/sh", full);
}

int run_program(const std::string& program, const std::vector<std::string>& args, std::string& output,
                const std::string& input, const std::string& display) {
    auto child = start_program(program, args, display);
    if (!child->started()) return -1;
    if (!input.empty()) child->write_stdin(input);
    // Closing standard input gives the program end of input, so one that reads its input to the
    // end does not wait forever.
    child->close_stdin();
    // All output is read before waiting, so the child cannot stall on a full pipe while the test
    // waits for it to exit.
    output = child->read_rest(kProgramWaitMs * 2);
    return child->wait(kProgramWaitMs);
}

int free_port() { return free_loopback_port(); }

bool read_until(ChildProcess& child, const std::string& needle, std::string& log, int timeout_ms,
                std::string* found) {
    std::string line;
    // Every line read is appended to log, including the matching one; lines keep their line feed.
    while (child.read_line(line, timeout_ms)) {
        log += line;
        if (line.find(needle) != std::string::npos) {
            if (found) *found = line;
            return true;
        }
    }
    return false;
}

HostOnXvfb::HostOnXvfb(const std::vector<std::string>& extra_args, int width, int height) : xvfb_(width, height) {
    // Every early return leaves ok_ false, so callers must check ok() before using the host.
    if (!xvfb_.ok()) return;
    // "--password -" goes with the password written to the host's standard input just below.
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(free_port()), "--config-dir",
                                     config_.path(), "--password", "-"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The empty HOME keeps the host's shells from reading the user's profile.
    host_ = start_program(host_program(), args, xvfb_.display(), {"HOME=" + home_.path()});
    if (!host_->started()) return;
    host_->write_stdin(password_ + "\n");
    host_->close_stdin();
    std::string line;
    if (!read_until(*host_, "listening on 127.0.0.1:", log, kProgramWaitMs, &line)) {
        ADD_FAILURE() << "the host did not start:\n" << log;
        return;
    }
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
    if (!read_until(*host_, "fingerprint ", log, kProgramWaitMs, &line)) {
        ADD_FAILURE() << "the host printed no fingerprint:\n" << log;
        return;
    }
    // For "fingerprint AB12\n", substr(12, size - 13) drops the 12-character prefix "fingerprint "
    // and the trailing line feed, leaving "AB12".
    fingerprint_ = line.substr(12, line.size() - 13);
    ok_ = true;
}

HostOnXvfb::~HostOnXvfb() {
    // host_ stays null when the X server failed, so the destructor checks it.
    if (host_) {
        host_->kill_now(SIGTERM);
        host_->wait(kProgramWaitMs);
    }
}

// Assumes the host process was created; host_ is dereferenced without a check.
int HostOnXvfb::stop() {
    host_->kill_now(SIGTERM);
    log += host_->read_rest(kProgramWaitMs);
    return host_->wait(kProgramWaitMs);
}

namespace {

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

bool match_at(const std::string& text, size_t t, const std::string& pattern, size_t p) {
    // A match requires the whole text to be used up when the pattern ends.
    if (p == pattern.size()) return t == text.size();
    if (pattern[p] == '*') {
        // '*' tries every split, from matching nothing up to the rest of the text, and backtracks
        // through the recursion.
        for (size_t k = t; k <= text.size(); ++k) {
            if (match_at(text, k, pattern, p + 1)) return true;
        }
        return false;
    }
    if (pattern[p] == '#') {
        size_t k = t;
        while (k < text.size() && text[k] == ' ') ++k;
        // Latencies measured against an estimated clock offset can come out
        // below zero on a busy machine.
        if (k < text.size() && text[k] == '-') ++k;
        const size_t digits = k;
        while (k < text.size() && is_number_char(text[k])) ++k;
        // At least one digit or point is required after the blanks and the optional sign.
        if (k == digits) return false;
        // Numbers are matched whole: the pattern goes on after the last digit.
        return match_at(text, k, pattern, p + 1);
    }
    return t < text.size() && text[t] == pattern[p] && match_at(text, t + 1, pattern, p + 1);
}

}  // namespace

bool matches(const std::string& text, const std::string& pattern) { return match_at(text, 0, pattern, 0); }

std::vector<std::string> matching_lines(const std::string& output, const std::string& pattern) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < output.size()) {
        // A last line without a line feed is still checked; a trailing line feed adds no empty
        // line because the loop ends at the text's end.
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (matches(line, pattern)) found.push_back(line);
        start = end + 1;
    }
    return found;
}

ProbeRun run_probe(const HostOnXvfb& host, const std::vector<std::string>& options) {
    // The probe takes the address first, then the password, then the options.
    std::vector<std::string> args = {host.address(), host.password()};
    args.insert(args.end(), options.begin(), options.end());
    ProbeRun run;
    run.exit_code = run_program(probe_program(), args, run.output);
    return run;
}

}  // namespace remote::test
