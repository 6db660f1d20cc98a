// When the service may start its agent again after the agent ended.
#pragma once

#include <cstdint>
#include <functional>

namespace remote {

// The back-off between agent starts: the wait after an end starts at 1 s and
// doubles with each end up to 30 s (1, 2, 4, 8, 16, 30, 30 ...). It goes
// back to 1 s when an agent starts more than a minute after it was allowed
// to, so a long quiet spell (no console, a session switch long after the last
// end) starts the count afresh. A start that fails waits 10 s and leaves the
// delay as it is. Time comes from the injected clock, in milliseconds.
class RestartDelay {
public:
    using Clock = std::function<int64_t()>;
    static constexpr int64_t kFirstMs = 1000;
    static constexpr int64_t kMostMs = 30000;
    static constexpr int64_t kResetAfterMs = 60000;
    static constexpr int64_t kFailedStartMs = 10000;

    explicit RestartDelay(Clock clock) : clock_(std::move(clock)) {}

    // True when an agent may be started now.
    bool may_start() const { return clock_() >= next_start_; }
    // Milliseconds until a start is allowed (0 when it is).
    int64_t wait_ms() const;

    // The agent ended by itself.
    void agent_ended();
    // An agent was started.
    void agent_started();
    // Starting an agent failed.
    void start_failed();

    int64_t delay_ms() const { return delay_; }
    int64_t next_start_ms() const { return next_start_; }

private:
    Clock clock_;
    int64_t next_start_ = 0;
    int64_t delay_ = kFirstMs;
};

}  // namespace remote
