// The password lock-out on its own clock: each row moves the clock, then
// counts an attempt, reports a success or only asks, for one key, and
// checks what the lock-out says.
#include "session/lockout.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace remote {
namespace {

// Ask only reads locked(); Count also checks count_attempt's return against counted; Succeed calls
// succeeded before the check.
enum class Act { Ask, Count, Succeed };

struct Step {
    // Microseconds added to the shared clock before the act, so 60 * kSecond is sixty seconds.
    int64_t advance_us;
    std::string key;
    Act act;
    // Only compared on Count rows; Ask and Succeed rows set it false and it is ignored.
    bool counted;  // Count: the attempt may be checked
    bool locked;   // afterwards
};

struct LockoutCase {
    const char* name;
    LockoutRules rules;
    std::vector<Step> steps;
};

// The large defaults keep the host-wide budget and the key table out of single-address cases; a
// case passes 3 or max_keys 2 to test those limits.
LockoutRules rules(int32_t host_attempts = 1000, size_t max_keys = 4096) {
    LockoutRules r;
    r.host_attempts = host_attempts;
    r.max_keys = max_keys;
    return r;
}

constexpr int64_t kSecond = 1'000'000;
const std::string a = "127.0.0.2";
const std::string b = "127.0.0.1";

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const LockoutCase& c, std::ostream* os) { *os << c.name; }

class LockoutTable : public ::testing::TestWithParam<LockoutCase> {};

TEST_P(LockoutTable, Follows) {
    int64_t clock = 0;
    // The lockout reads time only through this lambda, which sees clock by reference, so each
    // row's advance is exactly what it observes.
    Lockout lockout(GetParam().rules, [&] { return clock; });
    int row = 0;
    for (const Step& s : GetParam().steps) {
        ++row;
        clock += s.advance_us;
        if (s.act == Act::Count) {
            EXPECT_EQ(lockout.count_attempt(s.key), s.counted) << "row " << row;
        } else if (s.act == Act::Succeed) {
            lockout.succeeded(s.key);
        }
        // Checked after every row, so a Succeed row also proves the lock is lifted.
        EXPECT_EQ(lockout.locked(s.key), s.locked) << "row " << row;
    }
}

// A counted failure from a that does not lock; four in a row precede the locking fifth.
const Step count_a{0, a, Act::Count, true, false};

// In the sixty-second case the lock set at clock 0 holds at 59,999,999 µs and is gone at
// 60,000,000; in the host-wide case three attempts over three keys lock every key, the fourth is
// refused, and sixty seconds later b counts again.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockoutTable,
    ::testing::Values(
        LockoutCase{"FifthFailureLocksThatAddressOnly",
                    rules(),
                    {count_a, count_a, count_a, count_a, {0, a, Act::Count, true, true}, {0, b, Act::Ask, false, false},
                     {0, b, Act::Count, true, false}}},
        LockoutCase{"LockHoldsSixtySecondsThenFiveMoreAreNeeded",
                    rules(),
                    {count_a, count_a, count_a, count_a, {0, a, Act::Count, true, true},
                     {60 * kSecond - 1, a, Act::Ask, false, true}, {1, a, Act::Ask, false, false}, count_a, count_a,
                     count_a, count_a, {0, a, Act::Count, true, true}}},
        LockoutCase{"SuccessResetsTheCountAndLiftsTheLock",
                    rules(),
                    {count_a, count_a, count_a, count_a, {0, a, Act::Succeed, false, false}, count_a, count_a, count_a,
                     count_a, {0, a, Act::Count, true, true}, {0, a, Act::Succeed, false, false}}},
        LockoutCase{"HostWideBudgetStopsGuessesFromEveryAddress",
                    rules(3),
                    {count_a, {0, "10.0.0.1", Act::Count, true, false}, {0, "10.0.0.2", Act::Count, true, true},
                     {0, "10.0.0.3", Act::Count, false, true}, {0, b, Act::Ask, false, true},
                     {60 * kSecond, b, Act::Count, true, false}}},
        LockoutCase{"ForgottenAddressesKeepTheTableSmall",
                    rules(1000, 2),
                    {count_a, count_a, count_a, count_a, {1, "10.0.0.1", Act::Count, true, false},
                     {1, "10.0.0.2", Act::Count, true, false},
                     // a was tried longest ago and went: its count starts again.
                     {0, a, Act::Count, true, false}}}),
    [](const ::testing::TestParamInfo<LockoutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace remote
