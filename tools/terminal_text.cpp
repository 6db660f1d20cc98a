/*
 * Text is copied byte by byte: ASCII passes unless it is a control character, and each non-ASCII
 * byte starts a character that utf8_length must accept whole. Anything else becomes one '?' per
 * rejected byte or character, so the output holds only printable ASCII and well-formed UTF-8
 * outside C1.
 */
#include "tools/terminal_text.h"

#include <cstdint>

namespace remote {

namespace {

// Length of the well-formed UTF-8 character at text[i] (2..4 bytes), or 0.
size_t utf8_length(const std::string& text, size_t i, uint32_t& code_point) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    size_t length;
    uint32_t cp;
    // Leads 0xC0 and 0xC1 fall outside these ranges because they only start overlong two-byte
    // forms. Leads above 0xF4 are out too, since they would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // A character cut off by the end of the text is rejected.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // For example, E0 80 80 decodes to 0, which is below 0x800 and is rejected.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;                                                    // surrogate
    code_point = cp;
    return length;
}

}  // namespace

std::string printable_text(const std::string& text, bool keep_lines) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            // A CR before LF is skipped; the LF is kept on the next turn.
            if (keep_lines && (c == '\n' || c == '\t')) {
                out.push_back(static_cast<char>(c));
            } else if (keep_lines && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                // CR LF line ends print as plain line feeds.
            } else if (c < 0x20 || c == 0x7F) {
                out.push_back('?');
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t length = utf8_length(text, i, cp);
        // A bad lead advances one byte, so the bytes after it are checked afresh. C2 85 (U+0085)
        // is valid UTF-8 but a C1 control.
        if (length == 0 || (cp >= 0x80 && cp <= 0x9F)) {
            out.push_back('?');
            i += length == 0 ? 1 : length;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace remote
