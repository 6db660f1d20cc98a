#include "session/lockout.h"

#include <utility>

#include "transport/socket.h"

namespace remote {

Lockout::Lockout(LockoutRules rules, Clock clock) : rules_(rules), clock_(std::move(clock)) {
    if (!clock_) clock_ = now_us;
}

int64_t Lockout::now() const { return clock_(); }

bool Lockout::host_budget_spent(int64_t now) const {
    return now - window_start_ < rules_.host_window_us && window_attempts_ >= rules_.host_attempts;
}

bool Lockout::locked(const std::string& key) const {
    const int64_t t = now();
    if (host_budget_spent(t)) return true;
    const auto it = entries_.find(key);
    return it != entries_.end() && t < it->second.locked_until;
}

bool Lockout::count_attempt(const std::string& key) {
    const int64_t t = now();
    if (t - window_start_ >= rules_.host_window_us) {
        window_start_ = t;
        window_attempts_ = 0;
    }
    if (window_attempts_ >= rules_.host_attempts) return false;
    ++window_attempts_;
    if (entries_.find(key) == entries_.end()) make_room(t);
    Entry& entry = entries_[key];
    entry.last_attempt = t;
    if (++entry.failed >= rules_.attempts) {
        entry.failed = 0;
        entry.locked_until = t + rules_.lock_us;
    }
    return true;
}

void Lockout::succeeded(const std::string& key) { entries_.erase(key); }

// Keeps the table bounded: keys neither locked nor tried within a lock time
// are forgotten first; when the table is still full, the key tried longest
// ago goes (a lock it held ends early, which the host-wide budget covers).
void Lockout::make_room(int64_t t) {
    if (entries_.size() < rules_.max_keys) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (t >= it->second.locked_until && t - it->second.last_attempt >= rules_.lock_us)
            it = entries_.erase(it);
        else
            ++it;
    }
    while (!entries_.empty() && entries_.size() >= rules_.max_keys) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.last_attempt < oldest->second.last_attempt) oldest = it;
        entries_.erase(oldest);
    }
}

}  // namespace remote
