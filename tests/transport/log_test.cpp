/*
 * Tests fill_log_format, which puts two string arguments in place of %s markers, and log_line,
 * which hands each finished line to an observer. The format table covers these cases: %% becomes
 * %, a %s with no argument left becomes nothing, a lone trailing % is kept, and an argument's own
 * text is never read as a format. The observer test writes 200 lines from four threads and checks
 * that each arrives whole with its "[test] " tag. It then checks that clearing the observer stops
 * delivery.
 */
#include "transport/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace remote {
namespace {

TEST(LogFormat, FillsTheArgumentsInOrder) {
    struct Case {
        const char* format;
        std::string a, b, expected;
    };
    const Case cases[] = {
        {"plain", "", "", "plain"},
        {"%s: %s", "one", "two", "one: two"},
        {"%s left %s%s", "x", "y", "x left y"},  // a third %s has nothing to fill
        {"100%% of %s", "it", "", "100% of it"},
        {"%s", "%s", "b", "%s"},  // an argument is never read as a format
        {"trailing %", "", "", "trailing %"},
    };
    // The format is streamed as the failure message, so a failing row names its case.
    for (const Case& c : cases) EXPECT_EQ(fill_log_format(c.format, c.a, c.b), c.expected) << c.format;
}

TEST(LogLine, EveryLineReachesTheObserverWhole) {
    std::vector<std::string> lines;
    set_log_observer([&](const std::string& line) { lines.push_back(line); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) log_line("test", "thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (std::thread& thread : threads) thread.join();
    // The observer is cleared before the counts are checked, so that no later log_line pushes into
    // this test's vector through the captured reference.
    set_log_observer(nullptr);
    ASSERT_EQ(lines.size(), 200u);
    // Each line must start with the tag and the start of its own message, so a line that was split
    // or mixed with another thread's output fails here.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("[test] thread ", 0), 0u) << line;
    // With no observer set, this line must not reach the vector; the count stays at 4 × 50.
    log_line("test", "after the observer went");
    EXPECT_EQ(lines.size(), 200u);
}

}  // namespace
}  // namespace remote
