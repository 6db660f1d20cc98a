// A desktop-like BGRX picture that changes every frame, for the benchmarks:
// a terminal window that scrolls by one text line per frame, a document
// window that drifts across the screen and a ticking clock in a panel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace remote::bench {

inline uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

inline void fill(std::vector<uint8_t>& px, int stride, int x0, int y0, int w, int h, uint32_t bgr) {
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            uint8_t* p = &px[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
            p[0] = bgr & 0xff;
            p[1] = (bgr >> 8) & 0xff;
            p[2] = (bgr >> 16) & 0xff;
            p[3] = 0;
        }
}

// Text-like cells 8x16: a pseudo-glyph of dark pixels on a light background.
inline void text(std::vector<uint8_t>& px, int stride, int x0, int y0, int cols, int rows, uint32_t first_line) {
    for (int r = 0; r < rows; ++r) {
        const uint32_t line = first_line + static_cast<uint32_t>(r);
        const int length = static_cast<int>(hash(line * 7919u) % static_cast<uint32_t>(cols));
        for (int c = 0; c < cols; ++c) {
            const uint32_t glyph = c < length ? hash(line * 131u + static_cast<uint32_t>(c)) : 0;
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 8; ++x) {
                    const bool ink = glyph != 0 && y >= 3 && y < 13 && x < 6 &&
                                     ((glyph >> ((y - 3) * 3 + x / 2)) & 1) != 0;
                    uint8_t* p = &px[static_cast<size_t>(y0 + r * 16 + y) * stride +
                                     static_cast<size_t>(x0 + c * 8 + x) * 4];
                    const uint8_t v = ink ? 30 : 240;
                    p[0] = p[1] = p[2] = v;
                    p[3] = 0;
                }
        }
    }
}

inline void draw_desktop(std::vector<uint8_t>& px, int width, int height, int frame) {
    const int stride = width * 4;
    fill(px, stride, 0, 0, width, height, 0x2f5f8f);                 // desktop
    fill(px, stride, 0, height - 40, width, 40, 0x202020);           // panel
    // A clock in the panel: its digits change every frame.
    text(px, stride, width - 120, height - 28, 10, 1, 1000000u + static_cast<uint32_t>(frame));
    // A terminal that scrolls one line per frame.
    const int tw = std::min(width / 2, 960), th = std::min(height - 160, 800);
    fill(px, stride, 60, 60, tw, 24, 0x404040);
    text(px, stride, 60, 84, tw / 8, (th - 24) / 16, static_cast<uint32_t>(frame));
    // A document window that drifts across the screen.
    const int dw = std::min(width / 3, 640), dh = std::min(height / 2, 480);
    const int range = std::max(1, width - dw - 20);
    const int dx = 10 + (frame * 7) % range, dy = std::max(0, height - dh - 60);
    fill(px, stride, dx, dy, dw, 24, 0x6080a0);
    text(px, stride, dx, dy + 24, dw / 8, (dh - 24) / 16, 5000u);
}

}  // namespace remote::bench
