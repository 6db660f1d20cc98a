// The usage log: its file, the eight days it keeps and the week it counts.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "app/usage_log.h"
#include "tests/support/temp_dir.h"

namespace remote {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A fixed current time in seconds; every test places its entries relative to it, and each clock
// starts from it.
constexpr int64_t kNow = 1'800'000'000;
// Seconds in one day; the eight-day keeping limit and the seven-day week below are multiples of
// it.
constexpr int64_t kDay = 86400;

// The lambda captures the caller's variable by reference, so each call of the clock returns
// whatever that variable holds at that moment. A test moves time by changing its local `now`, and
// that variable must outlive the log that holds the clock.
UsageLog::Clock fixed_clock(const int64_t& now) {
    return [&now] { return now; };
}

// One parsing case: a label printed on failure, the raw file text, and the entries parse_usage_log
// must return for it.
struct ParseCase {
    const char* name;
    std::string text;
    std::vector<UsageEntry> expected;
};

// Pairs are separated by any white space. A pair with zero or negative seconds is skipped, but a
// negative start is kept. The first token that is not a whole 64-bit number stops the reading and
// keeps only the pairs before it, so "100\t5.5" yields nothing at all.
TEST(UsageLogFile, PairsReadAcrossAnyWhiteSpace) {
    const std::vector<ParseCase> cases = {
        {"tabs and line feeds", "100\t5\n200\t6\n", {{100, 5}, {200, 6}}},
        {"blanks", "100 5 200 6", {{100, 5}, {200, 6}}},
        {"line breaks", "100\n5\r\n200\n\n6\n", {{100, 5}, {200, 6}}},
        {"mixed, no final line feed", " \t100\v5\f200 \t 6", {{100, 5}, {200, 6}}},
        {"zero and negative seconds skipped", "100\t0\n200\t-4\n300\t7\n", {{300, 7}}},
        {"negative start kept", "-50\t9\n", {{-50, 9}}},
        {"a damaged pair ends the reading", "100\t5\n200\tx\n300\t6\n", {{100, 5}}},
        {"a number with trailing letters ends it", "100\t5\n200\t6s\n300\t6\n", {{100, 5}}},
        {"a fraction ends it", "100\t5.5\n300\t6\n", {}},
        {"a number beyond 64 bits ends it", "100\t5\n99999999999999999999\t6\n300\t6\n", {{100, 5}}},
        {"a lone last number is left", "100\t5\n200\n", {{100, 5}}},
        {"empty", "", {}},
        {"only blanks", " \n\t\n", {}},
        {"a header line ends it at once", "start\tseconds\n100\t5\n", {}},
    };
    // Each case's label goes with its failure message, so a failing case can be told apart from
    // the others in the one loop.
    for (const ParseCase& c : cases) EXPECT_EQ(parse_usage_log(c.text), c.expected) << c.name;
}

// Formatting writes one "start<TAB>seconds<LF>" line per entry, in the order given, and parsing
// that text gives back the same list.
TEST(UsageLogFile, WrittenAsTabSeparatedLinesAndReadBack) {
    // The entries are deliberately not sorted, and they include a negative start and the largest
    // int64 seconds value, to show both extremes survive formatting and reading.
    const std::vector<UsageEntry> entries = {{kNow - 10, 3}, {-7, std::numeric_limits<int64_t>::max()}, {kNow, 1}};
    const std::string text = format_usage_log(entries);
    EXPECT_EQ(text, std::to_string(kNow - 10) + "\t3\n-7\t9223372036854775807\n" + std::to_string(kNow) + "\t1\n");
    EXPECT_EQ(parse_usage_log(text), entries);
}

// load looks for usage.tsv inside the folder it is given, and path() reports that full file name.
TEST(UsageLog, LoadReadsTheFolderFileAndAMissingFileGivesNone) {
    TempDir dir;
    int64_t now = kNow;
    UsageLog log(fixed_clock(now));
    write_file(dir.file("usage.tsv"), "1 2\n3 4\n");
    log.load(dir.path());
    EXPECT_EQ(log.path(), dir.file("usage.tsv"));
    EXPECT_EQ(log.entries(), (std::vector<UsageEntry>{{1, 2}, {3, 4}}));

    // A second load replaces what the first one read: with the file gone, the list is empty rather
    // than still holding {1, 2} and {3, 4}.
    std::filesystem::remove(dir.file("usage.tsv"));
    log.load(dir.path());
    EXPECT_TRUE(log.entries().empty());
}

// add: what it keeps and what it writes; the file starts with one entry of
// each age given.
struct AddCase {
    const char* name;
    std::vector<UsageEntry> before;
    UsageEntry added;
    std::vector<UsageEntry> after;  // in memory and in the file
};

// Age is measured from the clock, not from the added entry. The limit is inclusive: kNow - 8 *
// kDay is kept, while one second older is dropped. The added entry is judged by the same rule.
TEST(UsageLog, AddDropsWhatIsOlderThanEightDays) {
    const std::vector<AddCase> cases = {
        {"nine days old goes", {{kNow - 9 * kDay, 5}}, {kNow - 60, 60}, {{kNow - 60, 60}}},
        {"exactly eight days stays", {{kNow - 8 * kDay, 5}}, {kNow - 60, 60}, {{kNow - 8 * kDay, 5}, {kNow - 60, 60}}},
        {"one second past eight days goes", {{kNow - 8 * kDay - 1, 5}}, {kNow, 1}, {{kNow, 1}}},
        {"order of adding kept", {{kNow - 10, 1}, {kNow - 500, 2}}, {kNow - 1000, 3},
         {{kNow - 10, 1}, {kNow - 500, 2}, {kNow - 1000, 3}}},
        {"the added entry itself may be too old", {{kNow - 10, 1}}, {kNow - 9 * kDay, 9}, {{kNow - 10, 1}}},
    };
    // Each case gets a fresh folder and log, so one case's file cannot leak into the next.
    for (const AddCase& c : cases) {
        TempDir dir;
        int64_t now = kNow;
        // The file is seeded through format_usage_log, so load reads back exactly the case's
        // before list.
        write_file(dir.file("usage.tsv"), format_usage_log(c.before));
        UsageLog log(fixed_clock(now));
        log.load(dir.path());
        log.add(c.added.start, c.added.seconds);
        EXPECT_EQ(log.entries(), c.after) << c.name;
        // After add, the file holds exactly the in-memory list, pruned entries included in the
        // rewrite.
        EXPECT_EQ(read_file(dir.file("usage.tsv")), format_usage_log(c.after)) << c.name;
    }
}

// Pruning happens only when add actually writes. Neither load nor week_count removes the
// twenty-day-old entry.
TEST(UsageLog, OldEntriesStayUntilTheNextAdd) {
    TempDir dir;
    int64_t now = kNow;
    write_file(dir.file("usage.tsv"), format_usage_log({{kNow - 20 * kDay, 5}}));
    UsageLog log(fixed_clock(now));
    log.load(dir.path());
    EXPECT_EQ(log.entries().size(), 1u);
    // week_count skips the old entry even though the log still holds it.
    EXPECT_EQ(log.week_count(), 0u);
    // An add of zero seconds changes nothing, so it prunes nothing either.
    log.add(kNow, 0);
    EXPECT_EQ(log.entries().size(), 1u);
}

// An add with zero or negative seconds, or one made before any load, leaves both memory and the
// file untouched.
TEST(UsageLog, AddThatChangesNothingWritesNothing) {
    struct Case {
        const char* name;
        bool loaded;
        int64_t seconds;
    };
    const std::vector<Case> cases = {
        {"zero seconds", true, 0},
        {"negative seconds", true, -30},
        {"before load", false, 30},
    };
    for (const Case& c : cases) {
        TempDir dir;
        int64_t now = kNow;
        // The file is unparseable on purpose: a rewrite would replace it, so its survival shows no
        // write happened.
        const std::string original = "garbage that is kept\n";
        write_file(dir.file("usage.tsv"), original);
        UsageLog log(fixed_clock(now));
        if (c.loaded) log.load(dir.path());
        log.add(kNow - 100, c.seconds);
        // Loaded or not, the list is empty: the garbage parses to no entries, and the add itself
        // kept nothing.
        EXPECT_TRUE(log.entries().empty()) << c.name;
        EXPECT_EQ(read_file(dir.file("usage.tsv")), original) << c.name;
        // Counting the folder's entries shows that no temporary or other file was created beside
        // usage.tsv.
        const auto files = std::distance(std::filesystem::directory_iterator(dir.path()), {});
        EXPECT_EQ(files, 1) << c.name << ": no other file was left";
    }
}

TEST(UsageLog, DamagedRestOfTheFileIsReplacedByWhatWasRead) {
    TempDir dir;
    int64_t now = kNow;
    write_file(dir.file("usage.tsv"), std::to_string(kNow - 50) + "\t5\n???\n" + std::to_string(kNow - 40) + "\t6\n");
    UsageLog log(fixed_clock(now));
    log.load(dir.path());
    log.add(kNow - 10, 7);
    EXPECT_EQ(read_file(dir.file("usage.tsv")), format_usage_log({{kNow - 50, 5}, {kNow - 10, 7}}));
}

// The week starts exactly 7 * kDay before the clock, inclusive. Entries older than that are only
// left out of the figures.
TEST(UsageLog, WeekFiguresCountFromExactlySevenDaysAgo) {
    TempDir dir;
    int64_t now = kNow;
    write_file(dir.file("usage.tsv"), format_usage_log({
                                          {kNow - 7 * kDay - 1, 1000},  // left out
                                          {kNow - 7 * kDay, 200},       // at the limit: counted
                                          {kNow - 6 * kDay, 30},
                                          {kNow - 10, 4},
                                          {kNow - 9 * kDay, 50000},  // left out
                                      }));
    UsageLog log(fixed_clock(now));
    log.load(dir.path());
    // Only three entries fall inside the week: 200 + 30 + 4 = 234 seconds.
    EXPECT_EQ(log.week_seconds(), 234);
    EXPECT_EQ(log.week_count(), 3u);

    // The same log a day later: the week moves with the clock.
    now += kDay;
    // Traced a day later: kNow - 7 * kDay is now eight days old and drops out, while kNow - 6 *
    // kDay is exactly seven days old and counts. That gives 30 + 4 = 34 seconds over two entries.
    EXPECT_EQ(log.week_seconds(), 34);
    EXPECT_EQ(log.week_count(), 2u);
}

// half is 2^62, so two of them already reach 2^63, one past the int64 maximum. The sum must stay
// at the maximum, including after the further 5, while the count still sees all three entries.
TEST(UsageLog, WeekSecondsStopAtTheLargestNumberInsteadOfWrapping) {
    TempDir dir;
    int64_t now = kNow;
    const int64_t half = std::numeric_limits<int64_t>::max() / 2 + 1;
    write_file(dir.file("usage.tsv"), format_usage_log({{kNow, half}, {kNow, half}, {kNow, 5}}));
    UsageLog log(fixed_clock(now));
    log.load(dir.path());
    EXPECT_EQ(log.week_seconds(), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(log.week_count(), 3u);
}

// Two processes of one folder (the main window and a session window, or two
// session windows) each hold a copy: neither add loses the other's entry.
TEST(UsageLog, AddKeepsWhatAnotherCopyWroteSinceLoad) {
    // Two logs share one folder and one clock, standing in for two processes that each hold their
    // own copy.
    TempDir dir;
    int64_t now = kNow;
    UsageLog first(fixed_clock(now));
    UsageLog second(fixed_clock(now));
    // Both load before any file exists, so both start empty.
    first.load(dir.path());
    second.load(dir.path());
    // Each add rereads the file before writing it. second's add therefore keeps first's entry, and
    // first's next add keeps second's, so the adds interleave without loss.
    first.add(kNow - 300, 30);
    second.add(kNow - 200, 20);
    first.add(kNow - 100, 10);
    const std::vector<UsageEntry> all = {{kNow - 300, 30}, {kNow - 200, 20}, {kNow - 100, 10}};
    EXPECT_EQ(read_file(dir.file("usage.tsv")), format_usage_log(all));
    // first's memory also holds second's entry, so add refreshes the in-memory list from the file,
    // not only the file from memory.
    EXPECT_EQ(first.entries(), all);
    EXPECT_EQ(first.week_count(), 3u);
}

// When the write fails, the new entry stays in memory and is merged into the file by the next add
// that can write.
TEST(UsageLog, FailedWriteKeepsTheEntryForTheNextAdd) {
    TempDir dir;
    int64_t now = kNow;
    write_file(dir.file("usage.tsv"), format_usage_log({{kNow - 500, 50}}));
    UsageLog log(fixed_clock(now));
    log.load(dir.path());
    // A folder in place of the file: it can be neither read nor replaced.
    std::filesystem::remove(dir.file("usage.tsv"));
    // A directory at the file's name makes add unable to read it or replace it.
    std::filesystem::create_directory(dir.file("usage.tsv"));
    log.add(kNow - 400, 40);
    // Even with the write failing, memory keeps both the loaded entry and the new one, and the
    // week figures count them: 50 + 40 = 90.
    EXPECT_EQ(log.entries(), (std::vector<UsageEntry>{{kNow - 500, 50}, {kNow - 400, 40}}));
    EXPECT_EQ(log.week_seconds(), 90);

    // The file is back (another process wrote it): the unwritten entry joins it.
    std::filesystem::remove(dir.file("usage.tsv"));
    // The file now holds only another writer's entry, and kNow - 500 is gone from it.
    write_file(dir.file("usage.tsv"), format_usage_log({{kNow - 450, 45}}));
    // The merge takes the file's entries, then the still unwritten kNow - 400, then the new one.
    // kNow - 500 leaves memory because the reread file no longer has it.
    log.add(kNow - 300, 30);
    const std::vector<UsageEntry> expected = {{kNow - 450, 45}, {kNow - 400, 40}, {kNow - 300, 30}};
    EXPECT_EQ(log.entries(), expected);
    EXPECT_EQ(read_file(dir.file("usage.tsv")), format_usage_log(expected));

    // Written now: a later add does not write it twice.
    log.add(kNow - 200, 20);
    // Four entries, not five: once written, kNow - 400 is no longer held back as unwritten, so it
    // is not added again.
    EXPECT_EQ(parse_usage_log(read_file(dir.file("usage.tsv"))).size(), 4u);
}

// load reads only the last 2^20 bytes of the file and throws away the partial line at the start of
// that window.
TEST(UsageLog, OnlyTheLastMegabyteIsReadAndNoNumberIsCut) {
    TempDir dir;
    int64_t now = kNow;
    // Lines of 20 bytes after an oldest one; the limit falls inside a number.
    const std::string line = std::to_string(kNow - 5) + "\t12345678\n";
    ASSERT_EQ(line.size(), 20u);
    // The oldest line is 13 bytes, and its 9-second entry must not appear in what is read.
    std::string text = std::to_string(kNow - 6) + "\t1\n";
    while (text.size() < (1u << 20) + 7) text += line;
    const std::string newest = std::to_string(kNow - 4) + "\t9\n";
    text += newest;
    write_file(dir.file("usage.tsv"), text);
    UsageLog log(fixed_clock(now));
    log.load(dir.path());
    // An assert first, so the back() and indexing below never run on an empty list.
    ASSERT_FALSE(log.entries().empty());
    // The newest entry is read, the oldest is not, and no number is cut.
    EXPECT_EQ(log.entries().back(), (UsageEntry{kNow - 4, 9}));
    // Every entry but the last is the 20-byte line, so neither the oldest line nor a fragment of
    // the cut number was read.
    for (size_t i = 0; i + 1 < log.entries().size(); ++i) ASSERT_EQ(log.entries()[i], (UsageEntry{kNow - 5, 12345678}));
    // (2^20 - 13) / 20 = 52428 whole lines fit after the newest; the 3 bytes left over are the cut
    // fragment. Adding the newest gives 52429 entries.
    EXPECT_EQ(log.entries().size(), ((1u << 20) - newest.size()) / line.size() + 1);
}

}  // namespace
}  // namespace remote
