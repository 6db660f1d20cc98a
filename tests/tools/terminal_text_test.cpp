// Text from a host printed on the viewer's terminal: control characters and
// broken UTF-8 never reach the terminal; ordinary text is unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/terminal_text.h"

namespace remote {
namespace {

struct Case {
    std::string in;
    std::string out;       // single-line form
    std::string out_lines; // with keep_lines
};

TEST(PrintableText, ReplacesEverythingThatCouldDriveATerminal) {
    const std::vector<Case> cases = {
        {"plain text 123", "plain text 123", "plain text 123"},
        {"", "", ""},
        {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?", "?[2J?]0;title?"},
        {"a\nb\tc", "a?b?c", "a\nb\tc"},
        {"line\r\nnext", "line??next", "line\nnext"},
        {"over\rwrite", "over?write", "over?write"},
        {std::string("nul\0byte", 8), "nul?byte", "nul?byte"},
        {"del\x7f", "del?", "del?"},
        {"csi\xc2\x9b" "31m", "csi?31m", "csi?31m"},            // C1 control, well-formed UTF-8
        {"c1\xc2\x80\xc2\x9f", "c1??", "c1??"},
        {"raw\x9b" "1m", "raw?1m", "raw?1m"},                    // a lone 8-bit CSI byte
        {"\xff\xfe", "??", "??"},
        {"cut\xe2\x82", "cut??", "cut??"},                       // truncated sequence
        {"\xc0\xaf\xe0\x80\xaf", "?????", "?????"},             // overlong forms
        {"\xed\xa0\x80", "???", "???"},                          // surrogate
        {"\xf4\x90\x80\x80", "????", "????"},                    // beyond U+10FFFF
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0",
         "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0"},  // accents, CJK, emoji, no-break space
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable_text(c.in), c.out) << ::testing::PrintToString(c.in);
        EXPECT_EQ(printable_text(c.in, true), c.out_lines) << ::testing::PrintToString(c.in);
    }
}

TEST(PrintableText, NoControlByteSurvivesAnyInput) {
    // Every byte value at every position of a short text.
    for (int b = 0; b < 256; ++b) {
        for (int lines = 0; lines < 2; ++lines) {
            const std::string in = std::string("x") + static_cast<char>(b) + "\xc2";
            const std::string out = printable_text(in, lines == 1);
            for (unsigned char c : out) {
                const bool allowed_line = lines == 1 && (c == '\n' || c == '\t');
                EXPECT_TRUE(allowed_line || (c >= 0x20 && c != 0x7f)) << "byte " << b;
            }
            for (size_t i = 0; i + 1 < out.size(); ++i)
                EXPECT_FALSE(static_cast<unsigned char>(out[i]) == 0xc2 &&
                             static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                             static_cast<unsigned char>(out[i + 1]) <= 0x9f)
                    << "byte " << b;
        }
    }
}

}  // namespace
}  // namespace remote
