// The displaying viewer of the glass-to-glass benchmark: a viewer session
// whose every decoded picture is uploaded to an SDL IYUV texture and
// presented at once (no vsync), in a borderless window over the whole screen
// of $DISPLAY, so that a pixel of the host's screen lands on the same pixel
// here.
//
//   g2g_viewer HOST:PORT          (the password on standard input)
// Runs until the session ends or the program gets SIGTERM or SIGINT. With
// G2G_PICTURES set it writes one line per shown picture to that file, in
// steady-clock microseconds: when the host captured it (in this clock), when
// the drawing loop woke for it and when its present ended.
#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "session/viewer_session.h"
#include "transport/identity.h"

namespace {

std::atomic<bool> stop_requested{false};

void on_signal(int) { stop_requested = true; }

// Wakes the drawing loop when the session has a new picture.
struct Wakeup {
    std::mutex mutex;  // guards pending
    std::condition_variable changed;
    bool pending = false;

    void signal() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending = true;
        }
        changed.notify_one();
    }
    void wait(std::chrono::milliseconds at_most) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, at_most, [&] { return pending; });
        pending = false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: g2g_viewer HOST:PORT  (password on standard input)\n");
        return 2;
    }
    std::string password;
    std::getline(std::cin, password);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "g2g_viewer: SDL: %s\n", SDL_GetError());
        return 1;
    }
    SDL_DisplayMode mode{};
    SDL_GetCurrentDisplayMode(0, &mode);
    SDL_Window* window = SDL_CreateWindow("g2g", 0, 0, mode.w, mode.h, SDL_WINDOW_BORDERLESS | SDL_WINDOW_SHOWN);
    SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, 0) : nullptr;
    if (renderer == nullptr) {
        std::fprintf(stderr, "g2g_viewer: SDL window: %s\n", SDL_GetError());
        return 1;
    }
    SDL_RendererInfo info{};
    SDL_GetRendererInfo(renderer, &info);
    std::fprintf(stderr, "g2g_viewer: renderer %s\n", info.name);

    std::string error;
    auto identity = remote::tls::Identity::load_or_create("", error, "");
    if (!identity) {
        std::fprintf(stderr, "g2g_viewer: identity: %s\n", error.c_str());
        return 1;
    }
    Wakeup wakeup;
    remote::ViewerSession session;
    session.on_update = [&] { wakeup.signal(); };
    if (!session.connect(argv[1], password, identity, remote::ServerEndpoint{}, error)) {
        std::fprintf(stderr, "g2g_viewer: connect: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "g2g_viewer: connected\n");

    std::unique_ptr<FILE, int (*)(FILE*)> picture_file(nullptr, fclose);
    if (const char* path = std::getenv("G2G_PICTURES"); path != nullptr && path[0] != '\0')
        picture_file.reset(std::fopen(path, "w"));

    SDL_Texture* texture = nullptr;
    int texture_width = 0;
    int texture_height = 0;
    uint64_t shown = 0;
    std::vector<double> present_ms;        // upload and present of each picture
    std::vector<double> since_capture_ms;  // from the host's capture to the end of the present
    while (!stop_requested) {
        wakeup.wait(std::chrono::milliseconds(50));
        const int64_t woke_us = remote::now_us();
        SDL_Event event;
        while (SDL_PollEvent(&event))
            if (event.type == SDL_QUIT) stop_requested = true;
        remote::VideoFrame frame = session.take_frame();
        if (frame.picture == nullptr) {
            if (!session.end_reason().empty()) break;
            continue;
        }
        AVFrame* picture = frame.picture;
        if (texture == nullptr || texture_width != picture->width || texture_height != picture->height) {
            if (texture) SDL_DestroyTexture(texture);
            texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, picture->width,
                                        picture->height);
            texture_width = picture->width;
            texture_height = picture->height;
        }
        const auto upload_start = std::chrono::steady_clock::now();
        SDL_UpdateYUVTexture(texture, nullptr, picture->data[0], picture->linesize[0], picture->data[1],
                             picture->linesize[1], picture->data[2], picture->linesize[2]);
        av_frame_free(&picture);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
        present_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - upload_start).count());
        const int64_t presented_us = remote::now_us();
        since_capture_ms.push_back(static_cast<double>(presented_us - frame.capture_us) / 1000.0);
        if (picture_file)
            std::fprintf(picture_file.get(), "%lld %lld %lld\n", static_cast<long long>(frame.capture_us),
                         static_cast<long long>(woke_us), static_cast<long long>(presented_us)) > 0 &&
            std::fflush(picture_file.get());
        ++shown;
    }
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::fprintf(stderr,
                 "g2g_viewer: %llu pictures shown; p50 upload and present %.1f ms, host capture to presented %.1f ms\n",
                 static_cast<unsigned long long>(shown), median(present_ms), median(since_capture_ms));
    session.disconnect("benchmark done");
    if (texture) SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
