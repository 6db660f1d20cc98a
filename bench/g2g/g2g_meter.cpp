// The meter of the glass-to-glass benchmark: changes the colour of a small
// square on the host's screen and times how long the viewer's screen takes to
// show it, by reading that pixel of the viewer's screen over and over.
//
//   g2g_meter HOST_DISPLAY VIEWER_DISPLAY [samples=60]
//
// The square (64 x 64 at the centre) is a window kept above everything else
// on the host's screen, so that a page redrawn under it does not cover it.
// Between two changes it waits 100 to 300 ms (seeded, so every run draws
// the same gaps), which puts the changes at every phase of the host's ticks.
// Prints one line: "latency p50 %.1f ms p90 %.1f ms samples %d missed %d".
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = 64;
constexpr unsigned long kColours[2] = {0x20e020, 0xe020e0};

// Whether the viewer's pixel is near the colour (the video is lossy).
bool shows(Display* display, int x, int y, unsigned long rgb) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    for (int shift = 0; shift <= 16; shift += 8) {
        const int got = static_cast<int>((pixel >> shift) & 0xff);
        const int want = static_cast<int>((rgb >> shift) & 0xff);
        if (std::abs(got - want) > 48) return false;
    }
    return true;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: g2g_meter HOST_DISPLAY VIEWER_DISPLAY [samples]\n");
        return 2;
    }
    const int samples = argc > 3 ? std::max(1, std::atoi(argv[3])) : 60;
    Display* host = XOpenDisplay(argv[1]);
    Display* viewer = XOpenDisplay(argv[2]);
    if (host == nullptr || viewer == nullptr) {
        std::fprintf(stderr, "g2g_meter: cannot open the displays\n");
        return 1;
    }
    const int screen = DefaultScreen(host);
    const int left = DisplayWidth(host, screen) / 2 - kSide / 2;
    const int top = DisplayHeight(host, screen) / 2 - kSide / 2;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window square = XCreateWindow(host, RootWindow(host, screen), left, top, kSide, kSide, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(host, square);
    const GC gc = XCreateGC(host, square, 0, nullptr);
    const int probe_x = left + kSide / 2;
    const int probe_y = top + kSide / 2;

    auto paint = [&](unsigned long rgb) {
        XRaiseWindow(host, square);
        XSetForeground(host, gc, rgb);
        XFillRectangle(host, square, gc, 0, 0, kSide, kSide);
        XSync(host, False);
    };
    // Waits until the viewer shows the colour; the time it took in ms, or -1.
    auto time_until_shown = [&](unsigned long rgb, Clock::time_point start, std::chrono::milliseconds limit) {
        while (Clock::now() - start < limit) {
            if (shows(viewer, probe_x, probe_y, rgb))
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        return -1.0;
    };

    // The first colour also tells that the viewer is up and showing.
    paint(kColours[1]);
    if (time_until_shown(kColours[1], Clock::now(), std::chrono::seconds(30)) < 0) {
        std::fprintf(stderr, "g2g_meter: the viewer never showed the square\n");
        return 1;
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap_ms(100, 300);
    std::vector<double> latencies;
    int missed = 0;
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
        const unsigned long colour = kColours[i % 2];
        const Clock::time_point start = Clock::now();
        paint(colour);
        const double ms = time_until_shown(colour, start, std::chrono::seconds(2));
        if (ms < 0)
            ++missed;
        else
            latencies.push_back(ms);
    }
    std::printf("latency p50 %.1f ms p90 %.1f ms samples %zu missed %d\n", percentile(latencies, 0.5),
                percentile(latencies, 0.9), latencies.size(), missed);
    XFreeGC(host, gc);
    XDestroyWindow(host, square);
    XCloseDisplay(host);
    XCloseDisplay(viewer);
    return 0;
}
