/*
 * Reads command-line pieces for the programs: it takes the value after an option, parses ports and
 * comma-separated number lists strictly, reads a leading integer leniently, splits ADDR:PORT text,
 * and reads a password line from standard input. The functions share no state and need no call
 * order. next_arg falls back to print_usage, which fills the default port into the usage text.
 * Only read_password_line uses EchoOff, so the terminal is quiet only while the line is read.
 */
#include "app/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <termios.h>
#include <unistd.h>

namespace remote {

namespace {

// This is a printf format whose single %u takes kDefaultPort in print_usage, so any other percent
// sign added to the text must be written as "%%".
constexpr const char* kUsage =
    "usage: qev-connect [options]\n"
    "  --connect ADDR[:PORT]  connect to a host at start\n"
    "  --password TEXT        password for --connect\n"
    "  --listen [ADDR[:PORT]] allow incoming control at start (default 0.0.0.0:%u)\n"
    "  --host-password TEXT   fixed password for incoming sessions (default: random)\n"
    "  --fps N                frame rate when hosting (default 30)\n"
    "  --encoder NAME         FFmpeg encoder to try first when hosting\n"
    "  --server ADDR[:PORT]   ID/relay server\n"
    "  --server-fp HEX        pin the server certificate (SHA-256)\n"
    "  --no-direct            when hosting, only through the server\n"
    "  --unattended           when hosting, admit by password without asking\n"
    "  --no-clipboard         do not share the clipboard\n"
    "  --lang tr|en           UI language (default: from the system)\n"
    "  --background           start in the system tray, window hidden (with --listen)\n"
    "  --config-dir DIR       settings and identity directory (default: per-user config)\n"
    "  --size WxH             window size (default 900x600; a session window 1280x800)\n"
    "  --agent                Windows service agent (started by qev-connect-service)\n"
    "  --session              with --connect: only this session, in a window of its own\n"
    "                         (the password may come in QEV_CONNECT_PASSWORD)\n"
    "Settings made in the app are kept in the config directory; these options\n"
    "override them for this run only and are not written back.\n";

// Past this many bytes read_password_line stops keeping bytes but still reads to the line feed, so
// the rest of the line is not left behind for the next reader.
constexpr size_t kMaxPasswordLine = 4096;

// Turns the terminal's echo off for the lifetime of the object, when
// standard input is a terminal.
class EchoOff {
public:
    // When standard input is not a terminal, tcgetattr fails and active_ stays false, so neither a
    // change nor a restore happens.
    EchoOff() {
        if (tcgetattr(0, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also throws away input typed before echo went off, so only bytes typed after
        // the prompt form the password.
        active_ = tcsetattr(0, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) tcsetattr(0, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

// The cast matters because %u expects an unsigned int.
void print_usage() { std::fprintf(stderr, kUsage, static_cast<unsigned>(kDefaultPort)); }

// For example, with argv {"prog", "--fps"} and index 1, the test 2 >= 2 holds, so usage is written
// and the process exits. With a third element "60", index becomes 2 and "60" is returned.
std::string next_arg(int& index, int argc, char* const argv[], UsagePrinter usage) {
    if (index + 1 >= argc) {
        (usage ? usage : print_usage)();
        std::fflush(stderr);
        std::exit(2);
    }
    ++index;
    return argv[index];
}

// Leading zeros are accepted ("007" is 7). For example, "1920,1080" with count 2 gives {1920,
// 1080}, while "1920,,1080" fails at the empty part.
bool parse_number_list(const std::string& text, std::size_t count, int64_t min, int64_t max,
                       std::vector<int64_t>& values) {
    std::vector<int64_t> found;
    std::size_t at = 0;
    while (found.size() < count) {
        // Every number except the first needs a comma right before it, and at++ steps past that
        // comma.
        if (found.size() > 0 && (at >= text.size() || text[at++] != ',')) return false;
        const std::size_t start = at;
        int64_t value = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            value = value * 10 + (text[at] - '0');
            // The check runs after each digit, so the parse rejects as soon as the prefix passes
            // max: with max 255, "2560" fails at its third digit.
            if (value > max) return false;
        }
        if (at == start || value < min) return false;
        found.push_back(value);
    }
    // Text left over after count numbers, such as "1,2,3" with count 2, rejects the whole list.
    if (at != text.size()) return false;
    values = std::move(found);
    return true;
}

// For example, " -12abc" gives -12, "abc" gives 0, and "99999999999" saturates to 2147483647.
int32_t leading_int(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    // kLimit is one past INT32_MAX, so a saturated negative value negates to exactly INT32_MIN.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<int32_t>(-value);
    // A positive value at kLimit would not fit, so it is held at INT32_MAX.
    return static_cast<int32_t>(value >= kLimit ? kLimit - 1 : value);
}

bool parse_port(const std::string& text, uint16_t& port) {
    // The length cap keeps the accumulated value below 100000, so the uint32_t cannot overflow.
    // "0" and "65536" fail the range test, and "08080" gives 8080.
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// "host:80" gives "host" and "80". "::1" has two colons and stays whole. "host:" gives has_port
// true with an empty port_text, which parse_port then rejects.
void split_address_port(const std::string& value, std::string& address, std::string& port_text, bool& has_port) {
    const size_t first = value.find(':');
    if (first != std::string::npos && value.find(':', first + 1) == std::string::npos) {
        address = value.substr(0, first);
        port_text = value.substr(first + 1);
        has_port = true;
        return;
    }
    address = value;
    port_text.clear();
    has_port = false;
}

// Bytes are read one at a time with read(2), so nothing past the line feed is taken from
// descriptor 0 and left unread in a buffer.
bool read_password_line(const std::string& prompt, std::string& password, std::string& error) {
    const bool terminal = isatty(0) == 1;
    if (terminal && !prompt.empty()) {
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
    }
    std::string line;
    bool got_any = false;
    bool too_long = false;
    {
        // The scope ends before the error checks, so the terminal's echo comes back on every
        // return path.
        EchoOff quiet;
        for (;;) {
            char c;
            const ssize_t n = ::read(0, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            // End of input or a read error ends the line. A final line without a line feed is
            // still accepted once any byte came.
            if (n <= 0) break;
            got_any = true;
            if (c == '\n') break;
            if (line.size() >= kMaxPasswordLine) {
                too_long = true;
                continue;  // read the rest of the line away
            }
            line.push_back(c);
        }
        // With echo off, the Enter key is not echoed, so a line feed is written to keep later
        // messages on their own line.
        if (quiet.active()) std::fputc('\n', stderr);
    }
    if (!got_any) {
        error = "no password on standard input";
        return false;
    }
    if (too_long) {
        error = "the password on standard input is too long";
        return false;
    }
    // This strips the carriage return left by CRLF input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = std::move(line);
    return true;
}

}  // namespace remote
