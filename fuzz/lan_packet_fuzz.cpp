// Parsing of discovery datagrams: anything accepted must rebuild to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "transport/lan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    remote::LanQuery query;
    // An accepted query must hold a valid id and rebuild to the same bytes, so the parser accepts
    // only the exact form that make_lan_query writes.
    if (remote::parse_lan_query(data, size, query)) {
        const std::string_view id(query.id.data(), query.id.size());
        if (!remote::is_lan_id(id)) std::abort();
        const auto again = remote::make_lan_query(id);
        if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
    }
    remote::LanReply reply;
    if (remote::parse_lan_reply(data, size, reply)) {
        if (reply.port == 0 || !remote::is_lan_id(std::string_view(reply.id.data(), reply.id.size()))) std::abort();
        const auto again = remote::make_lan_reply(reply);
        if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
    }
    // The first eight bytes are reused as an address and a netmask, in native byte order.
    if (size >= 8) {
        uint32_t address = 0, netmask = 0, broadcast = 0;
        std::memcpy(&address, data, 4);
        std::memcpy(&netmask, data + 4, 4);
        // When a broadcast address is produced, it keeps every bit that is set in the address.
        if (remote::directed_broadcast(address, netmask, broadcast) && (broadcast & address) != address) std::abort();
    }
    return 0;
}
