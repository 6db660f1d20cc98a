#include "app/usage_log.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>

#include "app/file_write.h"

namespace remote {

namespace {

// A week of sessions is a few kilobytes; only this much of a file is read.
constexpr size_t kMaxUsageFile = 1 << 20;

int64_t wall_clock_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next white-space separated word from pos; false at the end.
bool next_word(const std::string& text, size_t& pos, std::string_view& word) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    const size_t begin = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    word = std::string_view(text).substr(begin, pos - begin);
    return true;
}

bool parse_number(std::string_view word, int64_t& value) {
    const char* end = word.data() + word.size();
    const auto result = std::from_chars(word.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

// The newest part of the file (its entries are in the order they were
// added): beyond the size limit the text starts at the first whole line
// within the last kMaxUsageFile bytes.
OwnFile read_usage_file(const std::string& path) { return read_own_file(path, kMaxUsageFile, KeepPart::tail); }

}  // namespace

std::string format_usage_log(const std::vector<UsageEntry>& entries) {
    std::string text;
    for (const UsageEntry& e : entries) text += std::to_string(e.start) + "\t" + std::to_string(e.seconds) + "\n";
    return text;
}

std::vector<UsageEntry> parse_usage_log(const std::string& text) {
    std::vector<UsageEntry> entries;
    size_t pos = 0;
    std::string_view start_word, seconds_word;
    while (next_word(text, pos, start_word) && next_word(text, pos, seconds_word)) {
        UsageEntry e;
        if (!parse_number(start_word, e.start) || !parse_number(seconds_word, e.seconds)) break;
        if (e.seconds > 0) entries.push_back(e);
    }
    return entries;
}

UsageLog::UsageLog() : UsageLog(wall_clock_seconds) {}

UsageLog::UsageLog(Clock clock) : clock_(std::move(clock)) {}

void UsageLog::load(const std::string& folder) {
    path_ = folder + "/usage.tsv";
    entries_.clear();
    unsaved_.clear();
    entries_ = parse_usage_log(read_usage_file(path_).text);
}

void UsageLog::add(int64_t start, int64_t seconds) {
    if (seconds <= 0 || path_.empty()) return;
    // Another process of the folder may have written since: its entries are
    // taken from the file, ours that never reached it are put back.
    const OwnFile file = read_usage_file(path_);
    if (file.found) {
        entries_ = parse_usage_log(file.text);
        entries_.insert(entries_.end(), unsaved_.begin(), unsaved_.end());
    }
    const UsageEntry entry{start, seconds};
    entries_.push_back(entry);
    unsaved_.push_back(entry);
    const int64_t oldest = clock_() - kUsageKeepSeconds;
    const auto too_old = [oldest](const UsageEntry& e) { return e.start < oldest; };
    std::erase_if(entries_, too_old);
    std::erase_if(unsaved_, too_old);
    // A file read only in part is kept aside before it is written over.
    if (set_aside_cut_file(path_, file) && write_file_atomic(path_, format_usage_log(entries_))) unsaved_.clear();
}

int64_t UsageLog::week_seconds() const {
    const int64_t oldest = clock_() - kUsageWeekSeconds;
    int64_t sum = 0;
    for (const UsageEntry& e : entries_) {
        if (e.start < oldest) continue;
        // A damaged file may hold lengths that do not add up in 64 bits.
        if (e.seconds > std::numeric_limits<int64_t>::max() - sum) return std::numeric_limits<int64_t>::max();
        sum += e.seconds;
    }
    return sum;
}

uint32_t UsageLog::week_count() const {
    const int64_t oldest = clock_() - kUsageWeekSeconds;
    uint32_t count = 0;
    for (const UsageEntry& e : entries_)
        if (e.start >= oldest) ++count;
    return count;
}

}  // namespace remote
