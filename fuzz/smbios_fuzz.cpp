// The SMBIOS structure walker over arbitrary tables, with and without the
// 8-byte raw header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/machine.h"

namespace {

void check(bool found, const std::string& hex) {
    if (!found) return;
    if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    if (hex == std::string(32, '0') || hex == std::string(32, 'f')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string hex;
    check(remote::smbios_board_uuid(data, size, hex), hex);
    hex.clear();
    check(remote::raw_smbios_board_uuid(data, size, hex), hex);
    return 0;
}
