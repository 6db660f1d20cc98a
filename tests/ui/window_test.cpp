#include "ui/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ui/sdl_support.h"
#include "tests/ui/yuv_planes.h"

namespace remote::ui {
namespace {

using test::kGreen;
using test::Planes;
using test::kRed;
using test::SdlVideo;
using test::solid_frame;

TEST(FitVideo, PlacesThePictureOneToOneOrScaledToFit) {
    struct Case {
        int32_t window_w, window_h, video_w, video_h;
        Rect expected;
    };
    const Case cases[] = {
        {1920, 1080, 0, 0, {0, 0, 1920, 1080}},              // no picture: the whole window
        {1920, 1080, 1916, 1076, {2, 2, 1916, 1076}},        // 4 px to spare: 1:1
        {1920, 1080, 1920, 1080, {0, 0, 1920, 1080}},        // exact
        {1920, 1080, 1280, 720, {0, 0, 1920, 1080}},         // scaled up
        {1280, 720, 2560, 1600, {64, 0, 1152, 720}},         // scaled down, bars left and right
        {1000, 1000, 990, 990, {0, 0, 1000, 1000}},          // 10 px to spare on both sides: scaled up
        {1000, 1000, 990, 998, {5, 1, 990, 998}},            // one side with 2 px to spare: 1:1
        {1000, 1000, 1001, 500, {0, 250, 1000, 500}},        // 1 px too wide: scaled down
        {800, 600, 1920, 1080, {0, 75, 800, 450}},           // letterboxed
        {801, 600, 400, 601, {201, 0, 399, 600}},            // sizes rounded, halves truncated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.video_w << "x" << c.video_h << " in " << c.window_w << "x" << c.window_h);
        EXPECT_EQ(fit_video(c.window_w, c.window_h, c.video_w, c.video_h), c.expected);
    }
}


// Only the part of the interface that shows is blended over the video.
TEST(VisibleBounds, HoldsEveryPixelThatIsNotFullyTransparent) {
    constexpr int32_t w = 8, h = 6;
    struct Case {
        std::vector<std::pair<int32_t, int32_t>> shown;  // x, y of pixels with some alpha
        Rect expected;
    };
    const Case cases[] = {
        {{}, Rect{}},
        {{{0, 0}}, Rect{0, 0, 1, 1}},
        {{{7, 5}}, Rect{7, 5, 1, 1}},
        {{{2, 1}, {5, 4}}, Rect{2, 1, 4, 4}},
        {{{6, 0}, {1, 3}}, Rect{1, 0, 6, 4}},
        {{{0, 2}, {7, 2}}, Rect{0, 2, 8, 1}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> pixels(w * h, 0x00FFFFFFu);  // colour without alpha stays invisible
        for (const auto& [x, y] : c.shown) pixels[static_cast<size_t>(y) * w + x] = 0x01000000u;
        EXPECT_EQ(visible_bounds(pixels, w, h), c.expected) << c.shown.size();
    }
}

TEST(Thumbnail, SizeKeepsTheAspectWithin320By240) {
    struct Case {
        int32_t picture_w, picture_h;
        bool made;
        int32_t w, h;
    };
    const Case cases[] = {
        {1920, 1080, true, 320, 180}, {1080, 1920, true, 135, 240}, {15, 600, false, 0, 0},
        {600, 15, false, 0, 0},       {16, 16, true, 240, 240},     {640, 480, true, 320, 240},
        {4000, 16, true, 320, 1},     {16, 4000, true, 1, 240},     {8192, 8192, true, 240, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.picture_w << "x" << c.picture_h);
        int32_t w = 0, h = 0;
        ASSERT_EQ(thumbnail_size(c.picture_w, c.picture_h, w, h), c.made);
        if (c.made) {
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
        }
    }
}

uint32_t bgra_at(const Thumbnail& t, int32_t x, int32_t y) {
    const uint8_t* p = &t.bgra[(static_cast<size_t>(y) * t.width + x) * 4];
    return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];  // 0xAARRGGBB
}

TEST(Thumbnail, ColoursAreBt601LimitedRange) {
    struct Case {
        uint8_t y, u, v;
        uint32_t argb;
    };
    const Case cases[] = {
        {16, 128, 128, 0xFF000000},   // black
        {235, 128, 128, 0xFFFFFFFF},  // white
        {126, 128, 128, 0xFF808080},  // middle grey
        {81, 90, 240, 0xFFFF0000},    // red
        {145, 54, 34, 0xFF00FF01},    // green
        {41, 240, 110, 0xFF0000FF},   // blue
        {0, 0, 0, 0xFF008700},        // out of range: clamped per channel
        {255, 255, 255, 0xFFFF7DFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.y} << "," << int{c.u} << "," << int{c.v});
        Planes planes(64, 48, c.y, c.u, c.v);
        Thumbnail t;
        ASSERT_TRUE(make_thumbnail(planes.picture(), t));
        ASSERT_EQ(t.bgra.size(), size_t{320} * 240 * 4);
        EXPECT_EQ(bgra_at(t, 0, 0), c.argb);
        EXPECT_EQ(bgra_at(t, 319, 239), c.argb);
    }
}

TEST(Thumbnail, LumaIsARounded2By2MeanAndChromaFollowsThePicture) {
    // Every 2 x 2 block holds one 100 and three 101: the rounded mean is 101
    // (grey 99), a truncated one would be 100 (grey 98).
    Planes planes(64, 64, 101, 128, 128);
    for (int32_t row = 0; row < 64; row += 2) {
        for (int32_t col = 0; col < 64; col += 2) planes.y[static_cast<size_t>(row) * 64 + col] = 100;
    }
    // The right half of the chroma makes that side red.
    for (int32_t row = 0; row < 32; ++row) {
        for (int32_t col = 16; col < 32; ++col) {
            planes.u[static_cast<size_t>(row) * 32 + col] = 90;
            planes.v[static_cast<size_t>(row) * 32 + col] = 240;
        }
    }
    Thumbnail t;
    ASSERT_TRUE(make_thumbnail(planes.picture(), t));
    ASSERT_EQ(t.width, 240);
    ASSERT_EQ(t.height, 240);
    EXPECT_EQ(bgra_at(t, 10, 10), 0xFF636363u);
    EXPECT_EQ(bgra_at(t, 119, 200), 0xFF636363u);
    EXPECT_EQ(bgra_at(t, 121, 200) & 0xFFFF0000u, 0xFFFF0000u);
    EXPECT_LT(bgra_at(t, 121, 200) & 0xFFu, 0x40u);
}

TEST(Thumbnail, OddAndExtremeSizesStayInsideThePlanes) {
    // Chroma planes of odd pictures are rounded up; the sampler must never
    // reach past the last row or column (the sanitizer build sees it).
    const std::pair<int32_t, int32_t> sizes[] = {{16, 16}, {17, 17}, {1921, 1081}, {4001, 17}, {17, 4001}, {33, 16}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Planes planes(w, h, 235, 128, 128);
        planes.y.back() = 16;  // the last luma sample is reachable, not past the end
        Thumbnail t;
        ASSERT_TRUE(make_thumbnail(planes.picture(), t));
        EXPECT_EQ(t.bgra.size(), static_cast<size_t>(t.width) * t.height * 4);
        EXPECT_LE(t.width, 320);
        EXPECT_LE(t.height, 240);
    }
    Planes tiny(15, 600, 16, 128, 128);
    Thumbnail kept;
    kept.bgra = {1, 2, 3, 255};
    kept.width = kept.height = 1;
    EXPECT_FALSE(make_thumbnail(tiny.picture(), kept));
    EXPECT_EQ(kept.bgra, (std::vector<uint8_t>{1, 2, 3, 255}));
}

TEST(ThumbnailSchedule, AtOnceWhenNoneElseEvery2000Ms) {
    struct Step {
        bool have;
        uint32_t now;
        bool taken;
    };
    // The ticks wrap around between the second and the third step.
    const Step steps[] = {
        {false, 0xFFFFFC18u, true},  // none yet
        {true, 0xFFFFFFFFu, false},
        {true, 999u, false},         // 1999 ms later
        {true, 1000u, true},         // 2000 ms later
        {true, 2999u, false},
        {false, 3000u, true},        // the thumbnail was cleared: at once
        {true, 4999u, false},
        {true, 5000u, true},
    };
    ThumbnailSchedule schedule;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.now);
        EXPECT_EQ(schedule.take(s.have, s.now), s.taken);
    }
}

TEST(PointerQueue, PositionsAreClampedIntoTheWindow) {
    struct Case {
        int32_t x, y, width, height;
        PointerSample expected;
    };
    const Case cases[] = {
        {-5, 5000, 800, 600, {0, 599, 1}},
        {800, 600, 800, 600, {799, 599, 1}},
        {400, 300, 800, 600, {400, 300, 1}},
        {7, 7, 0, 0, {0, 0, 1}},  // a window of no size yet
    };
    for (const Case& c : cases) {
        PointerQueue queue;
        queue.push(c.x, c.y, true, c.width, c.height);
        ASSERT_EQ(queue.queued().size(), 1u);
        EXPECT_EQ(queue.queued()[0], c.expected) << c.x << "," << c.y;
    }
}

TEST(PointerQueue, MotionIsCoalescedButEveryPressAndReleaseIsKept) {
    PointerQueue queue;
    queue.push(1, 1, true, 800, 600);
    for (int i = 0; i < 10; ++i) queue.push(10 + i, 20 + i, true, 800, 600);
    EXPECT_EQ(queue.queued(), (std::vector<PointerSample>{{1, 1, 1}, {19, 29, 1}}));
    queue.push(30, 30, false, 800, 600);
    queue.push(31, 31, false, 800, 600);
    queue.push(32, 32, false, 800, 600);
    EXPECT_EQ(queue.queued(), (std::vector<PointerSample>{{1, 1, 1}, {19, 29, 1}, {30, 30, 0}, {32, 32, 0}}));

    // With one sample queued, the state before it is the last one read.
    PointerQueue moving;
    PointerSample last;
    moving.push(5, 5, false, 800, 600);
    moving.read(last);
    moving.push(6, 6, false, 800, 600);
    moving.push(7, 7, false, 800, 600);
    EXPECT_EQ(moving.queued(), (std::vector<PointerSample>{{7, 7, 0}}));
    moving.push(8, 8, true, 800, 600);
    moving.push(9, 9, true, 800, 600);
    EXPECT_EQ(moving.queued(), (std::vector<PointerSample>{{7, 7, 0}, {8, 8, 1}, {9, 9, 1}}));
}

TEST(PointerQueue, APressAndReleaseBetweenTwoReadsAreBothSeen) {
    PointerQueue queue;
    queue.push(50, 60, true, 800, 600);
    queue.push(50, 60, false, 800, 600);
    PointerSample sample;
    EXPECT_TRUE(queue.read(sample));  // more to read at once
    EXPECT_EQ(sample, (PointerSample{50, 60, 1}));
    EXPECT_FALSE(queue.read(sample));
    EXPECT_EQ(sample, (PointerSample{50, 60, 0}));
    // Nothing new: the last sample again.
    EXPECT_FALSE(queue.read(sample));
    EXPECT_EQ(sample, (PointerSample{50, 60, 0}));
}

TEST(PointerQueue, FittingToASmallerWindowClampsTheLastPointAndDropsTheQueue) {
    PointerQueue queue;
    PointerSample sample;
    queue.push(799, 10, true, 800, 600);
    queue.read(sample);
    queue.push(700, 500, false, 800, 600);
    queue.fit(400, 300);
    EXPECT_TRUE(queue.queued().empty());
    EXPECT_EQ(queue.last(), (PointerSample{399, 10, 1}));
}

// The window on SDL's drivers without a display ("dummy" and "offscreen"),
// read back from the window's surface.
class HeadlessWindow : public ::testing::TestWithParam<const char*> {
protected:
    SdlVideo video{GetParam()};
    uint32_t now = 1000;
    Window window{[this] { return now; }};

    void SetUp() override { ASSERT_TRUE(video.ok()) << SDL_GetError(); }

    void create(int32_t w, int32_t h) {
        std::string error;
        ASSERT_TRUE(window.create(w, h, "test", error, 0, 0, 0)) << error;
    }

    uint32_t read_pixel(int32_t x, int32_t y) {
        uint32_t pixel = 0;
        SDL_Surface* surface = SDL_GetWindowSurface(window.sdl_window());
        EXPECT_NE(surface, nullptr) << SDL_GetError();
        if (!surface) return pixel;
        const auto* at = static_cast<const uint8_t*>(surface->pixels) + y * surface->pitch +
                         x * surface->format->BytesPerPixel;
        EXPECT_EQ(SDL_ConvertPixels(1, 1, surface->format->format, at, surface->pitch, SDL_PIXELFORMAT_ARGB8888, &pixel,
                                    4),
                  0)
            << SDL_GetError();
        return pixel;
    }
};

void expect_colour_near(uint32_t argb, int r, int g, int b, const char* where) {
    int pr = (argb >> 16) & 0xFF, pg = (argb >> 8) & 0xFF, pb = argb & 0xFF;
    EXPECT_TRUE(std::abs(pr - r) <= 3 && std::abs(pg - g) <= 3 && std::abs(pb - b) <= 3)
        << where << ": got " << pr << "," << pg << "," << pb << " expected " << r << "," << g << "," << b;
}

TEST_P(HeadlessWindow, PresentsOnceAfterCreateAndThenOnlyOnChange) {
    create(64, 48);
    EXPECT_TRUE(window.present());
    EXPECT_FALSE(window.present());
    window.on_flush(false);  // a part of a refresh
    EXPECT_FALSE(window.present());
    window.on_flush(true);  // the refresh is done
    EXPECT_TRUE(window.present());
    EXPECT_FALSE(window.present());
    window.push_pointer(3, 3, true);  // the kit reads it; nothing to draw yet
    EXPECT_FALSE(window.present());
    window.show_frame(solid_frame(64, 48, kRed));  // the video is hidden: nothing shows
    EXPECT_FALSE(window.present());
    window.set_video_shown(true);
    EXPECT_TRUE(window.present());
    window.show_frame(solid_frame(64, 48, kRed));  // the same picture
    EXPECT_FALSE(window.present());
    window.expose();  // uncovered: all of it again
    EXPECT_TRUE(window.present());
    EXPECT_EQ(window.presented_areas(), (std::vector<Rect>{Rect{0, 0, 64, 48}}));
    window.set_video_shown(true);
    EXPECT_FALSE(window.present());
    window.resize(64, 48);
    EXPECT_FALSE(window.present());
    window.resize(80, 60);
    EXPECT_TRUE(window.present());
    window.clear_video();
    EXPECT_TRUE(window.present());
    EXPECT_FALSE(window.present());
}

TEST_P(HeadlessWindow, VideoShowsThroughTheTransparentPartsOfTheInterface) {
    create(64, 48);
    // A 60 x 48 picture has 4 px to spare: shown 1:1 at (2, 0), black beside it.
    window.show_frame(solid_frame(60, 48, kRed));
    window.set_video_shown(true);
    kit::Canvas canvas = window.canvas();
    canvas.clear(kit::Area{0, 0, 63, 47}, 0x00000000);     // transparent
    canvas.clear(kit::Area{20, 0, 39, 47}, 0x80FFFFFF);    // half-transparent white
    canvas.clear(kit::Area{40, 0, 63, 47}, 0xFF0000FF);    // opaque blue
    window.on_flush(true);
    ASSERT_TRUE(window.present());

    expect_colour_near(read_pixel(0, 10), 0, 0, 0, "beside the picture");
    expect_colour_near(read_pixel(10, 10), 254, 0, 0, "video under transparent");
    expect_colour_near(read_pixel(30, 10), 255, 128, 128, "white at half over the video");
    expect_colour_near(read_pixel(50, 10), 0, 0, 255, "opaque interface");

    // Without the video, the window is black under the interface.
    window.set_video_shown(false);
    ASSERT_TRUE(window.present());
    expect_colour_near(read_pixel(10, 10), 0, 0, 0, "no video");
    expect_colour_near(read_pixel(30, 10), 128, 128, 128, "white at half over black");
}

TEST_P(HeadlessWindow, ThumbnailIsTakenEvery2000MsAndAtOnceAfterClearVideo) {
    create(64, 48);
    std::vector<uint8_t> bgra;
    int32_t w = 0, h = 0;
    EXPECT_FALSE(window.copy_thumbnail(bgra, w, h));
    auto thumbnail_red = [&] {
        EXPECT_TRUE(window.copy_thumbnail(bgra, w, h));
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 180);
        EXPECT_EQ(bgra.size(), size_t{320} * 180 * 4);
        return bgra.size() >= 4 && bgra[2] == 255 && bgra[1] == 0;
    };

    window.show_frame(solid_frame(64, 36, kRed));
    EXPECT_TRUE(thumbnail_red());
    now += 1999;
    window.show_frame(solid_frame(64, 36, kGreen));
    EXPECT_TRUE(thumbnail_red());
    now += 1;
    window.show_frame(solid_frame(64, 36, kGreen));
    EXPECT_FALSE(thumbnail_red());

    window.clear_video();
    EXPECT_FALSE(window.copy_thumbnail(bgra, w, h));
    EXPECT_EQ(window.video_width(), 0);
    now += 1;
    window.show_frame(solid_frame(64, 36, kRed));
    EXPECT_TRUE(thumbnail_red());
}

TEST_P(HeadlessWindow, APictureOfAnotherSizeReplacesTheVideoTexture) {
    create(64, 48);
    window.show_frame(solid_frame(32, 24, kRed));
    EXPECT_EQ(window.video_width(), 32);
    EXPECT_EQ(window.video_height(), 24);
    EXPECT_EQ(window.video_rect(), (Rect{0, 0, 64, 48}));
    window.show_frame(solid_frame(62, 47, kGreen));
    EXPECT_EQ(window.video_width(), 62);
    EXPECT_EQ(window.video_height(), 47);
    EXPECT_EQ(window.video_rect(), (Rect{1, 0, 62, 47}));
    window.set_video_shown(true);
    window.on_flush(true);  // a transparent interface
    ASSERT_TRUE(window.present());
    expect_colour_near(read_pixel(30, 20), 0, 255, 1, "the new picture");
}

TEST_P(HeadlessWindow, PicturesInAnotherFormAreDropped) {
    create(64, 48);
    AVFrame* packed = av_frame_alloc();
    packed->format = AV_PIX_FMT_RGB24;
    packed->width = 32;
    packed->height = 32;
    ASSERT_EQ(av_frame_get_buffer(packed, 0), 0);
    ASSERT_TRUE(window.present());
    window.show_frame(packed);  // freed, not read as three planes
    EXPECT_EQ(window.video_width(), 0);
    std::vector<uint8_t> bgra;
    int32_t w = 0, h = 0;
    EXPECT_FALSE(window.copy_thumbnail(bgra, w, h));
    EXPECT_FALSE(window.present());
    window.show_frame(nullptr);
}

TEST_P(HeadlessWindow, ResizeHandsTheKitANewClearedBufferAndKeepsThePointerInside) {
    std::vector<std::pair<int32_t, int32_t>> surfaces;
    window.set_surface_listener([&](Window& w) {
        kit::Canvas c = w.canvas();
        surfaces.emplace_back(c.width(), c.height());
        // The new buffer is cleared.
        EXPECT_EQ(c.pixel(c.width() - 1, c.height() - 1), 0u);
    });
    create(800, 600);
    window.canvas().clear(kit::Area{0, 0, 799, 599}, 0xFF123456);
    window.push_pointer(799, 599, false);
    PointerSample sample;
    window.read_pointer(sample);
    window.push_pointer(10, 10, true);

    window.resize(400, 300);
    window.resize(0, 300);  // not applied
    window.resize(400, 300);  // the same size: nothing
    EXPECT_EQ(surfaces, (std::vector<std::pair<int32_t, int32_t>>{{800, 600}, {400, 300}}));
    EXPECT_EQ(window.width(), 400);
    EXPECT_EQ(window.canvas().pixel(399, 299), 0u);
    EXPECT_TRUE(window.pointers().queued().empty());
    EXPECT_EQ(window.pointers().last(), (PointerSample{399, 299, 0}));
    window.push_pointer(-5, 5000, true);
    EXPECT_EQ(window.pointers().queued().back(), (PointerSample{0, 299, 1}));
    // The texture was made again for the new size.
    window.canvas().clear(kit::Area{0, 0, 399, 299}, 0xFF00FF00);
    window.on_flush(true);
    ASSERT_TRUE(window.present());
    expect_colour_near(read_pixel(399, 299), 0, 255, 0, "corner after resize");
}

// Before the window hears of a size change the surface already has the new
// size: the picture is composed aside and copied into the part both share.
TEST_P(HeadlessWindow, ASurfaceAheadOfTheWindowsSizeGetsACopy) {
    create(64, 48);
    window.show_frame(solid_frame(64, 48, kRed));
    window.set_video_shown(true);
    ASSERT_TRUE(window.present());
    SDL_SetWindowSize(window.sdl_window(), 80, 60);
    SDL_Surface* surface = SDL_GetWindowSurface(window.sdl_window());
    ASSERT_NE(surface, nullptr);
    ASSERT_EQ(surface->w, 80);
    window.canvas().clear(kit::Area{0, 0, 9, 9}, 0xFF0000FF);
    window.on_flush(true);
    ASSERT_TRUE(window.present());
    expect_colour_near(read_pixel(5, 5), 0, 0, 255, "the interface");
    expect_colour_near(read_pixel(40, 30), 254, 0, 0, "the video");
    // The size event arrives: composed in place again, all of it.
    window.resize(80, 60);
    window.show_frame(solid_frame(64, 48, kGreen));
    ASSERT_TRUE(window.present());
    expect_colour_near(read_pixel(40, 30), 0, 255, 1, "the video after the resize");
}

INSTANTIATE_TEST_SUITE_P(Drivers, HeadlessWindow, ::testing::Values("dummy", "offscreen"));

}  // namespace
}  // namespace remote::ui
