// Pieces the session benchmarks share: a screen that shows the desktop-like
// picture of desktop_picture.h (a new one 60 times a second on its own clock),
// a host session on it without input or clipboard, the viewer's latency as
// its own statistics give it (from the change on the screen), and the
// percentile of a set of figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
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

// How long changes of the screen waited before a grab took them: the sum
// and count since the last take().
class ChangeWaits {
public:
    void add(int64_t us) {
        std::lock_guard<std::mutex> lock(mutex_);
        sum_us_ += us;
        ++count_;
    }
    // The mean wait in ms since the last call (0 without changes).
    double take_mean_ms() {
        std::lock_guard<std::mutex> lock(mutex_);
        const double mean = count_ > 0 ? double(sum_us_) / double(count_) / 1000.0 : 0.0;
        sum_us_ = 0;
        count_ = 0;
        return mean;
    }

private:
    std::mutex mutex_;  // guards the sum and the count
    int64_t sum_us_ = 0;
    int64_t count_ = 0;
};

// A screen whose picture changes `rate` times a second on its own clock,
// whatever the host's ticks. grab_until waits for the next change (as the
// X11 capturer waits for damage); the wait of each change until a grab took
// it goes into waits.
class DesktopCapturer : public Capturer {
public:
    DesktopCapturer(int width, int height, std::shared_ptr<ChangeWaits> waits = nullptr, int rate = 60)
        : width_(width),
          height_(height),
          pixels_(size_t(width) * height * 4),
          waits_(std::move(waits)),
          period_(std::chrono::microseconds(1000000 / rate)),
          start_(std::chrono::steady_clock::now()) {
        monitor_ = Monitor{0, 0, width, height, true, "BENCH1"};
    }
    bool grab(CaptureFrame& out, std::string& error) override {
        return grab_until(out, error, std::chrono::steady_clock::now());
    }
    bool grab_until(CaptureFrame& out, std::string&, std::chrono::steady_clock::time_point deadline) override {
        using Clock = std::chrono::steady_clock;
        int64_t latest = (Clock::now() - start_) / period_;
        if (latest <= taken_) {
            const Clock::time_point next = start_ + (taken_ + 1) * period_;
            std::this_thread::sleep_until(std::min(next, deadline));
            latest = (Clock::now() - start_) / period_;
        }
        out.dirty = 0;
        if (latest > taken_) {
            if (waits_) waits_->add((Clock::now() - (start_ + latest * period_)) / std::chrono::microseconds(1));
            taken_ = latest;
            draw_desktop(pixels_, width_, height_, int(latest));
            out.dirty = 1;
        }
        out.pixels = pixels_.data();
        out.width = width_;
        out.height = height_;
        out.stride = width_ * 4;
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
    std::shared_ptr<ChangeWaits> waits_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point start_;
    int64_t taken_ = -1;  // the change the last picture shows
    Monitor monitor_;
    CursorImage cursor_;
};

// A host session that shows a width x height desktop picture and takes no
// input and no clipboard; started, or the benchmark ends with the reason.
inline std::unique_ptr<HostSession> start_desktop_host(HostOptions options, int width, int height,
                                                       std::shared_ptr<ChangeWaits> waits = nullptr) {
    options.clipboard = false;
    auto host = std::make_unique<HostSession>(
        std::move(options),
        [width, height, waits](std::string&) -> std::unique_ptr<Capturer> {
            return std::make_unique<DesktopCapturer>(width, height, waits);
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

// The mean latency from a change of the screen to the decoded picture over
// the last second, read once a second for the given number of seconds: the
// viewer's capture-to-decoded latency (its own statistics) plus the mean wait
// of the changes until a grab took them, when waits are given.
inline std::vector<double> latency_each_second(const ViewerSession& viewer, int seconds,
                                               const std::shared_ptr<ChangeWaits>& waits = nullptr) {
    std::vector<double> latencies;
    if (waits) waits->take_mean_ms();
    for (int s = 0; s < seconds; ++s) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        latencies.push_back(viewer.stats().latency_ms + (waits ? waits->take_mean_ms() : 0.0));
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
