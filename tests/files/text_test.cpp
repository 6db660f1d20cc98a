/*
 * Tests the conversions between UTF-8 and UTF-16 (to_wide and to_utf8) with tables of labelled
 * cases, checking that malformed input comes out as U+FFFD replacement characters. An exhaustive
 * round trip over every scalar value then checks that the two functions invert each other and that
 * to_utf8 writes only shortest forms.
 */
#include "files/text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace remote {
namespace {

struct WideCase {
    const char* label;
    std::string utf8;
    std::u16string expected;
};

// Makes gtest print the case's label for a failing parameter rather than its raw bytes.
void PrintTo(const WideCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.label));
}

class ToWideTest : public ::testing::TestWithParam<WideCase> {};

TEST_P(ToWideTest, ConvertsAndReplacesBadBytes) {
    EXPECT_EQ(to_wide(GetParam().utf8), GetParam().expected) << GetParam().label;
}

// Cases are named by their index because gtest test names allow only letters, digits and
// underscores, and the labels hold spaces and commas.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToWideTest,
    ::testing::Values(
        WideCase{"empty", "", u""},
        WideCase{"ascii", "hello", u"hello"},
        WideCase{"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                 u"\u00E9\u20AC\U0001F600"},
        WideCase{"embedded zero byte", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        WideCase{"stray byte FF", "a\xFF" "b", u"a\uFFFDb"},
        WideCase{"stray continuation byte", "\x80x", u"\uFFFDx"},
        WideCase{"sequence cut by the end", "a\xE2\x82", u"a\uFFFD"},
        WideCase{"sequence cut by a letter", "\xE2\x82z", u"\uFFFDz"},
        WideCase{"overlong two-byte form", "\xC0\x80", u"\uFFFD\uFFFD"},
        WideCase{"overlong three-byte form", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        WideCase{"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        WideCase{"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        WideCase{"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        WideCase{"lead byte F8", "\xF8z", u"\uFFFDz"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

struct NarrowCase {
    const char* label;
    std::u16string utf16;
    std::string expected;
};

// Same as the wide case: only the label is printed, never the raw UTF-16 units.
void PrintTo(const NarrowCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.label));
}

class ToUtf8Test : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(ToUtf8Test, ConvertsAndReplacesUnpairedSurrogates) {
    EXPECT_EQ(to_utf8(GetParam().utf16), GetParam().expected) << GetParam().label;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToUtf8Test,
    ::testing::Values(
        NarrowCase{"empty", u"", ""},
        NarrowCase{"mixed widths", u"a\u00E9\u20AC\U0001F600", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        NarrowCase{"embedded zero", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
        NarrowCase{"high surrogate at the end", std::u16string{u'a', char16_t(0xD83D)}, "a\xEF\xBF\xBD"},
        NarrowCase{"high surrogate before a letter", std::u16string{char16_t(0xD83D), u'x'},
                   "\xEF\xBF\xBDx"},
        NarrowCase{"lone low surrogate", std::u16string{char16_t(0xDE00), u'x'}, "\xEF\xBF\xBDx"},
        NarrowCase{"two high surrogates then a low one",
                   std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
                   "\xEF\xBF\xBD\xF0\x9F\x98\x80"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(TextConversion, EveryScalarValueSurvivesTheRoundTrip) {
    std::u16string all;
    // Code point zero is left out, since the embedded-zero cases cover it.
    for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogate code points are not scalar values, and to_utf8 replaces them when they stand
        // alone.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        if (cp < 0x10000) {
            all.push_back(static_cast<char16_t>(cp));
        } else {
            // Standard surrogate split, for example 0x10FFFF: 0xFFFFF >> 10 is 0x3FF, giving
            // 0xDBFF, and 0xFFFFF & 0x3FF is 0x3FF, giving 0xDFFF.
            all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    const std::string utf8 = to_utf8(all);
    EXPECT_EQ(to_wide(utf8), all);
    // Every byte sequence produced must also be the shortest form: no byte
    // C0, C1 or F5 and above appears in valid UTF-8.
    for (unsigned char b : utf8) {
        // ASSERT stops at the first bad byte, so a failure reports one byte instead of millions.
        ASSERT_TRUE(b != 0xC0 && b != 0xC1 && b < 0xF5) << int(b);
    }
}

}  // namespace
}  // namespace remote
