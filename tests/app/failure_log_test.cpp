// The log of a repeated attempt: a line when failing starts and one when it
// ends, nothing for the retries between.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/failure_log.h"

namespace remote {
namespace {

TEST(FailureLog, OneLineWhenFailingStartsAndOneWhenItEnds) {
    struct Case {
        const char* what;
        std::string attempts;  // 'f' failed, 'w' worked
        std::vector<std::string> lines;
    } cases[] = {
        {"works throughout", "wwww", {}},
        {"fails on every retry", "ffffffff", {"thing: error 0"}},
        {"fails, then works", "fffwww", {"thing: error 0", "thing: works again"}},
        {"fails twice over", "ffwffw",
         {"thing: error 0", "thing: works again", "thing: error 3", "thing: works again"}},
        {"works, then fails", "wwf", {"thing: error 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines;
        FailureLog log("thing", [&lines](const std::string& line) { lines.push_back(line); });
        for (size_t i = 0; i < c.attempts.size(); ++i) {
            if (c.attempts[i] == 'f')
                log.failed("error " + std::to_string(i));
            else
                log.worked();
            EXPECT_EQ(log.failing(), c.attempts[i] == 'f');
        }
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
}  // namespace remote
