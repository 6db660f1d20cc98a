// What a window pays for a new remote picture at 1920 x 1080 before it goes
// to the X server: finding what changed, converting it (set_picture) and
// composing it under the interface (compose), for a small change, a
// 1000 x 630 change (a still screen being refined), the whole picture (a
// scrolling page) and the whole picture scaled into a 1280 x 720 window.
// Printed: medians in microseconds. Goal: a small change under 0.5 ms.
//
// Usage: compositor_bench [runs=200]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/ui/yuv_planes.h"
#include "ui/compositor.h"

namespace {

using remote::ui::Compositor;
using remote::ui::Rect;
using remote::ui::YuvPicture;
using remote::ui::test::Planes;

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A picture of noise.
Planes noise(int32_t w, int32_t h, uint32_t seed) {
    Planes p(w, h, 0, 0, 0);
    std::mt19937 random(seed);
    for (auto* plane : {&p.y, &p.u, &p.v})
        for (uint8_t& s : *plane) s = static_cast<uint8_t>(16 + random() % 220);
    return p;
}

// Changes every sample of an area (even edges).
void change(Planes& p, const Rect& r) {
    for (int32_t row = r.y; row < r.y + r.h; ++row)
        for (int32_t x = r.x; x < r.x + r.w; ++x) {
            p.y[static_cast<size_t>(row) * p.width + x] ^= 0x40;
            p.u[static_cast<size_t>(row / 2) * ((p.width + 1) / 2) + x / 2] ^= 0x20;
        }
}

void run(const char* what, int32_t window_w, int32_t window_h, const Rect& area, int runs) {
    const Planes a = noise(1920, 1080, 1);
    Planes b = a;
    change(b, area);
    std::vector<uint32_t> ui(static_cast<size_t>(window_w) * window_h, 0);
    for (int32_t y = 0; y < 48; ++y)  // a toolbar
        std::fill_n(&ui[static_cast<size_t>(y) * window_w + window_w / 2 - 200], 400, 0xE0202020);
    const Rect bounds{window_w / 2 - 200, 0, 400, 48};
    Compositor c;
    c.resize(window_w, window_h);
    c.set_video_shown(true);
    c.set_picture(a.picture(), nullptr);
    c.compose(ui, bounds);
    std::vector<double> find, set, compose;
    for (int i = 0; i < runs; ++i) {
        const Planes& before = i % 2 ? b : a;
        const Planes& now = i % 2 ? a : b;
        const YuvPicture p_before = before.picture(), p_now = now.picture();
        double t0 = now_us();
        volatile size_t sink = remote::ui::changed_tiles(p_before, p_now).size();
        (void)sink;
        double t1 = now_us();
        c.set_picture(p_now, &p_before);
        double t2 = now_us();
        c.compose(ui, bounds);
        double t3 = now_us();
        find.push_back(t1 - t0);
        set.push_back(t2 - t1);
        compose.push_back(t3 - t2);
    }
    std::printf("%-34s changed_tiles %7.0f us  set_picture %7.0f us  compose %7.0f us\n", what, median(find),
                median(set), median(compose));
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    run("64 x 64 change, 1:1", 1920, 1080, Rect{928, 508, 64, 64}, runs);
    run("1000 x 630 change, 1:1", 1920, 1080, Rect{32, 300, 1000, 630}, runs);
    run("whole picture, 1:1", 1920, 1080, Rect{0, 0, 1920, 1080}, runs);
    run("whole picture, scaled to 1280x720", 1280, 720, Rect{0, 0, 1920, 1080}, runs);
    return 0;
}
