/*
 * Reads the host tool's command line into a HostCommandLine over the defaults it already holds,
 * prints device IDs in groups, and routes SIGINT and SIGTERM to one watching thread. The signal
 * calls must come in order: host_cli_hold_signals blocks both before any session thread exists,
 * host_cli_install_signals makes a non-blocking wake pipe, installs host_cli_on_signal and
 * unblocks both in the caller, and host_cli_wait_for_stop then polls the pipe's read end. The
 * handler and the waiter share host_cli_stop and wake_pipe. The flag holds the answer; the pipe
 * only ends a wait early.
 */
#include "tools/host_cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "app/options.h"

namespace remote {

// Nothing here clears it, so once a signal has set it, every later host_cli_wait_for_stop call
// returns true at once.
std::atomic<bool> host_cli_stop{false};

namespace {

constexpr const char* kHostUsage =
    "usage: qev-connect-host [options]\n"
    "  --listen ADDR[:PORT]   direct (LAN) bind address (default 127.0.0.1:%u)\n"
    "  --no-direct            no direct listener (server only)\n"
    "  --server ADDR[:PORT]   register at an ID/relay server\n"
    "  --server-fp HEX        pin the server certificate (SHA-256)\n"
    "  --config-dir DIR       identity directory (default: per-user config)\n"
    "  --password TEXT        session password (default: random 6 digits)\n"
    "  --no-clipboard         do not share the clipboard\n"
    "  --fps N                frames per second (default 30)\n"
    "  --bitrate KBPS         video bitrate (default: from resolution)\n"
    "  --max-width N          downscale wider screens\n"
    "  --encoder NAME         FFmpeg encoder to try first (h264_nvenc, libx264, ...)\n"
    "The password may be given as - to read it from standard input.\n";

// The wake-up pipe of the signal handler: [0] polled, [1] written.
int wake_pipe[2] = {-1, -1};

// A value that must not be negative.
bool non_negative(const std::string& text, int32_t& into) {
    // Zero passes, so "--fps 0" is kept. Only a negative result makes the option fail.
    const int32_t value = leading_int(text);
    if (value < 0) return false;
    into = value;
    return true;
}

}  // namespace

// The text's single %u is filled with kDefaultPort, the default listen port.
void host_cli_usage() { std::fprintf(stderr, kHostUsage, static_cast<unsigned>(kDefaultPort)); }

bool parse_host_command_line(int argc, char* const argv[], HostCommandLine& out) {
    HostOptions& o = out.options;
    // Starts at 1 to skip the program name. Fields that no option names keep their earlier values,
    // and a repeated option overwrites the earlier one.
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--listen") {
            // next_arg gets i, so it can step past the value it takes, and host_cli_usage for the
            // case where no value follows.
            const std::string value = next_arg(i, argc, argv, host_cli_usage);
            std::string address, port_text;
            bool has_port = false;
            split_address_port(value, address, port_text, has_port);
            if (has_port && !parse_port(port_text, o.port)) return false;
            o.listen_address = address;
        } else if (option == "--no-direct") {
            o.direct = false;
        } else if (option == "--server") {
            o.server = next_arg(i, argc, argv, host_cli_usage);
        } else if (option == "--server-fp") {
            o.server_fingerprint = next_arg(i, argc, argv, host_cli_usage);
        } else if (option == "--config-dir") {
            out.config_dir = next_arg(i, argc, argv, host_cli_usage);
        } else if (option == "--password") {
            o.password = next_arg(i, argc, argv, host_cli_usage);
            // "-" is never kept as the password. It is cleared, and the caller reads the real one
            // from standard input.
            out.password_from_stdin = o.password == "-";
            if (out.password_from_stdin) o.password.clear();
        } else if (option == "--no-clipboard") {
            o.clipboard = false;
        } else if (option == "--fps") {
            if (!non_negative(next_arg(i, argc, argv, host_cli_usage), o.fps)) return false;
        } else if (option == "--bitrate") {
            if (!non_negative(next_arg(i, argc, argv, host_cli_usage), o.bitrate_kbps)) return false;
        } else if (option == "--max-width") {
            if (!non_negative(next_arg(i, argc, argv, host_cli_usage), o.max_width)) return false;
        } else if (option == "--encoder") {
            o.encoder = next_arg(i, argc, argv, host_cli_usage);
        } else {
            return false;
        }
    }
    return true;
}

std::string group_device_id(const std::string& id) {
    std::string out;
    const size_t n = id.size();
    for (size_t i = 0; i < n; ++i) {
        // A space goes before each position whose count of remaining characters is a multiple of
        // three. For "1234567890" (n = 10) that is i = 1, 4 and 7, giving "1 234 567 890". For n =
        // 9 it is i = 3 and 6. An empty ID gives an empty string.
        if (i > 0 && (n - i) % 3 == 0) out.push_back(' ');
        out.push_back(id[i]);
    }
    return out;
}

void host_cli_on_signal(int) {
    // The handler only stores an atomic and calls write. errno is saved and restored because write
    // may change it under the code the signal interrupted.
    const int saved_errno = errno;
    host_cli_stop.store(true);
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        // The pipe is non-blocking, so a full pipe cannot stall the handler. A byte lost that way
        // costs nothing, because the pipe is already readable.
        [[maybe_unused]] ssize_t n = ::write(wake_pipe[1], &byte, 1);
    }
    errno = saved_errno;
}

namespace {
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void host_cli_hold_signals() {
    const sigset_t set = stop_signals();
    // Threads inherit the calling thread's mask, so this must run before any session thread
    // starts.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool host_cli_install_signals(std::string& error) {
    // The pipe is made only on the first call; later calls reuse it. O_NONBLOCK keeps the
    // handler's write and the waiter's drain from blocking, and O_CLOEXEC keeps the pipe out of
    // programs started by exec.
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot make the signal pipe: ") + std::strerror(errno);
        return false;
    }
    struct sigaction action {};
    action.sa_handler = host_cli_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        error = std::string("cannot handle signals: ") + std::strerror(errno);
        return false;
    }
    const sigset_t set = stop_signals();
    // Unblocking only after the handler is in place means a signal held pending since
    // host_cli_hold_signals runs the handler, not the default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return true;
}

bool host_cli_wait_for_stop(int timeout_ms) {
    if (host_cli_stop.load()) return true;
    if (wake_pipe[0] < 0) {
        // Without a pipe nothing can write a wake-up, so this just sleeps for the timeout and
        // reports the flag.
        poll(nullptr, 0, timeout_ms);
        return host_cli_stop.load();
    }
    pollfd p{wake_pipe[0], POLLIN, 0};
    const int r = poll(&p, 1, timeout_ms);
    if (r > 0) {
        char buffer[16];
        // Drains every queued byte, so several signals don't make later polls return at once. The
        // loop ends when the non-blocking read finds nothing.
        while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {
        }
    }
    // The flag decides, not poll's result, so a timeout, an interrupted poll and a wake-up are all
    // judged the same way.
    return host_cli_stop.load();
}

}  // namespace remote
