// The host's password lock-out. Failed proofs are counted per key (the
// viewer's remote address; every relayed viewer shares one key): the fifth
// counted attempt in a row without success locks that key for a while, so
// a guessing address is shut out while the owner, elsewhere, still gets in.
// Beside it a host-wide budget of attempts per minute bounds guessing that
// is spread over many addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace remote {

struct LockoutRules {
    int32_t attempts = 5;               // failed attempts in a row that lock a key
    int64_t lock_us = 60'000'000;       // how long the lock holds
    int32_t host_attempts = 30;         // attempts per window, all keys together
    int64_t host_window_us = 60'000'000;
    size_t max_keys = 4096;             // keys remembered at most
};

// Not thread-safe: the host session calls it under its own mutex.
class Lockout {
public:
    using Clock = std::function<int64_t()>;  // microseconds, monotonic

    explicit Lockout(LockoutRules rules = {}, Clock clock = {});

    // The key is locked out now: its own lock holds, or the host-wide budget
    // of this window is spent.
    bool locked(const std::string& key) const;
    // Counts one attempt whose proof is about to be checked. False (nothing
    // counted) when the host-wide budget is spent: the proof must not be
    // checked then. The attempt that reaches the limit still is checked; it
    // arms the lock, which its success lifts.
    bool count_attempt(const std::string& key);
    // A proof succeeded: the key's count and lock are cleared.
    void succeeded(const std::string& key);

private:
    struct Entry {
        int32_t failed = 0;
        int64_t locked_until = 0;
        int64_t last_attempt = 0;
    };

    int64_t now() const;
    bool host_budget_spent(int64_t now) const;
    void make_room(int64_t now);

    LockoutRules rules_;
    Clock clock_;
    std::map<std::string, Entry> entries_;
    int64_t window_start_ = 0;
    int32_t window_attempts_ = 0;
};

}  // namespace remote
