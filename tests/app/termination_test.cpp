// The termination guard on real processes: a program whose main loop never
// looks at the signal still ends, and one that ends in order keeps its code.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "app/termination.h"
#include "tests/support/child_process.h"

namespace remote {
namespace {

constexpr int kDeadlineMs = 30000;

TEST(TerminationGuard, ABusyProgramEndsAndAnOrderlyOneKeepsItsCode) {
    const struct {
        const char* mode;
        int code;
        std::string output;
    } cases[] = {
        {"spin", 128 + SIGTERM, "asked\n"},
        {"orderly", 0, "asked\nending\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        test::ChildProcess child(test::test_program("termination_probe"), {c.mode});
        std::string line;
        ASSERT_TRUE(child.read_line(line, kDeadlineMs));
        ASSERT_EQ(line, "ready\n");
        child.kill_now(SIGTERM);
        EXPECT_EQ(child.wait(kDeadlineMs), c.code);
        // The handler from before the guard was still asked.
        EXPECT_EQ(child.read_rest(kDeadlineMs), c.output);
    }
}

TEST(TerminationGuard, TimesFromTheirText) {
    using std::chrono::milliseconds;
    const TerminationTimes defaults{milliseconds(800), milliseconds(3000)};
    const struct {
        const char* text;
        TerminationTimes times;
    } cases[] = {
        {nullptr, defaults},
        {"", defaults},
        {"60000,120000", {milliseconds(60000), milliseconds(120000)}},
        {"1,600000", {milliseconds(1), milliseconds(600000)}},
        {"0,3000", defaults},
        {"800,600001", defaults},
        {"800", defaults},
        {"800,3000,1", defaults},
        {"-5,3000", defaults},
        {" 800,3000", defaults},
        {"800,99999999999999999999", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
        EXPECT_EQ(termination_times(c.text), c.times);
    }
}

}  // namespace
}  // namespace remote
