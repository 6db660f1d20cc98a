// qev-connect-probe: a command-line viewer that connects to a host, drives
// it for a set time and prints what it measured.
//
// Everything the host sends that ends up on the terminal (its name, reasons,
// clipboard text, file names, listing errors, command-line output) goes
// through printable_text first.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "app/options.h"
#include "files/file_transfer.h"
#include "session/viewer_session.h"
#include "tools/probe_cli.h"
#include "tools/terminal_text.h"
#include "transport/identity.h"
#include "transport/input_event.h"
#include "transport/mutex.h"
#include "transport/socket.h"

namespace remote {
namespace {

// "get NAME: STATE DONE/TOTAL ERROR[ -> PATH]" for one job.
void print_job(const TransferJob& job) {
    const std::string final_path = job.final_path.empty() ? "" : " -> " + printable_text(job.final_path);
    std::printf("%s %s: %s %llu/%llu %s%s\n", job.direction == TransferJob::kUpload ? "put" : "get",
                printable_text(job.name).c_str(), transfer_state_word(job.state),
                static_cast<unsigned long long>(job.transferred), static_cast<unsigned long long>(job.size),
                printable_text(job.error).c_str(), final_path.c_str());
}

// The pointer at x, y, held inside the range the event carries.
InputEvent pointer_at(int32_t x, int32_t y) {
    return input_move(static_cast<uint16_t>(std::clamp(x, 0, 65535)), static_cast<uint16_t>(std::clamp(y, 0, 65535)));
}

double seconds_since(int64_t start_us) { return static_cast<double>(now_us() - start_us) / 1e6; }

// The options, with the password read from standard input when asked; false
// (usage or error printed) when the program cannot go on.
bool read_options(int argc, char* argv[], ProbeOptions& o) {
    if (!parse_probe_command_line(argc, argv, o)) {
        probe_usage();
        return false;
    }
    if (o.password_from_stdin) {
        std::string error;
        if (!read_password_line("password: ", o.password, error)) {
            std::fprintf(stderr, "qev-connect-probe: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

// One run of the probe: connect, queue the work the options ask for, drive
// the session for the set time, then report.
class Probe {
public:
    explicit Probe(ProbeOptions options) : o(std::move(options)) {}
    ~Probe() { av_frame_free(&last); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    bool connect();
    void queue_work();
    void drive();
    int finish();

private:
    void wait_for_news();
    void take_picture();
    void show_listing();
    void send_actions(int64_t now);
    void print_figures();

    const ProbeOptions o;
    // Set by the session's receive thread when something changed.
    struct Wake {
        Mutex mutex;  // guards flag; cv is waited on with it
        std::condition_variable cv;
        bool flag GUARDED_BY(mutex) = false;
    } wake;
    std::unique_ptr<ViewerSession> session;
    FileTransfer* files = nullptr;
    uint32_t listing = 0;
    uint32_t shell = 0;

    std::vector<double> latencies;
    AVFrame* last = nullptr;  // the newest picture, saved at the end
    bool actions_done = false;
    bool shell_sent = false;
    int wiggle_count = 0;
    uint64_t progress_seen = 0;
    int64_t start = 0;
    int64_t next_figures = 0;
    int64_t next_wiggle = 0;
};

bool Probe::connect() {
    std::string error;
    std::shared_ptr<tls::Identity> identity = tls::Identity::load_or_create("", error, "");

    session = std::make_unique<ViewerSession>();
    session->on_update = [this] {
        MutexLock lock(wake.mutex);
        wake.flag = true;
        wake.cv.notify_one();
    };
    session->on_clipboard = [](const std::string& text) {
        std::printf("clipboard from host: %s\n", printable_text(text, true).c_str());
        std::fflush(stdout);
    };

    const int64_t connect_start = now_us();
    if (!identity || !session->connect(o.target, o.password, identity, ServerEndpoint{o.server, o.server_fingerprint},
                                       error)) {
        std::fprintf(stderr, "connect failed: %s\n", printable_text(error).c_str());
        return false;
    }
    const char* path = session->via_server.load()     ? " via relay"
                       : session->found_on_lan.load() ? " on the LAN (found by ID)"
                                                      : "";
    std::printf("connected to %s%s in %.0f ms, screen %dx%d\n", printable_text(session->host_name()).c_str(), path,
                static_cast<double>(now_us() - connect_start) / 1000.0, static_cast<int>(session->host_width.load()),
                static_cast<int>(session->host_height.load()));
    std::fflush(stdout);
    return true;
}

// Listing, transfers and the command line, queued before the session is driven.
void Probe::queue_work() {
    files = session->file_transfer.get();
    const bool wants_files = o.list_wanted || !o.downloads.empty() || !o.uploads.empty();
    if (wants_files && !files) std::fprintf(stderr, "qev-connect-probe: this session has no file transfer\n");
    if (files) {
        if (o.list_wanted) listing = files->request_list(o.list_path);
        for (const auto& [remote, local] : o.downloads) {
            std::string remote_path;
            bool is_folder = false;
            download_path(remote, remote_path, is_folder);
            files->download(remote_path, is_folder, local);
        }
        for (const auto& [local, remote] : o.uploads) files->upload(local, remote);
    }
    if (!o.shell.empty()) shell = session->open_shell(100, 30);
}

void Probe::drive() {
    start = now_us();
    next_figures = start + 1'000'000;
    next_wiggle = start + 4'000'000;
    while (session->connected.load()) {
        if (seconds_since(start) >= o.seconds) break;
        wait_for_news();
        take_picture();
        show_listing();
        send_actions(now_us());
        if (now_us() >= next_figures) {
            print_figures();
            next_figures += 1'000'000;
        }
    }
}

// Until the session signals or 20 ms have passed.
void Probe::wait_for_news() {
    MutexLock lock(wake.mutex);
    wake.cv.wait_for(lock.unique_lock(), std::chrono::milliseconds(20),
                     [this]() REQUIRES(wake.mutex) { return wake.flag; });
    wake.flag = false;
}

void Probe::take_picture() {
    VideoFrame frame = session->take_frame();
    if (!frame.picture) return;
    latencies.push_back(static_cast<double>(now_us() - frame.capture_us) / 1000.0);
    av_frame_free(&last);
    last = frame.picture;
}

// The first 15 entries of the listing once it has arrived.
void Probe::show_listing() {
    if (listing == 0 || !files) return;
    RemoteListing reply;
    if (!files->take_listing(listing, reply)) return;
    if (!reply.error.empty())
        std::printf("ls: %s\n", printable_text(reply.error).c_str());
    else
        std::printf("ls %s: %zu entries\n", printable_text(reply.path).c_str(), reply.entries.size());
    for (size_t i = 0; i < reply.entries.size() && i < 15; ++i) {
        const FileEntry& entry = reply.entries[i];
        std::printf("  %s%s  %llu\n", printable_text(entry.name).c_str(), entry.is_dir ? "/" : "",
                    static_cast<unsigned long long>(entry.size));
    }
    std::fflush(stdout);
    listing = 0;
}

// The command line after one second, the mouse wiggle every three seconds
// from the fourth on, and the one-off controls and input after one second.
void Probe::send_actions(int64_t now) {
    if (shell != 0 && !shell_sent && now - start > 1'000'000) {
        session->shell_input(shell, o.shell + "\n");
        shell_sent = true;
    }
    if (o.wiggle[0] >= 0 && now >= next_wiggle) {
        const int32_t x = wiggle_count % 2 == 0 ? o.wiggle[0] : o.wiggle[2];
        const int32_t y = wiggle_count % 2 == 0 ? o.wiggle[1] : o.wiggle[3];
        session->send_input(pointer_at(x, y));
        std::printf("  [%.1f s] mouse to %d,%d\n", seconds_since(start), x, y);
        std::fflush(stdout);
        next_wiggle += 3'000'000;
        ++wiggle_count;
    }
    if (!actions_done && now - start > 1'000'000) {
        if (o.quality >= 0) session->set_quality(o.quality, 0);
        if (o.view_width > 0) session->set_view_size(o.view_width, o.view_height);
        if (!o.clip.empty()) session->send_clipboard(o.clip);
        if (o.move_x >= 0) session->send_input(pointer_at(o.move_x, o.move_y));
        if (o.click) {
            session->send_input(input_button(1, true));
            session->send_input(input_button(1, false));
        }
        if (o.key != 0) {
            session->send_input(input_key(static_cast<uint16_t>(o.key), true));
            session->send_input(input_key(static_cast<uint16_t>(o.key), false));
        }
        actions_done = true;
    }
}

void Probe::print_figures() {
    const ViewerStats s = session->stats();
    std::printf("fps %5.1f  %6.2f Mbit/s  latency %5.1f ms (max %5.1f)  rtt %5.2f ms  %dx%d\n", s.fps, s.mbps,
                s.latency_ms, s.latency_max_ms, s.rtt_ms, static_cast<int>(s.width), static_cast<int>(s.height));
    // Long transfers show how far they are, once a second while they move.
    if (files) {
        uint64_t changes = 0;
        const std::vector<TransferJob> jobs = files->jobs(changes);
        if (changes != progress_seen) {
            progress_seen = changes;
            for (const TransferJob& job : jobs) {
                if (job.state == TransferState::Running) print_job(job);
            }
        }
    }
    std::fflush(stdout);
}

// Jobs, command-line text and the end reason; the saved picture; the
// latency summary. The exit code: 1 without pictures or when the save failed.
int Probe::finish() {
    if (files) {
        uint64_t changes = 0;
        for (const TransferJob& job : files->jobs(changes)) print_job(job);
    }
    if (shell != 0) {
        ShellView view;
        if (session->shell_view(shell, 0, view))
            std::printf("--- shell ---\n%s\n--- end ---\n", printable_text(view.text, true).c_str());
    }
    std::string end_reason;
    if (!session->connected.load()) end_reason = session->end_reason();
    session->disconnect("probe finished");
    const uint64_t keyframe_requests = session->stats().keyframe_requests;
    if (!end_reason.empty()) std::printf("session ended: %s\n", printable_text(end_reason).c_str());
    std::fflush(stdout);

    bool save_failed = false;
    if (last && !o.save_path.empty()) {
        std::string error;
        if (!write_pgm(o.save_path, last->data[0], last->linesize[0], last->width, last->height, error)) {
            std::fprintf(stderr, "qev-connect-probe: %s\n", error.c_str());
            save_failed = true;
        }
    }
    av_frame_free(&last);
    files = nullptr;
    session.reset();

    if (latencies.empty()) {
        std::printf("no frames received\n");
        std::fflush(stdout);
        return 1;
    }
    const LatencySummary summary = summarize_latency(std::move(latencies));
    std::printf("frames %zu  latency p50 %.1f ms  p95 %.1f ms  max %.1f ms  keyframe requests %llu\n", summary.count,
                summary.p50, summary.p95, summary.max, static_cast<unsigned long long>(keyframe_requests));
    std::fflush(stdout);
    return save_failed ? 1 : 0;
}

int run(int argc, char* argv[]) {
    ProbeOptions options;
    if (!read_options(argc, argv, options)) return 2;
    Probe probe(std::move(options));
    if (!probe.connect()) return 1;
    probe.queue_work();
    probe.drive();
    return probe.finish();
}

}  // namespace
}  // namespace remote

int main(int argc, char* argv[]) { return remote::run(argc, argv); }
