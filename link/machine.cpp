/*
 * Produces texts that identify this computer from the files named in MachineSources.
 * read_machine_guid takes the first line of the first usable ID file. hash_machine_guid turns that
 * line into the machine key, and machine_string appends the board UUID that smbios_board_uuid
 * finds in the kernel's SMBIOS table when it can be read. Nothing is cached, so each call reads
 * the files again.
 */
#include "link/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "transport/identity.h"

namespace remote {

namespace {

// Largest firmware table that is read.
constexpr size_t kMaxSmbiosTable = 1048576;

// Reads at most limit bytes of a file; false when it cannot be opened or read.
bool read_file_prefix(const std::string& path, size_t limit, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    char buffer[8192];
    // Reading stops at limit bytes or at end of file. An interrupted read is retried; any other
    // read error returns false, leaving what was read so far in out.
    while (out.size() < limit) {
        const size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

std::string hex_of(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

bool board_uuid_of_this_computer(const MachineSources& sources, std::string& hex) {
    std::string table;
    // One byte more than allowed shows a table that is too large.
    if (!read_file_prefix(sources.smbios_table, kMaxSmbiosTable + 1, table)) return false;
    if (table.size() > kMaxSmbiosTable) return false;
    return smbios_board_uuid(reinterpret_cast<const uint8_t*>(table.data()), table.size(), hex);
}

}  // namespace

std::string read_machine_guid(const MachineSources& sources) {
    for (const std::string& path : sources.id_files) {
        std::string content;
        if (!read_file_prefix(path, 4096, content)) continue;
        std::string guid;
        for (char c : content) {
            const char low = static_cast<char>(static_cast<unsigned char>(c) & 0x7f);
            // The 7-bit masking happens before the checks, so a byte 0x8a ends the line just like
            // '\n'. A file whose first line is empty is skipped like an unreadable one.
            if (low == '\0' || low == '\n' || low == '\r' || guid.size() == 127) break;
            guid.push_back(low);
        }
        if (!guid.empty()) return guid;
    }
    return {};
}

std::string hash_machine_guid(const std::string& guid) {
    // Fewer than 8 characters, including no ID at all, gives an empty key.
    if (guid.size() < 8) return {};
    const std::string input = std::string(kMachinePrefix) + guid;
    return tls::to_hex(tls::sha256(input.data(), input.size()));
}

std::string machine_key() {
    return machine_key(MachineSources());
}

std::string machine_key(const MachineSources& sources) {
    return hash_machine_guid(read_machine_guid(sources));
}

std::string machine_string() {
    return machine_string(MachineSources());
}

std::string machine_string(const MachineSources& sources) {
    const std::string guid = read_machine_guid(sources);
    if (guid.size() < 8) return {};
    std::string hex;
    // When the board UUID cannot be read or is not usable, the machine ID alone is the string.
    if (!board_uuid_of_this_computer(sources, hex)) return guid;
    return guid + "\nboard " + hex;
}

bool smbios_board_uuid(const uint8_t* table, size_t size, std::string& hex) {
    if (table == nullptr || size < 4) return false;
    size_t pos = 0;
    for (;;) {
        if (size - pos < 4) return false;
        const uint8_t type = table[pos];
        const size_t formatted = table[pos + 1];
        // Each structure starts with its type and the length of its formatted area. A length below
        // the 4-byte header or past the end of the table ends the walk with false.
        if (formatted < 4 || formatted > size - pos) return false;
        // The UUID, bytes 8 to 23, is read only from type-1 structures whose formatted area is at
        // least 25 bytes.
        if (type == 1 && formatted >= 25) {
            const uint8_t* uuid = table + pos + 8;
            const bool zeros = std::all_of(uuid, uuid + 16, [](uint8_t b) { return b == 0x00; });
            const bool ones = std::all_of(uuid, uuid + 16, [](uint8_t b) { return b == 0xff; });
            if (zeros || ones) return false;
            hex = hex_of(uuid, 16);
            return true;
        }
        if (type == 127) return false;
        // The string set ends with the first two zero bytes from the end of
        // the formatted area on.
        size_t q = pos + formatted;
        bool ended = false;
        while (q + 1 < size) {
            if (table[q] == 0 && table[q + 1] == 0) {
                ended = true;
                break;
            }
            ++q;
        }
        if (!ended) return false;
        // pos moves past the zero pair and grows by at least 6 bytes each time, so the walk ends.
        // It never exceeds size, because q + 1 < size held.
        pos = q + 2;
    }
}

bool raw_smbios_board_uuid(const uint8_t* data, size_t size, std::string& hex) {
    if (data == nullptr || size < 8) return false;
    const uint32_t length = uint32_t{data[4]} | (uint32_t{data[5]} << 8) | (uint32_t{data[6]} << 16) |
                            (uint32_t{data[7]} << 24);
    // The length in the header is used only up to the bytes actually present after it.
    const size_t table_size = std::min<size_t>(length, size - 8);
    if (table_size < 4) return false;
    return smbios_board_uuid(data + 8, table_size, hex);
}

}  // namespace remote
