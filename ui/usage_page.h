// The usage page's objects and the display forms of its figures: connection
// time, data through the server and on the local network for a range (today,
// this week, this month), a bar chart of the last days, the data split and
// this month's connections, all from the App's usage snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "link/account.h"
#include "ui/kit/kit.h"

namespace remote::ui {

// The ranges of the usage page, in the order of its range buttons.
enum UsageRange : int { kRangeToday = 0, kRangeWeek = 1, kRangeMonth = 2 };
inline constexpr int kUsageRangeCount = 3;
// Bars the chart is built with, and its height in pixels.
inline constexpr int kChartBars = 31;
inline constexpr int32_t kChartHeight = 110;

// A bar chart of connection time per day: per bar its column, its lower
// segment (through the server), its upper segment (on the local network) and
// its day label, in four lists of equal length, oldest bar first.
struct BarChart {
    int32_t height = 0;
    kit::Obj* bars_row = nullptr;
    kit::Obj* labels_row = nullptr;
    std::vector<kit::Obj*> columns;
    std::vector<kit::Obj*> lower;
    std::vector<kit::Obj*> upper;
    std::vector<kit::Label*> labels;
};

struct UsageTile {
    kit::Label* value = nullptr;
    kit::Label* sub = nullptr;
};

struct UsagePageUi {
    kit::Obj* page = nullptr;
    std::array<kit::Obj*, kUsageRangeCount> range_buttons{};
    kit::Obj* empty_card = nullptr;
    kit::Obj* content = nullptr;
    // Connection time, data through the server, data on the local network, sessions.
    std::array<UsageTile, 4> tiles{};
    kit::Label* chart_heading = nullptr;
    BarChart chart;
    kit::Label* split_heading = nullptr;
    kit::Obj* split_server = nullptr;
    kit::Obj* split_local = nullptr;
    kit::Label* split_server_legend = nullptr;
    kit::Label* split_local_legend = nullptr;
    kit::Obj* connection_list = nullptr;
};

// One range's figures as the server reports them.
struct UsagePeriod {
    int64_t seconds = 0;
    uint64_t server_bytes = 0;
    uint64_t local_bytes = 0;
    int64_t sessions = 0;
};
UsagePeriod usage_period(const Usage& usage, int range);

// The shares of the data in percent: the server's rounded to the nearest
// whole percent, the local network's the rest; 0 and 0 when nothing moved.
struct DataSplit {
    int server_percent = 0;
    int local_percent = 0;
};
DataSplit data_split(uint64_t server_bytes, uint64_t local_bytes);

// The heights of one bar's two segments in a chart of height pixels whose
// full height stands for scale seconds. A day with at least one second is
// drawn at least 2 px high; negative seconds count as none.
struct BarSegments {
    int32_t lower = 0;
    int32_t upper = 0;
};
// The seconds the full height stands for when the last count days are shown:
// 1.08 times the busiest of them (server and local seconds together), or an
// hour and 8 % when none has any.
double chart_scale_seconds(const std::vector<UsageDay>& days, int count);
BarSegments bar_segments(const UsageDay& day, int32_t height, double scale);

// The day labels of count bars ending today (local time): the day of the
// month; over more than 14 days only every fifth day counted back from today
// is labelled, otherwise every day is and the last one reads "Today".
std::vector<std::string> chart_day_labels(int count, std::time_t today);

// "{a} min" below an hour, "{a} h" for whole hours, else "{a} h {b} min";
// negative seconds count as 0. Translated.
std::string format_usage_time(int64_t seconds);

// The first "{a}" of the text replaced by a, then the first "{b}" by b.
std::string fill_ab(const std::string& text, const std::string& a, const std::string& b);

// Builds a chart of bars (each sharing the width) height pixels high.
void build_bar_chart(kit::Obj* parent, int bars, int32_t height, BarChart& chart);

// One row of the connection list: the title with its sub-line (none when
// empty) on the left, then the direction, time, server and local cells. The
// header row is smaller and dimmer.
kit::Obj* device_usage_row(kit::Obj* parent, const std::string& title, const std::string& sub,
                           const std::array<std::string, 4>& cells, bool header);

// What a connection of the list is called, the line under it and its direction text.
std::string connection_title(const UsageSession& session);
std::string connection_sub_line(const UsageSession& session);
std::string connection_direction(char kind);

}  // namespace remote::ui
