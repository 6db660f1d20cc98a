// What qev-connect's start-up decides: folder, log and instance per mode, the
// log's rotation, the take-over of the former product's folder, the window's
// title and sizes, the loop's wait; and the application icon.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "app/app_icon.h"
#include "app/startup.h"
#include "tests/support/temp_dir.h"
#include "ui/kit/kit.h"

namespace remote {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

namespace fs = std::filesystem;

// Whether the entry itself is there (a link counts, wherever it points).
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// plan_start receives argv, the default configuration folder and the agent's default folder. The
// last --config-dir with a value wins. take_over holds only in the cases with neither a
// --config-dir value nor --agent. --agent chooses the agent folder, public/agent.log and the
// "-agent" instance name, and --session alone writes session.log.
TEST(StartPlan, FolderLogAndInstanceFollowTheMode) {
    struct Case {
        std::vector<std::string> args;
        std::string folder;
        bool take_over;
        std::string log;
        std::string instance;
    };
    const std::vector<Case> cases = {
        {{}, "/home/u/.config/qev-connect", true, "/home/u/.config/qev-connect/app.log", "qev-connect"},
        {{"--listen", "--background"}, "/home/u/.config/qev-connect", true, "/home/u/.config/qev-connect/app.log",
         "qev-connect"},
        {{"--config-dir", "/d1", "--config-dir", "/d2"}, "/d2", false, "/d2/app.log", "qev-connect"},
        // Without a value it chooses nothing (the option reader refuses it later).
        {{"--config-dir"}, "/home/u/.config/qev-connect", true, "/home/u/.config/qev-connect/app.log",
         "qev-connect"},
        {{"--agent"}, "/var/lib/qev-connect", false, "/var/lib/qev-connect/public/agent.log", "qev-connect-agent"},
        {{"--agent", "--config-dir", "/a"}, "/a", false, "/a/public/agent.log", "qev-connect-agent"},
        {{"--session", "--connect", "123456789", "--config-dir", "/s"}, "/s", false, "/s/session.log",
         "qev-connect"},
        // The agent's log wins over the session's.
        {{"--session", "--agent", "--config-dir", "/b"}, "/b", false, "/b/public/agent.log", "qev-connect-agent"},
    };
    for (const Case& c : cases) {
        // argv[0] is the program name. The char pointers point into words' own buffers, so words
        // must outlive the call.
        std::vector<std::string> words = {"qev-connect"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        const StartPlan plan =
            plan_start(static_cast<int>(argv.size()), argv.data(), "/home/u/.config/qev-connect", "/var/lib/qev-connect");
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(plan.config_dir, c.folder);
        EXPECT_EQ(plan.take_over, c.take_over);
        EXPECT_EQ(plan.log_path, c.log);
        EXPECT_EQ(plan.instance_name, c.instance);
    }
}

TEST(LogRotation, OnlyALogLargerThanOneMebibyteIsSetAside) {
    struct Case {
        size_t size;
        bool rotated;
    };
    // The limit is strict: a log of exactly kLogRotateBytes stays where it is; one byte more and
    // it is moved to the .old name.
    for (const Case& c : {Case{0, false}, Case{kLogRotateBytes, false}, Case{kLogRotateBytes + 1, true}}) {
        SCOPED_TRACE(c.size);
        TempDir dir;
        const std::string log = dir.file("app.log");
        write_file(log, std::string(c.size, 'x'));
        write_file(dir.file("app.log.old"), "older");
        EXPECT_EQ(rotate_log(log), c.rotated);
        EXPECT_EQ(exists(log), !c.rotated);
        // The older file is replaced only by a rotation.
        EXPECT_EQ(read_file(dir.file("app.log.old")).size(), c.rotated ? c.size : 5u);
    }
    TempDir dir;
    // A missing log is not rotated and gives false. The old name is the log's path with ".old"
    // appended.
    EXPECT_FALSE(rotate_log(dir.file("missing.log")));
    EXPECT_EQ(old_log_path("/x/public/agent.log"), "/x/public/agent.log.old");
}

// The take-over of the former product's folder, with a rename that can be
// made to fail as it does across file systems.
class TakeOverTest : public ::testing::Test {
protected:
    TempDir root;
    std::string old_dir = root.file("old");
    // Two levels deep, so the parent "config" does not exist at first.
    std::string new_dir = root.file("config/new");
    std::string error;

    void make_old() {
        ASSERT_EQ(::mkdir(old_dir.c_str(), 0700), 0);
        write_file(old_dir + "/settings.conf", "fps=20\n");
        ASSERT_EQ(::mkdir((old_dir + "/thumbs").c_str(), 0700), 0);
        write_file(old_dir + "/thumbs/a.bin", "picture");
    }
    // Given to take_over_folder as its rename: it always fails with EXDEV, the error of a rename
    // across file systems, which sends the take-over to copying.
    static int cross_device(const char*, const char*) {
        errno = EXDEV;
        return -1;
    }
};

TEST_F(TakeOverTest, NothingWithoutAnOldFolderOrWithANewOne) {
    EXPECT_EQ(take_over_folder(old_dir, new_dir, error), TakeOver::nothing);
    EXPECT_FALSE(exists(new_dir));

    make_old();
    ASSERT_TRUE(make_folders(new_dir));
    write_file(new_dir + "/settings.conf", "fps=50\n");
    // An existing new folder means the take-over does nothing, and neither folder changes.
    EXPECT_EQ(take_over_folder(old_dir, new_dir, error), TakeOver::nothing);
    EXPECT_EQ(read_file(new_dir + "/settings.conf"), "fps=50\n");
    EXPECT_EQ(read_file(old_dir + "/settings.conf"), "fps=20\n");
}

TEST_F(TakeOverTest, TheOldFolderIsRenamedEvenWhenTheNewParentIsMissing) {
    make_old();
    // The rename succeeds though "config" did not exist, so the take-over creates the missing
    // parent first.
    EXPECT_EQ(take_over_folder(old_dir, new_dir, error), TakeOver::renamed) << error;
    EXPECT_FALSE(exists(old_dir));
    EXPECT_EQ(read_file(new_dir + "/thumbs/a.bin"), "picture");
    // A second start finds nothing to do.
    EXPECT_EQ(take_over_folder(old_dir, new_dir, error), TakeOver::nothing);
}

TEST_F(TakeOverTest, WhenTheRenameFailsTheFolderIsCopied) {
    make_old();
    // A relative link checks that the copy keeps a link as a link, with the same target text.
    ASSERT_EQ(::symlink("settings.conf", (old_dir + "/link").c_str()), 0);
    EXPECT_EQ(take_over_folder(old_dir, new_dir, error, cross_device), TakeOver::copied) << error;
    EXPECT_EQ(read_file(new_dir + "/settings.conf"), "fps=20\n");
    EXPECT_EQ(read_file(new_dir + "/thumbs/a.bin"), "picture");
    char target[64] = {};
    ASSERT_GT(::readlink((new_dir + "/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "settings.conf");
    // The copy leaves the old folder in place.
    EXPECT_TRUE(fs::is_directory(old_dir));
}

TEST_F(TakeOverTest, AFailedCopyLeavesNoHalfFolderBehind) {
    make_old();
    // A pipe cannot be copied: the copy fails part way.
    ASSERT_EQ(::mkfifo((old_dir + "/zz-pipe").c_str(), 0600), 0);
    // A failed copy removes everything it made: no new folder, an error text, and the old folder
    // untouched.
    EXPECT_EQ(take_over_folder(old_dir, new_dir, error, cross_device), TakeOver::failed);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(exists(new_dir));
    EXPECT_EQ(read_file(old_dir + "/settings.conf"), "fps=20\n");
}

// Only exactly nine digits in a session window are grouped 3-3-3. Eight, ten, a letter or an
// address are shown as given, and outside a session the title is the name alone.
TEST(WindowTitle, NineDigitsAreGroupedInSessionWindowsOnly) {
    struct Case {
        std::string connect;
        bool session;
        std::string title;
    };
    const std::vector<Case> cases = {
        {"123456789", true, "123 456 789 - Qev Connect"},
        {"12345678", true, "12345678 - Qev Connect"},
        {"1234567890", true, "1234567890 - Qev Connect"},
        {"12345678a", true, "12345678a - Qev Connect"},
        {"192.168.1.5:47800", true, "192.168.1.5:47800 - Qev Connect"},
        {"123456789", false, "Qev Connect"},
        {"", false, "Qev Connect"},
    };
    for (const Case& c : cases) EXPECT_EQ(window_title(c.connect, c.session), c.title) << c.connect;
}

TEST(WindowSizes, SizeOptionOrTheModesDefault) {
    struct Case {
        int32_t w, h;
        bool session;
        WindowSize size;
    };
    // Both dimensions must be positive, or else the mode's default is used: 900 x 600, or 1280 x
    // 800 in a session. There is no lower bound, so 1 x 1 is taken as asked.
    const std::vector<Case> cases = {
        {0, 0, false, {900, 600}},      {0, 0, true, {1280, 800}},     {1024, 0, false, {900, 600}},
        {0, 700, true, {1280, 800}},    {-5, 700, false, {900, 600}},  {1024, 700, false, {1024, 700}},
        {1, 1, true, {1, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_size(c.w, c.h, c.session), c.size) << c.w << "x" << c.h << " session " << c.session;
    EXPECT_EQ(minimum_window_size(false), (WindowSize{600, 500}));
    EXPECT_EQ(minimum_window_size(true), (WindowSize{640, 400}));
}

TEST(VideoDriver, TheInvisibleDriversCountOnlyWhenAskedFor) {
    struct Case {
        const char* current;
        const char* requested;
        bool usable;
    };
    // "offscreen" and "dummy" count only when the requested name equals the current one. Other
    // drivers count with or without a request, and a null current driver never does.
    const Case cases[] = {
        {"x11", nullptr, true},          {"x11", "x11", true},           {"wayland", nullptr, true},
        {"offscreen", nullptr, false},   {"dummy", nullptr, false},      {"offscreen", "x11", false},
        {"offscreen", "offscreen", true}, {"dummy", "dummy", true},      {nullptr, nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(video_driver_usable(c.current, c.requested), c.usable)
            << (c.current ? c.current : "null") << " / " << (c.requested ? c.requested : "null");
}

TEST(LoopWait, TheKitsTimeIsHeldBetweenOneAndSixteenMilliseconds) {
    // 0 is raised to 1 and anything above 16, including kNoTimer, is cut to 16.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 1}, {1, 1}, {7, 7}, {16, 16}, {17, 16}, {700, 16}, {ui::kit::kNoTimer, 16},
    };
    for (auto [kit_ms, wait] : cases) EXPECT_EQ(loop_wait_ms(kit_ms), wait) << kit_ms;
}

// The icon: colours by name, so that a failure says what is wrong.
struct Rgba {
    int r, g, b, a;
};
Rgba rgba(uint32_t p) {
    // The pixel is read as 0xAARRGGBB: 0xff93df56 gives r 0x93, g 0xdf, b 0x56, a 255.
    return {static_cast<int>(p >> 16 & 0xff), static_cast<int>(p >> 8 & 0xff), static_cast<int>(p & 0xff),
            static_cast<int>(p >> 24)};
}
bool near(const Rgba& p, int r, int g, int b, int tolerance) {
    // Compares colour only, each channel within tolerance; alpha is checked separately.
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}
constexpr int kGreen[3] = {0x93, 0xdf, 0x56};
constexpr int kDark[3] = {0x12, 0x14, 0x17};

TEST(AppIcon, AtSixtyFourEachPixelIsTheStoredOne) {
    const std::vector<uint32_t>& src = app_icon_source();
    const std::vector<uint32_t> icon = render_app_icon(64, false);
    // The source is 64 x 64, so at size 64 there is one output pixel per source pixel. Alpha must
    // match exactly, and transparent pixels must be all zero.
    ASSERT_EQ(icon.size(), src.size());
    for (size_t i = 0; i < icon.size(); ++i) {
        const Rgba s = rgba(src[i]), o = rgba(icon[i]);
        ASSERT_EQ(o.a, s.a) << i;
        if (s.a == 0) {
            ASSERT_EQ(icon[i], 0u) << i;
            continue;
        }
        // (channel * a) / a may come out one below.
        ASSERT_TRUE(o.r <= s.r && o.r >= s.r - 1 && o.g <= s.g && o.g >= s.g - 1 && o.b <= s.b && o.b >= s.b - 1) << i;
    }
}

TEST(AppIcon, ShowsTheDarkMarkOnAChamferedGreenSquareAtEverySize) {
    // Points in source pixels: the cut corners, a square corner, the ring,
    // its hole and the tail.
    struct Point {
        double x, y;
        int kind;  // 0 transparent, 1 green, 2 dark
    };
    const Point points[] = {{1, 1, 0},  {62, 62, 0}, {62, 1, 1}, {1, 62, 1}, {31, 30, 1},
                            {17, 30, 2}, {45, 30, 2}, {31, 16, 2}, {43, 43, 2}, {55, 12, 1}};
    for (int size : {16, 32, 64, 128}) {
        const std::vector<uint32_t> icon = render_app_icon(size, false);
        ASSERT_EQ(icon.size(), static_cast<size_t>(size * size));
        for (const Point& p : points) {
            // Points are given on the 64 grid and scaled with truncation: at size 16, (62, 62)
            // becomes (15, 15) and (31, 30) becomes (7, 7).
            const int x = static_cast<int>(p.x * size / 64), y = static_cast<int>(p.y * size / 64);
            const Rgba c = rgba(icon[static_cast<size_t>(y) * size + x]);
            SCOPED_TRACE(::testing::Message() << "size " << size << " at " << x << "," << y << ": " << c.r << ","
                                              << c.g << "," << c.b << "," << c.a);
            if (p.kind == 0) {
                EXPECT_EQ(c.a, 0);
            } else {
                EXPECT_EQ(c.a, 255);
                const int* want = p.kind == 1 ? kGreen : kDark;
                // A tolerance of 24 allows for pixels blended at the edges of smaller sizes.
                EXPECT_TRUE(near(c, want[0], want[1], want[2], 24));
            }
        }
    }
    // Size 0 yields an empty image.
    EXPECT_TRUE(render_app_icon(0, false).empty());
}

TEST(AppIcon, ScalingAveragesTheCoveredArea) {
    // Upwards every source pixel becomes a block of the same pixel.
    const std::vector<uint32_t>& src = app_icon_source();
    const std::vector<uint32_t> big = render_app_icon(128, false);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            // At 128, output pixel (x, y) is source pixel (x/2, y/2); alpha must match exactly and
            // colour within 1.
            const Rgba s = rgba(src[static_cast<size_t>(y / 2) * 64 + x / 2]);
            const Rgba o = rgba(big[static_cast<size_t>(y) * 128 + x]);
            ASSERT_EQ(o.a, s.a) << x << "," << y;
            ASSERT_TRUE(s.a == 0 || near(o, s.r, s.g, s.b, 1)) << x << "," << y;
        }
    }
    // Downwards alpha is the mean over the covered area, colour the
    // alpha-weighted mean: a 32 x 32 pixel over a cut corner is half covered.
    const std::vector<uint32_t> half = render_app_icon(32, false);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            double alpha = 0;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) alpha += rgba(src[static_cast<size_t>(2 * y + dy) * 64 + 2 * x + dx]).a;
            ASSERT_NEAR(rgba(half[static_cast<size_t>(y) * 32 + x]).a, alpha / 4, 1.0) << x << "," << y;
        }
    }
}

TEST(AppIcon, TheBadgeIsAnOrangeDiscWithADarkRimInTheLowerRightCorner) {
    for (int size : {16, 64}) {
        SCOPED_TRACE(size);
        const std::vector<uint32_t> plain = render_app_icon(size, false);
        const std::vector<uint32_t> icon = render_app_icon(size, true);
        // At 64: r = 15.36, ring = 4, centre = 48.64, so c = 48 and rim_x = int(48.64 + 15.36 - 2)
        // = 62. At 16: r = 3.84, ring = 1, centre = 12.16, so c = 12 and rim_x = 15.
        const double r = 0.24 * size, ring = std::max(size / 16.0, 1.0), centre = size - r;
        const auto at = [&](int x, int y) { return rgba(icon[static_cast<size_t>(y) * size + x]); };
        const int c = static_cast<int>(centre);
        const Rgba fill = at(c, c);
        EXPECT_TRUE(near(fill, 255, 181, 71, 0) && fill.a == 255) << fill.r << "," << fill.g << "," << fill.b;
        // Inside the rim, level with the centre.
        const int rim_x = static_cast<int>(centre + r - ring / 2);
        const Rgba rim = at(rim_x, c);
        EXPECT_TRUE(near(rim, 28, 23, 20, 0) && rim.a == 255) << rim.r << "," << rim.g << "," << rim.b;
        // The rows above the badge are untouched; at 64 the far corner stays clear.
        for (int y = 0; y + 1 <= centre - r - 1.5; ++y) {
            for (int x = 0; x < size; ++x) ASSERT_EQ(icon[y * size + x], plain[y * size + x]) << x << "," << y;
        }
        if (size == 64) {
            // The corner pixel lies outside the badge disc and in the square's cut corner, so it
            // stays transparent.
            EXPECT_EQ(at(size - 1, size - 1).a, 0);
        }
    }
}

}  // namespace
}  // namespace remote
