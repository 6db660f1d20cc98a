// The live usage link: a main window and its session windows as links in
// this process (each with its own process id) or as a real child process,
// over the real local channel; time decisions on an injected clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/live_usage_link.h"
#include "app/local_channel.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace remote {

// Readable failure messages.
void PrintTo(const LiveUsage& u, std::ostream* os) { *os << "{" << u.pid << ", " << u.ref << ", " << u.bytes << "}"; }
void PrintTo(const LiveUsageLink::Notice& n, std::ostream* os) { *os << "{\"" << n.who << "\", \"" << n.reason << "\"}"; }

namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::TempDir;
using test::test_program;
using Usages = std::vector<LiveUsage>;
using Notices = std::vector<LiveUsageLink::Notice>;

constexpr int kWaitMs = 30000;
constexpr uint64_t kStart = 1000000000000ull;

std::string line_of(ChildProcess& child) {
    std::string line;
    if (!child.read_line(line, kWaitMs)) return "(nothing)";
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Wakes from every channel of the test, so that a test waits for something
// to arrive instead of sleeping. The state is shared with the wake functions.
class Wakes {
public:
    std::function<void()> function() {
        return [state = state_] {
            std::lock_guard<std::mutex> lock(state->mutex);
            ++state->count;
            state->woken.notify_all();
        };
    }
    // Runs check (which polls the links) until it holds, waiting for a wake
    // between tries; false at the deadline.
    bool until(const std::function<bool()>& check) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            int seen = 0;
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                seen = state_->count;
            }
            if (check()) return true;
            std::unique_lock<std::mutex> lock(state_->mutex);
            if (!state_->woken.wait_until(lock, deadline, [&] { return state_->count != seen; })) return check();
        }
    }

private:
    struct State {
        std::mutex mutex;  // guards count
        std::condition_variable woken;
        int count = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class UsageLink : public ::testing::Test {
protected:
    UsageLink() : env_("XDG_RUNTIME_DIR", runtime_.path().c_str()) {
        folder_ = "/home/someone/.config/qev-connect-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // A link on the shared clock with the given process id (0 = ours),
    // waking this test.
    std::unique_ptr<LiveUsageLink> link(uint32_t pid = 0) {
        auto made = std::make_unique<LiveUsageLink>([clock = clock_] { return clock->load(); }, pid);
        made->set_wake(wakes_.function());
        return made;
    }
    void advance(uint64_t us) { *clock_ += us; }
    std::string channel() const { return local::user_channel_name(folder_); }

    TempDir runtime_;
    ScopedEnv env_;
    std::string folder_;
    std::shared_ptr<std::atomic<uint64_t>> clock_ = std::make_shared<std::atomic<uint64_t>>(kStart);
    Wakes wakes_;
};

TEST_F(UsageLink, EachWindowSeesTheOthersAndTheMainWindowSeesAll) {
    auto main = link();
    auto w1 = link(101), w2 = link(102);
    main->serve(folder_);
    w1->report(folder_, true, 1000, 0);
    w2->report(folder_, true, 2000, 5);
    EXPECT_TRUE(wakes_.until([&] {
        return main->others() == Usages{{101, 1000, 0}, {102, 2000, 5}} && w1->others() == Usages{{102, 2000, 5}} &&
               w2->others() == Usages{{101, 1000, 0}};
    })) << ::testing::PrintToString(main->others());
    // A changed byte count reaches the others.
    w1->report(folder_, true, 1000, 4096);
    EXPECT_TRUE(wakes_.until([&] {
        main->poll();
        return w2->others() == Usages{{101, 1000, 4096}};
    }));
    EXPECT_EQ(main->others(), (Usages{{101, 1000, 4096}, {102, 2000, 5}}));
}

// An inactive report, a report without a start time and a notice each take
// the sender out of every table.
TEST_F(UsageLink, SenderLeavesTheTable) {
    struct Case {
        const char* what;
        std::function<void(LiveUsageLink&, const std::string&)> act;
        Notices notices;
    } cases[] = {
        {"inactive", [](LiveUsageLink& w, const std::string& f) { w.report(f, false, 1000, 0); }, {}},
        {"reference 0", [](LiveUsageLink& w, const std::string& f) { w.report(f, true, 0, 77); }, {}},
        {"notice", [](LiveUsageLink& w, const std::string&) { EXPECT_TRUE(w.send_notice("bob", "ended")); },
         {{"bob", "ended"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto main = link();
        auto w1 = link(101), w2 = link(102);
        main->serve(folder_);
        w1->report(folder_, true, 1000, 0);
        w2->report(folder_, true, 2000, 0);
        ASSERT_TRUE(wakes_.until([&] {
            return main->others() == Usages{{101, 1000, 0}, {102, 2000, 0}} && w2->others() == Usages{{101, 1000, 0}};
        }));
        c.act(*w1, folder_);
        EXPECT_TRUE(wakes_.until([&] {
            main->poll();
            return w2->others().empty();
        }));
        EXPECT_EQ(main->others(), (Usages{{102, 2000, 0}}));
        EXPECT_EQ(main->take(), c.notices);
    }
}

TEST_F(UsageLink, KilledSessionWindowLeavesTheTable) {
    auto main = link();
    main->serve(folder_);
    ChildProcess window(test_program("channel_peer"), {"usage", folder_, "5555"});
    ASSERT_EQ(line_of(window), "reported");
    const Usages expected{{static_cast<uint32_t>(window.pid()), 5555, 0}};
    ASSERT_TRUE(wakes_.until([&] { return main->others() == expected; }));
    window.kill_now(SIGKILL);
    EXPECT_TRUE(wakes_.until([&] { return main->others().empty(); }));
}

// How the main window splits notice texts; texts without a line feed make
// no notice. A report after them marks that all have arrived.
TEST_F(UsageLink, NoticesSplitAtTheFirstLineFeed) {
    auto main = link();
    main->serve(folder_);
    local::Client raw;
    std::string error;
    ASSERT_TRUE(raw.connect(channel(), false, error)) << error;
    for (const char* text : {"alice\nconnection lost", "a\nb\nc", "\n", "no line feed"})
        ASSERT_TRUE(raw.send(LiveUsageLink::kNotice, text));
    ASSERT_TRUE(raw.send(LiveUsageLink::kReport, encode_usage_report(7, true, 1, 0)));
    ASSERT_TRUE(wakes_.until([&] { return main->others().size() == 1; }));
    EXPECT_EQ(main->take(), (Notices{{"alice", "connection lost"}, {"a", "b\nc"}, {"", ""}}));
    EXPECT_TRUE(main->take().empty());

    // A sender's line feeds in who become blanks; the reason stays as it is.
    auto window = link(101);
    window->report(folder_, false, 0, 0);
    ASSERT_TRUE(window->send_notice("Office\nPC", "closed\nby the host"));
    Notices got;
    EXPECT_TRUE(wakes_.until([&] {
        for (auto& n : main->take()) got.push_back(n);
        return !got.empty();
    }));
    EXPECT_EQ(got, (Notices{{"Office PC", "closed\nby the host"}}));
}

TEST_F(UsageLink, NoticesBeyondSixteenAreLostUntilTaken) {
    auto main = link();
    auto window = link(101);
    main->serve(folder_);
    window->report(folder_, false, 0, 0);
    Notices expected;
    for (int i = 0; i < 17; ++i) {
        ASSERT_TRUE(window->send_notice("who " + std::to_string(i), "why"));
        if (i < 16) expected.push_back({"who " + std::to_string(i), "why"});
    }
    window->report(folder_, true, 1, 0);  // arrives after every notice
    ASSERT_TRUE(wakes_.until([&] { return main->others().size() == 1; }));
    EXPECT_EQ(main->take(), expected);
    ASSERT_TRUE(window->send_notice("later", "why"));
    Notices got;
    EXPECT_TRUE(wakes_.until([&] {
        for (auto& n : main->take()) got.push_back(n);
        return !got.empty();
    }));
    EXPECT_EQ(got, (Notices{{"later", "why"}}));
}

// A window connects at most every 2 s; its report waits for the connection.
TEST_F(UsageLink, WindowRetriesConnectingEveryTwoSeconds) {
    for (const uint64_t later : {LiveUsageLink::kConnectSpacingUs - 1, LiveUsageLink::kConnectSpacingUs}) {
        SCOPED_TRACE(later);
        auto window = link(101);
        window->report(folder_, true, 1000, 0);  // nobody serves yet
        EXPECT_FALSE(window->send_notice("x", "y"));
        auto main = link();
        main->serve(folder_);
        advance(later);
        const bool due = later >= LiveUsageLink::kConnectSpacingUs;
        EXPECT_EQ(window->send_notice("x", "y"), due);
        if (due) {
            Notices got;
            EXPECT_TRUE(wakes_.until([&] {
                for (auto& n : main->take()) got.push_back(n);
                return !got.empty();
            }));
        }
    }
}

// A main window whose channel name is taken tries again every 5 s.
TEST_F(UsageLink, MainWindowRetriesServingEveryFiveSeconds) {
    for (const uint64_t later : {LiveUsageLink::kStartSpacingUs - 1, LiveUsageLink::kStartSpacingUs}) {
        SCOPED_TRACE(later);
        local::Server holder;
        std::string error;
        ASSERT_TRUE(holder.start(channel(), false, error)) << error;
        auto main = link();
        main->serve(folder_);
        holder.stop();
        advance(later);
        main->poll();
        local::Client probe;
        EXPECT_EQ(probe.connect(channel(), false, error), later >= LiveUsageLink::kStartSpacingUs) << error;
    }
}

// After the main window restarts, a window sends its unchanged report again.
TEST_F(UsageLink, ReconnectedWindowSendsItsReportAgain) {
    auto main = link();
    auto window = link(101);
    main->serve(folder_);
    window->report(folder_, true, 1000, 10);
    ASSERT_TRUE(wakes_.until([&] { return main->others() == Usages{{101, 1000, 10}}; }));
    main.reset();
    main = link();
    main->serve(folder_);
    advance(LiveUsageLink::kConnectSpacingUs);
    EXPECT_TRUE(wakes_.until([&] {
        window->poll();
        return main->others() == Usages{{101, 1000, 10}};
    }));
}

// Payloads the main window ignores change nothing; the report after them
// is the only entry.
TEST_F(UsageLink, MainWindowIgnoresMalformedMessages) {
    auto main = link();
    main->serve(folder_);
    local::Client raw;
    std::string error;
    ASSERT_TRUE(raw.connect(channel(), false, error)) << error;
    const std::string report = encode_usage_report(9, true, 3, 4);
    ASSERT_TRUE(raw.send(LiveUsageLink::kReport, report.substr(0, 24)));             // too short
    ASSERT_TRUE(raw.send(LiveUsageLink::kTable, encode_usage_table({{8, 1, 1}})));  // not from a window
    ASSERT_TRUE(raw.send(9, report));                                                // unknown kind
    ASSERT_TRUE(raw.send(LiveUsageLink::kReport, encode_usage_report(7, true, 5, 6) + "more"));  // longer is fine
    EXPECT_TRUE(wakes_.until([&] { return main->others() == Usages{{7, 5, 6}}; }))
        << ::testing::PrintToString(main->others());
}

TEST(UsageTable, WholeEntriesUpToTheCount) {
    const std::string two = encode_usage_table({{1, 10, 100}, {2, 20, 200}});
    struct Case {
        const char* what;
        std::string payload;
        bool ok;
        Usages table;
    } cases[] = {
        {"both", two, true, {{1, 10, 100}, {2, 20, 200}}},
        {"no count", two.substr(0, 3), false, {}},
        {"empty", encode_usage_table({}), true, {}},
        {"ends inside the second entry", two.substr(0, 4 + 24 + 10), true, {{1, 10, 100}}},
        {"count says 1", std::string("\x01\0\0\0", 4) + two.substr(4), true, {{1, 10, 100}}},
        {"count says 3", std::string("\x03\0\0\0", 4) + two.substr(4), true, {{1, 10, 100}, {2, 20, 200}}},
    };
    for (const Case& c : cases) {
        Usages table;
        EXPECT_EQ(decode_usage_table(c.payload, table), c.ok) << c.what;
        EXPECT_EQ(table, c.table) << c.what;
    }
    // Process ids take 8 bytes on the wire with the high half 0; times and
    // counts are signed.
    EXPECT_EQ(encode_usage_report(0x01020304, true, -2, 5),
              std::string("\x04\x03\x02\x01\0\0\0\0\x01\xfe\xff\xff\xff\xff\xff\xff\xff\x05\0\0\0\0\0\0\0", 25));
}

// A window keeps the table it is sent, without its own entry.
TEST_F(UsageLink, WindowLeavesItselfOutOfTheTable) {
    local::Server stand_in;
    std::string error;
    ASSERT_TRUE(stand_in.start(channel(), false, error)) << error;
    stand_in.set_wake(wakes_.function());
    auto window = link(101);
    window->report(folder_, true, 1000, 0);
    ASSERT_TRUE(wakes_.until([&] { return stand_in.peers() == std::vector<uint32_t>{1}; }));
    ASSERT_TRUE(stand_in.send(1, LiveUsageLink::kTable, encode_usage_table({{5, 1, 2}, {101, 1000, 0}, {6, 3, 4}})));
    EXPECT_TRUE(wakes_.until([&] { return window->others() == Usages{{5, 1, 2}, {6, 3, 4}}; }));
    // The main window going away empties it at the next connect attempt.
    stand_in.stop();
    advance(LiveUsageLink::kConnectSpacingUs);
    EXPECT_TRUE(wakes_.until([&] { return window->others().empty(); }));
}

// A session window does not report to a channel served by another user.
TEST_F(UsageLink, WindowTalksOnlyToAMainWindowOfItsOwnUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    test::TestUser user("qevtestlink");
    ASSERT_TRUE(user.ok());
    ChildProcess squatter(test_program("instance_peer"), {"serve", std::to_string(user.uid), std::to_string(user.gid),
                                                          runtime_.path() + "/" + channel() + ".sock"});
    ASSERT_EQ(line_of(squatter), "ready");
    auto window = link(101);
    window->report(folder_, true, 1000, 0);
    EXPECT_FALSE(window->send_notice("someone", "why"));
    EXPECT_EQ(line_of(squatter), "received 0");
}

}  // namespace
}  // namespace remote
