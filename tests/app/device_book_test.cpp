// The device book file, its operations, thumbnails and the relative day text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/device_book.h"
#include "tests/support/temp_dir.h"

namespace remote {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// The parameters come in a different order from DeviceEntry's fields: id, time, starred, recent
// first, so that the host and custom names can default to empty at the end.
DeviceEntry entry(const std::string& id, int64_t t, bool starred, bool recent, const std::string& host = "",
                  const std::string& custom = "") {
    return DeviceEntry{id, host, t, starred, recent, custom};
}

// The columns are id, time, starred, host name, custom name and recent. A missing recent column
// counts as recent. An unreadable time becomes 0.
TEST(DeviceBookFile, LinesReadByColumns) {
    const auto entries = parse_device_book(
        "111222333\t500\t1\tpc-a\t\t0\n"         // starred, not recent, no custom name
        "five\t400\t0\thost\tmine\n"             // five columns: recent
        "two\t300\n"                              // two columns: skipped
        "\t300\t0\th\tc\t1\n"                     // empty id: skipped
        "three-only\t200\t0\n"                    // three columns: recent, no names
        "notime\tabc\t0\th\tc\t1\n"               // time 0: last
        "crlf\t450\t1\th\tc\t1\r\n"               // a carriage return at the end goes
        "rest\t100\t0\th\tc\t0\textra\n");        // column six takes the rest: not "0"
    // Entries come back newest first (500, 450, 400, 200, 100, 0), not in file order. The lines
    // with fewer than three columns or an empty id are left out.
    const std::vector<DeviceEntry> expected = {
        entry("111222333", 500, true, false, "pc-a"), entry("crlf", 450, true, true, "h", "c"),
        entry("five", 400, false, true, "host", "mine"), entry("three-only", 200, false, true),
        entry("rest", 100, false, true, "h", "c"),      entry("notime", 0, false, true, "h", "c"),
    };
    EXPECT_EQ(entries, expected);
}

// A book written elsewhere is held to what this program writes: names cut
// at a character boundary, ids longer than an address dropped.
TEST(DeviceBookFile, OverlongNamesAreCutAndOverlongIdsDropped) {
    std::string huge;
    for (int i = 0; i < 100000; ++i) huge += "\xc3\xa7";  // "ç", two bytes each
    const std::string longest_id = std::string(255, 'h') + ":47800";
    // huge starts with a two-byte character, so a 256-byte cut is 128 whole characters. longest_id
    // is 255 + 1 + 5 = 261 bytes and is kept; with "0" added it is 262 bytes and that line is
    // dropped.
    const auto entries = parse_device_book("a\t300\t0\t" + huge + "\t" + huge + "\t1\n" +  //
                                           longest_id + "\t200\t0\n" +                        //
                                           longest_id + "0\t100\t1\tpc\t\t1\n");
    const std::vector<DeviceEntry> expected = {
        entry("a", 300, false, true, huge.substr(0, 256), huge.substr(0, 256)),
        entry(longest_id, 200, false, true),
    };
    EXPECT_EQ(entries, expected);
}

TEST(DeviceBookFile, EqualTimesKeepFileOrderAndNamesWithTabsStayWhole) {
    TempDir dir;
    // b and a share the time 7, and c is newest. The sort keeps b before a, as in the file.
    write_file(dir.file("devices.tsv"), "b\t7\t0\t\t\t1\na\t7\t0\t\t\t1\nc\t9\t0\t\t\t1\n");
    DeviceBook book;
    book.load(dir.path());
    ASSERT_EQ(book.entries().size(), 3u);
    EXPECT_EQ(book.entries()[0].id, "c");
    EXPECT_EQ(book.entries()[1].id, "b");
    EXPECT_EQ(book.entries()[2].id, "a");

    // Tab, carriage return and line feed each become a space, so "\r\n" leaves two spaces. rename
    // saves at once, which the second book reads back.
    book.rename("a", "my\tdesk\r\nname");
    DeviceBook again;
    again.load(dir.path());
    EXPECT_EQ(again.entries()[2].custom_name, "my desk  name");
    // The file is rewritten in the book's order. Each entry's recent flag is written as a sixth
    // column.
    EXPECT_EQ(read_file(dir.file("devices.tsv")), "c\t9\t0\t\t\t1\nb\t7\t0\t\t\t1\na\t7\t0\t\tmy desk  name\t1\n");
}

TEST(DeviceBookFile, MissingFileGivesEmptyBookAndAnOversizedOneItsFirstLines) {
    TempDir dir;
    DeviceBook book;
    book.load(dir.path());
    EXPECT_TRUE(book.entries().empty());
    EXPECT_EQ(book.path(), dir.file("devices.tsv"));

    std::string big = "x\t1\t1\t\t\t1\n";
    // 5 << 20 is 5 MiB of '#' after one good line. Loading still yields that line's entry.
    big += std::string(5 << 20, '#');
    write_file(dir.file("devices.tsv"), big);
    book.load(dir.path());
    ASSERT_EQ(book.entries().size(), 1u);
    EXPECT_EQ(book.entries()[0].id, "x");
    EXPECT_TRUE(book.entries()[0].starred);
}

TEST(DeviceBook, SaveBeforeLoadFails) {
    DeviceBook book;
    // Before load the book has no path, so neither save nor remove can write anything.
    EXPECT_FALSE(book.save());
    EXPECT_FALSE(book.remove("x"));
}

// A book in a fresh folder whose clock the test moves.
struct BookFixture {
    TempDir dir;
    int64_t now = 1000;
    // The clock reads now each time it is called, so moving now between calls sets each recorded
    // time. The lambda captures this, so the fixture must not be copied. dir and now are declared
    // before book, so both exist before book is made.
    DeviceBook book{[this] { return now; }};
    BookFixture() { book.load(dir.path()); }
    // A second book loaded from the same folder shows what was actually saved.
    std::vector<DeviceEntry> on_disk() const {
        DeviceBook other;
        other.load(dir.path());
        return other.entries();
    }
};

TEST(DeviceBook, RecordingKeepsStarAndNamesAndMovesToFront) {
    BookFixture f;
    f.book.record_connection("a", "host-a");
    f.now = 1001;
    f.book.record_connection("b", "host-b");
    f.book.set_starred("a", true);
    f.book.rename("a", "  office  ");
    f.now = 1002;
    // The entry moves to the front with the new time. The star, the trimmed custom name and the
    // stored host name all stay.
    f.book.record_connection("a", "");  // an empty reported name keeps the stored one
    const std::vector<DeviceEntry> expected = {entry("a", 1002, true, true, "host-a", "office"),
                                               entry("b", 1001, false, true, "host-b")};
    EXPECT_EQ(f.book.entries(), expected);
    EXPECT_EQ(f.on_disk(), expected);
}

// Starred entries do not count toward the 30 recent ones. At 1 + 30 entries, recording d30 drops
// the oldest unstarred entry, d0, so the size stays 31.
TEST(DeviceBook, ThirtyRecentDevicesAreKeptStarredOnesDoNotCount) {
    BookFixture f;
    f.book.record_connection("starred", "");
    f.book.set_starred("starred", true);
    for (int i = 0; i < 30; ++i) {
        ++f.now;
        f.book.record_connection("d" + std::to_string(i), "");
    }
    ASSERT_EQ(f.book.entries().size(), 31u);
    ++f.now;
    f.book.record_connection("d30", "");
    const auto& e = f.book.entries();
    ASSERT_EQ(e.size(), 31u);
    EXPECT_EQ(e.front().id, "d30");
    EXPECT_TRUE(std::none_of(e.begin(), e.end(), [](const DeviceEntry& x) { return x.id == "d0"; }));
    EXPECT_TRUE(std::any_of(e.begin(), e.end(), [](const DeviceEntry& x) { return x.id == "starred"; }));
    EXPECT_EQ(f.on_disk().size(), 31u);
}

TEST(DeviceBook, StarAndForgetDropOnlyWhatIsNeitherStarredNorRecent) {
    BookFixture f;
    f.book.record_connection("a", "");
    f.book.set_starred("a", true);
    // The return values expected here are false when forgetting leaves a starred entry, true when
    // unstarring drops an entry that is neither starred nor recent, and false for an unknown id.
    EXPECT_FALSE(f.book.forget_recent("a"));  // starred: kept, not recent any more
    ASSERT_EQ(f.book.entries().size(), 1u);
    EXPECT_FALSE(f.book.entries()[0].recent);
    EXPECT_TRUE(f.book.set_starred("a", false));  // neither: dropped
    EXPECT_TRUE(f.book.entries().empty());
    EXPECT_FALSE(f.book.set_starred("absent", true));  // no entry is made
    EXPECT_TRUE(f.book.entries().empty());
    EXPECT_TRUE(f.on_disk().empty());
}

TEST(DeviceBook, RenameTrimsBlanksOnlyAndRemoveDropsEveryCopy) {
    BookFixture f;
    f.book.record_connection("a", "");
    f.book.rename("a", "  name with\tinside  ");
    // Only blanks at the two ends are trimmed; a tab inside the name stays in memory. A name made
    // only of blanks becomes empty.
    EXPECT_EQ(f.book.entries()[0].custom_name, "name with\tinside");
    f.book.rename("a", "    ");
    EXPECT_EQ(f.book.entries()[0].custom_name, "");

    // The file holds the id x twice, and remove drops both copies.
    write_file(f.dir.file("devices.tsv"), "x\t5\t1\t\t\t1\nx\t4\t0\t\t\t1\ny\t3\t0\t\t\t1\n");
    f.book.load(f.dir.path());
    EXPECT_TRUE(f.book.remove("x"));
    EXPECT_EQ(f.on_disk(), std::vector<DeviceEntry>{entry("y", 3, false, true)});
}

TEST(DeviceBook, LongNamesAreCutAtACharacterBoundary) {
    BookFixture f;
    std::string huge = "a";
    for (int i = 0; i < 200000; ++i) huge += "\xc3\xa7";  // "ç", two bytes each
    f.book.record_connection("a", huge);
    f.book.rename("a", huge);
    const auto on_disk = f.on_disk();
    ASSERT_EQ(on_disk.size(), 1u);
    // "a" followed by two-byte characters: a 256-byte cut would end inside a character, so the cut
    // falls back to 255 bytes.
    EXPECT_EQ(on_disk[0].host_name, huge.substr(0, 255));
    EXPECT_EQ(on_disk[0].custom_name, huge.substr(0, 255));
}

// Four bytes per pixel. i * 7 cut to 8 bits gives bytes that vary, so a reordered or truncated
// copy would not compare equal.
std::vector<uint8_t> picture(int w, int h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
    return p;
}

TEST(Thumbnails, PathNamesAreSafeForAnyId) {
    // Every byte other than a letter or digit becomes "_"; such names end in
    // "-" and a hash of 16 hex digits.
    const struct {
        const char* id;
        const char* stem;
    } cases[] = {
        {"123456789", "123456789"},
        {"OfficePC", "OfficePC"},
        {"192.168.1.5:47800", "192_168_1_5_47800-"},
        {"../../etc/passwd", "______etc_passwd-"},
        {"a\xc3\xa7/\n", "a____-"},
    };
    for (const auto& c : cases) {
        const std::string path = thumbnail_path("/c", c.id);
        const std::string stem = c.stem;
        // "/c/thumbs/" is 10 bytes and ".bgra" is 5, so rest is whatever lies between the stem and
        // the extension. For example "123456789" gives "/c/thumbs/123456789.bgra", so rest is
        // empty. "a\xc3\xa7/\n" keeps 'a' and turns its four other bytes into "____".
        ASSERT_EQ(path.rfind("/c/thumbs/" + stem, 0), 0u) << path;
        ASSERT_EQ(path.substr(path.size() - 5), ".bgra") << path;
        const std::string rest = path.substr(10 + stem.size(), path.size() - 15 - stem.size());
        if (stem.back() == '-') {
            EXPECT_EQ(rest.size(), 16u) << path;
            EXPECT_EQ(rest.find_first_not_of("0123456789abcdef"), std::string::npos) << path;
        } else {
            EXPECT_EQ(rest, "") << path;
        }
    }
}

TEST(Thumbnails, TwoIdsNeverShareAFile) {
    // Ids that only differ in the bytes a file name cannot keep, and an id
    // that looks like the replaced form of another.
    const char* ids[] = {"10.0.0.5:47800", "10.0.0.5.47800", "10_0_0_5_47800", "10:0:0:5:47800",
                         "10005478",       "host-a",         "host.a",         "host_a",
                         "hosta",          "a",              "a.",             "a_"};
    std::set<std::string> paths;
    for (const char* id : ids) EXPECT_TRUE(paths.insert(thumbnail_path("/c", id)).second) << id;

    TempDir dir;
    const auto one = picture(4, 4);
    auto other = one;
    // Flipping one byte makes the two pictures differ, so loading the wrong file would show.
    other[0] ^= 0xFF;
    ASSERT_TRUE(save_thumbnail(dir.path(), "10.0.0.5:47800", one, 4, 4));
    ASSERT_TRUE(save_thumbnail(dir.path(), "10.0.0.5.47800", other, 4, 4));
    std::vector<uint8_t> got;
    int w = 0, h = 0;
    ASSERT_TRUE(load_thumbnail(dir.path(), "10.0.0.5:47800", got, w, h));
    EXPECT_EQ(got, one);
    delete_thumbnail(dir.path(), "10.0.0.5.47800");
    // Deleting the other id's thumbnail leaves this one readable.
    EXPECT_TRUE(load_thumbnail(dir.path(), "10.0.0.5:47800", got, w, h));
}

TEST(Thumbnails, RoundTripAndLimits) {
    TempDir dir;
    const auto big = picture(640, 480);
    ASSERT_TRUE(save_thumbnail(dir.path(), "123456789", big, 640, 480));
    std::vector<uint8_t> got;
    int w = 0, h = 0;
    ASSERT_TRUE(load_thumbnail(dir.path(), "123456789", got, w, h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(got, big);
    const std::string bytes = read_file(thumbnail_path(dir.path(), "123456789"));
    // The header is "QEVT" followed by width and height as little-endian 16-bit values: 640 =
    // 0x0280 gives 80 02, and 480 = 0x01e0 gives e0 01.
    EXPECT_EQ(bytes.substr(0, 8), std::string("QEVT\x80\x02\xe0\x01", 8));

    // The refused cases are a zero or negative size, width 641 or height 481 (just past 640 by
    // 480), width 65537, and a 15-byte buffer for a 2x2 picture that needs 16. None of them writes
    // a file.
    const struct {
        int w, h;
        size_t size;
    } refused[] = {{0, 10, 0}, {10, 0, 0}, {-1, 10, 40}, {641, 10, 641 * 40}, {10, 481, 10 * 481 * 4},
                   {65537, 1, 65537 * 4}, {2, 2, 15}};
    for (const auto& r : refused)
        EXPECT_FALSE(save_thumbnail(dir.path(), "x", std::vector<uint8_t>(r.size), r.w, r.h)) << r.w << "x" << r.h;
    EXPECT_FALSE(std::filesystem::exists(thumbnail_path(dir.path(), "x")));

    delete_thumbnail(dir.path(), "123456789");
    EXPECT_FALSE(load_thumbnail(dir.path(), "123456789", got, w, h));
    delete_thumbnail(dir.path(), "123456789");  // missing: nothing happens
}

TEST(Thumbnails, MalformedFilesAreRefused) {
    TempDir dir;
    const std::string path = thumbnail_path(dir.path(), "d");
    std::filesystem::create_directories(dir.file("thumbs"));
    const std::string px(2 * 2 * 4, 'p');
    // "\x81\x02" is 0x0281 = 641, just past the width limit. Bytes after the pixel data are
    // ignored, but a single missing pixel byte fails the load.
    const struct {
        const char* name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"good, trailing bytes ignored", std::string("QEVT\x02\x00\x02\x00", 8) + px + "tail", true},
        {"short header", "QEVT\x02", false},
        {"wrong magic", std::string("QEVX\x02\x00\x02\x00", 8) + px, false},
        {"width 641", std::string("QEVT\x81\x02\x0a\x00", 8) + std::string(641 * 10 * 4, 'p'), false},
        {"height 0", std::string("QEVT\x0a\x00\x00\x00", 8), false},
        {"cut short", std::string("QEVT\x02\x00\x02\x00", 8) + px.substr(1), false},
    };
    for (const auto& c : cases) {
        write_file(path, c.bytes);
        std::vector<uint8_t> got;
        int w = 0, h = 0;
        EXPECT_EQ(load_thumbnail(dir.path(), "d", got, w, h), c.ok) << c.name;
    }
}

// Sets the local time zone for one test.
class ScopedTimeZone {
public:
    // tzset makes the C library read TZ again. Without it, mktime and the code under test could
    // keep the earlier zone.
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

int64_t local_time(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // -1 lets mktime decide from the date whether daylight saving applies. The result is in
    // seconds since the epoch.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

TEST(RelativeDayText, CalendarDaysOfLocalTime) {
    // Central European time with its daylight-saving rules, written out so
    // that no zone database is needed.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The POSIX TZ string means one hour east of UTC, with summer time from the last Sunday of
    // March to the last Sunday of October at 03:00. Days are counted by local calendar date, not
    // by 24-hour spans: 23:59 to 00:01 is "yesterday", and 7 June 23:00 to 10 June 01:00 is 26
    // hours yet "3 days ago".
    const struct {
        const char* name;
        int64_t t, now;
        const char* text;
    } cases[] = {
        {"earlier today", local_time(2026, 6, 10, 8, 5), local_time(2026, 6, 10, 20, 0), "today 08:05"},
        {"just before midnight", local_time(2026, 6, 9, 23, 59), local_time(2026, 6, 10, 0, 1), "yesterday"},
        {"future", local_time(2026, 6, 12, 9, 30), local_time(2026, 6, 10, 0, 1), "today 09:30"},
        {"three days", local_time(2026, 6, 7, 23, 0), local_time(2026, 6, 10, 1, 0), "3 days ago"},
        // 29 March 2026 has 23 hours, 25 October 2026 has 25.
        {"across spring change", local_time(2026, 3, 28, 23, 30), local_time(2026, 3, 29, 0, 30), "yesterday"},
        {"across autumn change", local_time(2026, 10, 24, 23, 30), local_time(2026, 10, 25, 23, 30), "yesterday"},
        {"week across spring", local_time(2026, 3, 25, 12, 0), local_time(2026, 4, 1, 12, 0), "7 days ago"},
    };
    // A time later than now on another day is still shown as "today" with its clock time.
    for (const auto& c : cases) EXPECT_EQ(relative_day_text(c.t, c.now), c.text) << c.name;
}

TEST(RelativeDayText, TemplatesAreTranslatedBeforeFilling) {
    ScopedTimeZone zone("UTC0");
    const auto tr = [](const std::string& text) -> std::string {
        if (text == "today %02d:%02d") return "bugün %02d:%02d";
        if (text == "yesterday") return "dün";
        if (text == "%ld days ago") return "%ld gün önce";
        return text;
    };
    // 5 * 3600 + 7 * 60 is 05:07 UTC and now is 20:00 on the same day, so the translated "today"
    // template is filled in with 05 and 07.
    EXPECT_EQ(relative_day_text(3600 * 5 + 60 * 7, 3600 * 20, tr), "bugün 05:07");
    EXPECT_EQ(relative_day_text(0, 86400, tr), "dün");
    // Times 0 and 86400 * 4 are four calendar days apart, and the number 4 goes into the already
    // translated template.
    EXPECT_EQ(relative_day_text(0, 86400 * 4, tr), "4 gün önce");
}

}  // namespace
}  // namespace remote
