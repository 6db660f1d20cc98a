// The settings file: reading rules, saving, the protected secret and the
// atomic whole-file write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/file_write.h"
#include "app/settings.h"
#include "tests/support/temp_dir.h"

namespace remote {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Reads text as a settings file over the defaults, with the machine key in dir.
Settings read_text(const TempDir& dir, const std::string& text) {
    // Every call overwrites settings.conf, so a loop over cases can reuse one folder, and each
    // read starts from a default Settings.
    write_file(dir.file("settings.conf"), text);
    Settings s;
    load_settings(s, dir.path(), dir.file("secret.key"));
    return s;
}

TEST(SettingsFile, MissingFileKeepsDefaultsAndSavingMakesFolderAndFile) {
    TempDir dir;
    Settings s;
    // A folder that does not exist reads like an empty file, and every default stays.
    load_settings(s, dir.file("absent"), dir.file("secret.key"));
    EXPECT_EQ(s, Settings{});
    EXPECT_EQ(s.server, kDefaultServer);
    EXPECT_EQ(s.fps, 30);
    EXPECT_EQ(s.quality, 1);

    const std::string folder = dir.file("new/qev-connect");
    ASSERT_TRUE(s.save(folder, dir.file("secret.key")));
    // Every field is written in a fixed order after the version line, with booleans as 0 or 1. A
    // default Settings, whose unattended password is empty, writes no unattended_password line at
    // all.
    EXPECT_EQ(read_file(folder + "/settings.conf"),
              std::string("# Qev Connect settings (written by the app)\nversion=2\n"
                          "ask_consent=1\nclipboard=1\ndirect=1\nport=0\n"
                          "server=") + kDefaultServer + "\nserver_fp=" + kDefaultServerFingerprint +
                  "\nfps=30\nquality=1\nbandwidth=0\nlanguage=\nautostart=0\n"
                  "toolbar_pinned=0\nbanner_pinned=0\n");
    struct stat st {};
    ASSERT_EQ(stat((folder + "/settings.conf").c_str(), &st), 0);
    // The settings file gets mode 0600, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the file is left in the folder.
    std::vector<std::string> names;
    // The save leaves nothing in the folder but the file itself.
    for (const auto& item : std::filesystem::directory_iterator(folder)) names.push_back(item.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.conf"});
}

struct NumberCase {
    const char* line;
    uint16_t port;
    int32_t fps, quality, bandwidth;
};

// Values out of range are clamped: fps to 5..60, quality to 0..2 and bandwidth to 0..100000.
// Leading blanks are skipped and trailing text is ignored, so "fps= 45x" gives 45. Text with no
// number gives the lower bound, and overflowing numbers give the nearest end. port is not clamped:
// 70000, -1 and 65536 leave it at 0.
TEST(SettingsFile, NumbersAreReadLenientlyAndBroughtIntoRange) {
    const NumberCase cases[] = {
        {"fps=3", 0, 5, 1, 0},           {"fps=200", 0, 60, 1, 0},       {"fps=abc", 0, 5, 1, 0},
        {"fps= 45x", 0, 45, 1, 0},       {"quality=-1", 0, 30, 0, 0},    {"quality=7", 0, 30, 2, 0},
        {"bandwidth=-5", 0, 30, 1, 0},   {"bandwidth=250000", 0, 30, 1, 100000},
        {"port=70000", 0, 30, 1, 0},     {"port=-1", 0, 30, 1, 0},       {"port=65536", 0, 30, 1, 0},   {"port=5000", 5000, 30, 1, 0},
        {"fps=99999999999999999999", 0, 60, 1, 0}, {"fps=-99999999999999999999", 0, 5, 1, 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const Settings s = read_text(dir, std::string(c.line) + "\n");
        EXPECT_EQ(s.port, c.port) << c.line;
        EXPECT_EQ(s.fps, c.fps) << c.line;
        EXPECT_EQ(s.quality, c.quality) << c.line;
        EXPECT_EQ(s.bandwidth, c.bandwidth) << c.line;
    }
}

// ask_consent is true by default, yet every value here other than "true" and "1" makes it false.
// An unrecognised value therefore reads as false rather than keeping the default. Values are not
// trimmed or case-folded: "1 " and "TRUE" are false.
TEST(SettingsFile, OnlyTrueAndOneAreTrue) {
    const std::pair<const char*, bool> cases[] = {{"true", true}, {"1", true},   {"TRUE", false}, {"True", false},
                                                  {"yes", false}, {"2", false},  {"", false},     {"1 ", false}};
    TempDir dir;
    for (const auto& [value, expected] : cases) {
        const Settings s = read_text(dir, std::string("autostart=") + value + "\nask_consent=" + value + "\n");
        EXPECT_EQ(s.autostart, expected) << value;
        EXPECT_EQ(s.ask_consent, expected) << value;
    }
}

TEST(SettingsFile, CommentsBlankedKeysAndRepeatedKeys) {
    TempDir dir;
    // "#fps=10" is a comment, and "fps =10" has the key "fps " with a blank, so fps stays 30. A
    // line without '=' and an unknown key are skipped. Of two quality lines the last one wins.
    const Settings s = read_text(dir,
                                 "#fps=10\n"
                                 "fps =10\n"
                                 "no equals sign\n"
                                 "language=tr\r\n"
                                 "quality=0\n"
                                 "quality=2\n"
                                 "mystery=1\n");
    EXPECT_EQ(s.fps, 30);
    EXPECT_EQ(s.language, "tr");  // the carriage return is not part of the value
    EXPECT_EQ(s.quality, 2);
}

struct ServerCase {
    const char* name;
    std::string text;
    std::string server, fp;
};

TEST(SettingsFile, ServerLinesFollowTheVersionRule) {
    const std::string def = kDefaultServer, def_fp = kDefaultServerFingerprint;
    const std::string fp(64, 'a');
    // Without a version line, an empty server restores both defaults; with version=2 it is kept as
    // empty. A fingerprint without a server is dropped. A server without a fingerprint keeps an
    // empty one. The retired host is replaced by the default server but keeps the file's
    // fingerprint. An address over 255 name bytes plus a port restores both defaults.
    const ServerCase cases[] = {
        {"empty server, no version", "server=\nserver_fp=abc\n", def, def_fp},
        {"empty server, version", "version=2\nserver=\nserver_fp=abc\n", "", "abc"},
        {"empty server, version, no fp", "version=2\nserver=\n", "", ""},
        {"fp without server", "version=2\nserver_fp=abc\n", def, def_fp},
        {"server without version", "server=relay.test:9000\n", "relay.test:9000", ""},
        {"server and fp", "server=relay.test:9000\nserver_fp=" + fp + "\n", "relay.test:9000", fp},
        {"retired host", std::string("server=") + kRetiredServerHost + "\nserver_fp=" + fp + "\n", def, fp},
        // A name of 255 bytes and a port is the longest address; a longer
        // line is not read (here: 100 KB, as a damaged file could hold).
        {"longest address", "server=" + std::string(255, 'r') + ":65535\n", std::string(255, 'r') + ":65535", ""},
        {"longer address", "server=" + std::string(256, 'r') + ":65535\n", def, def_fp},
        {"100 KB address", "version=2\nserver=" + std::string(100 * 1024, 'r') + "\n", def, def_fp},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const Settings s = read_text(dir, c.text);
        EXPECT_EQ(s.server, c.server) << c.name;
        EXPECT_EQ(s.server_fp, c.fp) << c.name;
    }
}

// Every field is set away from its default, so a field that was not written or not read back would
// make the comparison fail.
TEST(SettingsFile, EveryFieldSurvivesSaveAndLoad) {
    TempDir dir;
    Settings s;
    s.ask_consent = false;
    s.clipboard = false;
    s.direct = false;
    s.port = 65535;
    s.server = "relay.test:1";
    s.server_fp = std::string(64, 'b');
    s.fps = 5;
    s.quality = 2;
    s.bandwidth = 100000;
    s.language = "tr";
    s.autostart = true;
    s.toolbar_pinned = true;
    s.banner_pinned = true;
    s.unattended_password = "long enough secret";
    ASSERT_TRUE(s.save(dir.path(), dir.file("secret.key")));
    Settings back;
    load_settings(back, dir.path(), dir.file("secret.key"));
    EXPECT_EQ(back, s);
}

TEST(SettingsFile, UnattendedPasswordIsNeverStoredInClear) {
    TempDir dir;
    const std::string key = dir.file("secret.key");
    Settings s;
    s.unattended_password = "hunter2-hunter2";
    ASSERT_TRUE(s.save(dir.path(), key));
    const std::string text = read_file(dir.file("settings.conf"));
    // The clear password must not appear anywhere in the saved text.
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    const size_t at = text.find("unattended_password=");
    ASSERT_NE(at, std::string::npos);
    // 20 is the length of "unattended_password=", and the value runs from there to the end of its
    // line.
    const std::string value = text.substr(at + 20, text.find('\n', at) - at - 20);
    EXPECT_EQ(unprotect_setting_secret(value, key), "hunter2-hunter2");

    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Saving a secret leaves a key file of exactly 32 bytes with mode 0600.
    EXPECT_EQ(st.st_size, 32);

    // Another machine's key does not unprotect it: the text is taken as it stands.
    TempDir other;
    // When the value cannot be opened, unprotect returns its input unchanged instead of failing.
    EXPECT_EQ(unprotect_setting_secret(value, other.file("secret.key")), value);
}

TEST(SettingsFile, ClearOrDamagedSecretsReadAsTheyStand) {
    TempDir dir;
    const std::string key = dir.file("secret.key");
    std::string good;
    ASSERT_TRUE(protect_setting_secret("pw-pw-pw-pw", good, key));
    std::string damaged = good;
    // One character at index 10 is changed (an 'A' becomes 'B', anything else becomes 'A'), so the
    // value differs from good in exactly one place.
    damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
    for (const std::string& value : {std::string("plain password"), std::string("QUJD"), damaged}) {
        // A value that does not open with the key comes back as it is, from unprotect and equally
        // when loaded from the file.
        EXPECT_EQ(unprotect_setting_secret(value, key), value);
        EXPECT_EQ(read_text(dir, "unattended_password=" + value + "\n").unattended_password, value);
    }
    // Only the intact protected value is turned back into the password on load.
    EXPECT_EQ(read_text(dir, "unattended_password=" + good + "\n").unattended_password, "pw-pw-pw-pw");
}

TEST(SettingsFile, TheUnattendedPasswordIsReadFromTheMachineFolderOnly) {
    TempDir dir;
    write_file(dir.file("settings.conf"), "fps=20\nunattended_password=clear\n");
    Settings machine, user;
    // Read as the user folder, the same file still gives fps 20 but no password. The machine
    // folder takes the password even in clear.
    load_settings(machine, dir.path(), dir.file("secret.key"), SettingsFolder::machine);
    load_settings(user, dir.path(), dir.file("secret.key"), SettingsFolder::user);
    EXPECT_EQ(machine.unattended_password, "clear");
    EXPECT_EQ(user.unattended_password, "");
    EXPECT_EQ(user.fps, 20);
}

TEST(SettingsFile, KeyOthersCanReadIsNotUsed) {
    TempDir dir;
    const std::string key = dir.file("secret.key");
    write_file(key, std::string(32, 'k'));
    // Mode 0644 lets group and others read the key. Protecting then fails, and the save fails
    // without writing any settings file.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    std::string value;
    EXPECT_FALSE(protect_setting_secret("secret", value, key));
    Settings s;
    s.unattended_password = "secret";
    EXPECT_FALSE(s.save(dir.path(), key));
    EXPECT_FALSE(std::filesystem::exists(dir.file("settings.conf")));
}

// Makes every write beyond a few bytes fail, as on a full disk, while it lives.
class TinyFileLimit {
public:
    TinyFileLimit() {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // SIGXFSZ is ignored so that a write past the limit returns an error instead of ending the
        // test process.
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = saved_;
        // A 16-byte cap per file is far below the size of the settings text, so saving fails.
        tiny.rlim_cur = 16;
        setrlimit(RLIMIT_FSIZE, &tiny);
    }
    ~TinyFileLimit() {
        // The limit is restored before the handler, so no write can raise SIGXFSZ while the
        // default action is back but the cap still holds.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

TEST(SettingsFile, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    Settings s;
    ASSERT_TRUE(s.save(dir.path(), dir.file("secret.key")));
    const std::string before = read_file(dir.file("settings.conf"));
    s.fps = 10;
    {
        TinyFileLimit full;
        // The save must return false, and settings.conf must keep its old bytes.
        EXPECT_FALSE(s.save(dir.path(), dir.file("secret.key")));
    }
    EXPECT_EQ(read_file(dir.file("settings.conf")), before);
    // A count of 1 means settings.conf alone. No temporary file was left, and no key was made,
    // since the password is empty.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary file left

    // A folder that cannot be made: a file stands where it should be.
    write_file(dir.file("plain"), "x");
    // "plain" is a file, so the folder plain/sub cannot be made under it.
    EXPECT_FALSE(s.save(dir.file("plain/sub"), dir.file("secret.key")));
}

TEST(SettingsFile, OfAnOversizedFileTheLinesWithinTheLimitAreTaken) {
    TempDir dir;
    std::string text = "fps=10\n";
    // 2 << 20 is 2,097,152 '#' bytes on one comment line. quality=0 lies beyond the read limit and
    // stays at its default 1, while fps=10 before it is taken.
    text += std::string(2 << 20, '#');
    text += "\nquality=0\n";
    const Settings s = read_text(dir, text);
    EXPECT_EQ(s.fps, 10);
    EXPECT_EQ(s.quality, 1);
}

TEST(WriteFileAtomic, ReplacesContentAndIgnoresALinkAtTheTemporaryName) {
    TempDir dir;
    const std::string target = dir.file("data.tsv");
    ASSERT_TRUE(write_file_atomic(target, "old"));
    // A symbolic link planted at a temporary name must not be written through.
    write_file(dir.file("victim"), "untouched");
    ASSERT_EQ(symlink(dir.file("victim").c_str(), (target + ".tmp").c_str()), 0);
    // The write still succeeds, and victim keeps its content.
    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(dir.file("victim")), "untouched");
}

TEST(WriteFileAtomic, WritersOfOneTargetNeverMixTheirContent) {
    TempDir dir;
    const std::string target = dir.file("devices.tsv");
    const std::string a(100000, 'a'), b(50000, 'b');
    auto writer = [&target](const std::string& content) {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(write_file_atomic(target, content));
    };
    // Each thread writes its content 100 times, 100,000 'a' and 50,000 'b', while this thread
    // reads 200 times. Every read must see one whole content, never a mix or a cut-off file.
    std::thread first(writer, a), second(writer, b);
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(target, std::ios::binary);
        // Until the first write completes, the target may not exist, and that read is skipped.
        if (!in) continue;  // not written yet
        const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(now == a || now == b) << now.size();
    }
    first.join();
    second.join();
    const std::string last = read_file(target);
    EXPECT_TRUE(last == a || last == b);
}

TEST(SettingsMerge, TakesOnlyChangedFields) {
    Settings stored;
    stored.fps = 20;
    stored.server = "stored.test";
    Settings base;  // effective at start: the command line changed server and consent
    base.server = "cli.test";
    base.ask_consent = false;
    Settings changed = base;
    changed.language = "en";  // the user changed only the language

    Settings merged = stored;
    // Only fields that differ between base and changed are applied, here language alone. stored
    // keeps its fps and server, and base's own differences from stored (server, ask_consent) are
    // not copied.
    merged.merge_changes(base, changed);
    Settings expected = stored;
    expected.language = "en";
    EXPECT_EQ(merged, expected);

    // Identical base and changed hold no changes, so merged stays as it was.
    merged.merge_changes(changed, changed);
    EXPECT_EQ(merged, expected);
}

TEST(SettingsQuality, FactorPerPreset) {
    // The three presets give factors 0.05, 0.1 and 0.18. A quality below 0 acts as 0 and one above
    // 2 acts as 2, so -3 gives 0.05 and 9 gives 0.18.
    const std::pair<int32_t, double> cases[] = {{-3, 0.05}, {0, 0.05}, {1, 0.1}, {2, 0.18}, {9, 0.18}};
    for (const auto& [quality, factor] : cases) {
        Settings s;
        s.quality = quality;
        EXPECT_DOUBLE_EQ(s.quality_factor(), factor) << quality;
    }
}

}  // namespace
}  // namespace remote
