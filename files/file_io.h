// Small pieces the host's file service and the viewer's transfer engine share:
// whole reads and writes of a file descriptor and the little-endian id at the
// front of a FileData payload.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <unistd.h>

namespace remote::file_io {

inline void put_u32_at(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t get_u32_at(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(in[i]) << (8 * i);
    return value;
}

// Reads up to count bytes; fewer only at the end of the file or on an error.
inline std::size_t read_full(int fd, uint8_t* buffer, std::size_t count) {
    std::size_t got = 0;
    while (got < count) {
        const ssize_t r = ::read(fd, buffer + got, count - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Writes all count bytes; false on an error.
inline bool write_full(int fd, const uint8_t* data, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t w = ::write(fd, data + done, count - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace remote::file_io
