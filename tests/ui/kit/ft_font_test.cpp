/*
 * Tests FtFont, which measures and draws text onto a Canvas, by comparing its reported metrics
 * with the ink that draw leaves on a Surface. Each test builds a font from a path, a pixel size
 * and a line height. It then sets text_width, baseline, cap_height or advance against the ink box
 * or the per-pixel alpha. The tests cover kerning, letter spacing, quarter-pixel pen placement,
 * clipping, a shaping cache under load, bad UTF-8, load errors, and pixel_size_for choosing a size
 * that gives a wanted cap height.
 */
#include "ui/kit/ft_font.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/ui/kit/surface.h"

namespace remote::ui::kit {
namespace {

using testing::Surface;

const Color kWhite = Color::hex(0xFFFFFF);

TEST(FtFont, LineHeightIsTheOneAskedForAndCapitalsStandOnTheBaseline) {
    // The line heights fall below, near and well above the 16 px size, so line_height must follow
    // the request and not the face's own spacing.
    for (const int32_t line : {12, 20, 37}) {
        const FtFont font(QEV_FONT_INTER_REGULAR, 16, line);
        EXPECT_EQ(font.line_height(), line);
        Surface s(60, 60);
        font.draw(s.canvas, 5, 10, "H", kWhite, 255);
        const Area ink = s.ink();
        ASSERT_FALSE(ink.empty());
        // The capital's last row is the one just above the baseline.
        EXPECT_EQ(ink.y2, 10 + font.baseline() - 1) << "line " << line;
        // H has a flat top and bottom, so its ink rows should match cap_height exactly.
        EXPECT_EQ(ink.height(), font.cap_height());
        // The glyph lies inside its line.
        EXPECT_GE(ink.y1, 10);
        EXPECT_LE(ink.y2, 10 + line - 1);
    }
}

TEST(FtFont, KerningIsAppliedUnlessSwitchedOff) {
    const FtFont kerned(QEV_FONT_INTER_REGULAR, 16, 20);
    const FtFont plain(QEV_FONT_INTER_REGULAR, 16, 20, FtFontOptions{.kerning = false});
    // Inter pulls "A" and "V" together; the pair table is only reached by shaping.
    EXPECT_LT(kerned.text_width("AVAVAVAV"), plain.text_width("AVAVAVAV") - 3);
    // Letters without a kerning pair keep their widths.
    EXPECT_EQ(kerned.text_width("HHHH"), plain.text_width("HHHH"));
}

TEST(FtFont, LetterSpacingGoesBetweenCharactersInWidthAndDrawing) {
    const FtFont font(QEV_FONT_INTER_REGULAR, 16, 20);
    struct Case {
        std::string text;
        int32_t spacing;
        int32_t extra;  // pixels more than without spacing
    };
    // extra is spacing times the gaps between characters: 2 × 2 for HHH, 0 for one letter or none,
    // and 3 for the escaped string, whose bytes outnumber its characters, so spacing counts
    // characters, not bytes.
    const Case cases[] = {{"HHH", 2, 4}, {"HHH", -1, -2}, {"H", 5, 0}, {"I\xC5\x9EIK", 1, 3}, {"", 3, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(font.text_width(c.text, c.spacing), font.text_width(c.text) + c.extra) << c.text << " " << c.spacing;
    }
    Surface tight(80, 30), spaced(80, 30);
    font.draw(tight.canvas, 2, 2, "HHH", kWhite, 255);
    font.draw(spaced.canvas, 2, 2, "HHH", kWhite, 255, 3);
    // Spacing 3 over two gaps moves only the right edge, by 6, so nothing is added before the
    // first letter.
    EXPECT_EQ(spaced.ink().x1, tight.ink().x1);
    EXPECT_EQ(spaced.ink().x2, tight.ink().x2 + 6);
}

TEST(FtFont, DrawnTextStaysWithinItsMeasuredWidth) {
    const FtFont font(QEV_FONT_INTER_BOLD, 19, 24);
    for (const char* text : {"Hello", "MMMM", "Connect", "\xC4\xB0STANBUL"}) {
        Surface s(200, 40);
        font.draw(s.canvas, 10, 5, text, kWhite, 255);
        const Area ink = s.ink();
        ASSERT_FALSE(ink.empty()) << text;
        EXPECT_GE(ink.x1, 10) << text;
        // Together with the next check, the last ink column must fall within the final three
        // pixels of the measured width.
        EXPECT_LT(ink.x2, 10 + font.text_width(text)) << text;
        EXPECT_GT(ink.x2, 10 + font.text_width(text) - 4) << text;
    }
}

TEST(FtFont, LettersKeepTheirFractionalSpacing) {
    // Each stroke of "l l l ..." lies one fractional advance after the one
    // before: pens are placed to a quarter pixel, not to whole pixels.
    const FtFont font(QEV_FONT_INTER_REGULAR, 16, 20);
    const double step = font.advance(U'l') + font.advance(U' ');
    ASSERT_GT(std::abs(step - std::round(step)), 0.15) << "a whole-pixel step shows nothing";
    Surface s(200, 30);
    font.draw(s.canvas, 4, 4, "l l l l l l l l l l l l", kWhite, 255);
    // Centre of ink of each stroke (strokes are runs of columns with ink).
    std::vector<double> centres;
    double weight = 0, moment = 0;
    for (int32_t x = 0; x < 200; ++x) {
        double column = 0;
        for (int32_t y = 0; y < 30; ++y) column += s.alpha(x, y);
        if (column > 0) {
            weight += column;
            moment += column * (x + 0.5);
        } else if (weight > 0) {
            centres.push_back(moment / weight);
            weight = moment = 0;
        }
    }
    ASSERT_EQ(centres.size(), 12u);
    for (size_t i = 1; i < centres.size(); ++i) {
        // 0.2 px is tighter than the drift of up to half a pixel that whole-pixel pens could show.
        EXPECT_NEAR(centres[i] - centres[0], step * i, 0.2) << "stroke " << i;
    }
}

TEST(FtFont, DrawingStaysInsideTheClip) {
    const FtFont font(QEV_FONT_INTER_BOLD, 19, 24);
    Surface s(100, 40);
    const Area clip{20, 8, 40, 20};
    s.canvas.set_clip(clip);
    font.draw(s.canvas, 0, 0, "WWWWWWWW", kWhite, 255);
    bool inside = false;
    for (int32_t y = 0; y < 40; ++y) {
        for (int32_t x = 0; x < 100; ++x) {
            if (!clip.contains(x, y)) {
                // The surface starts at 0 here, so any write outside the clip shows as a nonzero
                // pixel.
                ASSERT_EQ(s.canvas.pixel(x, y), 0u) << x << "," << y;
            } else {
                inside = inside || s.alpha(x, y) != 0;
            }
        }
    }
    // Ink inside the clip shows the text was drawn at all, so an empty draw cannot pass.
    EXPECT_TRUE(inside);
}

TEST(FtFont, MeasuresStayRightAfterManyOtherTexts) {
    // More distinct lines than the shaping cache keeps: the first ones are
    // shaped again and measure as before.
    const FtFont font(QEV_FONT_INTER_REGULAR, 13, 16);
    const int32_t first = font.text_width("first line");
    for (int i = 0; i < 3000; ++i) font.text_width("line " + std::to_string(i));
    EXPECT_EQ(font.text_width("first line"), first);
    // The last entries shaped are measured again after the cache has turned over many times.
    EXPECT_EQ(font.text_width("line 2999"), font.text_width("line 2998"));
}

TEST(FtFont, BrokenUtf8AndMissingCharactersDrawWithoutHarm) {
    const FtFont font(QEV_FONT_INTER_REGULAR, 13, 16);
    Surface s(100, 20);
    for (const std::string& text : {std::string("\xFF\xFE"), std::string("a\xC3"), std::string("\xE2\x82"),
                                   std::string("\xF0\x9F\x98\x80"), std::string("a\0b", 3)}) {
        EXPECT_GE(font.text_width(text), 0);
        font.draw(s.canvas, 0, 0, text, kWhite, 255);
    }
    EXPECT_FALSE(font.has_glyph(0x1F600));
    EXPECT_TRUE(font.has_glyph(0x20AC));
}

TEST(FtFont, UnreadableFileIsAnError) {
    // Errors come from a missing path, a readable file that is not a font (this source), and a
    // pixel size of 0.
    EXPECT_THROW(FtFont("/nonexistent/font.otf", 12, 16), std::runtime_error);
    EXPECT_THROW(FtFont(__FILE__, 12, 16), std::runtime_error);
    EXPECT_THROW(FtFont(QEV_FONT_INTER_REGULAR, 0, 16), std::runtime_error);
    EXPECT_THROW(pixel_size_for("/nonexistent/font.otf", 16, 9), std::runtime_error);
}

TEST(FtFont, PixelSizeGivesTheCapHeight) {
    struct Case {
        const char* path;
        int32_t line, cap;
    };
    const Case cases[] = {
        {QEV_FONT_INTER_BOLD, 14, 8}, {QEV_FONT_INTER_BOLD, 24, 14}, {QEV_FONT_INTER_REGULAR, 20, 12},
        {QEV_FONT_MONTSERRAT_BLACK, 23, 13}, {QEV_FONT_INTER_BOLD, 43, 31},
    };
    for (const Case& c : cases) {
        // The fractional size is checked by building the font at it and reading back cap_height.
        const double size = pixel_size_for(c.path, c.line, c.cap);
        EXPECT_EQ(FtFont(c.path, size, c.line).cap_height(), c.cap) << c.path << " " << c.cap;
    }
}

}  // namespace
}  // namespace remote::ui::kit
