// The pieces of qev-connect-probe that do not need a session: its command
// line, its usage text, the latency summary and the PGM picture file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace remote {

// The probe's run parameters as its command line gives them.
struct ProbeOptions {
    std::string target;
    std::string password;
    bool password_from_stdin = false;  // the password argument was "-"
    std::string server;
    std::string server_fingerprint;
    double seconds = 5.0;
    int32_t move_x = -1, move_y = -1;
    bool click = false;
    int32_t view_width = 0, view_height = 0;
    int32_t quality = -1;
    int32_t wiggle[4] = {-1, -1, -1, -1};
    int32_t key = 0;
    std::string save_path;
    std::string clip;
    std::string list_path;
    bool list_wanted = false;
    std::vector<std::pair<std::string, std::string>> downloads;  // remote path, local folder
    std::vector<std::pair<std::string, std::string>> uploads;    // local path, remote folder
    std::string shell;
};

// Writes the probe's usage text to standard error, in one piece.
void probe_usage();

// Reads the command line (argv[0] is the program). False for a wrong one:
// fewer than two arguments, an unknown option, a missing value, or a run
// time that is not a positive finite number. Nothing is printed.
bool parse_probe_command_line(int argc, char* const argv[], ProbeOptions& out);

// A remote path for a download: whether it names a folder (it ends in "/"
// or "\") and the path with one trailing separator removed, unless it is
// that single character.
void download_path(const std::string& remote, std::string& path, bool& is_folder);

// The latency figures of the final line: samples sorted ascending; p50 at
// index floor((n-1) x 0.5), p95 at floor((n-1) x 0.95), max the last.
struct LatencySummary {
    size_t count = 0;
    double p50 = 0;
    double p95 = 0;
    double max = 0;
};
LatencySummary summarize_latency(std::vector<double> samples);

// Writes a grey picture as a binary PGM file: "P5\n%d %d\n255\n", then
// width bytes of each row from the top (stride bytes apart in luma). False
// with a short English text when the file cannot be written; a file left
// half-written is removed.
bool write_pgm(const std::string& path, const uint8_t* luma, int stride, int width, int height, std::string& error);

}  // namespace remote
