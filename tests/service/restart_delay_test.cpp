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

}  // namespace
}  // namespace remote
