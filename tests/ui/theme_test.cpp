/*
 * Tests the theme's drawing and text helpers against fixed expectations. draw_chamfered is drawn
 * into small test surfaces and read back as character maps, while the cut sizes, upper_tr and
 * initials are compared over tables of cases. Each font is measured by line height, drawn cap
 * height, advance widths and glyph coverage, and each named colour is pinned to its RGB value. The
 * local Surface adds a map that turns pixels into characters, so an expected shape can be written
 * as rows of strings. kFull and kHalf are the two pixel values that map looks for: green blended
 * at full and at half opacity over a zero pixel.
 */
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/ui/kit/surface.h"

namespace remote::ui {
namespace {

using kit::Area;
using kit::Canvas;
using kit::Color;

// Takes over the base's constructors, so Surface(8, 8) builds the same canvas the base would, with
// map added on top.
struct Surface : kit::testing::Surface {
    using kit::testing::Surface::Surface;
    // One character per pixel: '#' fully drawn, '+' half, '.' untouched,
    // '?' anything else.
    std::vector<std::string> map(const Area& a, uint32_t full, uint32_t half) const {
        std::vector<std::string> rows;
        // Both ends of the area are inclusive, so Area{0, 0, 7, 7} gives eight strings of eight
        // characters.
        for (int32_t y = a.y1; y <= a.y2; ++y) {
            std::string row;
            for (int32_t x = a.x1; x <= a.x2; ++x) {
                const uint32_t p = canvas.pixel(x, y);
                // The checks run in the order full, half, zero, so a pixel equal to full is always
                // '#' even if half had the same value.
                row += p == full ? '#' : p == half ? '+' : p == 0 ? '.' : '?';
            }
            rows.push_back(row);
        }
        return rows;
    }
};

const Color kGreen = theme::green;
// Green drawn over a zero pixel at opacity 255 and at 128: the exact values draw_chamfered must
// leave on a fresh surface for fully and half covered pixels.
const uint32_t kFull = kit::blend_over(0, kGreen, 255);
const uint32_t kHalf = kit::blend_over(0, kGreen, 128);

TEST(Chamfer, CutsOfDotsAndAvatars) {
    struct Case {
        int32_t size, dot, avatar;
    };
    // Each row is {size, dot_cut, avatar_cut}. For example, size 10 expects a dot cut of 3 and an
    // avatar cut of 2, and even size 1 expects a dot cut of 2.
    const Case cases[] = {{1, 2, 0}, {4, 2, 0}, {6, 2, 1}, {7, 2, 1}, {10, 3, 2}, {36, 8, 7}, {40, 9, 8}};
    for (const Case& c : cases) {
        // The size is streamed as the failure message, so a mismatch names its row.
        EXPECT_EQ(dot_cut(c.size), c.dot) << c.size;
        EXPECT_EQ(avatar_cut(c.size), c.avatar) << c.size;
    }
}

TEST(Chamfer, SixPixelDotAndOnePixelHighArea) {
    struct Case {
        Area area;
        int32_t cut;
        std::vector<std::string> expected;  // the canvas's 8 x 8 pixels
    };
    // In the first case the cut is 2, from dot_cut(6) in the table above. The top row loses two
    // pixels on the left, the next row loses one and shows '+' where the diagonal half covers, and
    // the bottom-right corner mirrors this while the top-right and bottom-left stay square.
    const Case cases[] = {
        {Area{1, 1, 6, 6}, dot_cut(6),
         {"........", "...####.", "..+####.", ".######.", ".######.", ".####+..", ".####...", "........"}},
        // One pixel high or wide: a plain fill, whatever the cut.
        {Area{0, 3, 7, 3}, 8, {"........", "........", "........", "########", "........", "........", "........", "........"}},
        {Area{2, 0, 2, 7}, 3, {"..#.....", "..#.....", "..#.....", "..#.....", "..#.....", "..#.....", "..#.....", "..#....."}},
        // No cut, or a negative one: the whole area.
        {Area{1, 1, 3, 3}, 0, {"........", ".###....", ".###....", ".###....", "........", "........", "........", "........"}},
        {Area{1, 1, 3, 3}, -2, {"........", ".###....", ".###....", ".###....", "........", "........", "........", "........"}},
        // Two pixels high: the cut shrinks to one pixel.
        {Area{0, 0, 5, 1}, 8, {".#####..", "#####...", "........", "........", "........", "........", "........", "........"}},
        // Three by three: e = 1 too.
        {Area{0, 0, 2, 2}, 8, {".##.....", "###.....", "##......", "........", "........", "........", "........", "........"}},
    };
    for (const Case& c : cases) {
        // A fresh surface for each case, so each map shows only that case's shape on a zero
        // background.
        Surface s(8, 8);
        draw_chamfered(s.canvas, c.area, c.cut, kGreen, 255);
        EXPECT_EQ(s.map(Area{0, 0, 7, 7}, kFull, kHalf), c.expected) << c.area.x1 << "," << c.area.y1 << " cut " << c.cut;
    }
}

TEST(Chamfer, FortyPixelAvatarCorners) {
    Surface s(40, 40);
    draw_chamfered(s.canvas, Area{0, 0, 39, 39}, avatar_cut(40), kGreen, 255);
    // avatar_cut(40) is 8 by the cut table. The top row is filled from x = 8, each row below
    // starts one pixel earlier with a half-covered '+' on the diagonal, and row 8 is the first
    // full row.
    const std::vector<std::string> top_left = {
        "........##", ".......+##", "......+###", ".....+####", "....+#####",
        "...+######", "..+#######", ".+########", "##########", "##########",
    };
    EXPECT_EQ(s.map(Area{0, 0, 9, 9}, kFull, kHalf), top_left);
    const std::vector<std::string> bottom_right = {
        "##########", "##########", "########+.", "#######+..", "######+...",
        "#####+....", "####+.....", "###+......", "##+.......", "##........",
    };
    EXPECT_EQ(s.map(Area{30, 30, 39, 39}, kFull, kHalf), bottom_right);
    // The other two corners stay square.
    EXPECT_EQ(s.canvas.pixel(39, 0), kFull);
    EXPECT_EQ(s.canvas.pixel(0, 39), kFull);
    // (39, 39) is the tip of the bottom-right cut, so unlike the other corners it keeps its
    // untouched value of 0.
    EXPECT_EQ(s.canvas.pixel(39, 39), 0u);
}

TEST(Chamfer, TranslucentShapeBlendsEveryPixelOnce) {
    // Over opaque black at opacity 128 every pixel is either untouched, drawn
    // once, or drawn once at half: overlapping fills would darken twice.
    std::vector<uint32_t> pixels(40 * 40, 0xFF000000);
    // The canvas draws straight into pixels, which the loop below reads back, so every pixel
    // starts as opaque black.
    Canvas canvas(pixels.data(), 40, 40, 40);
    draw_chamfered(canvas, Area{0, 0, 39, 39}, 8, kGreen, 128);
    const uint32_t once = kit::blend_over(0xFF000000, kGreen, 128);
    // A half-covered diagonal pixel is drawn at half the shape's opacity, 128 / 2 = 64. A pixel
    // blended twice would match none of the three accepted values and stop the test at the ASSERT.
    const uint32_t half = kit::blend_over(0xFF000000, kGreen, 64);
    int32_t halves = 0;
    for (uint32_t p : pixels) {
        ASSERT_TRUE(p == 0xFF000000 || p == once || p == half) << std::hex << p;
        halves += p == half ? 1 : 0;
    }
    EXPECT_EQ(halves, 14);  // seven on each cut's diagonal
}

TEST(UpperTr, TurkishAndLatinOneLetters) {
    struct Case {
        std::string in, out;
    };
    // Plain i becomes dotted İ (C4 B0) and dotless ı (C4 B1) becomes I. Letters that are already
    // capitals, symbols and digits come back unchanged, and a lead byte cut off at the end is
    // copied rather than dropped.
    const Case cases[] = {
        {"\xC3\xA7" "ay \xC4\xB1\xC4\x9F" "d\xC4\xB1r", "\xC3\x87" "AY I\xC4\x9E" "DIR"},  // çay ığdır -> ÇAY IĞDIR
        {"This device", "TH\xC4\xB0S DEV\xC4\xB0" "CE"},                                 // THİS DEVİCE
        {"\xC3\xB7 \xC3\xBF", "\xC3\xB7 \xC3\xBF"},                                      // ÷ and ÿ stay
        {"\xC5\x9F" "ans", "\xC5\x9E" "ANS"},                                            // şans -> ŞANS
        {"\xC3\xA0\xC3\xBE\xC3\xA9", "\xC3\x80\xC3\x9E\xC3\x89"},                        // àþé -> ÀÞÉ
        {"ALREADY 123 -_.", "ALREADY 123 -_."},
        {"\xC3\x87\xC4\xB0\xC4\x9E", "\xC3\x87\xC4\xB0\xC4\x9E"},  // capitals stay
        {"\xE2\x80\x94 \xE2\x82\xAC", "\xE2\x80\x94 \xE2\x82\xAC"},  // — € stay
        {"", ""},
        {"a\xC3", "A\xC3"},  // a cut-off sequence is copied
    };
    for (const Case& c : cases) EXPECT_EQ(upper_tr(c.in), c.out) << c.in;
}

TEST(Initials, WordStartsOfNames) {
    struct Case {
        std::string name, initials;
    };
    // From the cases: at most two word starts are kept and upper-cased, and they may be ASCII
    // letters or digits. Spaces, '-', '_' and '.' separate words, so "x-ray_unit" gives XR. A word
    // that starts with '(' or with a non-ASCII letter adds nothing, and a name with no usable
    // start gives "?".
    const Case cases[] = {
        {"", "?"},
        {"--", "?"},
        {"Jean-Luc Picard", "JL"},
        {"ada lovelace", "AL"},
        {"x-ray_unit", "XR"},
        {"(bob) smith", "S"},
        {"\xC3\xA7" "elik", "?"},
        {"a b c", "AB"},
        {"  office.pc", "OP"},
        {"7th floor", "7F"},
        {"Zed", "Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(initials(c.name), c.initials) << c.name;
}

// Rows of a drawn "H" that are at least half covered.
int32_t drawn_cap_height(const kit::Font& font) {
    Surface s(100, 100);
    // Drawn at (10, 10) on a 100 by 100 surface, so the whole glyph lands on the canvas for each
    // face in kFonts.
    font.draw(s.canvas, 10, 10, "H", theme::text, 255);
    int32_t rows = 0;
    for (int32_t y = 0; y < 100; ++y) {
        bool ink = false;
        // The top byte of the pixel is its alpha. Rows touched only by faint antialiased edges
        // below 128 are not counted, so the result is the solid height of the H.
        for (int32_t x = 0; x < 100; ++x) ink = ink || (s.canvas.pixel(x, y) >> 24) >= 128;
        rows += ink ? 1 : 0;
    }
    return rows;
}

struct FontCase {
    const char* name;
    // A pointer to a theme accessor, called inside the test, so the table is plain constant data.
    const kit::FtFont& (*font)();
    int32_t line, cap;
};
const FontCase kFonts[] = {
    {"small", theme::font_small, 14, 8},
    {"body", theme::font_body, 16, 9},
    {"body_medium", theme::font_body_medium, 16, 9},
    {"body_semibold", theme::font_body_semibold, 16, 9},
    {"default", theme::font_default, 20, 12},
    {"title", theme::font_title, 21, 12},
    {"large", theme::font_large, 24, 14},
    {"xl", theme::font_xl, 29, 17},
    {"display", theme::font_display, 43, 31},
    {"page_title", theme::font_page_title, 23, 13},
    {"brand", theme::font_brand, 16, 10},
    {"mono", theme::font_mono, 18, 9},
};

TEST(Fonts, LineAndCapHeights) {
    for (const FontCase& c : kFonts) {
        EXPECT_EQ(c.font().line_height(), c.line) << c.name;
        EXPECT_EQ(drawn_cap_height(c.font()), c.cap) << c.name;
        // The baseline must fall strictly between the drawn cap height and the line height; for
        // example, small must have a baseline above 8 and below 14.
        EXPECT_GT(c.font().baseline(), c.cap) << c.name;
        EXPECT_LT(c.font().baseline(), c.line) << c.name;
    }
}

TEST(Fonts, MonospacedAdvanceAndKerning) {
    const kit::Font& mono = theme::font_mono();
    // Any ten characters measure 78 and five box-drawing characters measure 39, half of that. This
    // holds only if every glyph has the same advance and no pair is kerned.
    EXPECT_EQ(mono.text_width("0123456789"), 78);
    EXPECT_EQ(mono.text_width("AVAVAVAVAV"), 78);
    EXPECT_EQ(mono.text_width("->=>!=<=--"), 78);  // no ligatures either
    EXPECT_EQ(mono.text_width("\xE2\x94\x80\xE2\x94\x82\xE2\x94\x8C\xE2\x95\xAD\xE2\x95\xBF"), 39);  // box drawing
    const kit::Font& body = theme::font_body();
    // The body face, by contrast, must make eight alternating A and V at least 4 pixels narrower
    // than four separate A plus V widths, which requires kerning.
    EXPECT_LT(body.text_width("AVAVAVAV"), 4 * (body.text_width("A") + body.text_width("V")) - 3);
}

// The characters every interface face must have.
std::vector<char32_t> interface_coverage() {
    std::vector<char32_t> cps;
    for (char32_t c = 0x20; c <= 0x7E; ++c) cps.push_back(c);
    for (char32_t c = 0xA0; c <= 0xFF; ++c) {
        // The soft hyphen 0xAD is left out of the Latin-1 range, so the faces need no glyph for
        // it.
        if (c != 0xAD) cps.push_back(c);
    }
    for (char32_t c : {0x011E, 0x011F, 0x0130, 0x0131, 0x015E, 0x015F, 0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D,
                       0x2022, 0x2026, 0x20AC}) {
        cps.push_back(c);
    }
    return cps;
}

TEST(Fonts, CoverTheInterfaceCharacters) {
    const std::vector<char32_t> interface = interface_coverage();
    // 95 printable ASCII characters, plus 95 from 0xA0 to 0xFF without 0xAD, plus the 15 listed:
    // 95 + 95 + 15 = 205.
    ASSERT_EQ(interface.size(), 205u);
    std::vector<char32_t> ascii;
    for (char32_t c = 0x20; c <= 0x7E; ++c) ascii.push_back(c);
    std::vector<char32_t> display = ascii;
    display.push_back(0x2013);
    display.push_back(0x2022);
    std::vector<char32_t> mono = interface;
    // The mono face must also cover the whole block from U+2500 to U+257F.
    for (char32_t c = 0x2500; c <= 0x257F; ++c) mono.push_back(c);

    struct Case {
        const char* name;
        const kit::FtFont& font;
        const std::vector<char32_t>& coverage;
    };
    // Coverage is chosen per face: display needs only ASCII with U+2013 and U+2022, brand only
    // ASCII, and every other face the full interface set.
    const Case cases[] = {
        {"small", theme::font_small(), interface},
        {"body", theme::font_body(), interface},
        {"body_medium", theme::font_body_medium(), interface},
        {"body_semibold", theme::font_body_semibold(), interface},
        {"default", theme::font_default(), interface},
        {"title", theme::font_title(), interface},
        {"large", theme::font_large(), interface},
        {"xl", theme::font_xl(), interface},
        {"display", theme::font_display(), display},
        {"page_title", theme::font_page_title(), interface},
        {"brand", theme::font_brand(), ascii},
        {"mono", theme::font_mono(), mono},
    };
    for (const Case& c : cases) {
        for (char32_t cp : c.coverage) EXPECT_TRUE(c.font.has_glyph(cp)) << c.name << " U+" << std::hex << uint32_t(cp);
    }
}

TEST(Palette, NamedColours) {
    struct Case {
        Color color;
        uint32_t rgb;
    };
    const Case cases[] = {
        {theme::bg, 0x121417},         {theme::bg_deep, 0x0b0c0e},    {theme::bg_side, 0x0f1113},
        {theme::line, 0x22262b},       {theme::panel, 0x181b1f},      {theme::panel_hi, 0x202328},
        {theme::field, 0x0e1013},      {theme::line_hi, 0x2a2e33},    {theme::line_strong, 0x3a3f46},
        {theme::text, 0xf6f2ea},       {theme::text_2, 0xd9d5cc},     {theme::text_3, 0xa9acb0},
        {theme::text_4, 0x858a91},     {theme::text_5, 0x656b74},     {theme::icon, 0xa9acb0},
        {theme::hover, 0x1c1f23},      {theme::green, 0x93df56},      {theme::on_accent, 0x121417},
        {theme::green_text, 0xc6eba5}, {theme::green_bg, 0x1a2216},   {theme::green_line, 0x37502a},
        {theme::amber, 0xe8a317},      {theme::amber_text, 0xf0c670}, {theme::amber_bg, 0x1d180d},
        {theme::amber_line, 0x5a4416}, {theme::red, 0xe5484d},        {theme::red_text, 0xf2a0a2},
        {theme::red_bg, 0x211416},     {theme::red_line, 0x4e2427},   {theme::white, 0xffffff},
        {theme::green_pressed, 0xa7e873},
    };
    // argb(0) is compared with plain 0xRRGGBB values, so the test expects a zero top byte from it
    // with the colour bits unchanged.
    for (const Case& c : cases) EXPECT_EQ(c.color.argb(0), c.rgb) << std::hex << c.rgb;
}

}  // namespace
}  // namespace remote::ui
