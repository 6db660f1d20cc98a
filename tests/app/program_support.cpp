/*
 * Supports tests that run the connect and host programs as child processes and check what they
 * show. Waiting is done by watching a file's folder with inotify and rechecking a condition after
 * each change until a deadline. The program writes a text dump of its interface; split_dump
 * separates the main window from a popup and parse_tree turns each part into a flat list of
 * objects with depth and inherited hidden and hover flags for the find helpers to search. Screens
 * are captured with xwd, decoded from its true-colour format into RGB rows and saved as PNG using
 * stored deflate blocks, so no compression library is needed. The two fixtures build command
 * lines, start children and wait on the dump using a per-fixture deadline_ms.
 */
#include "tests/app/program_support.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/loopback_port.h"

namespace remote::test {

namespace {

// Milliseconds left until the deadline, clamped at 0 so poll and read_line never get a negative
// timeout, which poll would treat as waiting forever.
int left_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The file's content when it exists (a file being replaced may vanish for a moment).
std::optional<std::string> content_of(const std::string& path) {
    // fopen can still fail after the exists check, because a file being replaced may vanish
    // between the two calls.
    if (!exists(path)) return std::nullopt;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
}

// Calls check after every change in the folder of path until it returns
// true or the deadline passes.
bool watch_folder(const std::string& path, const std::function<bool()>& check, int timeout_ms) {
    // The folder is watched rather than the file so creation and replacement by rename are seen
    // even before the file exists.
    const std::string folder = path.substr(0, path.find_last_of('/'));
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // Without inotify a single immediate check decides.
    if (fd < 0) return check();
    const bool watching =
        ::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY) >= 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The first check runs before any wait, so a condition that already holds returns at once, and
    // it is the only check if the watch could not be added.
    bool done = check();
    while (watching && !done) {
        const int left = left_ms(deadline);
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // Events are only drained to clear readiness, since check reads the state again anyway;
        // the descriptor is non-blocking, so draining ends when read finds nothing left.
        if (::poll(&p, 1, left) > 0) {
            char events[4096];
            while (::read(fd, events, sizeof events) > 0) {
            }
        }
        // Also runs after a poll timeout, giving one last check before the deadline ends the loop.
        done = check();
    }
    ::close(fd);
    return done;
}

// ---- PNG writing: stored (uncompressed) deflate blocks need no library.

uint32_t crc32_of(const uint8_t* data, size_t size, uint32_t crc = 0) {
    // The table is built once, on the first call; the result is the CRC-32 that PNG stores after
    // each chunk's type and data.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // With the default of 0 the inversion gives the all-ones start; passing an earlier result
    // continues a running CRC.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Writes the most significant byte first, the order PNG and zlib use for their integers.
void put_u32_be(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length field counts only the data, while the CRC covers the four type bytes plus the data;
// type must point to at least four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32_be(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    put_u32_be(out, crc32_of(reinterpret_cast<const uint8_t*>(typed.data()), typed.size()));
}

// A zlib stream of stored blocks.
std::string zlib_stored(const std::string& raw) {
    std::string out = "\x78\x01";
    size_t at = 0;
    do {
        // A stored block holds at most 65535 bytes because its length is 16 bits, so 70000 bytes
        // become blocks of 65535 and 4465; the do-while still writes one empty final block for
        // empty input.
        const size_t n = std::min<size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        // 1 marks the final block.
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(n & 0xFF));
        out.push_back(static_cast<char>(n >> 8));
        // The length is written little-endian followed by its one's complement, as stored blocks
        // require.
        out.push_back(static_cast<char>(~n & 0xFF));
        out.push_back(static_cast<char>((~n >> 8) & 0xFF));
        out.append(raw, at, n);
        at += n;
    } while (at < raw.size());
    // Adler-32 of the uncompressed bytes, kept modulo 65521, ends the stream big-endian.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put_u32_be(out, (b << 16) | a);
    return out;
}

// rows: height rows of width x 3 bytes (red, green, blue).
std::string png_of(uint32_t width, uint32_t height, const std::string& rgb) {
    std::string raw;
    // Each row gets one filter byte, so a 2 by 2 image needs 2 times (2 times 3 plus 1), that is
    // 14 bytes.
    raw.reserve(static_cast<size_t>(height) * (width * 3 + 1));
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back('\0');  // no filter
        raw.append(rgb, static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3);
    }
    std::string ihdr;
    put_u32_be(ihdr, width);
    put_u32_be(ihdr, height);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    // The fixed PNG signature, followed by the header, data and end chunks in the order PNG
    // requires.
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", "");
    return png;
}

// The pixels of an X window dump of a true-colour screen as RGB rows.
bool xwd_to_rgb(const std::string& xwd, uint32_t& width, uint32_t& height, std::string& rgb, std::string& error) {
    // At least 100 bytes are needed because the 25 header fields read next occupy the first 100.
    if (xwd.size() < 100) {
        error = "the window dump is too short";
        return false;
    }
    uint32_t h[25];
    for (int i = 0; i < 25; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(xwd.data()) + i * 4;
        // Header fields are read big-endian whatever the machine's byte order.
        h[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    const uint32_t header = h[0], format = h[2], bits = h[11], stride = h[12], lsb_first = h[7] == 0, ncolors = h[19];
    const uint32_t masks[3] = {h[14], h[15], h[16]};
    width = h[4];
    height = h[5];
    // The pixels follow the header and ncolors entries of 12 bytes each, so a 100-byte header with
    // 256 entries puts them at 3172.
    const size_t offset = header + static_cast<size_t>(ncolors) * 12;
    // Besides the pixel format, every row of stride bytes must fit inside the dump before any
    // pixel is read.
    if (format != 2 || (bits != 24 && bits != 32) || width == 0 || height == 0 ||
        offset + static_cast<size_t>(stride) * height > xwd.size()) {
        error = "not a true-colour window dump of 24 or 32 bits per pixel";
        return false;
    }
    const uint32_t bytes = bits / 8;
    rgb.assign(static_cast<size_t>(width) * height * 3, '\0');
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const uint8_t*>(xwd.data()) + offset + static_cast<size_t>(y) * stride +
                            static_cast<size_t>(x) * bytes;
            uint32_t pixel = 0;
            for (uint32_t i = 0; i < bytes; ++i)
                pixel |= uint32_t{p[i]} << (lsb_first ? 8 * i : 8 * (bytes - 1 - i));
            for (int c = 0; c < 3; ++c) {
                uint32_t value = pixel & masks[c];
                // Shifts the masked value down until the mask's lowest set bit reaches bit 0, e.g.
                // a mask of 0xFF0000 shifts by 16, and then keeps the low 8 bits.
                for (uint32_t m = masks[c]; m != 0 && (m & 1) == 0; m >>= 1) value >>= 1;
                rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<char>(value & 0xFF);
            }
        }
    }
    return true;
}

}  // namespace

std::string program() { return QEV_CONNECT_PROGRAM; }

std::unique_ptr<ChildProcess> start_program(const std::vector<std::string>& args) {
    // The shell merges standard error into standard output with 2>&1 and then exec replaces itself
    // with the program, so the child is the program itself; "$0" is the program path and "$@" the
    // caller's arguments.
    std::vector<std::string> shell_args = {"-c", "exec \"$0\" \"$@\" 2>&1", program()};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/bin/sh", shell_args);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

off_t file_size(const std::string& path) {
    struct stat st {};
    // -1 when stat fails, so a missing file is told apart from an empty one.
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool wait_for_file(const std::string& path, int timeout_ms) {
    return watch_folder(path, [&] { return exists(path); }, timeout_ms);
}

std::optional<std::string> wait_for_content(const std::string& path,
                                            const std::function<bool(const std::string&)>& done,
                                            int timeout_ms) {
    std::optional<std::string> last;
    // last keeps the most recent read; a timeout returns nullopt even when the file had content
    // that done rejected.
    const bool found = watch_folder(
        path,
        [&] {
            last = content_of(path);
            return last && done(*last);
        },
        timeout_ms);
    if (!found) return std::nullopt;
    return last;
}

int free_port() { return free_loopback_port(); }

// Each read gets only the time left before the shared deadline; every line read, the matching one
// included, is appended to log, and found receives the matching line.
bool read_until(ChildProcess& child, const std::string& needle, std::string& log, int timeout_ms, std::string* found) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (child.read_line(line, left_ms(deadline))) {
        log += line;
        if (line.find(needle) != std::string::npos) {
            if (found) *found = line;
            return true;
        }
    }
    return false;
}

bool save_screenshot(const std::string& display, const std::string& png_path, std::string& error) {
    const std::string xwd_path = png_path + ".xwd";
    // xwd writes its dump to a side file next to the PNG; its own output is kept only for the
    // error text.
    ChildProcess xwd("/usr/bin/xwd", {"-root", "-silent", "-display", display, "-out", xwd_path});
    const std::string said = xwd.read_rest(kDeadlineMs);
    const int code = xwd.wait(kDeadlineMs);
    if (code != 0) {
        error = "xwd ended with " + std::to_string(code) + ": " + said;
        return false;
    }
    const std::optional<std::string> dumped = content_of(xwd_path);
    ::unlink(xwd_path.c_str());
    uint32_t width = 0, height = 0;
    std::string rgb;
    if (!dumped || !xwd_to_rgb(*dumped, width, height, rgb, error)) {
        // The error from xwd_to_rgb is kept unless no file could be read at all.
        if (!dumped) error = "xwd wrote no file";
        return false;
    }
    FILE* f = std::fopen(png_path.c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write " + png_path;
        return false;
    }
    const std::string png = png_of(width, height, rgb);
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose is checked on its own because buffered data may only fail to write when the file is
    // closed.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) error = "cannot write " + png_path;
    return written && closed;
}

bool window_picture(const std::string& display, const std::string& window, Picture& picture, std::string& error) {
    // Without -out the dump of the one window arrives on xwd's standard output.
    ChildProcess xwd("/usr/bin/xwd", {"-silent", "-display", display, "-id", window});
    const std::string dumped = xwd.read_rest(kDeadlineMs);
    const int code = xwd.wait(kDeadlineMs);
    if (code != 0) {
        error = "xwd ended with " + std::to_string(code);
        return false;
    }
    return xwd_to_rgb(dumped, picture.width, picture.height, picture.rgb, error);
}

// ---------------------------------------------------------------- the dump

UiDump split_dump(const std::string& text) {
    const std::string marker = "-- popup\n";
    UiDump out;
    const size_t at = text.rfind(marker.c_str(), std::string::npos, marker.size());
    // The marker counts only at the start of a line, and the last such marker is used; without one
    // the whole text is main and popup stays empty.
    const bool marked = at != std::string::npos && (at == 0 || text[at - 1] == '\n');
    if (!marked) {
        out.main = text;
        return out;
    }
    out.main = text.substr(0, at);
    out.popup = text.substr(at + marker.size());
    return out;
}

// Each line holds two spaces per depth level, a kind, an optional quoted text, " (x,y WxH)" and
// optional "[flags]" and "{states}", e.g. '  label "Hi" (0,0 5x5) [hidden]' is a hidden label at
// depth 1.
std::vector<DumpedObject> parse_tree(const std::string& tree) {
    std::vector<DumpedObject> out;
    // Of the last object at each depth: hidden_here_or_above, hovered.
    std::vector<bool> hidden_at_depth, hovered_at_depth;
    std::istringstream lines(tree);
    std::string line;
    while (std::getline(lines, line)) {
        DumpedObject o;
        size_t i = 0;
        while (i < line.size() && line[i] == ' ') ++i;
        o.depth = static_cast<int>(i / 2);
        const size_t kind_end = line.find_first_of(" ", i);
        // A line with no space after its kind holds nothing to parse and is skipped.
        if (kind_end == std::string::npos) continue;
        o.kind = line.substr(i, kind_end - i);
        // The coordinates are the last "(x,y WxH)" of the line: a text may hold brackets.
        size_t coords = line.rfind(" (");
        // Searches backwards for a " (" that parses as all four numbers, so '"a (b)"' inside a
        // text does not pass for coordinates.
        while (coords != std::string::npos && coords > kind_end &&
               std::sscanf(line.c_str() + coords, " (%d,%d %dx%d)", &o.x, &o.y, &o.width, &o.height) != 4)
            coords = line.rfind(" (", coords - 1);
        if (coords == std::string::npos || coords < kind_end) continue;
        // Text is taken only when quotes sit right after the kind and right before the
        // coordinates, and is stored without them.
        if (coords > kind_end + 2 && line[kind_end + 1] == '"' && line[coords - 1] == '"')
            o.text = line.substr(kind_end + 2, coords - kind_end - 3);
        // Flags and states are searched only after the coordinates' closing parenthesis, so
        // brackets inside the text are ignored.
        const size_t flags = line.find(" [", line.find(')', coords));
        if (flags != std::string::npos) {
            const std::string list = line.substr(flags + 2, line.find(']', flags) - flags - 2);
            // Wrapping the list in commas matches whole items only, so a flag that merely contains
            // "hidden" does not count.
            o.hidden = ("," + list + ",").find(",hidden,") != std::string::npos;
        }
        const size_t states = line.find(" {", line.find(')', coords));
        if (states != std::string::npos) {
            const std::string list = line.substr(states + 2, line.find('}', states) - states - 2);
            o.hovered = ("," + list + ",").find(",hovered,") != std::string::npos;
        }
        // Resizing to this depth drops deeper entries, so a later object never inherits from an
        // earlier object's subtree.
        hidden_at_depth.resize(static_cast<size_t>(o.depth) + 1);
        hovered_at_depth.resize(static_cast<size_t>(o.depth) + 1);
        // Lines come in tree order, so the last object one level up is this object's parent;
        // hidden is inherited down any number of levels, hovered from the parent only.
        const bool above = o.depth > 0 && hidden_at_depth[static_cast<size_t>(o.depth) - 1];
        o.parent_hovered = o.depth > 0 && hovered_at_depth[static_cast<size_t>(o.depth) - 1];
        o.hidden_here_or_above = o.hidden || above;
        hidden_at_depth[static_cast<size_t>(o.depth)] = o.hidden_here_or_above;
        hovered_at_depth[static_cast<size_t>(o.depth)] = o.hovered;
        out.push_back(o);
    }
    return out;
}

// Returns the first object in dump order whose text matches exactly.
std::optional<DumpedObject> find_text(const std::vector<DumpedObject>& objects, const std::string& text) {
    for (const DumpedObject& o : objects)
        if (o.text == text) return o;
    return std::nullopt;
}

std::optional<DumpedObject> find_shown_text(const std::vector<DumpedObject>& objects, const std::string& text) {
    for (const DumpedObject& o : objects)
        if (o.text == text && !o.hidden_here_or_above) return o;
    return std::nullopt;
}

// The first object with non-empty text after the first object captioned caption; nullopt when the
// caption is absent or nothing with text follows it.
std::optional<DumpedObject> after_text(const std::vector<DumpedObject>& objects, const std::string& caption) {
    size_t i = 0;
    while (i < objects.size() && objects[i].text != caption) ++i;
    for (++i; i < objects.size(); ++i)
        if (!objects[i].text.empty()) return objects[i];
    return std::nullopt;
}

// ---------------------------------------------------------------- the fixture

std::unique_ptr<ChildProcess> QevConnectRun::start_run(std::vector<std::string> args) {
    // The fixed server option always comes before the caller's own arguments.
    args.insert(args.begin(), {"--server", "127.0.0.1:1"});
    return start_program(args);
}

std::unique_ptr<ChildProcess> QevConnectRun::start_shown(const std::vector<std::string>& args) {
    return start_shown_with(start_run, args);
}

std::unique_ptr<ChildProcess> QevConnectRun::start_shown_with(
    const std::function<std::unique_ptr<ChildProcess>(const std::vector<std::string>&)>& starter,
    const std::vector<std::string>& args) {
    ::unlink(dump.c_str());
    auto child = starter(args);
    // On a timeout, the child's output so far goes into the failure message.
    EXPECT_TRUE(wait_for_file(dump, deadline_ms)) << child->read_rest(0);
    return child;
}

std::optional<UiDump> QevConnectRun::wait_for_dump(const std::function<bool(const UiDump&)>& done, int timeout_ms) {
    const std::optional<std::string> text =
        wait_for_content(dump, [&](const std::string& t) { return done(split_dump(t)); },
                         timeout_ms < 0 ? deadline_ms : timeout_ms);
    if (!text) return std::nullopt;
    return split_dump(*text);
}

int QevConnectRun::terminate(ChildProcess& child) {
    // Returns whatever wait reports, after waiting at most deadline_ms for the child to end.
    child.kill_now(SIGTERM);
    return child.wait(deadline_ms);
}

SessionWindowRun::SessionWindowRun(int host_width, int host_height) : host_screen(host_width, host_height) {
    // Every wait of this fixture uses kSessionDeadlineMs.
    deadline_ms = kSessionDeadlineMs;
}

void SessionWindowRun::SetUp() {
    // The base setup runs first, and the test stops if it failed before the host screen is
    // checked.
    ASSERT_NO_FATAL_FAILURE(QevConnectRun::SetUp());
    ASSERT_TRUE(host_screen.ok());
}

void SessionWindowRun::TearDown() {
    // Only a host that was started is terminated.
    if (host) terminate(*host);
}

void SessionWindowRun::start_host_program(std::vector<std::string> args, const std::string& password) {
    // DISPLAY is set while the host child is created, so it inherits the host screen's display.
    ScopedEnv host_display{"DISPLAY", host_screen.display().c_str()};
    // Password and config folder are appended after the caller's arguments.
    args.insert(args.end(), {"--password", password, "--config-dir", host_dir.path()});
    host = std::make_unique<ChildProcess>(QEV_HOST_PROGRAM, args);
}

std::unique_ptr<ChildProcess> SessionWindowRun::start_session_window(const std::string& target,
                                                                     const std::string& password,
                                                                     const std::vector<std::string>& server_args,
                                                                     const std::string& size) {
    std::vector<std::string> args = {"--session", "--connect", target, "--config-dir", dir.path()};
    args.insert(args.end(), server_args.begin(), server_args.end());
    args.insert(args.end(), {"--size", size});
    // The password reaches the session through an environment variable rather than an argument.
    return std::make_unique<ChildProcess>(program(), args,
                                          std::vector<std::string>{"QEV_CONNECT_PASSWORD=" + password});
}

bool SessionWindowRun::wait_for_remote_picture() {
    // The remote picture counts as shown once the waiting label exists and is marked hidden.
    const auto picture_shown = [](const UiDump& d) {
        const std::optional<DumpedObject> waiting = find_text(parse_tree(d.main), "Waiting for the remote picture...");
        return waiting && waiting->kind == "label" && waiting->hidden;
    };
    return wait_for_dump(picture_shown).has_value();
}

std::string SessionWindowRun::session_window_id() {
    // The first visible window whose name matches the pattern is used; an empty id means none
    // appeared before the deadline.
    ChildProcess search("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", " - Qev Connect$"});
    std::string id;
    if (!search.read_line(id, deadline_ms)) return "";
    search.wait(deadline_ms);
    // Drops the line end that read_line keeps.
    id.pop_back();
    return id;
}

std::string SessionWindowRun::session_record() {
    const std::string log = dir.file("session.log");
    // The dump, or "no dump" when there is none, followed by the session log when it exists.
    return (exists(dump) ? read_dump() : "no dump\n") + (exists(log) ? read_file(log) : "");
}

}  // namespace remote::test
