/*
 * Pixel helpers for the capturer. They turn XFixes cursor pixels from premultiplied ARGB into
 * straight BGRA, blend such a picture onto a 4-byte frame with clipping, and convert X images into
 * BGRX. convert_to_bgrx takes a single memcpy when is_bgrx accepts the layout. Otherwise it
 * derives each channel's shift and width from the image's masks and scales every channel to
 * 0..255.
 */
#include "session/x11/x11_pixels.h"

#include <algorithm>
#include <cstring>

#include <X11/Xutil.h>

namespace remote::x11 {

bool cursor_pixels_to_bgra(const unsigned long* argb, size_t count, std::vector<uint8_t>& out) {
    out.assign(count * 4, 0);
    bool any = false;
    for (size_t i = 0; i < count; ++i) {
        // Each unsigned long holds one 32-bit pixel; the cast keeps the low 32 bits even where the
        // type is wider.
        const uint32_t p = static_cast<uint32_t>(argb[i]);
        const uint32_t a = p >> 24;
        // Fully transparent pixels stay all zero.
        if (a == 0) continue;
        any = true;
        auto straight = [a](uint32_t c) {
            // Undoes the premultiplication with rounding; the clamp covers channels larger than
            // alpha. For example, a = 128 and c = 64 give (16320 + 64) / 128 = 128.
            return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
        };
        out[i * 4 + 0] = straight(p & 0xFF);
        out[i * 4 + 1] = straight((p >> 8) & 0xFF);
        out[i * 4 + 2] = straight((p >> 16) & 0xFF);
        out[i * 4 + 3] = static_cast<uint8_t>(a);
    }
    return any;
}

void blend_bgra(const uint8_t* source, int width, int height, int left, int top, uint8_t* picture,
                int picture_width, int picture_height) {
    // Clips the drawn rectangle to the picture; when nothing overlaps, y0 >= y1 or x0 >= x1 and no
    // pixel is touched.
    const int x0 = std::max(left, 0);
    const int y0 = std::max(top, 0);
    const int x1 = std::min(left + width, picture_width);
    const int y1 = std::min(top + height, picture_height);
    for (int y = y0; y < y1; ++y) {
        const uint8_t* s = source + (static_cast<size_t>(y - top) * width + (x0 - left)) * 4;
        uint8_t* d = picture + (static_cast<size_t>(y) * picture_width + x0) * 4;
        for (int x = x0; x < x1; ++x, s += 4, d += 4) {
            const uint32_t a = s[3];
            if (a == 0) continue;
            if (a == 255) {
                d[0] = s[0];
                d[1] = s[1];
                d[2] = s[2];
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                // Blends with +127 for rounding to nearest: s = 255, d = 0, a = 128 gives 32767 /
                // 255 = 128.
                d[c] = static_cast<uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
            }
        }
    }
}

bool is_bgrx(const XImage* image) {
    // Rows must have no padding, so that one memcpy of width * height * 4 bytes copies the whole
    // image.
    return image->format == ZPixmap && image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
           image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 && image->blue_mask == 0xFF &&
           image->bytes_per_line == image->width * 4;
}

namespace {

struct Channel {
    int shift = 0;
    int bits = 0;
    unsigned long mask = 0;
};

Channel channel_of(unsigned long mask) {
    Channel c;
    c.mask = mask;
    if (!mask) return c;
    while (!((mask >> c.shift) & 1)) ++c.shift;
    while ((mask >> (c.shift + c.bits)) & 1) ++c.bits;
    return c;
}

uint8_t to_byte(unsigned long pixel, const Channel& c) {
    if (!c.bits) return 0;
    const unsigned long v = (pixel & c.mask) >> c.shift;
    const unsigned long max = (1UL << c.bits) - 1;
    // Scales to 0..255 with rounding: a 5-bit channel maps 31 to 255 and 16 to 4095 / 31 = 132.
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

}  // namespace

void convert_to_bgrx(XImage* image, uint8_t* out) {
    const int width = image->width;
    const int height = image->height;
    if (is_bgrx(image)) {
        std::memcpy(out, image->data, static_cast<size_t>(width) * height * 4);
        return;
    }
    const Channel red = channel_of(image->red_mask);
    const Channel green = channel_of(image->green_mask);
    const Channel blue = channel_of(image->blue_mask);
    // For 32-bit little-endian pixels with other masks, words are read straight from each row; any
    // other layout goes through XGetPixel for each pixel.
    const bool rows_match = image->format == ZPixmap && image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    for (int y = 0; y < height; ++y) {
        uint8_t* d = out + static_cast<size_t>(y) * width * 4;
        const char* line = image->data + static_cast<size_t>(y) * image->bytes_per_line;
        const uint32_t* row = reinterpret_cast<const uint32_t*>(line);
        for (int x = 0; x < width; ++x, d += 4) {
            const unsigned long pixel = rows_match ? row[x] : XGetPixel(image, x, y);
            d[0] = to_byte(pixel, blue);
            d[1] = to_byte(pixel, green);
            d[2] = to_byte(pixel, red);
            d[3] = 0;
        }
    }
}

}  // namespace remote::x11
