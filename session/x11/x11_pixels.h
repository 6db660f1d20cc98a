// Pixel conversions of the X11 capturer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <X11/Xlib.h>

namespace remote::x11 {

// Turns cursor pixels as XFixes gives them (one unsigned long per pixel
// holding premultiplied 0xAARRGGBB) into straight-alpha blue, green, red,
// alpha bytes. Returns false when every pixel is fully transparent.
bool cursor_pixels_to_bgra(const unsigned long* argb, size_t count, std::vector<uint8_t>& out);

// Draws a straight-alpha BGRA picture of width x height with its top-left
// corner at (left, top) onto a 4-byte-per-pixel picture, clipped to it.
void blend_bgra(const uint8_t* source, int width, int height, int left, int top, uint8_t* picture,
                int picture_width, int picture_height);

// True when an image of this layout already is blue, green, red, X bytes
// with rows of exactly width x 4 bytes.
bool is_bgrx(const XImage* image);
// Copies any true-colour image into a blue, green, red, X picture of
// image->width x image->height.
void convert_to_bgrx(XImage* image, uint8_t* out);

}  // namespace remote::x11
