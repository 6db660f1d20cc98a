// Windows on a real X server: an Xvfb screen with SDL's video on it, and a
// connection of the test's own to watch what the server shows.
#pragma once

#include <gtest/gtest.h>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <memory>

#include "tests/support/scoped_env.h"
#include "tests/support/xvfb.h"
#include "tests/ui/sdl_support.h"

namespace remote::ui::test {

struct DisplayCloser {
    void operator()(::Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// A fixture with a screen of the given size, SDL's x11 driver on it, and an
// observer: another client of the same server.
class X11Screen : public ::testing::Test {
protected:
    X11Screen(int width, int height) : xvfb(width, height) {}

    remote::test::Xvfb xvfb;
    remote::test::ScopedEnv display_env{"DISPLAY", xvfb.display().c_str()};
    std::unique_ptr<SdlVideo> video;
    DisplayPtr observer;

    void SetUp() override {
        ASSERT_TRUE(xvfb.ok());
        video = std::make_unique<SdlVideo>("x11");
        ASSERT_TRUE(video->ok()) << SDL_GetError();
        observer.reset(XOpenDisplay(xvfb.display().c_str()));
        ASSERT_TRUE(observer);
    }
    void TearDown() override {
        observer.reset();
        video.reset();
    }

    // The part of the screen at x, y as the server has it.
    ImagePtr grab(int x, int y, unsigned width, unsigned height) {
        return ImagePtr(XGetImage(observer.get(), DefaultRootWindow(observer.get()), x, y, width, height, AllPlanes,
                                  ZPixmap));
    }
};

}  // namespace remote::ui::test
