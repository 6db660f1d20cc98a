// The time of a host stream thread: a monotonic clock in microseconds and a
// sleep until one of its times. The host runs on the steady clock; tests
// substitute a clock they step themselves.
#pragma once

#include <cstdint>
#include <memory>

namespace remote {

class StreamClock {
public:
    virtual ~StreamClock() = default;
    // Microseconds on a clock that never jumps (the time base of remote::now_us).
    virtual int64_t now_us() = 0;
    // Returns once now_us() has reached time_us (at once when it has).
    virtual void sleep_until(int64_t time_us) = 0;
};

// remote::now_us with a real sleep.
std::shared_ptr<StreamClock> steady_stream_clock();

}  // namespace remote
