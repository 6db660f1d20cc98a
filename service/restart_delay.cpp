#include "service/restart_delay.h"

#include <algorithm>

namespace remote {

int64_t RestartDelay::wait_ms() const { return std::max<int64_t>(0, next_start_ - clock_()); }

void RestartDelay::agent_ended() {
    next_start_ = clock_() + delay_;
    delay_ = std::min(delay_ * 2, kMostMs);
}

void RestartDelay::agent_started() {
    if (delay_ > kFirstMs && clock_() > next_start_ + kResetAfterMs) delay_ = kFirstMs;
}

void RestartDelay::start_failed() { next_start_ = clock_() + kFailedStartMs; }

}  // namespace remote
