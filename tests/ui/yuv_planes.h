// A planar 4:2:0 picture that owns planes of exactly their size (reading
// past them shows in the sanitizer build), for the window's tests and
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/compositor.h"

namespace remote::ui::test {

struct Planes {
    int32_t width, height;
    std::vector<uint8_t> y, u, v;
    // Every sample of a plane set to its value.
    Planes(int32_t w, int32_t h, uint8_t luma, uint8_t cb, uint8_t cr)
        : width(w),
          height(h),
          y(static_cast<size_t>(w) * h, luma),
          u(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2), cb),
          v(u.size(), cr) {}
    YuvPicture picture() const {
        YuvPicture p;
        p.planes[0] = y.data();
        p.planes[1] = u.data();
        p.planes[2] = v.data();
        p.strides[0] = width;
        p.strides[1] = p.strides[2] = (width + 1) / 2;
        p.width = width;
        p.height = height;
        return p;
    }
};

}  // namespace remote::ui::test
