/*
 * Back-off timing for restarts: RestartDelay doubles the agent's wait at each end, up to a cap,
 * and ServiceRestartDelay picks the worker's wait by its failure count; both read time only from
 * their injected clock.
 */
#include "service/restart_delay.h"

#include <algorithm>
#include <vector>

#include "app/options.h"

namespace remote {

int64_t RestartDelay::wait_ms() const { return std::max<int64_t>(0, next_start_ - clock_()); }

void RestartDelay::agent_ended() {
    next_start_ = clock_() + delay_;
    // The old delay sets this wait before it doubles: 16000 schedules 16 s and becomes min(32000,
    // 30000) = 30000.
    delay_ = std::min(delay_ * 2, kMostMs);
}

void RestartDelay::agent_started() {
    if (delay_ > kFirstMs && clock_() > next_start_ + kResetAfterMs) delay_ = kFirstMs;
}

void RestartDelay::start_failed() { next_start_ = clock_() + kFailedStartMs; }

int64_t ServiceRestartDelay::failed() {
    const int64_t now = clock_();
    // A failure after a quiet spell longer than reset_after_ms counts as the first again.
    if (failures_ > 0 && now - last_failure_ > delays_.reset_after_ms) failures_ = 0;
    last_failure_ = now;
    ++failures_;
    if (failures_ == 1) return delays_.first_ms;
    return failures_ == 2 ? delays_.second_ms : delays_.later_ms;
}

ServiceRestartDelay::Delays parse_service_restart_delays(const std::string& text) {
    ServiceRestartDelay::Delays delays;
    std::vector<int64_t> values;
    if (!parse_number_list(text, 3, 0, 3600000, values)) return delays;
    delays.first_ms = values[0];
    delays.second_ms = values[1];
    delays.later_ms = values[2];
    return delays;
}

}  // namespace remote
