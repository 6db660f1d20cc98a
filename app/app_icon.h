// The application icon, drawn by code at any size: a chamfered green square
// with a dark "Q" mark, optionally with a round orange badge (shown while
// someone controls this computer).
#pragma once

#include <cstdint>
#include <vector>

namespace remote {

// The picture every size is drawn from.
inline constexpr int kAppIconSourceSize = 64;

// The 64 x 64 source picture: 0xAARRGGBB per pixel (straight alpha), rows
// top to bottom.
const std::vector<uint32_t>& app_icon_source();

// The icon at size x size pixels (size >= 1), 0xAARRGGBB per pixel (in memory
// B, G, R, A: SDL's ARGB8888), rows top to bottom. Each output pixel is the
// alpha-weighted area average of the source pixels it covers; with badge a
// round mark is painted over the lower-right corner. An empty vector for a
// size below 1.
std::vector<uint32_t> render_app_icon(int size, bool badge);

}  // namespace remote
