// The desktop application's record of its own connection times: one entry
// per finished session (viewing and hosting), in "usage.tsv" of the
// configuration folder, about a week of history.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace remote {

struct UsageEntry {
    int64_t start = 0;    // seconds since 1970 (UTC) when the session began
    int64_t seconds = 0;  // its length, always above 0

    bool operator==(const UsageEntry&) const = default;
};

// Entries that started more than this long before now go at the next add.
inline constexpr int64_t kUsageKeepSeconds = 8 * 86400;
// The span the week figures count.
inline constexpr int64_t kUsageWeekSeconds = 7 * 86400;

class UsageLog {
public:
    // Seconds since 1970; the wall clock unless a test sets its own.
    using Clock = std::function<int64_t()>;

    UsageLog();
    explicit UsageLog(Clock clock);

    // Takes folder + "/usage.tsv" as the file and its entries in place of
    // the ones held (a missing or unreadable file, or one that is not a
    // regular file of this user, gives none). Of a file over 1 MiB the whole
    // lines of its last MiB are read: the newest entries.
    void load(const std::string& folder);
    // Records one finished session: nothing happens before load or when
    // seconds is 0 or less. The file is read again first, so entries that
    // another process of the same folder added since load are kept; entries
    // that started more than kUsageKeepSeconds ago are dropped and the rest
    // are written. A file that this read found only in part is first kept
    // as usage.tsv.bad. A failed write keeps the entry in memory and it is
    // written with the next add.
    void add(int64_t start, int64_t seconds);

    // The sum of the lengths (capped at INT64_MAX) and the number of the
    // entries that started at most kUsageWeekSeconds before now.
    int64_t week_seconds() const;
    uint32_t week_count() const;

    const std::vector<UsageEntry>& entries() const { return entries_; }
    const std::string& path() const { return path_; }

private:
    Clock clock_;
    std::string path_;
    std::vector<UsageEntry> entries_;
    // Entries added here whose write has not succeeded yet.
    std::vector<UsageEntry> unsaved_;
};

// The usage.tsv text of entries, and the entries read from such a text:
// decimal numbers separated by any white space, taken two at a time; reading
// stops at the first pair that is not two numbers, and pairs whose seconds
// are 0 or less are skipped.
std::string format_usage_log(const std::vector<UsageEntry>& entries);
std::vector<UsageEntry> parse_usage_log(const std::string& text);

}  // namespace remote
