// Usage texts and their lists parsed from arbitrary text; a parsed record
// written out again must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "link/account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    remote::Usage usage;
    if (remote::parse_usage(text, usage)) {
        if (!usage.present || usage.reserved_text_1.empty()) std::abort();
        if (usage.days.size() > remote::kMaxUsageDays || usage.sessions.size() > remote::kMaxUsageSessions)
            std::abort();
        // Texts holding TAB, CR or LF are written with blanks; others round-trip.
        bool clean = usage.reserved_text_0.find_first_of("\r\n") == std::string::npos &&
                     usage.reserved_text_1.find_first_of("\r\n") == std::string::npos;
        for (const remote::UsageSession& s : usage.sessions) {
            if (s.name.find_first_of("\r\n\t;|") != std::string::npos) clean = false;
        }
        if (clean) {
            remote::Usage again;
            if (!remote::parse_usage(remote::format_usage(usage), again)) std::abort();
            if (!(again == usage)) std::abort();
        }
    }
    remote::Usage lists;
    size_t cut = text.find('\t');
    remote::parse_usage_lists(text.substr(0, cut), cut == std::string::npos ? "" : text.substr(cut + 1), lists);
    if (lists.days.size() > remote::kMaxUsageDays || lists.sessions.size() > remote::kMaxUsageSessions) std::abort();
    return 0;
}
