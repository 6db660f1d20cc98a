#include "service/restart_delay.h"

#include <gtest/gtest.h>

#include <vector>

namespace remote {
namespace {

// A clock the test moves by hand.
struct FakeClock {
    int64_t now = 5000;
    RestartDelay::Clock clock() {
        return [this] { return now; };
    }
};

TEST(RestartDelay, AnAgentThatEndsAtOnceWaitsOneTwoFourEightSixteenThenThirtySeconds) {
    FakeClock time;
    RestartDelay delay(time.clock());
    EXPECT_TRUE(delay.may_start());
    const std::vector<int64_t> expected = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
    for (int64_t wait : expected) {
        delay.agent_started();
        delay.agent_ended();
        EXPECT_FALSE(delay.may_start());
        EXPECT_EQ(delay.wait_ms(), wait);
        time.now += wait - 1;
        EXPECT_FALSE(delay.may_start()) << "started early after a wait of " << wait;
        time.now += 1;
        EXPECT_TRUE(delay.may_start());
    }
}

struct ResetCase {
    const char* what;
    int ends;             // agent ends before the quiet spell
    int64_t late_by_ms;   // how long after the allowed start the next start comes
    int64_t next_delay;   // the wait after the end that follows that start
};

TEST(RestartDelay, TheCountStartsAfreshOnlyAfterMoreThanAMinuteOfNoStart) {
    const ResetCase cases[] = {
        {"start right when allowed", 3, 0, 8000},
        {"a minute late exactly", 3, 60000, 8000},
        {"just over a minute late", 3, 60001, 1000},
        {"first start, long after boot", 0, 600000, 1000},
        {"late after one end", 1, 120000, 1000},
    };
    for (const ResetCase& c : cases) {
        FakeClock time;
        RestartDelay delay(time.clock());
        for (int i = 0; i < c.ends; ++i) {
            delay.agent_started();
            delay.agent_ended();
            time.now = delay.next_start_ms();
        }
        time.now += c.late_by_ms;
        delay.agent_started();
        delay.agent_ended();
        EXPECT_EQ(delay.wait_ms(), c.next_delay) << c.what;
    }
}

TEST(RestartDelay, AFailedStartWaitsTenSecondsAndKeepsTheDelay) {
    FakeClock time;
    RestartDelay delay(time.clock());
    delay.agent_started();
    delay.agent_ended();  // next wait 2 s
    time.now = delay.next_start_ms();
    delay.start_failed();
    EXPECT_EQ(delay.wait_ms(), 10000);
    time.now += 10000;
    EXPECT_TRUE(delay.may_start());
    delay.agent_started();
    delay.agent_ended();
    EXPECT_EQ(delay.wait_ms(), 2000);
}

struct FailureCase {
    const char* what;
    std::vector<int64_t> gaps_ms;  // time since the previous failure (the first: since the start)
    std::vector<int64_t> waits_ms;  // the wait after each failure
};

TEST(ServiceRestartDelay, FiveThenFiveThenThirtySecondsAndAFreshCountAfterAQuietHour) {
    const std::vector<FailureCase> cases = {
        {"failures in a row", {0, 5000, 5000, 30000, 30000}, {5000, 5000, 30000, 30000, 30000}},
        {"slow failures still count", {0, 3000000, 3000000, 3000000}, {5000, 5000, 30000, 30000}},
        {"an hour without failure", {0, 5000, 5000, 3600001, 5000, 5000}, {5000, 5000, 30000, 5000, 5000, 30000}},
        {"just under an hour", {0, 5000, 3600000}, {5000, 5000, 30000}},
    };
    for (const FailureCase& c : cases) {
        FakeClock time;
        ServiceRestartDelay delay(time.clock(), ServiceRestartDelay::Delays{});
        for (std::size_t i = 0; i < c.gaps_ms.size(); ++i) {
            time.now += c.gaps_ms[i];
            EXPECT_EQ(delay.failed(), c.waits_ms[i]) << c.what << ", failure " << i + 1;
        }
    }
}

TEST(ServiceRestartDelay, DelaysFromTheirText) {
    const ServiceRestartDelay::Delays usual;
    const ServiceRestartDelay::Delays given = parse_service_restart_delays("10,20,30");
    EXPECT_EQ(given.first_ms, 10);
    EXPECT_EQ(given.second_ms, 20);
    EXPECT_EQ(given.later_ms, 30);
    EXPECT_EQ(given.reset_after_ms, usual.reset_after_ms);
    for (const char* text : {"", "10,20", "10,20,30,", "a,b,c", "10,-1,30", "10,20,3600001", "10,,30"}) {
        const ServiceRestartDelay::Delays parsed = parse_service_restart_delays(text);
        EXPECT_EQ(parsed.first_ms, usual.first_ms) << text;
        EXPECT_EQ(parsed.second_ms, usual.second_ms) << text;
        EXPECT_EQ(parsed.later_ms, usual.later_ms) << text;
    }
}

}  // namespace
}  // namespace remote
