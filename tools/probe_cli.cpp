/*
 * Reads the probe tool's command line into ProbeOptions and provides three helpers for the rest of
 * the tool. download_path turns a remote name into a path and a folder flag, summarize_latency
 * turns samples into the median, 95th percentile and maximum, and write_pgm stores a luma plane as
 * a binary PGM file. Parsing expects the target and password first, then options in any order. A
 * repeated option overwrites the earlier one, except "--get" and "--put", which add pairs.
 */
#include "tools/probe_cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "app/options.h"

namespace remote {

namespace {

constexpr const char* kProbeUsage =
    "usage: qev-connect-probe ADDRESS|ID PASSWORD [options]\n"
    "  --server ADDR[:PORT]   ID/relay server (needed for IDs)\n"
    "  --server-fp HEX        pin the server certificate\n"
    "  --seconds N        run time (default 5)\n"
    "  --move X,Y         move the host's mouse to X,Y (frame pixels) after 1 s\n"
    "  --click            left click after the move\n"
    "  --view WxH         tell the host the picture is shown at WxH (it encodes at that size)\n"
    "  --quality P        ask for preset P (0 speed, 1 balanced, 2 quality) after 1 s\n"
    "  --wiggle X,Y,X2,Y2 from 4 s on, move the mouse between the two points every 3 s\n"
    "  --key USAGE        press and release a key (HID usage, decimal) after 1 s\n"
    "  --save FILE        write the last frame as a PGM (luma) file\n"
    "  --clip TEXT        put TEXT on the host's clipboard after 1 s; prints clipboard text from the host\n"
    "  --ls PATH          list a folder on the host (\"\" = home)\n"
    "  --get REMOTE DIR   download a file or folder (end with / for a folder) into DIR\n"
    "  --put LOCAL DIR    upload a file or folder into DIR on the host\n"
    "  --shell TEXT       run TEXT in a command line on the host; prints what it shows\n"
    "The password may be given as - to read it from standard input.\n";

// A run time: a decimal number, all of the text, positive and finite.
bool parse_seconds(const std::string& text, double& seconds) {
    if (text.empty()) return false;
    // errno is reset because strtod only sets it on failure. "2.5" passes. "5s" fails because end
    // stops at the 's'. "inf" and "nan" parse but fail isfinite, and "1e999" fails with ERANGE.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE) return false;
    if (!std::isfinite(value) || value <= 0) return false;
    seconds = value;
    return true;
}

}  // namespace

void probe_usage() { std::fputs(kProbeUsage, stderr); }

bool parse_probe_command_line(int argc, char* const argv[], ProbeOptions& out) {
    // The target and password are positional and must both be present before any option.
    if (argc < 3) return false;
    out.target = argv[1];
    out.password = argv[2];
    out.password_from_stdin = out.password == "-";
    if (out.password_from_stdin) out.password.clear();
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        // Returns false when the option is the last argument. Otherwise it steps i onto the value,
        // so the loop resumes after it.
        const auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string a, b;
        if (option == "--server") {
            if (!value(out.server)) return false;
        } else if (option == "--server-fp") {
            if (!value(out.server_fingerprint)) return false;
        } else if (option == "--seconds") {
            if (!value(a) || !parse_seconds(a, out.seconds)) return false;
        } else if (option == "--move") {
            if (!value(a)) return false;
            // sscanf's result is not checked, so fields it cannot fill keep their earlier values:
            // "--move 5" sets move_x to 5 and leaves move_y as it was.
            std::sscanf(a.c_str(), "%d,%d", &out.move_x, &out.move_y);
        } else if (option == "--click") {
            out.click = true;
        } else if (option == "--view") {
            if (!value(a)) return false;
            std::sscanf(a.c_str(), "%dx%d", &out.view_width, &out.view_height);
        } else if (option == "--quality") {
            if (!value(a)) return false;
            out.quality = leading_int(a);
        } else if (option == "--wiggle") {
            if (!value(a)) return false;
            std::sscanf(a.c_str(), "%d,%d,%d,%d", &out.wiggle[0], &out.wiggle[1], &out.wiggle[2], &out.wiggle[3]);
        } else if (option == "--key") {
            if (!value(a)) return false;
            out.key = leading_int(a);
        } else if (option == "--save") {
            if (!value(out.save_path)) return false;
        } else if (option == "--clip") {
            if (!value(out.clip)) return false;
        } else if (option == "--ls") {
            if (!value(out.list_path)) return false;
            // A separate flag is needed because an empty path is a valid request, meaning the home
            // folder.
            out.list_wanted = true;
        } else if (option == "--get" || option == "--put") {
            // Both values are required. Each repeat appends a (remote or local, folder) pair in
            // command-line order.
            if (!value(a) || !value(b)) return false;
            (option == "--get" ? out.downloads : out.uploads).emplace_back(a, b);
        } else if (option == "--shell") {
            if (!value(out.shell)) return false;
        } else {
            return false;
        }
    }
    return true;
}

void download_path(const std::string& remote, std::string& path, bool& is_folder) {
    path = remote;
    // A trailing slash or backslash marks a folder and is removed: "docs/" becomes "docs" as a
    // folder. A lone "/" stays "/", still a folder, and an empty name is not a folder.
    is_folder = !path.empty() && (path.back() == '/' || path.back() == '\\');
    if (is_folder && path.size() > 1) path.pop_back();
}

LatencySummary summarize_latency(std::vector<double> samples) {
    LatencySummary summary;
    // The samples are taken by value, so sorting leaves the caller's vector unchanged. With no
    // samples only the count is set.
    summary.count = samples.size();
    if (samples.empty()) return summary;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    // The index is floor((n - 1) × fraction). For n = 10 that gives p50 at index 4 and p95 at
    // floor(8.55) = 8, with max at index 9. For n = 1 all three are the one sample.
    summary.p50 = samples[static_cast<size_t>(std::floor(static_cast<double>(n - 1) * 0.5))];
    summary.p95 = samples[static_cast<size_t>(std::floor(static_cast<double>(n - 1) * 0.95))];
    summary.max = samples.back();
    return summary;
}

bool write_pgm(const std::string& path, const uint8_t* luma, int stride, int width, int height, std::string& error) {
    // Each row reads width bytes starting at row × stride, so a stride below width is refused.
    if (!luma || width <= 0 || height <= 0 || stride < width) {
        error = "cannot write " + path + ": no picture";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // Only a regular file that could not be finished is removed again, never
    // a device or anything else the path may name.
    struct stat st {};
    const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    // The header "P5", the width and height, and 255 are followed by the raw rows. Row padding
    // beyond width is skipped.
    bool ok = std::fprintf(file, "P5\n%d %d\n255\n", width, height) > 0;
    for (int row = 0; ok && row < height; ++row) {
        const uint8_t* line = luma + static_cast<ptrdiff_t>(row) * stride;
        ok = std::fwrite(line, 1, static_cast<size_t>(width), file) == static_cast<size_t>(width);
    }
    // errno is kept before fclose can change it. A failed fclose after good writes also fails the
    // call, and EIO stands in when no errno was recorded.
    int saved_errno = ok ? 0 : errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(saved_errno ? saved_errno : EIO);
        if (regular) ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace remote
