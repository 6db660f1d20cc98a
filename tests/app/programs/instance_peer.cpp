// A raw peer of a single-instance socket, optionally as another user:
//   instance_peer send UID GID SOCKET MESSAGE  -> "answer N" or "closed"
//   instance_peer serve UID GID SOCKET         -> "ready", then "received N"
// UID and GID -1 keep the caller's identity. serve binds before it drops
// its rights and listens after, so its peers see the dropped user.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "peer_support.h"

using remote::peer::address_of;
using remote::peer::drop_to;
using remote::peer::readable;

int main(int argc, char** argv) {
    if (argc < 5) return 64;
    const std::string mode = argv[1];
    const long uid = std::atol(argv[2]), gid = std::atol(argv[3]);
    const sockaddr_un address = address_of(argv[4]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return 65;
    if (mode == "send" && argc > 5) {
        if (!drop_to(uid, gid)) return 66;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::printf("cannot connect: %s\n", std::strerror(errno));
            return 1;
        }
        const std::string message = argv[5];
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
            std::printf("closed\n");
            return 0;
        }
        ::shutdown(fd, SHUT_WR);
        unsigned char answer = 0;
        if (readable(fd) && ::recv(fd, &answer, 1, 0) == 1)
            std::printf("answer %u\n", answer);
        else
            std::printf("closed\n");
        return 0;
    }
    if (mode == "serve") {
        ::unlink(address.sun_path);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 67;
        ::chmod(address.sun_path, 0666);
        if (!drop_to(uid, gid) || ::listen(fd, 4) != 0) return 68;
        std::printf("ready\n");
        std::fflush(stdout);
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) return 69;
        size_t total = 0;
        char buffer[4096];
        for (ssize_t n; readable(peer) && (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) total += static_cast<size_t>(n);
        const unsigned char taken = 1;
        ::send(peer, &taken, 1, MSG_NOSIGNAL);
        std::printf("received %zu\n", total);
        return 0;
    }
    return 64;
}
