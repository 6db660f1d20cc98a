#include "ui/compositor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "tests/ui/sdl_support.h"

namespace remote::ui {

void PrintTo(const Rect& r, std::ostream* os) { *os << r.w << "x" << r.h << "@" << r.x << "," << r.y; }

namespace {

using test::kGreen;
using test::kRed;
using test::solid_frame;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

Frame solid(int w, int h, test::Yuv colour) { return Frame(solid_frame(w, h, colour)); }

YuvPicture picture_of(const Frame& f) {
    YuvPicture p;
    for (int i = 0; i < 3; ++i) {
        p.planes[i] = f->data[i];
        p.strides[i] = f->linesize[i];
    }
    p.width = f->width;
    p.height = f->height;
    return p;
}

Frame copy_of(const Frame& f) {
    Frame c(av_frame_clone(f.get()));
    av_frame_make_writable(c.get());
    return c;
}

// Sets one sample of a plane.
void poke(const Frame& f, int plane, int x, int y, uint8_t value) { f->data[plane][y * f->linesize[plane] + x] = value; }

// Paints a rectangle of luma samples (and the chroma samples under it) in a colour.
void paint(const Frame& f, const Rect& r, test::Yuv colour) {
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
            poke(f, 0, x, y, colour.y);
            poke(f, 1, x / 2, y / 2, colour.u);
            poke(f, 2, x / 2, y / 2, colour.v);
        }
}

TEST(Rects, UniteAndIntersect) {
    EXPECT_EQ(unite(Rect{}, Rect{1, 2, 3, 4}), (Rect{1, 2, 3, 4}));
    EXPECT_EQ(unite(Rect{0, 0, 2, 2}, Rect{5, 6, 1, 1}), (Rect{0, 0, 6, 7}));
    EXPECT_EQ(intersect(Rect{0, 0, 10, 10}, Rect{5, 5, 10, 10}), (Rect{5, 5, 5, 5}));
    EXPECT_TRUE(intersect(Rect{0, 0, 5, 5}, Rect{5, 0, 5, 5}).empty());
}

// Where two pictures differ, in tiles of 4: every differing sample is in a
// tile that is drawn again, tiles at the picture's edges are cut to it.
TEST(ChangedTiles, HoldEveryDifferenceInWholeTiles) {
    struct Case {
        const char* what;
        int plane, x, y;  // the sample changed (chroma in chroma samples)
        Rect expected;
    };
    const Case cases[] = {
        {"luma at odd x and y", 0, 7, 5, Rect{4, 4, 4, 4}},
        {"luma at a tile's corner", 0, 8, 4, Rect{8, 4, 4, 4}},
        {"blue chroma only", 1, 3, 2, Rect{4, 4, 4, 4}},
        {"red chroma only, last column of an odd width", 2, 10, 0, Rect{20, 0, 1, 4}},
        {"luma in the last row of an odd height", 0, 0, 14, Rect{0, 12, 4, 3}},
        {"red chroma in the last row of an odd height", 2, 0, 7, Rect{0, 12, 4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frame before = solid(21, 15, kRed);
        Frame now = copy_of(before);
        poke(now, c.plane, c.x, c.y, 7);
        EXPECT_EQ(changed_tiles(picture_of(before), picture_of(now), 4), (std::vector<Rect>{c.expected}));
    }
}

TEST(ChangedTiles, FarChangesStayApartAndNeighboursJoin) {
    Frame before = solid(64, 48, kRed);
    Frame now = copy_of(before);
    EXPECT_TRUE(changed_tiles(picture_of(before), picture_of(now), 8).empty());
    poke(now, 0, 1, 1, 0);    // tile (0, 0)
    poke(now, 0, 60, 40, 0);  // tile (7, 5)
    EXPECT_EQ(changed_tiles(picture_of(before), picture_of(now), 8),
              (std::vector<Rect>{Rect{0, 0, 8, 8}, Rect{56, 40, 8, 8}}));
    // An L of tiles: a run of three on one row, then the first one below it.
    Frame ell = copy_of(before);
    paint(ell, Rect{16, 8, 24, 8}, kGreen);
    paint(ell, Rect{16, 16, 8, 8}, kGreen);
    EXPECT_EQ(changed_tiles(picture_of(before), picture_of(ell), 8),
              (std::vector<Rect>{Rect{16, 8, 24, 8}, Rect{16, 16, 8, 8}}));
    // A block of 2 x 3 tiles is one rectangle.
    Frame block = copy_of(before);
    paint(block, Rect{20, 10, 10, 20}, kGreen);
    EXPECT_EQ(changed_tiles(picture_of(before), picture_of(block), 8), (std::vector<Rect>{Rect{16, 8, 16, 24}}));
}

TEST(ChangedTiles, PastThirtyTwoAreasOneHoldsThemAll) {
    Frame before = solid(128, 128, kRed);
    Frame now = copy_of(before);
    for (int i = 0; i < 33; ++i) poke(now, 0, (i % 8) * 16, (i / 8) * 16, 0);  // every other tile
    EXPECT_EQ(changed_tiles(picture_of(before), picture_of(now), 8), (std::vector<Rect>{Rect{0, 0, 120, 72}}));
}

// The interface used in the composition tests: transparent with a
// half-transparent white band and an opaque blue block.
std::vector<uint32_t> interface_pixels(int w, int h) {
    std::vector<uint32_t> ui(static_cast<size_t>(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (y >= h / 4 && y < h / 2) ui[static_cast<size_t>(y) * w + x] = 0x80FFFFFF;
            if (x < 6 && y < 6) ui[static_cast<size_t>(y) * w + x] = 0xFF0000FF;
        }
    return ui;
}

Rect whole(int w, int h) { return Rect{0, 0, w, h}; }

// An opaque pixel within 2 of r, g, b on each channel.
::testing::AssertionResult near(uint32_t argb, int r, int g, int b) {
    const int pr = (argb >> 16) & 0xFF, pg = (argb >> 8) & 0xFF, pb = argb & 0xFF;
    if ((argb >> 24) == 0xFF && std::abs(pr - r) <= 2 && std::abs(pg - g) <= 2 && std::abs(pb - b) <= 2)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << std::hex << argb;
}

// A composition drawn step by step (a first picture, then only what the
// next one changed) equals one drawn at once from the last picture: in
// place 1:1, scaled down and scaled up, with the interface over the change.
TEST(Compositor, DrawingOnlyTheChangeEqualsDrawingEverything) {
    struct Case {
        const char* what;
        int window_w, window_h;
        Rect change;
    };
    const Case cases[] = {
        {"1:1 in a larger window", 104, 84, Rect{21, 13, 10, 9}},
        {"scaled down", 50, 40, Rect{21, 13, 10, 9}},
        {"scaled up", 250, 200, Rect{61, 47, 3, 5}},
        {"at the picture's corner, scaled down", 50, 40, Rect{95, 75, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> ui = interface_pixels(c.window_w, c.window_h);
        Frame first = solid(100, 80, kRed);
        Frame second = copy_of(first);
        paint(second, c.change, kGreen);

        Compositor stepwise;
        stepwise.resize(c.window_w, c.window_h);
        stepwise.set_video_shown(true);
        stepwise.set_picture(picture_of(first), nullptr);
        stepwise.compose(ui, whole(c.window_w, c.window_h));
        const YuvPicture before = picture_of(first);
        stepwise.set_picture(picture_of(second), &before);
        const std::vector<Rect> drawn = stepwise.compose(ui, whole(c.window_w, c.window_h));

        Compositor at_once;
        at_once.resize(c.window_w, c.window_h);
        at_once.set_video_shown(true);
        at_once.set_picture(picture_of(second), nullptr);
        at_once.compose(ui, whole(c.window_w, c.window_h));

        EXPECT_TRUE(stepwise.frame() == at_once.frame());
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_LT(drawn[0].w * drawn[0].h, c.window_w * c.window_h / 4) << "only the change is drawn";
    }
}

// A composition with all of it drawn at once from a picture.
std::vector<uint32_t> drawn_at_once(int w, int h, const Frame& picture, const std::vector<uint32_t>& ui) {
    Compositor c;
    c.resize(w, h);
    c.set_video_shown(true);
    c.set_picture(picture_of(picture), nullptr);
    c.compose(ui, whole(w, h));
    return c.frame();
}

// An interface area at odd coordinates over a picture placed at an odd
// offset is drawn from whole chroma samples, and a picture shown 1:1 and
// then scaled (the window shrank) is drawn whole again in its new size,
// also when the next picture changed only a little.
TEST(Compositor, OddAreasAndAChangeOfScaleDrawWhatDrawingEverythingDraws) {
    Frame first = solid(100, 80, kRed);
    paint(first, Rect{0, 0, 50, 40}, kGreen);
    Frame second = copy_of(first);
    paint(second, Rect{70, 60, 4, 4}, kGreen);
    const YuvPicture before = picture_of(first);

    std::vector<uint32_t> ui = interface_pixels(103, 83);  // placed 1:1 at (1, 1)
    Compositor c;
    c.resize(103, 83);
    c.set_video_shown(true);
    c.set_picture(picture_of(first), nullptr);
    c.compose(ui, whole(103, 83));
    for (uint32_t& pixel : ui) pixel ^= 0x00FFFFFF;  // the interface changes colour
    c.invalidate(Rect{50, 41, 7, 5});                // where the picture's green corner ends
    const std::vector<Rect> drawn = c.compose(ui, whole(103, 83));
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0], (Rect{49, 41, 8, 5})) << "grown to an even column of the picture";
    Compositor only_ui;
    only_ui.resize(103, 83);
    only_ui.set_video_shown(true);
    only_ui.set_picture(picture_of(first), nullptr);
    only_ui.compose(ui, whole(103, 83));
    for (int32_t y = 41; y < 46; ++y)
        for (int32_t x = 49; x < 57; ++x)
            ASSERT_EQ(c.frame()[y * 103 + x], only_ui.frame()[y * 103 + x]) << x << "," << y;

    c.resize(50, 40);
    ui = interface_pixels(50, 40);
    c.compose(ui, whole(50, 40));
    c.set_picture(picture_of(second), &before);
    c.compose(ui, whole(50, 40));
    EXPECT_TRUE(c.frame() == drawn_at_once(50, 40, second, ui));

    // 1:1 again for a picture, then scaled: the scaled picture is that one.
    Frame third = copy_of(second);
    paint(third, Rect{10, 60, 30, 10}, kGreen);
    const YuvPicture second_picture = picture_of(second);
    c.resize(103, 83);
    c.set_picture(picture_of(third), &second_picture);
    c.compose(interface_pixels(103, 83), whole(103, 83));
    c.resize(50, 40);
    c.compose(ui, whole(50, 40));
    EXPECT_TRUE(c.frame() == drawn_at_once(50, 40, third, ui));
}

TEST(Compositor, DrawsOnlyWhatIsPendingAndNothingTwice) {
    const std::vector<uint32_t> ui(64 * 48, 0);
    Compositor compositor;
    compositor.resize(64, 48);
    EXPECT_EQ(compositor.compose(ui, Rect{}), (std::vector<Rect>{whole(64, 48)}));
    EXPECT_FALSE(compositor.pending());
    EXPECT_TRUE(compositor.compose(ui, Rect{}).empty());

    // A picture while the video is hidden changes nothing on the screen.
    Frame first = solid(64, 48, kRed);
    compositor.set_picture(picture_of(first), nullptr);
    EXPECT_FALSE(compositor.pending());
    compositor.set_video_shown(true);
    EXPECT_EQ(compositor.compose(ui, Rect{}), (std::vector<Rect>{whole(64, 48)}));
    EXPECT_TRUE(near(compositor.frame()[0], 254, 0, 0));

    // The same picture again: nothing to draw.
    Frame same = copy_of(first);
    const YuvPicture before = picture_of(first);
    compositor.set_picture(picture_of(same), &before);
    EXPECT_FALSE(compositor.pending());

    // The interface's area and the picture's changed tiles (of 32).
    compositor.invalidate(Rect{0, 0, 4, 4});
    compositor.invalidate(Rect{2, 2, 4, 4});
    Frame changed = copy_of(first);
    paint(changed, Rect{40, 30, 2, 4}, kGreen);
    compositor.set_picture(picture_of(changed), &before);
    EXPECT_EQ(compositor.compose(ui, Rect{}),
              (std::vector<Rect>{Rect{0, 0, 6, 6}, Rect{32, 0, 32, 48}}));
    compositor.invalidate(Rect{-10, -10, 5, 5});  // outside: nothing
    EXPECT_TRUE(compositor.compose(ui, Rect{}).empty());
}

// Straight alpha over the video and over black, opaque interface wins, black
// beside a picture that is shown 1:1 with room to spare.
TEST(Compositor, BlendsTheInterfaceOverTheVideo) {
    Compositor compositor;
    compositor.resize(64, 48);
    Frame red = solid(60, 48, kRed);  // 1:1 at (2, 0)
    compositor.set_picture(picture_of(red), nullptr);
    compositor.set_video_shown(true);
    std::vector<uint32_t> ui(64 * 48, 0);
    for (int y = 0; y < 48; ++y) {
        for (int x = 20; x < 40; ++x) ui[y * 64 + x] = 0x80FFFFFF;
        for (int x = 40; x < 64; ++x) ui[y * 64 + x] = 0xFF0000FF;
    }
    compositor.compose(ui, Rect{20, 0, 44, 48});
    const std::vector<uint32_t>& f = compositor.frame();
    EXPECT_EQ(f[10 * 64 + 0], 0xFF000000u) << "beside the picture";
    EXPECT_TRUE(near(f[10 * 64 + 10], 254, 0, 0)) << "video under transparent";
    EXPECT_TRUE(near(f[10 * 64 + 30], 255, 128, 128)) << "white at half over the video";
    EXPECT_EQ(f[10 * 64 + 50], 0xFF0000FFu) << "opaque interface";

    compositor.set_video_shown(false);
    compositor.compose(ui, Rect{20, 0, 44, 48});
    EXPECT_EQ(f[10 * 64 + 10], 0xFF000000u) << "no video";
    EXPECT_TRUE(near(f[10 * 64 + 30], 128, 128, 128)) << "white at half over black";
}

}  // namespace
}  // namespace remote::ui
