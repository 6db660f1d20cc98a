// A peer of the local channel in its own process, optionally as another user:
//   channel_peer frame UID GID SOCKET KIND TEXT
//       connects to SOCKET, sends one frame, then prints "got K TEXT" for the
//       first frame that comes back or "closed" when the connection ends
//   channel_peer serve UID GID FOLDER NAME
//       starts a system-mode server NAME in FOLDER: "started" or "failed: TEXT"
//   channel_peer usage FOLDER REF
//       reports an active session (since REF) on the usage link of FOLDER,
//       prints "reported" and waits for the end of its standard input
// UID and GID -1 keep the caller's identity.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "app/live_usage_link.h"
#include "app/local_channel.h"
#include "peer_support.h"

namespace {

using remote::peer::drop_to;

bool read_exact(int fd, char* out, size_t size) {
    for (size_t done = 0; done < size;) {
        if (!remote::peer::readable(fd)) return false;
        const ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int frame(const char* path, int kind, const std::string& text) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un a = remote::peer::address_of(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        std::printf("cannot connect\n");
        return 1;
    }
    const uint32_t length = static_cast<uint32_t>(text.size() + 1);
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    out.push_back(static_cast<char>(kind));
    out += text;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        std::printf("closed\n");
        return 0;
    }
    unsigned char header[5];
    if (!read_exact(fd, reinterpret_cast<char*>(header), 5)) {
        std::printf("closed\n");
        return 0;
    }
    const uint32_t back = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    std::string payload(back > 0 && back < 4096 ? back - 1 : 0, '\0');
    if (!read_exact(fd, payload.data(), payload.size())) {
        std::printf("closed\n");
        return 0;
    }
    std::printf("got %u %s\n", header[4], payload.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string mode = argv[1];
    if (mode == "frame" && argc == 7) {
        if (!drop_to(std::atol(argv[2]), std::atol(argv[3]))) return 66;
        return frame(argv[4], std::atoi(argv[5]), argv[6]);
    }
    if (mode == "serve" && argc == 6) {
        if (!drop_to(std::atol(argv[2]), std::atol(argv[3]))) return 66;
        remote::local::set_system_folder(argv[4]);
        remote::local::Server server;
        std::string error;
        if (server.start(argv[5], true, error)) {
            std::printf("started\n");
        } else {
            std::printf("failed: %s\n", error.c_str());
        }
        return 0;
    }
    if (mode == "usage" && argc == 4) {
        remote::LiveUsageLink link;
        link.report(argv[2], true, std::atoll(argv[3]), 0);
        std::printf("reported\n");
        std::fflush(stdout);
        char buffer[64];
        while (::read(0, buffer, sizeof buffer) > 0) {
        }
        return 0;
    }
    return 64;
}
