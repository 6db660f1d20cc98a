// Keeps an X screen busy for the end-to-end benchmark: a window over the
// whole screen showing the desktop-like picture of the benchmarks, redrawn
// at a given rate until it is killed.
//
//   x_painter [fps=60]        (uses $DISPLAY; fps 0 paints once and stays)
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/desktop_picture.h"

int main(int argc, char** argv) {
    const int fps = argc > 1 ? std::max(0, std::atoi(argv[1])) : 60;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x_painter: cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const int width = DisplayWidth(display, screen) & ~1;
    const int height = DisplayHeight(display, screen) & ~1;
    const Window root = RootWindow(display, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window window = XCreateWindow(display, root, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display, window);
    const GC gc = XCreateGC(display, window, 0, nullptr);
    std::vector<uint8_t> pixels(size_t(width) * height * 4);
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels.data()), unsigned(width), unsigned(height), 32,
                                 width * 4);
    const auto interval = std::chrono::microseconds(1000000 / std::max(fps, 1));
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0;; ++frame) {
        remote::bench::draw_desktop(pixels, width, height, frame);
        XPutImage(display, window, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
        XSync(display, False);
        if (fps == 0) {
            for (;;) pause();
        }
        next += interval;
        std::this_thread::sleep_until(next);
    }
}
