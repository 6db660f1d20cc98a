// When the service may start its agent again after the agent ended, and when
// the service starts its own worker again after that failed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// The waits before the service's worker is started again after it failed,
// as a service manager's failure actions: 5 s after the first and the second
// failure, 30 s after every later one. An hour without a failure starts the
// count afresh. Time comes from the injected clock, in milliseconds.
class ServiceRestartDelay {
public:
    using Clock = std::function<int64_t()>;
    struct Delays {
        int64_t first_ms = 5000;
        int64_t second_ms = 5000;
        int64_t later_ms = 30000;
        int64_t reset_after_ms = 3600000;
    };

    ServiceRestartDelay(Clock clock, Delays delays) : clock_(std::move(clock)), delays_(delays) {}

    // The worker failed now: the milliseconds to wait before it starts again.
    int64_t failed();

private:
    Clock clock_;
    Delays delays_;
    int failures_ = 0;
    int64_t last_failure_ = 0;
};

// The delays from "FIRST,SECOND,LATER" in milliseconds (each 0 to one hour);
// the usual ones for an empty or malformed text.
ServiceRestartDelay::Delays parse_service_restart_delays(const std::string& text);

}  // namespace remote
