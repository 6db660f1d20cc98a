// The termination guard on real processes: a program whose main loop never
// looks at the signal still ends, and one that ends in order keeps its code.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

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

}  // namespace
}  // namespace remote
