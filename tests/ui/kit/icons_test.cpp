/*
 * These tests check that IconSet draws each of its built-in names as the glyph that the icon font
 * package's stylesheet gives that name, at the requested square size. A direct EmSquareRasterizer
 * render of the same code point is the reference. They also check that no two names give the same
 * picture and that a glyph sits centred in its square. Images are kept by name and size, and
 * replace() overwrites the kept ones in place. Unknown names or unusable sizes give an empty
 * image, and the process-wide icon()/icons() share one set.
 */
#include "ui/kit/icons.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "ui/kit/ft_font.h"

namespace remote::ui::kit {
namespace {

// The icon font package's own name list: ".mdi-NAME:before { content: "\FXXX"; }".
std::map<std::string, char32_t> package_names() {
    // If the stylesheet is absent, the read yields an empty string, so no rules match and the
    // empty map is caught by the test's ASSERT_FALSE.
    std::ifstream in("/usr/share/fonts-materialdesignicons-webfont/css/materialdesignicons.css");
    std::stringstream css;
    css << in.rdbuf();
    const std::string text = css.str();
    std::map<std::string, char32_t> names;
    // Group 1 is the name (lowercase letters, digits, hyphens) and group 2 is the hex digits after
    // the backslash in content. They are parsed base 16, so "\1F" would give code point 31.
    const std::regex rule(R"re(\.mdi-([a-z0-9-]+):before\s*\{\s*content:\s*"\\([0-9A-Fa-f]+)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), rule); it != std::sregex_iterator(); ++it) {
        // A name appearing twice keeps the code point of its last rule.
        names[(*it)[1]] = static_cast<char32_t>(std::stoul((*it)[2], nullptr, 16));
    }
    return names;
}

// Counts pixels with alpha of at least 128, that is at least half covered, as a measure of how
// much ink an icon has.
int32_t covered(const ImageA8& image) {
    int32_t n = 0;
    for (uint8_t a : image.alpha) n += a >= 128 ? 1 : 0;
    return n;
}

TEST(Icons, EveryIconIsTheGlyphOfItsNameAndHasInk) {
    const auto names = package_names();
    ASSERT_FALSE(names.empty()) << "the icon font's name list is missing";
    IconSet set(QEV_FONT_ICONS);
    EmSquareRasterizer font(QEV_FONT_ICONS);
    for (const std::string_view name : IconSet::builtin_names()) {
        const auto found = names.find(std::string(name));
        ASSERT_NE(found, names.end()) << name;
        for (const int32_t size : {14, 20}) {
            const ImageA8& image = set.get(name, size);
            ASSERT_EQ(image.width, size) << name;
            ASSERT_EQ(image.height, size) << name;
            // Byte-for-byte equality means IconSet's name-to-code-point mapping must agree with
            // the font package's own list.
            EXPECT_EQ(image.alpha, font.render(found->second, size).alpha) << name;
            // Some ink, and not a filled box.
            EXPECT_GT(covered(image), size / 2) << name;
            // At 14 px this needs more than 7 and fewer than 147 inked pixels (196 * 3 / 4). At 20
            // px it needs more than 10 and fewer than 300.
            EXPECT_LT(covered(image), size * size * 3 / 4) << name;
        }
    }
}

TEST(Icons, NoTwoNamesShareAPicture) {
    IconSet set(QEV_FONT_ICONS);
    const auto names = IconSet::builtin_names();
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = i + 1; j < names.size(); ++j) {
            // Every pair is compared once at 20 px, j starting after i, so n names take n(n-1)/2
            // comparisons.
            EXPECT_NE(set.get(names[i], 20).alpha, set.get(names[j], 20).alpha) << names[i] << " " << names[j];
        }
    }
}

TEST(Icons, GlyphSitsInItsSquare) {
    // The tick is drawn in the middle of the icon font's square, away from every edge.
    IconSet set(QEV_FONT_ICONS);
    const ImageA8& tick = set.get("check", 24);
    // The minima start past the last index and the maxima before the first, so the first inked
    // pixel sets all four bounds.
    int32_t top = 24, bottom = -1, left = 24, right = -1;
    for (int32_t y = 0; y < 24; ++y) {
        for (int32_t x = 0; x < 24; ++x) {
            if (tick.alpha[y * 24 + x] < 128) continue;
            top = std::min(top, y), bottom = std::max(bottom, y), left = std::min(left, x), right = std::max(right, x);
        }
    }
    EXPECT_GE(top, 2);
    EXPECT_LE(bottom, 21);
    // top is the blank rows above the glyph and 23 - bottom the blank rows below; they may differ
    // by one pixel.
    EXPECT_NEAR(top, 23 - bottom, 1);
    EXPECT_NEAR(left, 23 - right, 1);
}

TEST(Icons, KeptImagesAndReplacement) {
    IconSet set(QEV_FONT_ICONS);
    const ImageA8& first = set.get("folder", 16);
    // The same name and size return the same reference, so the image is kept; another size is a
    // separate image.
    EXPECT_EQ(&set.get("folder", 16), &first);
    EXPECT_NE(&set.get("folder", 20), &first);

    // An icon of our own takes over the name; what was handed out shows it.
    set.replace("folder", [](int32_t size) {
        ImageA8 image{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size, 7)};
        return image;
    });
    // replace() rewrites images already handed out, so the earlier reference now reads the new
    // pixels: 16 * 16 = 256 values of 7.
    EXPECT_EQ(&set.get("folder", 16), &first);
    EXPECT_EQ(first.alpha, std::vector<uint8_t>(256, 7));
    EXPECT_EQ(set.get("folder", 10).alpha, std::vector<uint8_t>(100, 7));

    // replace() also adds a name the set did not have before, and has() then reports it.
    set.replace("logo-mark", [](int32_t size) { return ImageA8{size, size, std::vector<uint8_t>(size * size, 1)}; });
    EXPECT_TRUE(set.has("logo-mark"));
    EXPECT_EQ(set.get("logo-mark", 3).width, 3);
}

TEST(Icons, UnknownNamesAndSizesGiveNothing) {
    IconSet set(QEV_FONT_ICONS);
    struct Case {
        std::string_view name;
        int32_t size;
    };
    // An unknown or empty name, a zero or negative size, and an oversized one all yield an image
    // of width 0 with no pixels.
    const Case cases[] = {{"no-such-icon", 16}, {"", 16}, {"folder", 0}, {"folder", -4}, {"folder", 100000}};
    for (const Case& c : cases) {
        const ImageA8& image = set.get(c.name, c.size);
        EXPECT_EQ(image.width, 0) << c.name << " " << c.size;
        EXPECT_TRUE(image.alpha.empty()) << c.name << " " << c.size;
    }
    EXPECT_FALSE(set.has("no-such-icon"));
}

TEST(Icons, ProcessSetServesTheSameImages) {
    // icon() and icons().get() return the same address, so both read one shared set.
    EXPECT_EQ(&icon("power", 16), &icons().get("power", 16));
    EXPECT_EQ(icon("power", 16).width, 16);
}

}  // namespace
}  // namespace remote::ui::kit
