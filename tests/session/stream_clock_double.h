// A stream clock that the test steps: the stream thread's sleep returns only
// when the test lets time move on to its wake time, so every tick happens at
// a time the test knows.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "session/stream_clock.h"

namespace remote::test {

class SteppedClock : public StreamClock {
public:
    // A start far from 0, like a steady clock some time after boot.
    explicit SteppedClock(int64_t start_us = 1'000'000'000'000) : now_(start_us) {}

    int64_t now_us() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

    void sleep_until(int64_t time_us) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (free_) {
            now_ = std::max(now_, time_us);
            return;
        }
        sleeping_ = true;
        wake_us_ = time_us;
        ++sleeps_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return free_ || now_ >= time_us; });
        now_ = std::max(now_, time_us);
        sleeping_ = false;
    }

    // Lets the sleeping stream thread wake and waits until it sleeps again,
    // so that the tick's work is done. Returns the time of that tick, or -1
    // when the thread did not sleep (again) within timeout_ms.
    int64_t step(int timeout_ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (!changed_.wait_until(lock, deadline, [&] { return sleeping_; })) return -1;
        const int64_t tick = wake_us_;
        const int sleeps = sleeps_;
        now_ = std::max(now_, tick);
        changed_.notify_all();
        if (!changed_.wait_until(lock, deadline, [&] { return sleeps_ > sleeps; })) return -1;
        return tick;
    }

    // From now on every sleep returns at once (for ending a session).
    void run_free() {
        std::lock_guard<std::mutex> lock(mutex_);
        free_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    int64_t now_;
    bool free_ = false;
    bool sleeping_ = false;
    int64_t wake_us_ = 0;
    int sleeps_ = 0;
};

}  // namespace remote::test
