// The meter of the glass-to-glass benchmark: changes the colour of a small
// square on the host's screen and times how long the viewer's screen takes to
// show it, by reading that pixel of the viewer's screen over and over
// (through MIT-SHM, so that a read costs little more than a copy).
//
//   g2g_meter HOST_DISPLAY VIEWER_DISPLAY [samples=60]
//
// The square (64 x 64 at the centre) is a window kept above everything else
// on the host's screen, so that a page redrawn under it does not cover it.
// Between two changes it waits 100 to 300 ms (seeded, so every run draws
// the same gaps), which puts the changes at every phase of the host's ticks.
// The square is looked for on the viewer's screen once, wherever the viewer
// puts the picture: the first block of at least 49 x 49 pixels in its colour
// (so it has to be shown at 1:1 or larger); the meter reads its centre.
// Prints one line: "latency p50 %.1f ms p90 %.1f ms samples %d missed %d".
// With G2G_SAMPLES set it also writes one line per sample to that file: the
// steady-clock times in microseconds when the colour was painted and when
// the viewer showed it (0 when it never did), for the stage split of g2g.sh.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = 64;
constexpr unsigned long kColours[2] = {0x20e020, 0xe020e0};

// Whether a pixel is near the colour (the video is lossy).
bool near(unsigned long pixel, unsigned long rgb) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int got = static_cast<int>((pixel >> shift) & 0xff);
        const int want = static_cast<int>((rgb >> shift) & 0xff);
        if (std::abs(got - want) > 48) return false;
    }
    return true;
}

// A part of the root window read through a shared-memory image.
class ShmGrab {
public:
    ShmGrab(Display* display, int width, int height) : display_(display) {
        const int screen = DefaultScreen(display);
        image_ = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                 nullptr, &shm_, width, height);
        if (image_ == nullptr) return;
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return;
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        attached_ = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shm_);
        XSync(display, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);
    }
    ~ShmGrab() {
        if (attached_) XShmDetach(display_, &shm_);
        if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        if (image_ != nullptr) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
    }
    ShmGrab(const ShmGrab&) = delete;
    ShmGrab& operator=(const ShmGrab&) = delete;

    bool usable() const { return attached_; }
    bool grab(int x, int y) { return XShmGetImage(display_, DefaultRootWindow(display_), image_, x, y, AllPlanes); }
    unsigned long pixel(int x, int y) const { return XGetPixel(image_, x, y); }
    int width() const { return image_->width; }
    int height() const { return image_->height; }

private:
    Display* display_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
};

struct Spot {
    int x, y;
};

// The centre of the first block of 49 x 49 pixels in the colour (sampled at
// its corners, centre and edge middles), scanning the screen row by row,
// measured out to its edges.
std::optional<Spot> find_block(const ShmGrab& screen, unsigned long rgb) {
    constexpr int kSpan = 48;
    for (int y = 0; y + kSpan < screen.height(); ++y) {
        for (int x = 0; x + kSpan < screen.width(); ++x) {
            if (!near(screen.pixel(x, y), rgb)) continue;
            bool solid = true;
            for (int dy = 0; dy <= kSpan && solid; dy += kSpan / 2)
                for (int dx = 0; dx <= kSpan && solid; dx += kSpan / 2)
                    solid = near(screen.pixel(x + dx, y + dy), rgb);
            if (!solid) continue;
            // The block's true extent through its middle, edges included.
            const int mid_x = x + kSpan / 2, mid_y = y + kSpan / 2;
            int left = mid_x, right = mid_x, top = mid_y, bottom = mid_y;
            while (left > 0 && near(screen.pixel(left - 1, mid_y), rgb)) --left;
            while (right + 1 < screen.width() && near(screen.pixel(right + 1, mid_y), rgb)) ++right;
            while (top > 0 && near(screen.pixel(mid_x, top - 1), rgb)) --top;
            while (bottom + 1 < screen.height() && near(screen.pixel(mid_x, bottom + 1), rgb)) ++bottom;
            return Spot{(left + right) / 2, (top + bottom) / 2};
        }
    }
    return std::nullopt;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Takes the samples and prints the line; the exit status.
int measure(Display* host, Display* viewer, int samples) {
    const int screen = DefaultScreen(host);
    const int left = DisplayWidth(host, screen) / 2 - kSide / 2;
    const int top = DisplayHeight(host, screen) / 2 - kSide / 2;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window square = XCreateWindow(host, RootWindow(host, screen), left, top, kSide, kSide, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(host, square);
    const GC gc = XCreateGC(host, square, 0, nullptr);
    auto paint = [&](unsigned long rgb) {
        XRaiseWindow(host, square);
        XSetForeground(host, gc, rgb);
        XFillRectangle(host, square, gc, 0, 0, kSide, kSide);
        XSync(host, False);
    };

    // The first colour also tells that the viewer is up and where it shows
    // the square.
    paint(kColours[1]);
    const int viewer_screen = DefaultScreen(viewer);
    ShmGrab whole(viewer, DisplayWidth(viewer, viewer_screen), DisplayHeight(viewer, viewer_screen));
    ShmGrab probe(viewer, 1, 1);
    if (!whole.usable() || !probe.usable()) {
        std::fprintf(stderr, "g2g_meter: MIT-SHM is not usable on the viewer's display\n");
        return 1;
    }
    std::optional<Spot> spot;
    for (const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30); !spot && Clock::now() < give_up;) {
        if (whole.grab(0, 0)) spot = find_block(whole, kColours[1]);
        if (!spot) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!spot) {
        std::fprintf(stderr, "g2g_meter: the viewer never showed the square (at 1:1 or larger)\n");
        return 1;
    }
    std::fprintf(stderr, "g2g_meter: host square centre %d,%d; viewer reads %d,%d\n", left + kSide / 2,
                 top + kSide / 2, spot->x, spot->y);

    // Waits until the viewer shows the colour; the time it took in ms, or -1.
    auto time_until_shown = [&](unsigned long rgb, Clock::time_point start, std::chrono::milliseconds limit) {
        while (Clock::now() - start < limit) {
            if (probe.grab(spot->x, spot->y) && near(probe.pixel(0, 0), rgb))
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        return -1.0;
    };

    std::unique_ptr<FILE, int (*)(FILE*)> sample_file(nullptr, fclose);
    if (const char* path = std::getenv("G2G_SAMPLES"); path != nullptr && path[0] != '\0')
        sample_file.reset(std::fopen(path, "w"));
    auto steady_us = [](Clock::time_point t) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };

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
        if (sample_file)
            std::fprintf(sample_file.get(), "%lld %lld\n", steady_us(start),
                         ms < 0 ? 0LL : steady_us(start) + static_cast<long long>(ms * 1000.0));
        if (ms < 0)
            ++missed;
        else
            latencies.push_back(ms);
    }
    std::printf("latency p50 %.1f ms p90 %.1f ms samples %zu missed %d\n", percentile(latencies, 0.5),
                percentile(latencies, 0.9), latencies.size(), missed);
    XFreeGC(host, gc);
    XDestroyWindow(host, square);
    return 0;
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
    const int status = measure(host, viewer, samples);
    XCloseDisplay(host);
    XCloseDisplay(viewer);
    return status;
}
