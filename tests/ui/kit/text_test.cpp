// Text layout: paragraphs broken into lines, labels cut with dots, and the
// cost of both staying in proportion to the text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/kit/test_font.h"
#include "ui/kit/ft_font.h"

namespace remote::ui::kit {
namespace {

using testing::BoxFont;
using testing::KitFixture;

// A box font that counts what it is asked to measure.
class CountingFont : public BoxFont {
public:
    int32_t text_width(std::string_view s, int32_t letter_space = 0) const override {
        ++calls;
        bytes += s.size();
        return BoxFont::text_width(s, letter_space);
    }
    void cluster_stops(std::string_view s, std::vector<ClusterStop>& out) const override {
        ++calls;
        bytes += s.size();
        BoxFont::cluster_stops(s, out);
    }
    mutable size_t calls = 0;
    mutable size_t bytes = 0;
};

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
    return std::vector<std::string>(views.begin(), views.end());
}

// A long paragraph of words, some Turkish (two-byte letters), with a double
// space and a word longer than any line.
std::string paragraph(size_t bytes) {
    static const char* const words[] = {"Ba\xC4\x9Flant\xC4\xB1", "server", "did", "not", "answer,", "yeniden",
                                        "deneyin", "\xC5\x9Fimdi.", "Office", "desktop", "",
                                        "\xC3\x87ok-uzun-bir-s\xC3\xB6zc\xC3\xBCk-ki-hi\xC3\xA7" "bir-sat\xC4\xB1ra-s\xC4\xB1\xC4\x9Fmaz"};
    std::string s;
    for (size_t i = 0; s.size() < bytes; ++i) s.append(words[i % 12]).push_back(' ');
    s.pop_back();
    return s;
}

bool whole_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t b = static_cast<uint8_t>(s[i]);
        const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string without_spaces(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

TEST(KitText, WrapBreaksAtSpacesThenBetweenCharacters) {
    const BoxFont font(8, 10);
    struct Case {
        std::string text;
        int32_t width;
        int32_t letter_space;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"hello world", 88, 0, {"hello world"}},
        {"hello world", 87, 0, {"hello", "world"}},
        {"hello   world", 48, 0, {"hello", "world"}},
        {"a bb ccc dddd", 40, 0, {"a bb", "ccc", "dddd"}},
        {"abcdefghij", 32, 0, {"abcd", "efgh", "ij"}},
        {"ab abcdefghij", 32, 0, {"ab", "abcd", "efgh", "ij"}},
        {"\xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB1\xC3\xB6\xC3\xA7 \xC4\x9F\xC3\xBC", 40, 0,
         {"\xC4\x9F\xC3\xBC\xC5\x9F\xC4\xB1\xC3\xB6", "\xC3\xA7 \xC4\x9F\xC3\xBC"}},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88", 24, 0,
         {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9", "\xE3\x83\x88"}},
        {"line one\nline two", 1000, 0, {"line one", "line two"}},
        {"one\n\ntwo", 1000, 0, {"one", "", "two"}},
        {"trailing   ", 80, 0, {"trailing"}},
        {"", 50, 0, {""}},
        {"xy", 0, 0, {"x", "y"}},
        {"ab cd", 48, 2, {"ab cd"}},
        {"ab cd", 47, 2, {"ab", "cd"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(strings(wrap_text(c.text, font, c.letter_space, c.width)), c.lines) << c.text << " at " << c.width;
    }
    // At most the lines asked for.
    EXPECT_EQ(strings(wrap_text("a bb ccc dddd", font, 0, 40, 2)), (std::vector<std::string>{"a bb", "ccc"}));
    EXPECT_EQ(strings(wrap_text("a\nb\nc", font, 0, kCoordMax, 2)), (std::vector<std::string>{"a", "b"}));
}

// The lines of a long paragraph in a real font, checked against measuring
// each line by itself: each fits (or is one piece of a word too wide for
// any line), none could take the next word, nothing is lost or split
// inside a character.
TEST(KitText, LongParagraphLinesAreTheLongestThatFitMeasuredAlone) {
    const FtFont font(QEV_FONT_INTER_REGULAR, 16, 20);
    const std::string text = paragraph(6000);
    for (const int32_t width : {40, 120, 184, 333}) {
        for (const int32_t ls : {0, 1}) {
            const std::vector<std::string_view> lines = wrap_text(text, font, ls, width);
            std::string joined;
            for (size_t i = 0; i < lines.size(); ++i) {
                const std::string_view line = lines[i];
                SCOPED_TRACE(std::to_string(width) + " px, line " + std::to_string(i) + ": " + std::string(line));
                ASSERT_TRUE(whole_utf8(line));
                joined += line;
                const bool one_piece = line.find(' ') == std::string_view::npos;
                const bool one_character = whole_utf8(line.substr(0, 1)) ? line.size() == 1 : line.size() <= 4;
                if (!one_character) {
                    EXPECT_LE(font.text_width(line, ls), width);
                }
                if (i + 1 == lines.size()) continue;
                const std::string_view next = lines[i + 1];
                if (one_piece && next.find(' ') == std::string_view::npos && !next.empty() &&
                    text[static_cast<size_t>(next.data() - text.data()) - 1] != ' ') {
                    // A word broken between characters: one more would not fit.
                    size_t n = 1;
                    while (n < next.size() && (static_cast<uint8_t>(next[n]) & 0xC0) == 0x80) ++n;
                    EXPECT_GT(font.text_width(std::string(line).append(next.substr(0, n)), ls), width);
                } else {
                    const std::string_view word = next.substr(0, next.find(' '));
                    EXPECT_GT(font.text_width(std::string(line).append(" ").append(word), ls), width);
                }
            }
            EXPECT_EQ(without_spaces(joined), without_spaces(text));
        }
    }
}

// Breaking a paragraph measures each character a bounded number of times,
// however long the paragraph: layout time grows with the text's length.
TEST(KitText, WrappingMeasuresALongParagraphInProportionToItsLength) {
    const CountingFont font;
    for (const size_t bytes : {2000u, 20000u}) {
        const std::string text = paragraph(bytes);
        font.bytes = 0;
        const std::vector<std::string_view> lines = wrap_text(text, font, 0, 184);
        EXPECT_GT(lines.size(), bytes / 40);
        EXPECT_LE(font.bytes, 3 * bytes) << bytes << " bytes";
    }
}

// What a label in dot mode shows, and that it draws just that: a box font
// draws a box for each character but a space.
TEST(KitText, DotsCutAtTheLastCharacterThatFits) {
    struct Case {
        std::string text;
        int32_t width;
        int32_t lines;  // room for this many lines
        std::string shown;
    };
    const std::string recent = "Recent connections";
    const std::string baglanti = "Ba\xC4\x9Flant\xC4\xB1 sunucusu";  // 17 characters, 20 bytes
    const std::string nihongo = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88";
    const Case cases[] = {
        {recent, 184, 1, recent},
        {recent, 144, 1, recent},
        {recent, 143, 1, "Recent connect..."},
        {recent, 136, 1, "Recent connect..."},
        {recent, 135, 1, "Recent connec..."},
        {recent, 80, 1, "Recent..."},  // the space before the dots goes
        {recent, 72, 1, "Recent..."},
        {recent, 71, 1, "Recen..."},
        {recent, 32, 1, "R..."},
        {recent, 31, 1, "..."},
        {"today, 14:05", 95, 1, "today, 1..."},
        {baglanti, 96, 1, "Ba\xC4\x9Flant\xC4\xB1..."},
        {baglanti, 88, 1, "Ba\xC4\x9Flant\xC4\xB1..."},
        {baglanti, 80, 1, "Ba\xC4\x9Flant..."},
        {baglanti, 47, 1, "Ba..."},
        {nihongo, 48, 1, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E..."},
        {nihongo, 47, 1, "\xE6\x97\xA5\xE6\x9C\xAC..."},
        // Several lines: they wrap as usual, the last one shown is cut.
        {"Recent connections on this computer", 96, 2, "Recent\nconnectio..."},
        {"Recent connections on this computer", 96, 3, "Recent\nconnections\non this c..."},
        {"Recent connections on this computer", 96, 4, "Recent\nconnections\non this\ncomputer"},
        {"Recent connections", 96, 2, "Recent\nconnections"},
        {"first\nsecond\nthird", 200, 2, "first\nsecond..."},
        {"first\nsecond\nthird", 200, 3, "first\nsecond\nthird"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " in " + std::to_string(c.width) + " x " + std::to_string(c.lines));
        KitFixture f(400, 100);  // boxes of 8 x 10
        Label* l = Label::create(f.scr);
        l->set_pos(0, 0);
        l->set_size(c.width, c.lines * 10);
        l->set_long_mode(Label::LongMode::Dot);
        l->set_text(c.text);
        f.display.refresh();
        EXPECT_EQ(l->shown_text(), c.shown);
        // The first line on screen: '#' where a box is drawn.
        std::string drawn, wanted;
        for (char ch : c.shown.substr(0, c.shown.find('\n')))
            if ((static_cast<uint8_t>(ch) & 0xC0) != 0x80) wanted.push_back(ch == ' ' ? ' ' : '#');
        for (int32_t x = 4; x < c.width; x += 8) drawn.push_back((f.display.canvas().pixel(x, 5) >> 24) != 0 ? '#' : ' ');
        while (!drawn.empty() && drawn.back() == ' ') drawn.pop_back();
        EXPECT_EQ(drawn, wanted);
    }
}

TEST(KitText, CutWithDotsKeepsCharactersWholeInARealFont) {
    const FtFont font(QEV_FONT_INTER_REGULAR, 16, 20);
    const std::string text = "\xC4\xB0stanbul'daki \xC3\xA7" "al\xC4\xB1\xC5\x9Fma \xC3\xB6\xC4\x9F" "e\xC5\x9Fi";
    const int32_t dots = font.text_width("...");
    std::string previous;
    for (int32_t width = 0; width <= font.text_width(text) + dots + 2; ++width) {
        const std::string shown = cut_with_dots(text, font, 0, width);
        ASSERT_TRUE(whole_utf8(shown)) << width;
        ASSERT_EQ(shown.substr(shown.size() - 3), "...");
        const std::string kept = shown.substr(0, shown.size() - 3);
        EXPECT_EQ(text.compare(0, kept.size(), kept), 0) << width;
        if (width >= dots) {
            EXPECT_LE(font.text_width(shown), width) << width;
        }
        // One character more would not fit; the cut only grows with the width.
        if (kept.size() < text.size()) {
            size_t n = kept.size() + 1;
            while (n < text.size() && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) ++n;
            std::string more = text.substr(0, n);
            while (!more.empty() && more.back() == ' ') more.pop_back();
            if (more.size() > kept.size()) {
                EXPECT_GT(font.text_width(more + "..."), width) << width;
            }
        }
        EXPECT_GE(kept.size(), previous.size()) << width;
        previous = kept;
    }
    EXPECT_EQ(previous, text);
}

// A dotted label is measured when its text, width or font change, not on
// every redraw; a wrapped one likewise.
TEST(KitText, LabelsAreLaidOutOnceUntilTheyChange) {
    KitFixture f(400, 100);
    CountingFont counting, other;
    for (const Label::LongMode mode : {Label::LongMode::Dot, Label::LongMode::Wrap}) {
        Label* l = Label::create(f.scr);
        l->set_size(100, 20);
        l->set_long_mode(mode);
        l->set_style_text_font(&counting);
        l->set_text("Recent connections on this computer");
        f.display.refresh();
        const size_t laid_out = counting.calls;
        ASSERT_GT(laid_out, 0u);
        for (int i = 0; i < 3; ++i) {
            f.display.invalidate_all();
            f.display.refresh();
        }
        EXPECT_EQ(counting.calls, laid_out);
        l->set_text("Recent connections on that computer");
        f.display.refresh();
        EXPECT_GT(counting.calls, laid_out);
        const size_t after_text = counting.calls;
        l->set_width(90);
        f.display.refresh();
        EXPECT_GT(counting.calls, after_text);
        l->set_style_text_font(&other);
        f.display.refresh();
        EXPECT_GT(other.calls, 0u);
        l->del();
        counting.calls = other.calls = 0;
    }
}

// A long paragraph in a dotted one-line label is measured no further than
// its first line needs.
TEST(KitText, DottedLabelMeasuresALongTextInProportionToIt) {
    KitFixture f(400, 100);
    CountingFont counting;
    Label* l = Label::create(f.scr);
    l->set_size(184, 10);
    l->set_long_mode(Label::LongMode::Dot);
    l->set_style_text_font(&counting);
    const std::string text = paragraph(50000);
    l->set_text(text);
    f.display.refresh();
    EXPECT_EQ(l->shown_text().substr(l->shown_text().size() - 3), "...");
    EXPECT_LE(counting.bytes, 4 * text.size());
}

TEST(FtFontCache, ShapedLinesStayWithinTheirByteBudget) {
    constexpr size_t kBudget = 256 * 1024;
    const FtFont font(QEV_FONT_INTER_REGULAR, 13, 16, FtFontOptions{.shape_cache_bytes = kBudget});
    const int32_t first = font.text_width("first line");
    const std::string big = paragraph(5000);
    int32_t big_width = 0;
    for (int i = 0; i < 60; ++i) {
        const std::string text = std::to_string(i) + big;
        const int32_t w = font.text_width(text);
        if (i == 0) big_width = w;
        EXPECT_GT(w, 0);
        ASSERT_LE(font.shape_cache_bytes(), kBudget) << i;
    }
    EXPECT_GT(font.shape_cache_bytes(), kBudget / 2);
    // Bigger than the whole budget: measured, not kept, and measured the same again.
    const std::string huge = paragraph(300000);
    const int32_t huge_width = font.text_width(huge);
    EXPECT_GT(huge_width, 10 * big_width);
    EXPECT_EQ(font.text_width(huge), huge_width);
    EXPECT_LE(font.shape_cache_bytes(), kBudget);
    std::vector<ClusterStop> stops;
    font.cluster_stops(huge, stops);
    EXPECT_EQ(stops_width(stops, 0, stops.size() - 1, 0), huge_width);
    EXPECT_EQ(font.text_width("first line"), first);
}

}  // namespace
}  // namespace remote::ui::kit
