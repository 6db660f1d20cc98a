// Pieces the session benchmarks share: a screen that shows the desktop-like
// picture of desktop_picture.h (a new one on every grab), a host session on
// it without input or clipboard, the viewer's latency as its own statistics
// give it, and the percentile of a set of figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/desktop_picture.h"
#include "session/capturer.h"
#include "session/host_session.h"
#include "session/injector.h"
#include "session/viewer_session.h"

namespace remote::bench {

// A screen that draws the next desktop picture on every grab.
class DesktopCapturer : public Capturer {
public:
    DesktopCapturer(int width, int height) : width_(width), height_(height), pixels_(size_t(width) * height * 4) {
        monitor_ = Monitor{0, 0, width, height, true, "BENCH1"};
    }
    bool grab(CaptureFrame& out, std::string&) override {
        draw_desktop(pixels_, width_, height_, frame_++);
        out.pixels = pixels_.data();
        out.width = width_;
        out.height = height_;
        out.stride = width_ * 4;
        out.dirty = 1;
        return true;
    }
    void set_draw_cursor(bool) override {}
    const CursorImage& cursor() const override { return cursor_; }
    std::vector<Monitor> monitors() const override { return {monitor_}; }
    bool select_monitor(int index, std::string& error) override {
        if (index > 0) {
            error = "no such monitor";
            return false;
        }
        return true;
    }
    int monitor_index() const override { return 0; }
    Monitor monitor() const override { return monitor_; }

private:
    int width_;
    int height_;
    std::vector<uint8_t> pixels_;
    int frame_ = 0;
    Monitor monitor_;
    CursorImage cursor_;
};

// A host session that shows a width x height desktop picture and takes no
// input and no clipboard; started, or the benchmark ends with the reason.
inline std::unique_ptr<HostSession> start_desktop_host(HostOptions options, int width, int height) {
    options.clipboard = false;
    auto host = std::make_unique<HostSession>(
        std::move(options),
        [width, height](std::string&) -> std::unique_ptr<Capturer> {
            return std::make_unique<DesktopCapturer>(width, height);
        },
        [](std::string& error) -> std::unique_ptr<Injector> {
            error = "no input in the benchmark";
            return nullptr;
        },
        ClipboardFactory());
    std::string error;
    if (!host->start(error)) {
        std::fprintf(stderr, "host: %s\n", error.c_str());
        std::exit(1);
    }
    return host;
}

// The viewer's mean capture-to-decoded latency over the last second, as its
// statistics give it, read once a second for the given number of seconds.
inline std::vector<double> latency_each_second(const ViewerSession& viewer, int seconds) {
    std::vector<double> latencies;
    for (int s = 0; s < seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        latencies.push_back(viewer.stats().latency_ms);
    }
    return latencies;
}

// The figure at fraction q of the sorted set (q = 0.5: the median).
inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace remote::bench
