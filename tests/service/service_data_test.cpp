/*
 * Tests for the service's data helpers, each run against real files in a fresh temporary folder.
 * They cover rewriting one key in a settings file, appending timestamped lines to a size-bounded
 * log, bounded reads, shaping system error texts, and making the data folder with fixed modes.
 * Functions that find their folder through QEV_CONNECT_DATA_DIR get it from a ScopedEnv, which
 * restores the variable when it goes out of scope.
 */
#include "service/service_data.h"

#include "app/platform.h"
#include "tests/service/service_runner.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remote {
namespace {

using test::file_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// One settings-file case: the text before the call, the key and value passed, and the exact text
// expected after. The what field labels failures.
struct LineCase {
    const char* what;
    const char* before;  // nullptr: no file
    const char* key;
    const char* value;
    const char* after;
};

TEST(SetSettingLine, ReplacesOrRemovesTheLinesOfOneKeyOnly) {
    // Only lines that start exactly with key= are affected: leading blanks, a different case, a
    // bare key or key = stay. A non-empty value is written once as the last line, and carriage
    // returns are dropped from every kept line.
    const LineCase cases[] = {
        {"empty value, key absent: only carriage returns go", "a=1\r\n# note\r\nb=2\n", "port", "",
         "a=1\n# note\nb=2\n"},
        {"two lines of the key become one at the end; portable stays", "port=47800\nportable=1\nport=1\nx=y\n",
         "port", "47801", "portable=1\nx=y\nport=47801\n"},
        {"missing file, setting", nullptr, "port", "47801", "port=47801\n"},
        {"missing file, removing", nullptr, "port", "", ""},
        {"a blank before the key and other shapes stay", " port=1\nport\nport =2\nPORT=3\n=4\nport=5", "port", "",
         " port=1\nport\nport =2\nPORT=3\n=4\n"},
        {"last line without a line feed", "a=1\nb=2", "a", "9", "b=2\na=9\n"},
        {"the value may hold = and blanks", "", "server", "h:1 = x", "server=h:1 = x\n"},
    };
    for (const LineCase& c : cases) {
        TempDir dir;
        const std::string path = dir.file("settings.conf");
        // With no file written, the call must create it, holding just the new line or nothing at
        // all.
        if (c.before != nullptr) write_file(path, c.before);
        EXPECT_TRUE(set_setting_line(path, c.key, c.value)) << c.what;
        EXPECT_EQ(file_text(path), c.after) << c.what;
    }
}

TEST(ServiceLog, ALogAboveHalfAMebibyteIsKeptAsTheOldLogBeforeTheNextLine) {
    TempDir dir;
    write_file(dir.file("service.log.old"), "older\n");
    // 600000 bytes is past half a mebibyte (524288), so the next line moves this whole log onto
    // service.log.old, replacing the earlier old log.
    write_file(dir.file("service.log"), std::string(600000, 'x'));
    service_log_in(dir.path(), "agent started in session :0");
    EXPECT_EQ(file_text(dir.file("service.log.old")).size(), 600000u);
    const std::string log = file_text(dir.file("service.log"));
    // "YYYY-MM-DD HH:MM:SS " then the message.
    ASSERT_EQ(log.size(), 20u + 27u + 1u) << log;
    EXPECT_EQ(log[4], '-');
    EXPECT_EQ(log[10], ' ');
    EXPECT_EQ(log[13], ':');
    EXPECT_EQ(log.substr(20), "agent started in session :0\n");

    // Below the bound the log grows.
    service_log_in(dir.path(), "service stopped");
    // 36 is the 20-byte timestamp, 15 bytes of "service stopped" and the line feed.
    EXPECT_EQ(file_text(dir.file("service.log")).size(), log.size() + 36u);
}

TEST(ServiceLog, AFifoInPlaceOfTheLogTakesNoLine) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("service.log").c_str(), 0600), 0);
    // With a reader at the other end, a writer would get through.
    const int reader = ::open(dir.file("service.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    service_log_in(dir.path(), "service started");
    char buffer[64];
    // A read of 0 or -1 (nothing there yet in non-blocking mode) shows no line was written into
    // the fifo.
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
}

TEST(ServiceLog, FormatsTakeTheirTextsAndAMissingFolderDropsTheLine) {
    TempDir dir;
    {
        ScopedEnv data("QEV_CONNECT_DATA_DIR", dir.path().c_str());
        // The %s is filled from the next argument, giving code 7 in the line.
        service_log("agent ended (code %s)", "7");
    }
    EXPECT_EQ(file_text(dir.file("service.log")).substr(20), "agent ended (code 7)\n");
    ScopedEnv missing("QEV_CONNECT_DATA_DIR", (dir.path() + "/none").c_str());
    service_log("service started");
    // Logging does not create a missing data folder; the line is simply lost.
    EXPECT_NE(::access((dir.path() + "/none").c_str(), F_OK), 0);
}

// A text of exactly the bound is read whole; one byte more is refused
// rather than cut.
TEST(ReadToEnd, ReadsUpToTheBoundAndRefusesMore) {
    TempDir dir;
    const struct {
        std::size_t size;
        std::size_t max;
        bool ok;
    } cases[] = {{0, 4, true}, {4, 4, true}, {5, 4, false}, {20000, 20000, true}, {20001, 20000, false}};
    for (const auto& c : cases) {
        const std::string text(c.size, 'x');
        const std::string path = dir.file("f");
        write_file(path, text);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Pre-filled so that a passing case proves out holds only the file's text, not old plus
        // text.
        std::string out = "old";
        EXPECT_EQ(read_to_end(fd, out, c.max), c.ok) << c.size << " / " << c.max;
        if (c.ok) {
            EXPECT_EQ(out, text) << c.size;
        }
        ::close(fd);
    }
}

TEST(SystemErrorText, UnknownCodesAndTrailingPunctuation) {
    // A code with no system message falls back to "error " and the number.
    EXPECT_EQ(system_error_text(99999), "error 99999");
    EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
    const std::pair<const char*, const char*> cases[] = {
        {"Access is denied.\r\n", "Access is denied"},
        {"text\n\n..", "text"},
        {"1.5 done", "1.5 done"},
        {".\r\n", ""},
    };
    // Line ends and dots are stripped from the end repeatedly, so ".\r\n" becomes empty, while a
    // dot inside the text stays.
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_message_end(in), out) << in;
}

TEST(PrepareDataFolder, MakesThePrivateFolderAndItsPublicSubfolder) {
    TempDir dir;
    // Neither var nor lib exists yet, so the parent folders must be made as well.
    const std::string data = dir.path() + "/var/lib/qev-connect";
    ScopedEnv env("QEV_CONNECT_DATA_DIR", data.c_str());
    std::string error;
    ASSERT_TRUE(prepare_data_folder(error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((data + "/public").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Modes that were loosened are put right at the next start.
    ::chmod(data.c_str(), 0777);
    ASSERT_TRUE(prepare_data_folder(error)) << error;
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PrepareDataFolder, RefusesALinkInTheFolderPlace) {
    TempDir dir;
    TempDir elsewhere;
    ::mkdir(elsewhere.file("public").c_str(), 0755);
    const std::string data = dir.path() + "/data";
    // The link's target already holds a public folder. The failure comes when setting access
    // rights, and rfind at position 0 checks that the error starts with that prefix.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), data.c_str()), 0);
    ScopedEnv env("QEV_CONNECT_DATA_DIR", data.c_str());
    std::string error;
    EXPECT_FALSE(prepare_data_folder(error));
    EXPECT_EQ(error.rfind("cannot set the folder's access rights: ", 0), 0u) << error;
}

TEST(PrepareDataFolder, ReportsAFolderThatCannotBeMade) {
    TempDir dir;
    write_file(dir.file("file"), "x");
    // The path runs through a regular file, so mkdir fails with ENOTDIR, whose text follows the
    // path in the error.
    const std::string data = dir.file("file") + "/qev-connect";
    ScopedEnv env("QEV_CONNECT_DATA_DIR", data.c_str());
    std::string error;
    EXPECT_FALSE(prepare_data_folder(error));
    EXPECT_EQ(error, "cannot create " + data + ": Not a directory");
}

}  // namespace
}  // namespace remote
