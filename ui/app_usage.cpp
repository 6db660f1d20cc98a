// The usage page: what the ID server reports about this device's use for the
// chosen range (today, this week, this month), the connection time of the
// last days as a bar chart, the split of the data between the server and the
// local network, and this month's connections. It shows the App's usage
// snapshot (kept by the account step) and never asks the server itself.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/app.h"
#include "ui/theme.h"
#include "ui/translate.h"
#include "ui/widgets.h"

namespace remote::ui {

using kit::FlexAlign;
using kit::FlexFlow;
using kit::Obj;

namespace {

// Number of bars the chart shows for the today and week ranges; the month range shows all
// kChartBars bars.
constexpr int kShortChartDays = 7;
// Up to this many days every bar is labelled and the last reads "Today".
constexpr int kEveryDayLabelled = 14;
// Beyond kEveryDayLabelled days, only every fifth day counting back from today gets a label (back
// 0, 5, 10 …), and the other labels stay empty.
constexpr int kLabelEveryNthDay = 5;

// Both tables are indexed by the range number. The first gives the captions of the range buttons;
// the second gives lower-case words for the sessions tile and the data heading.
constexpr const char* kRangeNames[kUsageRangeCount] = {"Today", "This week", "This month"};
constexpr const char* kRangeWords[kUsageRangeCount] = {"today", "this week", "this month"};

// Accepts a null object and does nothing with it; showing or hiding is done through the hidden
// flag.
void set_shown(Obj* o, bool shown) {
    if (o) o->set_flag(kit::kFlagHidden, !shown);
}

// Writes only when the text differs, so a refresh that runs again does not reset labels that are
// already current.
void set_text(kit::Label* l, const std::string& text) {
    if (l && l->text() != text) l->set_text(text);
}

// Makes the label full width and cuts long text with an ellipsis. Returns the same label so calls
// can be chained.
kit::Label* dots(kit::Label* l) {
    l->set_width(kit::pct(100));
    l->set_long_mode(kit::Label::LongMode::Dot);
    return l;
}

// A full-width card of the content column, children gap apart.
Obj* usage_card(Obj* parent, int32_t gap) {
    Obj* c = card(parent, 10, 14);
    c->set_width(kit::pct(100));
    // Pad row sets the vertical gap between the card's children.
    c->set_style_pad_row(gap);
    return c;
}

// A 10 x 10 swatch of the colour and a label after it; returns the label.
kit::Label* legend_item(Obj* parent, kit::Color color, const std::string& text) {
    Obj* item = row(parent, 6);
    Obj* swatch = box(item);
    swatch->set_size(10, 10);
    swatch->set_style_radius(2);
    swatch->set_style_bg_color(color);
    swatch->set_style_bg_opa(kit::kOpaCover);
    // The label is returned so its text can be set later, as the split legends are on each
    // refresh.
    return label(item, text, theme::font_body(), theme::text_3);
}

// Each tile holds a caption, a large value label that starts as a dash, and a sub line. The 130
// minimum width and flex grow let the four tiles share the wrapping figures row. The value and sub
// labels are returned for refresh_usage_page to fill.
UsageTile figure_tile(Obj* parent, const char* name) {
    Obj* tile = card(parent, 10, 12);
    tile->set_width(130);
    tile->set_style_min_width(130);
    tile->set_flex_grow(1);
    dots(label(tile, tr(name), theme::font_body(), theme::text_3));
    UsageTile t;
    t.value = dots(label(tile, "–", theme::font_large(), theme::text));
    t.value->set_style_margin_top(4);
    t.sub = dots(label(tile, "", theme::font_body(), theme::text_4));
    t.sub->set_style_margin_top(2);
    return t;
}

// Any value outside the ranges falls back to today; for example, -1 or 3 both give kRangeToday.
int clamp_range(int range) { return range >= 0 && range < kUsageRangeCount ? range : kRangeToday; }

// Stops at the uint64 maximum instead of wrapping; for example, max-1 plus 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// ---------------------------------------------------------------- figures and text forms

UsagePeriod usage_period(const Usage& u, int range) {
    // Picks the seconds, server bytes, local bytes and session count of one range. An unknown
    // range reads as today.
    switch (clamp_range(range)) {
    case kRangeWeek: return {u.week_seconds, u.week_server_bytes, u.week_local_bytes, u.sessions_week};
    case kRangeMonth: return {u.month_seconds, u.month_server_bytes, u.month_local_bytes, u.sessions_month};
    default: return {u.today_seconds, u.today_server_bytes, u.today_local_bytes, u.sessions_today};
    }
}

// The server share is rounded half up and the local share takes the rest, so the two always add to
// 100. For example, 1 server byte and 2 local bytes give 33.33, which rounds to 33, leaving 67 for
// local. With no bytes at all, a default DataSplit is returned.
DataSplit data_split(uint64_t server_bytes, uint64_t local_bytes) {
    const double s = static_cast<double>(server_bytes);
    const double all = s + static_cast<double>(local_bytes);
    if (all <= 0) return {};
    const int server = static_cast<int>(std::floor(100.0 * s / all + 0.5));
    return {server, 100 - server};
}

// Only the last n entries count, where n is the smaller of the entry count and count; a negative
// count gives n = 0. Each day's server and local seconds are summed in int64. The scale is 8%
// above the busiest day so the tallest bar stays below the top. For example, a busiest day of 5000
// s gives 5400. With no time at all, the scale is 1.08 hours (3888 s).
double chart_scale_seconds(const std::vector<UsageDay>& days, int count) {
    const size_t n = std::min(days.size(), static_cast<size_t>(std::max(count, 0)));
    int64_t most = 0;
    for (size_t i = days.size() - n; i < days.size(); ++i)
        most = std::max(most, int64_t{days[i].server_seconds} + int64_t{days[i].local_seconds});
    return most > 0 ? 1.08 * static_cast<double>(most) : 1.08 * 3600;
}

// Each segment's height is height times seconds over scale, capped at height and truncated. Any
// positive time below 3 px is drawn as 2 px so it stays visible. For example, height 100 and scale
// 5400: 100 s gives 1.85, drawn as 2; 5000 s gives 92. The server segment is built first, the
// local one second.
BarSegments bar_segments(const UsageDay& day, int32_t height, double scale) {
    auto segment = [&](int32_t seconds) -> int32_t {
        if (seconds <= 0 || scale <= 0) return 0;
        const double h = std::min(static_cast<double>(height), height * static_cast<double>(seconds) / scale);
        const int32_t px = static_cast<int32_t>(h);
        return px < 3 ? 2 : px;
    };
    return {segment(day.server_seconds), segment(day.local_seconds)};
}

// Labels run from oldest to newest, with back counting days before today. For count 7, the last
// label is "Today" and the others are day-of-month numbers. For count 31, only backs 30, 25 … 0
// are labelled, and today shows as its number.
std::vector<std::string> chart_day_labels(int count, std::time_t today) {
    std::vector<std::string> out;
    std::tm base{};
    // localtime_r fills the calendar fields in local time.
    localtime_r(&today, &base);
    for (int k = 0; k < count; ++k) {
        const int back = count - 1 - k;
        if (count > kEveryDayLabelled && back % kLabelEveryNthDay != 0) {
            out.emplace_back();
            continue;
        }
        if (count <= kEveryDayLabelled && back == 0) {
            out.emplace_back(tr("Today"));
            continue;
        }
        // Noon keeps a day's step clear of clock changes.
        std::tm day = base;
        day.tm_hour = 12;
        day.tm_min = day.tm_sec = 0;
        day.tm_isdst = -1;
        // Setting tm_isdst to -1 lets mktime pick daylight saving itself. mktime normalises an
        // underflowing day, so mday 3 minus 5 lands on the 29th or 30th of the month before.
        day.tm_mday -= back;
        std::mktime(&day);
        out.push_back(std::to_string(day.tm_mday));
    }
    return out;
}

// Only the first occurrence of each placeholder is replaced. A text without a placeholder comes
// back unchanged.
std::string fill_ab(const std::string& text, const std::string& a, const std::string& b) {
    std::string out = text;
    if (size_t at = out.find("{a}"); at != std::string::npos) out.replace(at, 3, a);
    if (size_t at = out.find("{b}"); at != std::string::npos) out.replace(at, 3, b);
    return out;
}

// Negative time counts as zero. Below an hour the minutes are rounded down, so 59 s reads "0 min".
// Whole hours drop the minutes: 7200 gives "2 h", and 3725 gives "1 h 2 min".
std::string format_usage_time(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 3600) return fill_ab(tr("{a} min"), std::to_string(seconds / 60), "");
    const int64_t minutes = (seconds % 3600) / 60;
    if (minutes == 0) return fill_ab(tr("{a} h"), std::to_string(seconds / 3600), "");
    return fill_ab(tr("{a} h {b} min"), std::to_string(seconds / 3600), std::to_string(minutes));
}

// Uses the name first, then the formatted peer, then the browser label when both are empty.
std::string connection_title(const UsageSession& s) {
    if (!s.name.empty()) return s.name;
    if (!s.peer.empty()) return format_id(s.peer);
    return tr("In a browser");
}

// Shows the peer under the title only when a name took the title, so the peer is never shown
// twice.
std::string connection_sub_line(const UsageSession& s) {
    return !s.name.empty() && !s.peer.empty() ? format_id(s.peer) : "";
}

// 'i' and 'b' have their own labels; any other character reads as a connection from this device.
std::string connection_direction(char kind) {
    if (kind == 'i') return tr("Connected to this one");
    if (kind == 'b') return tr("Both ways");
    return tr("From this one");
}

// ---------------------------------------------------------------- building blocks

void build_bar_chart(Obj* parent, int bars, int32_t height, BarChart& chart) {
    // The chart is reset so that only the bars built here are referenced. Wide charts (more than
    // 20 bars) use the narrower 4 px gap.
    chart = BarChart{};
    chart.height = height;
    const int32_t gap = bars <= 20 ? 8 : 4;
    Obj* col = column(parent, 6);
    col->set_width(kit::pct(100));
    chart.bars_row = row(col, gap);
    chart.bars_row->set_width(kit::pct(100));
    chart.bars_row->set_height(height);
    chart.bars_row->set_flex_align(FlexAlign::Start, FlexAlign::End, FlexAlign::End);
    // The bars row keeps a fixed height and does not scroll.
    chart.bars_row->remove_flag(kit::kFlagScrollable);
    chart.labels_row = row(col, gap);
    chart.labels_row->set_width(kit::pct(100));
    for (int i = 0; i < bars; ++i) {
        // Each bar is a fixed-height column with its content aligned to the end, so its two boxes
        // sit on the bottom. A width of 1 with flex grow 1 gives every bar an equal share.
        Obj* bar = column(chart.bars_row, 2);
        bar->set_width(1);
        bar->set_flex_grow(1);
        bar->set_height(height);
        bar->set_flex_align(FlexAlign::End, FlexAlign::Center, FlexAlign::Center);
        Obj* upper = box(bar);
        // Both boxes start at zero height; update_bar_chart sets their heights.
        upper->set_size(kit::pct(100), 0);
        upper->set_style_radius(2);
        upper->set_style_bg_color(theme::green_line);
        upper->set_style_bg_opa(kit::kOpaCover);
        Obj* lower = box(bar);
        lower->set_size(kit::pct(100), 0);
        lower->set_style_radius(2);
        // The lower box gets its colour in update_bar_chart.
        lower->set_style_bg_opa(kit::kOpaCover);
        // The labels row uses the same gap and equal growth as the bars, so each label sits under
        // its bar.
        kit::Label* day = label(chart.labels_row, "", theme::font_body(), theme::text_4);
        day->set_width(1);
        day->set_flex_grow(1);
        day->set_style_text_align(kit::TextAlign::Center);
        day->set_long_mode(kit::Label::LongMode::Clip);
        // The four vectors are filled in step, so one index names a bar, its boxes and its label.
        chart.columns.push_back(bar);
        chart.upper.push_back(upper);
        chart.lower.push_back(lower);
        chart.labels.push_back(day);
    }
}

Obj* device_usage_row(Obj* parent, const std::string& title, const std::string& sub,
                      const std::array<std::string, 4>& cells, bool header) {
    // The header row uses the small font, muted colours and no border. Data rows have a top line
    // to separate them.
    const kit::Font& font = header ? theme::font_small() : theme::font_body();
    Obj* r = row(parent, 12);
    r->set_width(kit::pct(100));
    if (header) {
        r->set_style_pad_ver(2);
    } else {
        r->set_style_pad_ver(7);
        r->set_style_border_side(kit::kBorderTop);
        r->set_style_border_width(1);
        r->set_style_border_color(theme::line_hi);
    }
    Obj* left = column(r, 0);
    left->set_width(1);
    left->set_flex_grow(1);
    dots(label(left, title, font, header ? theme::text_4 : theme::text));
    if (!sub.empty()) dots(label(left, sub, theme::font_body(), theme::text_4));
    // Widths of the direction, time, server and local cells; the cells array has four entries to
    // match.
    static constexpr int32_t kWidths[4] = {110, 80, 80, 80};
    for (size_t i = 0; i < cells.size(); ++i) {
        kit::Label* cell = label(r, cells[i], font, header ? theme::text_4 : theme::text_2);
        cell->set_width(kWidths[i]);
        cell->set_style_text_align(kit::TextAlign::Right);
        cell->set_long_mode(kit::Label::LongMode::Dot);
    }
    return r;
}

// ---------------------------------------------------------------- the page

void App::build_usage_page(Obj* pg) {
    // A fresh UsagePageUi drops the pointers of any earlier build of the page. The stored range is
    // clamped before its first use.
    usage_page = UsagePageUi{};
    UsagePageUi& ui = usage_page;
    ui.page = pg;
    usage_range = clamp_range(usage_range);

    Obj* header = page_header(pg, tr("Usage"), "");
    Obj* ranges = row(header, 2);
    ranges->set_style_pad_all(3);
    ranges->set_style_bg_color(theme::field);
    ranges->set_style_bg_opa(kit::kOpaCover);
    ranges->set_style_border_width(1);
    ranges->set_style_border_color(theme::line_hi);
    ranges->set_style_radius(8);
    for (int i = 0; i < kUsageRangeCount; ++i) {
        Obj* b = pressable(ranges);
        b->set_height(26);
        b->set_style_pad_hor(12);
        b->set_style_radius(6);
        b->set_style_bg_color(theme::panel_hi, kit::kStateChecked);
        b->set_style_bg_opa(kit::kOpaCover, kit::kStateChecked);
        label(b, tr(kRangeNames[i]), theme::font_body(), theme::text_3);
        // A click stores the range and redraws the page; the checked state gives the chosen button
        // its background.
        on_click(b, [this, i] {
            usage_range = i;
            refresh_usage_page();
        });
        ui.range_buttons[static_cast<size_t>(i)] = b;
    }

    // The empty card and the content are both built here; refresh_usage_page shows exactly one of
    // them.
    ui.empty_card = card(pg, 10, 16);
    ui.empty_card->set_width(kit::pct(100));
    label(ui.empty_card, tr("No usage to show yet"), theme::font_body_semibold(), theme::text);
    full_width(label(ui.empty_card, tr("Usage comes from the Qev Connect server. It shows here while this device is on it."),
                     theme::font_body(), theme::text_3))
        ->set_style_margin_top(4);

    Obj* content = column(pg, 14);
    ui.content = content;
    content->set_width(kit::pct(100));

    Obj* figures = row(content, 12);
    figures->set_width(kit::pct(100));
    figures->set_flex_flow(FlexFlow::RowWrap);
    figures->set_style_pad_row(12);
    figures->set_flex_align(FlexAlign::Start, FlexAlign::Start, FlexAlign::Start);
    // refresh_usage_page fills the tiles by index, so this order is the one it relies on.
    ui.tiles[0] = figure_tile(figures, "Connection time");
    ui.tiles[1] = figure_tile(figures, "Data through the server");
    ui.tiles[2] = figure_tile(figures, "Data on the local network");
    ui.tiles[3] = figure_tile(figures, "Sessions");

    Obj* chart_card = usage_card(content, 10);
    ui.chart_heading = heading(chart_card, "", theme::text_4);
    // The chart always has kChartBars bars; shorter ranges hide the oldest ones.
    build_bar_chart(chart_card, kChartBars, kChartHeight, ui.chart);
    Obj* chart_legend = row(chart_card, 18);
    legend_item(chart_legend, theme::green, tr("Through the server"));
    legend_item(chart_legend, theme::green_line, tr("Local network"));

    Obj* split_card = usage_card(content, 8);
    ui.split_heading = heading(split_card, "", theme::text_4);
    Obj* bar = row(split_card, 0);
    bar->set_size(kit::pct(100), 8);
    bar->set_style_radius(4);
    // Clipping keeps the coloured segments inside the bar's rounded ends.
    bar->set_style_clip_corner(true);
    bar->set_style_bg_color(theme::line_strong);
    bar->set_style_bg_opa(kit::kOpaCover);
    bar->set_flex_align(FlexAlign::Start, FlexAlign::Center, FlexAlign::Center);
    ui.split_server = box(bar);
    ui.split_server->set_style_bg_color(theme::green);
    ui.split_server->set_style_bg_opa(kit::kOpaCover);
    ui.split_local = box(bar);
    ui.split_local->set_style_bg_color(theme::green_line);
    ui.split_local->set_style_bg_opa(kit::kOpaCover);
    // The segments start empty; refresh sets their widths as percentages of the bar.
    for (Obj* segment : {ui.split_server, ui.split_local}) segment->set_size(0, kit::pct(100));
    Obj* split_legend = row(split_card, 24);
    ui.split_server_legend = legend_item(split_legend, theme::green, "");
    ui.split_local_legend = legend_item(split_legend, theme::green_line, "");

    Obj* list_card = usage_card(content, 6);
    heading(list_card, tr("Devices this month"), theme::text_4);
    ui.connection_list = column(list_card, 0);
    ui.connection_list->set_width(kit::pct(100));

    refresh_usage_page();
}

// Does nothing before the page is built. The figures show only when usage is present and has
// details; otherwise the empty card shows.
void App::refresh_usage_page() {
    UsagePageUi& ui = usage_page;
    if (!ui.content) return;
    const bool something = usage.present && usage.has_details;
    set_shown(ui.content, something);
    set_shown(ui.empty_card, !something);
    const int range = clamp_range(usage_range);
    // The range buttons are updated even when there is nothing to show.
    for (int i = 0; i < kUsageRangeCount; ++i) {
        Obj* b = ui.range_buttons[static_cast<size_t>(i)];
        b->set_state(kit::kStateChecked, i == range);
        if (kit::Label* l = button_label(b)) l->set_style_text_color(i == range ? theme::text : theme::text_3);
    }
    if (!something) return;

    const UsagePeriod p = usage_period(usage, range);
    set_text(ui.tiles[0].value, format_usage_time(p.seconds));
    set_text(ui.tiles[0].sub, tr("Both ways, every path"));
    set_text(ui.tiles[1].value, format_bytes(p.server_bytes));
    set_text(ui.tiles[1].sub, "");
    set_text(ui.tiles[2].value, format_bytes(p.local_bytes));
    set_text(ui.tiles[2].sub, tr("Straight between the devices"));
    set_text(ui.tiles[3].value, std::to_string(p.sessions));
    set_text(ui.tiles[3].sub, tr(kRangeWords[range]));

    const bool month = range == kRangeMonth;
    set_text(ui.chart_heading,
             upper_tr(tr(month ? "Last 31 days · connection time" : "Last 7 days · connection time")));
    update_bar_chart(ui.chart, month ? kChartBars : kShortChartDays);

    const DataSplit split = data_split(p.server_bytes, p.local_bytes);
    // The total uses a saturating sum, so two very large counts cannot wrap to a small one.
    set_text(ui.split_heading, upper_tr(fill_ab(tr("Data {a} · {b} in all"), tr(kRangeWords[range]),
                                                format_bytes(saturating_add(p.server_bytes, p.local_bytes)))));
    ui.split_server->set_width(kit::pct(split.server_percent));
    ui.split_local->set_width(kit::pct(split.local_percent));
    set_text(ui.split_server_legend, fill_ab(tr("Through the server {a} ({b})"), format_bytes(p.server_bytes),
                                             std::to_string(split.server_percent) + "%"));
    set_text(ui.split_local_legend, fill_ab(tr("Local network {a} ({b})"), format_bytes(p.local_bytes),
                                            std::to_string(split.local_percent) + "%"));

    // The list is rebuilt on each refresh: a header row, then one row per session of the month.
    ui.connection_list->clean();
    if (usage.sessions.empty()) {
        full_width(label(ui.connection_list, tr("No connections this month."), theme::font_body_medium(),
                         theme::text_3));
        return;
    }
    device_usage_row(ui.connection_list, tr("Device"), "", {tr("Direction"), tr("Time"), tr("Server"), tr("Local network")},
                     true);
    for (const UsageSession& s : usage.sessions)
        device_usage_row(ui.connection_list, connection_title(s), connection_sub_line(s),
                         {connection_direction(s.direction), format_usage_time(s.seconds), format_bytes(s.server_bytes),
                          format_bytes(s.local_bytes)},
                         false);
}

// Only the rightmost c bars are shown, with c clamped to the bar count. Days are aligned from the
// end, so the last bar is the newest entry. For example, with 31 bars, c = 7 and 5 entries, bars
// 24 to 30 show: the first two are empty and bar 26 takes entry 0.
void App::update_bar_chart(BarChart& chart, int days) {
    const int bars = static_cast<int>(chart.columns.size());
    const int c = std::clamp(days, 0, bars);
    for (int i = 0; i < bars; ++i) {
        set_shown(chart.columns[static_cast<size_t>(i)], i >= bars - c);
        set_shown(chart.labels[static_cast<size_t>(i)], i >= bars - c);
    }
    const double scale = chart_scale_seconds(usage.days, c);
    const std::vector<std::string> labels = chart_day_labels(c, std::time(nullptr));
    const int entries = static_cast<int>(usage.days.size());
    for (int k = 0; k < c; ++k) {
        const size_t bar = static_cast<size_t>(bars - c + k);
        const int entry = entries - c + k;
        const BarSegments h = entry < 0 ? BarSegments{} : bar_segments(usage.days[static_cast<size_t>(entry)],
                                                                        chart.height, scale);
        // The lower box is the green one, the colour the legend gives to data through the server.
        chart.lower[bar]->set_height(h.lower);
        chart.lower[bar]->set_style_bg_color(theme::green);
        chart.upper[bar]->set_height(h.upper);
        set_text(chart.labels[bar], labels[static_cast<size_t>(k)]);
    }
}

}  // namespace remote::ui
