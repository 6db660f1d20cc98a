// SDL's video subsystem on a chosen driver for one test, and decoded
// pictures of one colour.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

namespace remote::ui::test {

class SdlVideo {
public:
    // driver: "dummy", "offscreen" or "x11".
    explicit SdlVideo(const char* driver) {
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver, SDL_HINT_OVERRIDE);
        ok_ = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
    }
    ~SdlVideo() {
        if (ok_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

struct Yuv {
    uint8_t y, u, v;
};

// A planar 4:2:0 picture of one colour; the caller owns it.
inline AVFrame* solid_frame(int width, int height, Yuv colour) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    const uint8_t values[3] = {colour.y, colour.u, colour.v};
    for (int p = 0; p < 3; ++p) {
        int rows = p == 0 ? height : (height + 1) / 2;
        std::memset(frame->data[p], values[p], static_cast<size_t>(frame->linesize[p]) * rows);
    }
    return frame;
}

// SDL's colours for the pictures above (BT.601, limited range).
constexpr Yuv kRed{81, 90, 240};    // about (254, 0, 0)
constexpr Yuv kGreen{145, 54, 34};  // about (0, 255, 1)

}  // namespace remote::ui::test
