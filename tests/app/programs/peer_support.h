// What the raw peers of local sockets share: taking another user's identity,
// a socket's address and a bounded wait for data.
#pragma once

#include <cstring>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace remote::peer {

// Each wait for data lasts at most this long.
constexpr int kWaitMs = 30000;

// Becomes uid and gid (with no supplementary groups); a negative uid keeps
// the caller's identity.
inline bool drop_to(long uid, long gid) {
    if (uid < 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(static_cast<gid_t>(gid)) == 0 &&
           ::setuid(static_cast<uid_t>(uid)) == 0;
}

inline sockaddr_un address_of(const char* path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return a;
}

// Whether fd has data (or its end) within kWaitMs.
inline bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) > 0;
}

}  // namespace remote::peer
