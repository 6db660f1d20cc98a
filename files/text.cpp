/*
 * Converts text between UTF-8 and UTF-16 and never fails. to_wide reads UTF-8 one sequence at a
 * time, checks each continuation byte against a range that the lead byte narrows, and passes each
 * complete code point to append_code_point, which splits values above U+FFFF into a surrogate
 * pair. to_utf8 walks UTF-16 code units, joins a high surrogate with the low surrogate that
 * follows it, and passes each value to append_utf8, which picks a form of one to four bytes. Any
 * ill-formed piece becomes U+FFFD.
 */
#include "files/text.h"

#include <cstdint>

namespace remote {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

void append_code_point(std::u16string& out, std::uint32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    // Example for U+1F600: the offset is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
    // = 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

// Example: U+20AC gives E2 82 AC. to_utf8 replaces lone surrogates before calling this, and its
// values never exceed U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::u16string to_wide(const std::string& utf8) {
    std::u16string out;
    // The UTF-16 result never has more units than the input has bytes: four bytes give at most two
    // units, and each bad byte gives at most one.
    out.reserve(utf8.size());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Number of continuation bytes and the allowed range of the first
        // one; the narrowed ranges exclude overlong forms, surrogates and
        // values above U+10FFFF.
        int need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        std::uint32_t cp = 0;
        // C0 and C1 are left out because they only start overlong two-byte forms. F5 and above,
        // and stray continuation bytes, fall to the replacement branch.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            // E0 needs A0 or more to rule out overlong forms. ED allows at most 9F so that it
            // cannot encode D800..DFFF. F0 and F4 do the same for overlong forms and for values
            // above U+10FFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < n) {
            const auto c = static_cast<unsigned char>(utf8[j]);
            // A byte outside the range is not consumed, so the next round reads it again as a
            // possible lead byte.
            if (c < lo || c > hi) break;
            cp = (cp << 6) | (c & 0x3F);
            ++j;
            ++got;
            // Only the first continuation byte uses the narrowed range.
            lo = 0x80;
            hi = 0xBF;
        }
        if (got == need) {
            append_code_point(out, cp);
        } else {
            // The lead byte and the continuation bytes that fitted form one
            // ill-formed subsequence.
            out.push_back(kReplacement);
        }
        // On failure this skips the lead byte and the continuations that fitted. For example, E2
        // 82 41 gives one U+FFFD and then 'A'.
        i = j;
    }
    return out;
}

std::string to_utf8(const std::u16string& utf16) {
    std::string out;
    out.reserve(utf16.size());
    const std::size_t n = utf16.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (i + 1 < n && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
                const std::uint32_t low = utf16[i + 1];
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
            } else {
                // The unit after a lone high surrogate is not consumed, so it is converted on its
                // own.
                append_utf8(out, kReplacement);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

}  // namespace remote
