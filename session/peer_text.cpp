#include "session/peer_text.h"

#include <cstdint>

#include "files/text.h"
#include "transport/frame.h"

namespace remote {

namespace {

// U+0080..U+009F in UTF-8: C2 80 .. C2 9F.
bool second_set_control(const std::string& text, size_t i) {
    return static_cast<uint8_t>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<uint8_t>(text[i + 1]) >= 0x80 && static_cast<uint8_t>(text[i + 1]) <= 0x9F;
}

}  // namespace

std::string clean_peer_text(const std::string& text, size_t max_bytes) {
    // The round trip through UTF-16 replaces what is not UTF-8; from here on
    // every byte at or above 0x80 belongs to a whole character.
    const std::string whole = to_utf8(to_wide(text));
    std::string out;
    out.reserve(whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        const auto c = static_cast<uint8_t>(whole[i]);
        if (c < 0x20 || c == 0x7F) continue;
        if (second_set_control(whole, i)) {
            ++i;
            continue;
        }
        out += static_cast<char>(c);
    }
    out.resize(utf8_cut(out, max_bytes));
    return out;
}

}  // namespace remote
