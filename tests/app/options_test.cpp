// Option reading shared by the programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace remote {
namespace {

// Each case pairs an input with the value leading_int must give: leading blanks and one sign are
// accepted, reading stops at the first non-digit ("30fps" gives 30, "1.5" gives 1), text with no
// digits gives 0, and values past the 32-bit range clamp to the nearest limit rather than wrap.
TEST(LeadingInt, ReadsALeadingSignedNumber) {
    struct Case {
        const char* text;
        int32_t value;
    };
    for (const Case& c : std::vector<Case>{{"42", 42},
                                           {"-7", -7},
                                           {"+9", 9},
                                           {"  12", 12},
                                           {"30fps", 30},
                                           {"abc", 0},
                                           {"", 0},
                                           {"-", 0},
                                           {"1.5", 1},
                                           {"99999999999", 2147483647},
                                           {"-99999999999", -2147483647 - 1},
                                           {"2147483647", 2147483647},
                                           {"-2147483648", -2147483647 - 1}}) {
        // The streamed text names the failing input, since inside a loop the failure would
        // otherwise point only at this line.
        EXPECT_EQ(leading_int(c.text), c.value) << c.text;
    }
}

// The port starts at 1234 so every rejected input can also be shown to leave it untouched; rejects
// cover empty, zero, above 65535, leading or trailing junk, a sign, hex and six digits, while
// "08080" shows leading zeros are read as decimal 8080.
TEST(ParsePort, OnlyDigitsWithinOneTo65535) {
    uint16_t port = 1234;
    for (const char* bad : {"", "0", "65536", "70000", "5000x", " 5000", "+5000", "-1", "0x10", "123456"}) {
        EXPECT_FALSE(parse_port(bad, port)) << bad;
        EXPECT_EQ(port, 1234) << bad;
    }
    ASSERT_TRUE(parse_port("1", port));
    EXPECT_EQ(port, 1);
    ASSERT_TRUE(parse_port("65535", port));
    EXPECT_EQ(port, 65535);
    ASSERT_TRUE(parse_port("08080", port));
    EXPECT_EQ(port, 8080);
}

// The same outputs are reused across calls; with exactly one colon the text splits even when the
// address part is empty, while two colons ("::1") or none leave the whole text as the address with
// has_port false.
TEST(SplitAddressPort, OneColonSplitsOthersDoNot) {
    std::string address, port;
    bool has_port = false;
    split_address_port("10.0.0.1:99", address, port, has_port);
    EXPECT_TRUE(has_port);
    EXPECT_EQ(address, "10.0.0.1");
    EXPECT_EQ(port, "99");
    split_address_port(":5000", address, port, has_port);
    EXPECT_TRUE(has_port);
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, "5000");
    split_address_port("::1", address, port, has_port);
    EXPECT_FALSE(has_port);
    EXPECT_EQ(address, "::1");
    split_address_port("host", address, port, has_port);
    EXPECT_FALSE(has_port);
    EXPECT_EQ(address, "host");
}

// The value after "--password" starts with a dash yet is still taken, and i is left on the index
// of the consumed value (2).
TEST(NextArg, TakesTheFollowingArgumentWhateverItLooksLike) {
    std::vector<std::string> text = {"prog", "--password", "-secret", "--x"};
    std::vector<char*> argv;
    for (auto& t : text) argv.push_back(t.data());
    int i = 1;
    EXPECT_EQ(next_arg(i, 4, argv.data()), "-secret");
    EXPECT_EQ(i, 2);
}

// EXPECT_EXIT runs the call in a death-test child and matches its standard error; brackets and
// dots are escaped because the pattern is a regular expression.
TEST(NextArg, AMissingValueWritesTheUsageAndExitsWithTwo) {
    std::vector<std::string> text = {"prog", "--fps"};
    std::vector<char*> argv;
    for (auto& t : text) argv.push_back(t.data());
    int i = 1;
    EXPECT_EXIT(next_arg(i, 2, argv.data()), ::testing::ExitedWithCode(2),
                "usage: qev-connect \\[options\\]\n.*default 0\\.0\\.0\\.0:47800.*not written back\\.\n");
}

// Standard input replaced by a pipe holding input for one test.
class PipedStdin {
public:
    // The whole input is written before anything reads, so it must fit in the pipe's buffer or
    // write would block; closing the write end lets the reader see end of input after it.
    explicit PipedStdin(const std::string& input) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(p[1]);
        // The real standard input is duplicated first so the destructor can put it back, then
        // descriptor 0 becomes the pipe's read end and the spare read descriptor is closed.
        saved_ = dup(0);
        dup2(p[0], 0);
        close(p[0]);
    }
    // Puts the saved descriptor back on 0 so later tests read the real standard input again.
    ~PipedStdin() {
        dup2(saved_, 0);
        close(saved_);
    }

private:
    int saved_ = -1;
};

// A "\n" or "\r\n" end is dropped, a last line without an end is still accepted, an empty line
// gives an empty password and surrounding spaces are kept; empty input and a 5000-character line
// fail, must leave the password as it was and must set an error.
TEST(ReadPasswordLine, TakesOneLineWithoutItsEnd) {
    struct Case {
        std::string input;
        bool ok;
        std::string password;
    };
    for (const Case& c : std::vector<Case>{{"secret\nnext line\n", true, "secret"},
                                           {"win\r\n", true, "win"},
                                           {"no line end", true, "no line end"},
                                           {"\n", true, ""},
                                           {" spaced out \n", true, " spaced out "},
                                           {"", false, ""},
                                           {std::string(5000, 'x') + "\n", false, ""}}) {
        // A fresh pipe for each case, undone at the end of each pass of the loop.
        PipedStdin in(c.input);
        std::string password = "untouched", error;
        // Only the first 20 characters go into the message so the 5000-character case stays
        // readable.
        EXPECT_EQ(read_password_line("password: ", password, error), c.ok) << c.input.substr(0, 20);
        if (c.ok) {
            EXPECT_EQ(password, c.password);
        } else {
            EXPECT_EQ(password, "untouched");
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace
}  // namespace remote
