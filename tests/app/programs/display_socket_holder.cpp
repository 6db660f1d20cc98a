// Listens on a local stream socket as whoever runs it, as an X server listens
// on its display's socket: the path comes from DISPLAY_SOCKET, the arguments
// are left alone (tests start it under the name of an X server, with an X
// server's arguments). Writes "ready" once it listens (or "failed: why" and
// ends with 1), then waits for the end of its standard input and removes the
// socket file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main() {
    const char* path = std::getenv("DISPLAY_SOCKET");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path == nullptr || std::strlen(path) >= sizeof address.sun_path) {
        std::printf("failed: no usable DISPLAY_SOCKET\n");
        return 1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0) {
        std::printf("failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(0, &byte, 1);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        break;
    }
    ::unlink(path);
    return 0;
}
