// The usage page: the figures of the chosen range, the chart of the last
// days, the data split and this month's connections, from the App's usage
// snapshot; and the display forms behind them.
#include <ctime>

#include "tests/ui/app/app_fixture.h"
#include "ui/translate.h"
#include "ui/usage_page.h"

namespace remote::ui::test {
namespace {

// Decimal megabyte: by the tests below, 700 of them read "700 MB" and 1000 of them read "1.0 GB".
constexpr uint64_t kMB = 1'000'000;

// A snapshot with its device figures and history block.
Usage full_usage() {
    // The figures are chosen so that each range gives a different tile. Today's 5400 s reads "1 h
    // 30 min", the month's 7200 s reads "2 h", and the week's 59 s reads "0 min".
    Usage u;
    u.present = true;
    u.reserved_text_1 = "r";
    u.has_device = true;
    u.today_seconds = 5400;
    u.today_server_bytes = 700 * kMB;
    u.today_local_bytes = 300 * kMB;
    u.month_seconds = 7200;
    u.month_server_bytes = 2500 * kMB;
    u.month_local_bytes = 0;
    u.has_details = true;
    u.week_seconds = 59;
    u.sessions_today = 2;
    u.sessions_week = 5;
    u.sessions_month = 17;
    // Forty days is more than the longest chart of 31 bars, so every bar of every range has data.
    for (int i = 0; i < 40; ++i) u.days.push_back({600, 60, 0, 0});
    return u;
}

class UsagePage : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        settings.server.clear();
        start();
        app->show_page(kPageUsage);
    }
    void TearDown() override {
        // Restores English so that a test that switches language cannot break the English texts
        // expected by later tests.
        set_language("en");
        AppFixture::TearDown();
    }
    void show(const Usage& u) {
        app->usage = u;
        app->refresh_usage_page();
        // The layout must be computed before the checks, because bar widths such as the split
        // bar's are only known after it.
        display().update_layout();
    }
    UsagePageUi& ui() { return app->usage_page; }
    // Checks only the object's own hidden flag, not its parents'.
    bool shown(kit::Obj* o) { return !o->has_flag(kit::kFlagHidden); }
    // The texts of the connection list's rows, one line per row, cells separated by "|".
    std::string list_text() {
        // Only labels count, and only down to a row's children and grandchildren. A row that is
        // itself a label, such as the empty-list message, yields one cell.
        std::string out;
        kit::Obj* list = ui().connection_list;
        for (size_t r = 0; r < list->child_count(); ++r) {
            kit::Obj* row = list->child(static_cast<int32_t>(r));
            std::string line;
            auto add = [&](kit::Obj* o) {
                if (o->class_id() == kit::ClassId::Label) line += static_cast<kit::Label*>(o)->text() + "|";
            };
            if (row->class_id() == kit::ClassId::Label) add(row);
            for (size_t c = 0; c < row->child_count(); ++c) {
                kit::Obj* cell = row->child(static_cast<int32_t>(c));
                add(cell);
                for (size_t k = 0; k < cell->child_count(); ++k) add(cell->child(static_cast<int32_t>(k)));
            }
            out += line + "\n";
        }
        return out;
    }
};

TEST(UsageForms, TimeBytesAndShares) {
    struct TimeCase {
        int64_t seconds;
        const char* text;
    };
    // Minutes are cut, not rounded: 3599 s gives "59 min", and 7259 s gives "2 h" because the
    // leftover 59 s is dropped and a zero minute part is left out. Negative time reads as zero.
    for (const TimeCase& c : std::initializer_list<TimeCase>{
             {5400, "1 h 30 min"}, {7200, "2 h"}, {7259, "2 h"}, {59, "0 min"}, {3599, "59 min"}, {-40, "0 min"}})
        EXPECT_EQ(format_usage_time(c.seconds), c.text) << c.seconds;

    struct SplitCase {
        uint64_t server, local;
        int server_percent, local_percent;
    };
    // Each pair checks one rule. With {1, 2}, 33.3 % rounds to 33 and the local share is 67. With
    // {1, 199}, the server's 0.5 % becomes 1 and local takes the remaining 99, so the two always
    // sum to 100 when there is data. With {0, 0}, both are 0 and nothing is divided by zero. The
    // two largest values, whose sum overflows 64 bits, must still split 50 : 50.
    for (const SplitCase& c : std::initializer_list<SplitCase>{{700 * kMB, 300 * kMB, 70, 30},
                                                                {0, 0, 0, 0},
                                                                {1, 2, 33, 67},
                                                                {2, 1, 67, 33},
                                                                {1, 199, 1, 99},
                                                                {~0ull, ~0ull, 50, 50}}) {
        const DataSplit s = data_split(c.server, c.local);
        EXPECT_EQ(s.server_percent, c.server_percent) << c.server << " " << c.local;
        EXPECT_EQ(s.local_percent, c.local_percent) << c.server << " " << c.local;
    }

    // Only the first "{a}" and the first "{b}" are replaced. The second "{a}" stays as written.
    EXPECT_EQ(fill_ab("{b} and {a}, {a}", "x", "y"), "y and x, {a}");
}

TEST(UsageForms, TurkishTimeForms) {
    set_language("tr");
    EXPECT_EQ(format_usage_time(5400), "1 sa 30 dk");
    EXPECT_EQ(format_usage_time(7200), "2 sa");
    set_language("en");
}

TEST(UsageForms, BarHeights) {
    const std::vector<UsageDay> days = {{3600, 0, 0, 0}, {0, 0, 0, 0}, {1, 1, 0, 0}, {1800, 1800, 0, 0}};
    // The busiest of the last two days has an hour: the full 110 px stand for 1.08 hours.
    const double scale = chart_scale_seconds(days, 2);
    // Only the last two days count, so days[0]'s hour is ignored. The busier of days[2] (2 s) and
    // days[3] (3600 s) sets the scale: 3600 × 1.08 = 3888.
    EXPECT_DOUBLE_EQ(scale, 1.08 * 3600);
    const BarSegments busy = bar_segments(days[3], 110, scale);
    EXPECT_EQ(busy.lower, 50);  // 110 * 1800 / 3888, cut
    EXPECT_EQ(busy.upper, 50);
    // A second is still seen; nothing stays flat.
    const BarSegments tiny = bar_segments(days[2], 110, scale);
    // 110 × 1 / 3888 is about 0.03 px, yet each nonzero part is raised to 2 px.
    EXPECT_EQ(tiny.lower, 2);
    EXPECT_EQ(tiny.upper, 2);
    EXPECT_EQ(bar_segments(days[1], 110, scale).lower, 0);
    // Negative seconds draw nothing, just as zero does.
    EXPECT_EQ(bar_segments({-50, -1, 0, 0}, 110, scale).lower, 0);
    // Days without any time: an hour and 8 % fill the chart.
    EXPECT_DOUBLE_EQ(chart_scale_seconds({{0, 0, 0, 0}}, 7), 3888.0);
    EXPECT_DOUBLE_EQ(chart_scale_seconds({}, 7), 3888.0);
    // Seconds beyond the 32-bit range together still scale.
    const std::vector<UsageDay> huge = {{INT32_MAX, INT32_MAX, 0, 0}};
    // The scale is 2 × INT32_MAX × 1.08, and 110 × INT32_MAX divided by it is about 50.9, cut to
    // 50. This only holds if the sum is not taken in 32 bits.
    EXPECT_EQ(bar_segments(huge[0], 110, chart_scale_seconds(huge, 1)).lower, 50);
}

TEST(UsageForms, DayLabels) {
    std::tm noon{};
    noon.tm_year = 2026 - 1900;
    noon.tm_mon = 2;  // March
    noon.tm_mday = 15;
    // Noon keeps the date away from midnight, so a daylight-saving shift cannot move it to another
    // day. tm_isdst = -1 lets mktime decide whether DST applies.
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const std::time_t today = std::mktime(&noon);
    // In the seven-day form every bar is labelled, and the last one reads "Today" instead of its
    // date.
    EXPECT_EQ(chart_day_labels(7, today), (std::vector<std::string>{"9", "10", "11", "12", "13", "14", "Today"}));
    std::vector<std::string> month = chart_day_labels(31, today);
    ASSERT_EQ(month.size(), 31u);
    for (int k = 0; k < 31; ++k) {
        const int back = 30 - k;
        if (back % 5 != 0) {
            // Only bars a multiple of five days back from today are labelled. In the 31-day form,
            // today shows its day number.
            EXPECT_EQ(month[static_cast<size_t>(k)], "") << k;
        }
    }
    // Counted back from the 15th of March 2026 across February's 28 days.
    EXPECT_EQ(month[30], "15");
    EXPECT_EQ(month[25], "10");
    // Fifteen days before March 15 is February 28, and thirty days before is February 13.
    EXPECT_EQ(month[15], "28");
    EXPECT_EQ(month[0], "13");
}

TEST_F(UsagePage, OnlyTheEmptyCardWithoutHistory) {
    // Before any account answer.
    EXPECT_TRUE(shown(ui().empty_card));
    EXPECT_FALSE(shown(ui().content));
    // A snapshot with device figures but without its history block.
    Usage u = full_usage();
    u.has_details = false;
    show(u);
    // Device figures alone are not enough. The content appears only once the history block is
    // present.
    EXPECT_TRUE(shown(ui().empty_card));
    EXPECT_FALSE(shown(ui().content));
    show(full_usage());
    EXPECT_FALSE(shown(ui().empty_card));
    EXPECT_TRUE(shown(ui().content));
}

TEST_F(UsagePage, TodayFiguresAndTheSplit) {
    show(full_usage());
    // The today range is the default, so the tiles start with today's figures.
    EXPECT_EQ(ui().tiles[0].value->text(), "1 h 30 min");
    EXPECT_EQ(ui().tiles[1].value->text(), "700 MB");
    EXPECT_EQ(ui().tiles[2].value->text(), "300 MB");
    EXPECT_EQ(ui().tiles[3].value->text(), "2");
    EXPECT_EQ(ui().tiles[3].sub->text(), "today");
    // Headings are upper-cased by Turkish rules in both languages.
    EXPECT_EQ(ui().split_heading->text(), "DATA TODAY · 1.0 GB İN ALL");
    EXPECT_EQ(ui().split_server_legend->text(), "Through the server 700 MB (70%)");
    EXPECT_EQ(ui().split_local_legend->text(), "Local network 300 MB (30%)");
    // The bar is split 70 : 30 across its width.
    const int32_t whole = ui().split_server->parent()->content_width();
    ASSERT_GT(whole, 100);
    // A tolerance of one pixel allows for rounding of the widths.
    EXPECT_NEAR(ui().split_server->width(), whole * 70 / 100, 1);
    EXPECT_NEAR(ui().split_local->width(), whole * 30 / 100, 1);
}

TEST_F(UsagePage, APeriodWithoutDataShowsZeros) {
    Usage u = full_usage();
    u.today_seconds = 0;
    u.today_server_bytes = u.today_local_bytes = 0;
    show(u);
    EXPECT_EQ(ui().tiles[0].value->text(), "0 min");
    // A zero amount keeps one decimal ("0.0 MB"), unlike whole amounts such as "700 MB".
    EXPECT_EQ(ui().tiles[1].value->text(), "0.0 MB");
    EXPECT_EQ(ui().split_server_legend->text(), "Through the server 0.0 MB (0%)");
    EXPECT_EQ(ui().split_local_legend->text(), "Local network 0.0 MB (0%)");
    // With a 0 : 0 split, neither part of the bar gets any width.
    EXPECT_EQ(ui().split_server->width(), 0);
    EXPECT_EQ(ui().split_local->width(), 0);
}

TEST_F(UsagePage, RangeButtonsChooseThePeriodAndTheChart) {
    show(full_usage());
    struct Case {
        int range;
        const char* time;
        const char* sessions;
        const char* word;
        const char* chart_heading;
        int bars;
    };
    // Today is the starting range, so the order month, week, today makes each click a real change.
    // The last click proves that switching back works. The today range keeps the seven-day chart.
    for (const Case& c : std::initializer_list<Case>{
             {kRangeMonth, "2 h", "17", "this month", "LAST 31 DAYS · CONNECTİON TİME", 31},
             {kRangeWeek, "0 min", "5", "this week", "LAST 7 DAYS · CONNECTİON TİME", 7},
             {kRangeToday, "1 h 30 min", "2", "today", "LAST 7 DAYS · CONNECTİON TİME", 7}}) {
        click(ui().range_buttons[static_cast<size_t>(c.range)]);
        display().update_layout();
        EXPECT_EQ(app->usage_range, c.range);
        for (int i = 0; i < kUsageRangeCount; ++i)
            EXPECT_EQ(ui().range_buttons[static_cast<size_t>(i)]->has_state(kit::kStateChecked), i == c.range);
        EXPECT_EQ(ui().tiles[0].value->text(), c.time) << c.range;
        EXPECT_EQ(ui().tiles[3].value->text(), c.sessions) << c.range;
        EXPECT_EQ(ui().tiles[3].sub->text(), c.word) << c.range;
        EXPECT_EQ(ui().chart_heading->text(), c.chart_heading) << c.range;
        int visible = 0;
        for (kit::Obj* bar : ui().chart.columns) visible += shown(bar) ? 1 : 0;
        // Bars beyond the range's day count are hidden, not removed.
        EXPECT_EQ(visible, c.bars) << c.range;
    }
    // The month's labels: every fifth day counted back from today, today included.
    click(ui().range_buttons[kRangeMonth]);
    const std::vector<kit::Label*>& labels = ui().chart.labels;
    for (size_t k = 0; k < labels.size(); ++k)
        EXPECT_EQ(labels[k]->text().empty(), (30 - k) % 5 != 0) << k;
}

TEST_F(UsagePage, AShortDayListLeavesTheOldestBarsEmpty) {
    Usage u = full_usage();
    u.days = {{3600, 0, 0, 0}, {0, 1800, 0, 0}, {60, 60, 0, 0}};
    show(u);
    const BarChart& chart = ui().chart;
    // The visible seven-day bars are the last seven columns. The three given days fill its last
    // three, so the list's last entry is today.
    const size_t first = chart.columns.size() - 7;
    for (size_t i = first; i < first + 4; ++i) {
        EXPECT_EQ(chart.lower[i]->get_style_height(), 0) << i;
        EXPECT_EQ(chart.upper[i]->get_style_height(), 0) << i;
    }
    // The busiest day fills the chart up to 1 / 1.08 of its height.
    EXPECT_EQ(chart.lower[first + 4]->get_style_height(), 101);
    EXPECT_EQ(chart.upper[first + 4]->get_style_height(), 0);
    EXPECT_EQ(chart.upper[first + 5]->get_style_height(), 50);
    EXPECT_EQ(chart.lower[first + 6]->get_style_height(), 2);
    EXPECT_EQ(chart.labels.back()->text(), "Today");
}

TEST_F(UsagePage, ConnectionList) {
    Usage u = full_usage();
    show(u);
    // With no sessions, the list holds just one message row and no header.
    EXPECT_EQ(list_text(), "No connections this month.|\n");
    u.sessions = {{"123456789", "desk", 'i', 5400, 700 * kMB, 0},
                  {"987654321", "", 'b', 60, 0, 12 * kMB},
                  {"", "", 'o', 59, 0, 0},
                  {"", "", 'x', 0, 0, 0}};
    show(u);
    // Device ids are grouped in threes. A name, when present, comes before the id, and a session
    // without an id reads "In a browser". Sixty seconds read "1 min". The unknown direction 'x' is
    // shown the same as 'o'.
    EXPECT_EQ(list_text(),
              "Device|Direction|Time|Server|Local network|\n"
              "desk|123 456 789|Connected to this one|1 h 30 min|700 MB|0.0 MB|\n"
              "987 654 321|Both ways|1 min|0.0 MB|12 MB|\n"
              "In a browser|From this one|0 min|0.0 MB|0.0 MB|\n"
              "In a browser|From this one|0 min|0.0 MB|0.0 MB|\n");
}

TEST_F(UsagePage, TheRangeSurvivesARebuild) {
    show(full_usage());
    click(ui().range_buttons[kRangeWeek]);
    // The range is kept in the App rather than in the widgets, so rebuilt buttons and tiles take
    // it up again.
    app->rebuild_ui();
    display().update_layout();
    EXPECT_EQ(app->usage_range, kRangeWeek);
    EXPECT_TRUE(ui().range_buttons[kRangeWeek]->has_state(kit::kStateChecked));
    EXPECT_EQ(ui().tiles[3].sub->text(), "this week");
}

}  // namespace
}  // namespace remote::ui::test
