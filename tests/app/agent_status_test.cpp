/*
 * Checks that format_agent_status writes one key=value line per field, and adds the account block
 * only when account is set. Line breaks inside values become spaces, so parse_agent_status gives
 * the record back except for them. The edge cases show which parse input gives no record, and how
 * unknown keys, repeated keys, malformed numbers and stray CR or spaces are treated.
 */
#include "app/agent_status.h"

#include <gtest/gtest.h>

#include <string>

namespace remote {
namespace {

// Each field line ends with exactly one LF, so this counts fields once breaks inside values are
// replaced.
int line_count(const std::string& text) {
    int count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

// Values are chosen for edge cases: the largest 32-bit pid, CR LF in viewer, tabs and LF in usage,
// an empty account_error and '=' inside a value.
AgentStatus full_status() {
    AgentStatus s;
    s.id = "123456789";
    s.password = "482913";
    s.unattended = true;
    s.server_state = "online";
    s.viewer = "Ada\r\nLovelace";
    s.build = "43a854b";
    s.pid = 4294967295u;
    s.account = true;
    s.account_state = 2;
    s.account_email = "ada@example.org";
    s.account_workspace = "Engines = 2";
    s.account_error = "";
    s.link_code = "AB12";
    s.link_url = "https://example.org/link";
    s.link_left_s = 600;
    s.usage = "day\t12\t3400\nweek\t40";
    return s;
}

TEST(AgentStatus, TextFormWithAndWithoutTheAccountBlock) {
    AgentStatus s = full_status();
    s.account = false;
    const std::string short_text = format_agent_status(s);
    // CR and LF each become a space, so the viewer's CR LF turns into two spaces.
    EXPECT_EQ(short_text,
              "id=123456789\npassword=482913\nunattended=1\nserver_state=online\nviewer=Ada  Lovelace\n"
              "build=43a854b\npid=4294967295\n");
    EXPECT_EQ(line_count(short_text), 7);

    const std::string text = format_agent_status(full_status());
    EXPECT_EQ(line_count(text), 16);
    // The account block is appended after the seven base lines; tabs are kept as they are.
    EXPECT_EQ(text.substr(short_text.size()),
              "account=1\naccount_state=2\naccount_email=ada@example.org\naccount_workspace=Engines = 2\n"
              "account_error=\nlink_code=AB12\nlink_url=https://example.org/link\nlink_left_s=600\n"
              "usage=day\t12\t3400 week\t40\n");
}

TEST(AgentStatus, ParsingTheTextGivesTheRecordBackApartFromLineBreaks) {
    AgentStatus expected = full_status();
    expected.viewer = "Ada  Lovelace";
    expected.usage = "day\t12\t3400 week\t40";
    const auto parsed = parse_agent_status(format_agent_status(full_status()));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, expected);

    AgentStatus empty;
    // A default record survives the round trip too.
    EXPECT_EQ(parse_agent_status(format_agent_status(empty)), empty);
}

TEST(AgentStatus, ParsingEdgeCases) {
    struct Case {
        const char* text;
        bool record;
        AgentStatus (*expected)();
    };
    // Unknown keys are ignored, and booleans take only "1". A repeated key keeps its last value,
    // split at the first '='. A number keeps its leading digits after spaces, a non-number or
    // out-of-range value leaves the default, and a negative account_state stands. With CR LF input
    // the CR stays in each value, so "1\r" does not count as 1. A leading space makes the key
    // unknown.
    const Case cases[] = {
        {"", false, nullptr},
        {"no equals\nhere\n", false, nullptr},
        {"unknown=1", true, [] { return AgentStatus{}; }},
        {"unattended=true\naccount=yes\n", true, [] { return AgentStatus{}; }},
        {"unattended=1\nid=a\nid=b=c\n", true,
         [] {
             AgentStatus s;
             s.unattended = true;
             s.id = "b=c";
             return s;
         }},
        {"pid=  42abc\nlink_left_s=x\naccount_state=-2\n", true,
         [] {
             AgentStatus s;
             s.pid = 42;
             s.account_state = -2;
             return s;
         }},
        {"pid=4294967296\naccount_state=99999999999\n", true, [] { return AgentStatus{}; }},
        {"id=7\r\nunattended=1\r\naccount=1\r\n", true,
         [] {
             AgentStatus s;
             s.id = "7\r";
             return s;
         }},
        {" id=1\n", true, [] { return AgentStatus{}; }},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_agent_status(c.text);
        ASSERT_EQ(parsed.has_value(), c.record) << c.text;
        if (c.record) {
            EXPECT_EQ(*parsed, c.expected()) << c.text;
        }
    }
}

}  // namespace
}  // namespace remote
