// Account records: AccountInfo read whole and cut after each block, the usage
// text and its lists, and the one-shot query against the test server.
#include "link/account.h"

#include <gtest/gtest.h>

#include "tests/support/server/test_server.h"

namespace remote {
namespace {

// Every figure is set and distinct, so a field read into the wrong place shows. The texts hold a
// tab, '|' and ';' to test how separators are handled; the round-trip tests expect them to come
// back as spaces.
Usage full_usage() {
    Usage u;
    u.present = true;
    u.reserved_text_0 = "plan\tfree";
    u.reserved_text_1 = "r1";
    u.reserved_2 = -2;
    u.account_seconds_today = 3600;
    u.reserved_4 = 4;
    u.account_server_bytes_today = 5'000'000'000ull;
    u.reserved_6 = 6;
    u.has_device = true;
    u.today_seconds = 7;
    u.today_server_bytes = 8;
    u.today_local_bytes = 9;
    u.month_seconds = 10;
    u.month_server_bytes = 11;
    u.month_local_bytes = 12;
    u.has_details = true;
    u.week_seconds = 13;
    u.week_server_bytes = 14;
    u.week_local_bytes = 15;
    u.sessions_today = 16;
    u.sessions_week = 17;
    u.sessions_month = 18;
    u.days = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    u.sessions = {{"123456789", "desk|top;x", 'i', 60, 100, 200}, {"", "", 'b', 1, 2, 3}};
    return u;
}

// The AccountInfo payload of a record, with its block boundaries.
std::vector<uint8_t> account_payload(const Usage& u, std::vector<size_t>& block_ends) {
    PayloadWriter w;
    // The leading fields are a flag byte, an empty error text, a second byte, the email and the
    // workspace; block_ends records the size after this block and after each later block, four
    // ends in all.
    w.put_u8(1).put_string("").put_u8(1).put_string("a@b.test").put_string("team");
    block_ends.push_back(w.bytes.size());
    w.put_string(u.reserved_text_0).put_string(u.reserved_text_1);
    // Signed figures are written as u32, so -2 goes in as its two's complement.
    w.put_u32(static_cast<uint32_t>(u.reserved_2)).put_u32(static_cast<uint32_t>(u.account_seconds_today));
    w.put_u32(static_cast<uint32_t>(u.reserved_4)).put_u64(u.account_server_bytes_today).put_u64(u.reserved_6);
    block_ends.push_back(w.bytes.size());
    w.put_u32(static_cast<uint32_t>(u.today_seconds)).put_u64(u.today_server_bytes).put_u64(u.today_local_bytes);
    w.put_u32(static_cast<uint32_t>(u.month_seconds)).put_u64(u.month_server_bytes).put_u64(u.month_local_bytes);
    block_ends.push_back(w.bytes.size());
    w.put_u32(static_cast<uint32_t>(u.week_seconds)).put_u64(u.week_server_bytes).put_u64(u.week_local_bytes);
    w.put_u32(static_cast<uint32_t>(u.sessions_today)).put_u32(static_cast<uint32_t>(u.sessions_week));
    w.put_u32(static_cast<uint32_t>(u.sessions_month));
    // The two lists travel as text made by the same formatters that parse_usage_lists reads back.
    w.put_string(format_daily_list(u.days)).put_string(format_session_list(u.sessions));
    block_ends.push_back(w.bytes.size());
    return w.bytes;
}

TEST(Account, ReadsAccountInfoWholeAndCutAfterEachBlock) {
    Usage u = full_usage();
    std::vector<size_t> ends;
    std::vector<uint8_t> payload = account_payload(u, ends);
    payload.push_back(0xee);  // trailing bytes are ignored

    AccountStatus status;
    std::string error;
    ASSERT_TRUE(read_account_info(payload, status, error)) << error;
    EXPECT_TRUE(status.linked);
    EXPECT_EQ(status.email, "a@b.test");
    EXPECT_EQ(status.workspace, "team");
    EXPECT_EQ(status.usage.days, u.days);
    ASSERT_EQ(status.usage.sessions.size(), 2u);
    // The '|' and ';' in the session name come back as spaces.
    EXPECT_EQ(status.usage.sessions[0].name, "desk top x");
    EXPECT_EQ(status.usage.sessions[1].direction, 'b');
    EXPECT_TRUE(status.usage.has_details);

    // Cut right after the leading fields, the usage block and the device block.
    for (size_t block = 0; block + 1 < ends.size(); ++block) {
        std::vector<uint8_t> cut(payload.begin(), payload.begin() + static_cast<long>(ends[block]));
        AccountStatus s;
        ASSERT_TRUE(read_account_info(cut, s, error)) << block;
        EXPECT_EQ(s.email, "a@b.test");
        EXPECT_EQ(s.usage.present, block >= 1);
        EXPECT_EQ(s.usage.has_device, block >= 2);
        EXPECT_FALSE(s.usage.has_details);
        EXPECT_TRUE(s.usage.days.empty());
    }
    // Cut inside a block: the block is dropped with its figures at 0.
    std::vector<uint8_t> inside(payload.begin(), payload.begin() + static_cast<long>(ends[2] - 3));
    AccountStatus s;
    ASSERT_TRUE(read_account_info(inside, s, error));
    EXPECT_TRUE(s.usage.present);
    EXPECT_FALSE(s.usage.has_device);
    EXPECT_EQ(s.usage.today_seconds, 0);

    // One byte short of the leading fields, so the read fails with the generic text.
    std::vector<uint8_t> too_short(payload.begin(), payload.begin() + static_cast<long>(ends[0] - 1));
    EXPECT_FALSE(read_account_info(too_short, s, error));
    EXPECT_EQ(error, "bad reply from the server");
}

TEST(Account, RefusalKeepsTheLeadingFields) {
    PayloadWriter w;
    // A first byte of 0 makes the next string the error text, yet the email is still filled in.
    w.put_u8(0).put_string("not linked here").put_u8(0).put_string("x@y.test").put_string("");
    AccountStatus status;
    std::string error;
    EXPECT_FALSE(read_account_info(w.bytes, status, error));
    EXPECT_EQ(error, "not linked here");
    EXPECT_EQ(status.email, "x@y.test");
}

TEST(Account, UsageTextRoundTrip) {
    Usage u = full_usage();
    std::string text = format_usage(u);
    // The full record gives 30 tab-separated fields.
    EXPECT_EQ(split_fields(text, '\t').size(), 30u);
    Usage back;
    ASSERT_TRUE(parse_usage(text, back));
    u.reserved_text_0 = "plan free";
    u.sessions[0].name = "desk top x";
    EXPECT_EQ(back, u);
    // A Usage that is not present formats to an empty string.
    EXPECT_EQ(format_usage(Usage{}), "");
}

TEST(Account, UsageTextFieldCounts) {
    // Seven base fields; thirteen adds the device block's six, and twenty-one adds eight details
    // fields, the last two being the day and session lists.
    std::string seven = "a\tb\t1\t2\t3\t4\t5";
    std::string thirteen = seven + "\t6\t7\t8\t9\t10\t11";
    std::string twenty_one = thirteen + "\t1\t2\t3\t4\t5\t6\t1,2,3,4\tp|n||1|2|3";
    struct Case {
        std::string text;
        bool ok;
        bool device;
        bool details;
    };
    // In order: each block count, extra fields ignored, twelve fields, an empty second field, and
    // empty text.
    const std::vector<Case> cases = {
        {seven, true, false, false},
        {thirteen, true, true, false},
        {twenty_one, true, true, true},
        {twenty_one + "\t0\t0\t0\t0\t0\t0", true, true, true},
        {thirteen.substr(0, thirteen.rfind('\t')), false, false, false},
        {"a\t\t1\t2\t3\t4\t5", false, false, false},
        {"", false, false, false},
    };
    for (const Case& c : cases) {
        Usage u;
        // The value 99 shows that a failed parse leaves the target unwritten.
        u.reserved_2 = 99;
        EXPECT_EQ(parse_usage(c.text, u), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(u.reserved_2, 99);
            continue;
        }
        EXPECT_EQ(u.has_device, c.device);
        EXPECT_EQ(u.has_details, c.details);
    }
    Usage u;
    ASSERT_TRUE(parse_usage(twenty_one, u));
    ASSERT_EQ(u.sessions.size(), 1u);
    // The session "p|n||1|2|3" has an empty direction field, which reads as 'o'.
    EXPECT_EQ(u.sessions[0].direction, 'o');
}

TEST(Account, NumbersSaturateAndStopAtTheFirstNonDigit) {
    Usage u;
    // Traced: "-12x" stops at x and gives -12, "abc" gives 0, the fourteen digits clamp to
    // INT32_MAX, the long number clamps to UINT64_MAX, and -5 in an unsigned field gives 0.
    ASSERT_TRUE(parse_usage("a\tb\t-12x\tabc\t99999999999999\t99999999999999999999999\t-5", u));
    EXPECT_EQ(u.reserved_2, -12);
    EXPECT_EQ(u.account_seconds_today, 0);
    EXPECT_EQ(u.reserved_4, INT32_MAX);
    EXPECT_EQ(u.account_server_bytes_today, UINT64_MAX);
    EXPECT_EQ(u.reserved_6, 0u);
    ASSERT_TRUE(parse_usage("a\tb\t-99999999999\t0\t0\t0\t0", u));
    EXPECT_EQ(u.reserved_2, INT32_MIN);
}

TEST(Account, ListLimits) {
    std::string days, sessions;
    for (int i = 0; i < 70; ++i) days += (i ? ";" : "") + std::to_string(i) + ",0,0,0";
    // Seventy well-formed days after one bad entry; only the first 62 good ones are kept, and the
    // first number of a day is its server_seconds.
    days = "1,2,3;" + days;  // three numbers: skipped
    for (int i = 0; i < 20; ++i) sessions += (i ? ";" : "") + std::string("p|n|i|1|2|3");
    Usage u;
    parse_usage_lists(days, sessions, u);
    ASSERT_EQ(u.days.size(), 62u);
    EXPECT_EQ(u.days[0].server_seconds, 0);
    EXPECT_EQ(u.days[61].server_seconds, 61);
    // Twenty sessions are cut to 16.
    EXPECT_EQ(u.sessions.size(), 16u);
    EXPECT_EQ(split_fields("", ';').size(), 0u);
    // An empty string gives no fields, but separators at the ends give empty fields around "a".
    EXPECT_EQ(split_fields(";a;", ';'), (std::vector<std::string>{"", "a", ""}));
}

TEST(Account, QueryThroughTheServer) {
    test::TestServer server;
    PayloadWriter w;
    w.put_u8(1).put_string("").put_u8(1).put_string("a@b.test").put_string("team");
    server.set_account_info(w.bytes);
    AccountStatus status;
    std::string error;
    ASSERT_TRUE(query_account(server.endpoint(), test::new_test_identity(), true, status, error)) << error;
    EXPECT_EQ(status.workspace, "team");
    auto queries = server.received(MessageType::AccountQuery);
    ASSERT_EQ(queries.size(), 1u);
    // With true passed, the query carries the single byte 1.
    EXPECT_EQ(queries[0].message.payload, (std::vector<uint8_t>{1}));

    // Replies cut short by the server.
    server.cut_replies = 4;
    // The server cuts its replies short, so the read fails with the generic text.
    EXPECT_FALSE(query_account(server.endpoint(), test::new_test_identity(), false, status, error));
    EXPECT_EQ(error, "bad reply from the server");
}

}  // namespace
}  // namespace remote
