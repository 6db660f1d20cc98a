/*
 * Tests a buffer that turns shell output into plain lines: bytes are fed in one or more calls and
 * `text(n)` returns the last n lines joined by line feeds. A table-driven suite feeds each case's
 * pieces in order and compares the whole text, covering carriage return, backspace, tab, dropped
 * control bytes and escape sequences cut across feeds. Separate tests check the change counter,
 * the `kMaxLines` cap, wrapping at `kMaxLineBytes` without splitting a character, and `?`
 * replacement of malformed UTF-8.
 */
#include "files/shell_screen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace remote {
namespace {

const std::string ESC = "\x1b";

// Asks for more lines than the buffer can hold, so every kept line comes back; `text` accepts
// counts above `line_count()`.
std::string all_text(const ShellScreen& screen) {
    return screen.text(ShellScreen::kMaxLines + 10);
}

struct FeedCase {
    const char* label;
    // Feeding pieces separately tests that an escape sequence cut between calls is still
    // recognised.
    std::vector<std::string> pieces;  // fed one call each
    std::string expected;             // all lines joined by line feeds
};

// Makes gtest name a failing parameter by its label instead of dumping the vector of pieces.
void PrintTo(const FeedCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.label));
}

class ShellScreenFeedTest : public ::testing::TestWithParam<FeedCase> {};

TEST_P(ShellScreenFeedTest, ShowsTheExpectedText) {
    ShellScreen screen;
    for (const auto& piece : GetParam().pieces) screen.feed(piece);
    EXPECT_EQ(all_text(screen), GetParam().expected) << GetParam().label;
}

// Worked tab case: after "abc" the next stop is column 8, so 5 spaces go in. After "abc\r" the tab
// still counts from length 3, and the pending return then replaces the line, giving 5 spaces and
// "|". Over-long case: 40 parameter bytes, of which 33 are swallowed and 7 stay as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellScreenFeedTest,
    ::testing::Values(
        FeedCase{"plain lines", {"one\ntwo\n"}, "one\ntwo\n"},
        FeedCase{"carriage return rewrites the line", {"abc\rX"}, "X"},
        FeedCase{"carriage return then line feed keeps the line", {"abc\r\n"}, "abc\n"},
        FeedCase{"carriage return with nothing after it", {"abc\r"}, "abc"},
        FeedCase{"backspace removes a two-byte character", {"x\xC3\xA9\b"}, "x"},
        FeedCase{"backspace removes a four-byte character", {"x\xF0\x9F\x98\x80\b"}, "x"},
        FeedCase{"backspace on an empty line", {"\b\bok"}, "ok"},
        FeedCase{"backspace clears a pending carriage return", {"abc\r\bd"}, "abd"},
        FeedCase{"tab on an empty line", {"\t|"}, "        |"},
        FeedCase{"tab after abc", {"abc\t|"}, "abc     |"},
        FeedCase{"tab after a carriage return follows the old length", {"abc\r\t|"}, "     |"},
        FeedCase{"tab at a tab stop", {"12345678\t|"}, "12345678        |"},
        FeedCase{"other control bytes are dropped", {"a\x01\x07\x7f" "b"}, "ab"},
        FeedCase{"clear screen 2J", {"a\nb\nc", ESC + "[2J"}, ""},
        FeedCase{"clear screen 3J then text", {"a\nb", ESC + "[3Jnew"}, "new"},
        FeedCase{"J without 2 or 3 changes nothing", {"a\nb", ESC + "[J", ESC + "[1J"}, "a\nb"},
        FeedCase{"J keeps a pending carriage return", {"abc\r", ESC + "[Jd"}, "d"},
        FeedCase{"clear screen drops a pending carriage return", {"abc\r" + ESC + "[2Jd"}, "d"},
        FeedCase{"2K empties the line", {"a\nbcd" + ESC + "[2Kx"}, "a\nx"},
        FeedCase{"K clears the flag without emptying", {"abc\r" + ESC + "[Kd"}, "abcd"},
        FeedCase{"colour leaves no trace", {ESC + "[31mred" + ESC + "[0m"}, "red"},
        FeedCase{"title ended by BEL", {"a" + ESC + "]0;title\x07" + "b"}, "ab"},
        FeedCase{"title ended by ESC backslash", {"a" + ESC + "]0;title" + ESC + "\\b"}, "ab"},
        FeedCase{"ESC inside a title that is not ESC backslash", {ESC + "]0;t" + ESC + "x" + "y\x07z"}, "z"},
        FeedCase{"other escapes drop one byte", {"a" + ESC + "(Bc"}, "aBc"},
        FeedCase{"sequence split across feeds", {"a" + ESC, "[", "3", "1", "mb", ESC + "]0;ti", "tle\x07" "c"},
                 "abc"},
        FeedCase{"clear split across feeds", {"abc" + ESC + "[", "2", "J"}, ""},
        FeedCase{"over-long parameters: 33 swallowed, the rest is text",
                 {ESC + "[" + std::string(40, '5')}, std::string(7, '5')},
        FeedCase{"32 parameter bytes still form a sequence",
                 {ESC + "[" + std::string(32, '1') + "mX"}, "X"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The counter rises once per `feed` call, even for an empty one, so two calls give 2.
TEST(ShellScreen, NewBufferHasOneEmptyLineAndNoChanges) {
    ShellScreen screen;
    EXPECT_EQ(screen.line_count(), 1u);
    EXPECT_EQ(screen.text(600), "");
    EXPECT_EQ(screen.changes(), 0u);
    screen.feed("");
    screen.feed("x");
    EXPECT_EQ(screen.changes(), 2u);
}

// 2500 ended lines plus the empty line being written make 2501; keeping 2000 drops 501, so the
// first kept line is line501.
TEST(ShellScreen, KeepsTheLastTwoThousandLines) {
    ShellScreen screen;
    for (int i = 0; i < 2500; ++i) screen.feed("line" + std::to_string(i) + "\n");
    EXPECT_EQ(screen.line_count(), ShellScreen::kMaxLines);
    // The last line is the empty one being written; before it come 1999 lines.
    EXPECT_EQ(screen.text(3), "line2498\nline2499\n");
    const std::string all = all_text(screen);
    EXPECT_EQ(all.substr(0, 9), "line501\nl");
}

TEST(ShellScreen, TextGivesTheRequestedNumberOfLines) {
    ShellScreen screen;
    screen.feed("a\nb\nc");
    EXPECT_EQ(screen.text(600), "a\nb\nc");
    EXPECT_EQ(screen.text(2), "b\nc");
    EXPECT_EQ(screen.text(1), "c");
    EXPECT_EQ(screen.text(0), "");
}

TEST(ShellScreen, TextReplacesBytesThatAreNotUtf8) {
    struct Case {
        std::string line;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a\xFF" "b", "a?b"},
        {"ab\xE2", "ab?"},
        {"\xE2\x82", "??"},
        {"\x80x", "?x"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC3x", "?x"},
        {"\xF8\x80\x80\x80", "????"},
        {"\xC0\x80", "\xC0\x80"},  // only the structure is checked
    };
    for (const auto& c : cases) {
        ShellScreen screen;
        screen.feed(c.line);
        EXPECT_EQ(screen.text(1), c.expected) << c.line;
    }
}

// 2 × `kMaxLineBytes` + 100 bytes wrap into two full lines and one of 100 bytes.
TEST(ShellScreen, LongLinesWrapSoMemoryStaysBounded) {
    ShellScreen screen;
    const std::size_t total = ShellScreen::kMaxLineBytes * 2 + 100;
    screen.feed(std::string(total, 'y'));
    ASSERT_EQ(screen.line_count(), 3u);
    EXPECT_EQ(screen.text(3), std::string(ShellScreen::kMaxLineBytes, 'y') + "\n" +
                                  std::string(ShellScreen::kMaxLineBytes, 'y') + "\n" +
                                  std::string(100, 'y'));

    // A flood without line feeds keeps at most kMaxLines full lines.
    ShellScreen flood;
    const std::string chunk(8192, 'z');
    for (int i = 0; i < 2000; ++i) flood.feed(chunk);
    EXPECT_EQ(flood.line_count(), ShellScreen::kMaxLines);
    // Each kept line is at most `kMaxLineBytes` plus its line feed, bounding the 2000 × 8192-byte
    // flood.
    EXPECT_LE(flood.text(ShellScreen::kMaxLines).size(),
              ShellScreen::kMaxLines * (ShellScreen::kMaxLineBytes + 1));
}

// With 1 to 3 bytes left on the line, a four-byte character cannot fit, so it moves whole to the
// next line.
TEST(ShellScreen, WrapNeverSplitsACharacter) {
    for (std::size_t before : {ShellScreen::kMaxLineBytes - 1, ShellScreen::kMaxLineBytes - 2,
                               ShellScreen::kMaxLineBytes - 3}) {
        ShellScreen screen;
        const std::string smile = "\xF0\x9F\x98\x80";
        screen.feed(std::string(before, 'a') + smile + "b");
        EXPECT_EQ(screen.text(2), std::string(before, 'a') + "\n" + smile + "b") << before;
    }
}

// A return on a full line must not wrap; the rewrite stays in the same single line.
TEST(ShellScreen, CarriageReturnRewritesAFullLineInPlace) {
    ShellScreen screen;
    const std::string full(ShellScreen::kMaxLineBytes, 'p');
    screen.feed(full + "\r" + "progress");
    EXPECT_EQ(screen.line_count(), 1u);
    EXPECT_EQ(screen.text(1), "progress");
}

}  // namespace
}  // namespace remote
