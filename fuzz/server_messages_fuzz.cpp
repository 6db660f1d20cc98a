// Server messages read from arbitrary payloads: ConnectReply, relay lists,
// PresenceReply, LinkCode and AccountInfo.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/account.h"
#include "link/relay_table.h"
#include "link/server_link.h"
#include "transport/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The payload is copied so that it has exactly size bytes.
    const std::vector<uint8_t> payload(data, data + size);

    remote::ConnectReplyInfo info = remote::parse_connect_reply(payload);
    // Even arbitrary payloads never yield more relays than kMaxRelays.
    if (info.relays.size() > remote::kMaxRelays) std::abort();

    remote::PayloadReader reader(payload);
    std::vector<remote::RelayEntry> relays = remote::read_relay_list(reader);
    // The reader's position never moves past the end of the payload.
    if (relays.size() > remote::kMaxRelays || reader.pos > size) std::abort();

    std::vector<bool> online;
    std::string error;
    // The expected count, from 0 to 64, comes from the first byte.
    size_t n = size == 0 ? 0 : data[0] % 65;
    // Success gives exactly n flags. Failure leaves the list empty and always gives a reason.
    if (remote::parse_presence_reply(payload, n, online, error)) {
        if (online.size() != n) std::abort();
    } else if (!online.empty() || error.empty()) {
        std::abort();
    }

    remote::LinkOffer offer;
    // An accepted link code always carries an https URL.
    if (remote::parse_link_code(payload, offer, error) && !remote::is_https_url(offer.url)) std::abort();

    remote::AccountStatus status;
    (void)remote::read_account_info(payload, status, error);
    const remote::Usage& usage = status.usage;
    if (usage.days.size() > remote::kMaxUsageDays || usage.sessions.size() > remote::kMaxUsageSessions) std::abort();
    // Details are never reported without a device.
    if (usage.has_details && !usage.has_device) std::abort();
    return 0;
}
