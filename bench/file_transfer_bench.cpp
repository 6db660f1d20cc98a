// File transfer throughput on loopback over TLS 1.3: a download (and an
// upload) through the host's FileService and the viewer's FileTransfer,
// measured side by side in one run with a bare TLS 1.3 stream moving the same
// number of bytes (both from the same handshake code, so the same cipher
// suite), printed as a ratio (goal: at least 0.6). The transfers include
// reading the source file and writing the target file; the bare stream
// moves memory. The host connection's largest queue is printed too: it stays
// near 256 KiB whatever the file size.
// Usage: file_transfer_bench [megabytes=256] [folder=$TMPDIR or /tmp]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "bench/tls_pair.h"
#include "files/file_service.h"
#include "files/file_transfer.h"
#include "transport/connection.h"
#include "transport/identity.h"
#include "transport/socket.h"
#include "transport/tls_stream.h"

using namespace remote;

namespace {

using bench::StreamPair;
using bench::close_pair;
using bench::make_identity;
using bench::seconds_since;
using bench::tls_pair;

// One session's file side: the host's service and the viewer's engine, each
// fed by a receive loop as in the sessions.
struct FileSide {
    explicit FileSide(StreamPair& p)
        : host(p.b, "viewer", std::move(p.sb)), viewer(p.a, "host", std::move(p.sa)) {
        service = std::make_unique<FileService>(host);
        transfer = std::make_unique<FileTransfer>(viewer);
        host_loop = std::thread([this] {
            Message m;
            std::string error;
            while (host.receive(m, error)) service->handle(m, true);
        });
        viewer_loop = std::thread([this] {
            Message m;
            std::string error;
            while (viewer.receive(m, error)) transfer->on_message(m);
        });
        sampler = std::thread([this] {
            while (!stop.load()) {
                most_queued = std::max(most_queued.load(), host.queued_bytes.load());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~FileSide() {
        stop = true;
        sampler.join();
        host.close();
        viewer.close();
        host_loop.join();
        viewer_loop.join();
        transfer.reset();
        service.reset();
    }

    // Runs the queued jobs to their end; false when one failed.
    bool wait_all() {
        for (;;) {
            uint64_t changes = 0;
            bool busy = false;
            for (const TransferJob& job : transfer->jobs(changes)) {
                if (job.state == TransferState::Failed || job.state == TransferState::Cancelled) {
                    std::fprintf(stderr, "transfer failed: %s\n", job.error.c_str());
                    return false;
                }
                busy = busy || job.state == TransferState::Queued || job.state == TransferState::Running;
            }
            if (!busy) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    Connection host;
    Connection viewer;
    std::unique_ptr<FileService> service;
    std::unique_ptr<FileTransfer> transfer;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> most_queued{0};
    std::thread host_loop, viewer_loop, sampler;
};

bool write_source(const std::string& path, size_t total) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint8_t> block(1024 * 1024);
    uint32_t x = 12345;
    for (auto& b : block) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    bool ok = true;
    for (size_t done = 0; ok && done < total; done += block.size()) {
        const size_t n = std::min(block.size(), total - done);
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
    const size_t total = megabytes * 1024 * 1024;

    std::string folder = base + "/qev-file-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a folder under %s\n", base.c_str());
        return 1;
    }
    const std::string host_folder = folder + "/host";
    const std::string viewer_folder = folder + "/viewer";
    fs::create_directories(host_folder);
    fs::create_directories(viewer_folder);
    if (!write_source(host_folder + "/source.bin", total)) {
        std::fprintf(stderr, "cannot write the source file\n");
        return 1;
    }

    auto client_id = make_identity();
    auto server_id = make_identity();
    Listener listener;
    std::string error;
    if (!listener.listen("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "listen: %s\n", error.c_str());
        return 1;
    }

    // Alternating, so that both see the same machine state.
    double bare = 0, download = 0, upload = 0;
    int64_t most_queued = 0;
    const int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        StreamPair p1 = tls_pair(listener, client_id, server_id);
        // The host's (server) stream sends, as in a download.
        bare += bench::bare_stream_seconds(*p1.sb, p1.b, *p1.sa, p1.a, total, 64 * 1024);
        close_pair(p1);

        StreamPair p2 = tls_pair(listener, client_id, server_id);
        FileSide side(p2);
        int64_t start = now_us();
        side.transfer->download(host_folder + "/source.bin", false, viewer_folder);
        if (!side.wait_all()) return 1;
        download += seconds_since(start);

        fs::remove(host_folder + "/back.bin");
        fs::rename(viewer_folder + "/source.bin", viewer_folder + "/back.bin");
        start = now_us();
        side.transfer->upload(viewer_folder + "/back.bin", host_folder);
        if (!side.wait_all()) return 1;
        upload += seconds_since(start);
        fs::remove(viewer_folder + "/back.bin");
        most_queued = std::max(most_queued, side.most_queued.load());
    }
    std::error_code ec;
    fs::remove_all(folder, ec);

    const double mb = double(total) / (1024 * 1024) * rounds;
    std::printf("file transfer over TLS, %zu MiB x %d: bare TLS stream %.0f MiB/s, download %.0f MiB/s, upload "
                "%.0f MiB/s\n",
                megabytes, rounds, mb / bare, mb / download, mb / upload);
    std::printf("ratio download/bare %.2f, upload/bare %.2f (goal >= 0.6); host's largest send queue %.0f KiB\n",
                bare / download, bare / upload, double(most_queued) / 1024);
    return 0;
}
