// Texts that name this computer itself, independent of the program's files:
// the machine string (the OS installation's machine ID, followed by the
// board's SMBIOS system UUID when the firmware tables are readable and hold a
// usable one) and the machine key (a hash of the machine ID that the host's
// registration uses as its device key). Both are read fresh on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace remote {

// The fixed 20-byte text hashed in front of the machine ID. It must never
// change: the server knows a device by its key.
inline constexpr char kMachinePrefix[] = "qev-connect machine\n";
static_assert(sizeof kMachinePrefix - 1 == 20);

// Where the machine ID and the firmware tables are read from.
struct MachineSources {
    // The first of these files that holds a non-empty ID is used.
    std::vector<std::string> id_files{"/etc/machine-id", "/var/lib/dbus/machine-id"};
    // The SMBIOS structure table as the kernel exports it (root only on most systems).
    std::string smbios_table = "/sys/firmware/dmi/tables/DMI";
};

// The machine ID: the first line of the first readable, non-empty ID file,
// at most 127 characters, each byte reduced to 7 bits; empty when none.
std::string read_machine_guid(const MachineSources& sources = MachineSources());

// 64 lower-case hex digits of SHA-256 of (kMachinePrefix, guid); empty when
// guid has fewer than 8 characters.
std::string hash_machine_guid(const std::string& guid);

// hash_machine_guid of this computer's machine ID.
std::string machine_key();
std::string machine_key(const MachineSources& sources);

// The machine ID, then "\nboard " and 32 hex digits when the firmware reports
// a usable system UUID; empty when the machine ID has fewer than 8 characters.
std::string machine_string();
std::string machine_string(const MachineSources& sources);

// Walks an SMBIOS structure table for the system UUID of the system
// information structure (type 1). True with hex set (32 lower-case digits in
// stored byte order) when one is found that is neither all 0x00 nor all 0xFF.
// Every read is bounds-checked; a malformed table yields false.
bool smbios_board_uuid(const uint8_t* table, size_t size, std::string& hex);

// The same over a raw table that begins with an 8-byte header (calling method,
// major and minor version, DMI revision, 32-bit little-endian table length).
bool raw_smbios_board_uuid(const uint8_t* data, size_t size, std::string& hex);

}  // namespace remote
