// The files of the configuration folder beyond the whole-file write: a file
// that could not be read whole is kept aside before it is written over, files
// are taken only as regular files of this user, the folder's flush after a
// write, and the lock around a read-merge-write of the settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/device_book.h"
#include "app/fd.h"
#include "app/file_write.h"
#include "app/settings.h"
#include "app/usage_log.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_user.h"

namespace remote {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

constexpr int kWaitMs = 30000;
constexpr int64_t kNow = 1'800'000'000;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Standard error goes into a file while it lives (the program's log).
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ::dup2(fd.get(), STDERR_FILENO);
    }
    ~CapturedStderr() { restore(); }
    std::string text() {
        restore();
        return read_file(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Lines that no reader takes, to make a file longer than its limit.
std::string filler(size_t bytes) {
    const std::string line = "#" + std::string(99, '-') + "\n";
    std::string out;
    while (out.size() < bytes) out += line;
    return out;
}

// One of the folder's files over its read limit: what it holds, how the
// program loads it and then writes it (twice), and what the new file must
// hold: what was read, and the change.
struct OversizedCase {
    std::string name;
    std::string original;
    // Loads from the folder and returns the write; runs on the same object.
    std::function<std::function<void(int)>(const std::string&)> load;
    std::function<void(const std::string&)> check_written;
};

TEST(OversizedFiles, WhatCanBeReadIsReadAndTheOriginalIsKeptAsideBeforeTheFirstWrite) {
    const std::string kept_device = "keep\t5\t1\thost\tmine\t1\n";
    const std::string old_use = std::to_string(kNow - 10 * 86400) + "\t5\n";
    std::string old_uses;
    while (old_uses.size() <= (1u << 20)) old_uses += old_use;
    const std::string newest_use = std::to_string(kNow - 100) + "\t60\n";

    const std::vector<OversizedCase> cases = {
        {"devices.tsv", kept_device + filler(5 << 20),
         [](const std::string& folder) -> std::function<void(int)> {
             auto book = std::make_shared<DeviceBook>([] { return kNow; });
             book->load(folder);
             EXPECT_EQ(book->entries().size(), 1u);
             return [book](int i) { book->record_connection("new" + std::to_string(i), ""); };
         },
         [](const std::string& text) {
             const std::vector<DeviceEntry> entries = parse_device_book(text);
             ASSERT_EQ(entries.size(), 3u) << text;
             EXPECT_EQ(entries[2].id, "keep");
             EXPECT_TRUE(entries[2].starred);
             EXPECT_EQ(entries[2].custom_name, "mine");
         }},
        {"usage.tsv", old_uses + newest_use,
         [](const std::string& folder) -> std::function<void(int)> {
             auto log = std::make_shared<UsageLog>([] { return kNow; });
             log->load(folder);
             EXPECT_EQ(log->week_count(), 1u);
             return [log](int i) { log->add(kNow - 50 + i, 30); };
         },
         [newest_use](const std::string& text) {
             EXPECT_EQ(text, newest_use + std::to_string(kNow - 50) + "\t30\n" + std::to_string(kNow - 49) + "\t30\n");
         }},
        {"settings.conf", "fps=10\n" + filler(2 << 20),
         [](const std::string& folder) -> std::function<void(int)> {
             Settings start;
             load_settings(start, folder, folder + "/secret.key", SettingsFolder::user);
             EXPECT_EQ(start.fps, 10);
             return [folder, start](int i) {
                 Settings changed = start;
                 (i == 0 ? changed.language : changed.server) = "tr";
                 Settings written;
                 EXPECT_TRUE(update_settings_file(folder, start, changed, SettingsFolder::user,
                                                  folder + "/secret.key", written));
             };
         },
         [](const std::string& text) {
             EXPECT_NE(text.find("fps=10\n"), std::string::npos) << text;
             EXPECT_NE(text.find("language=tr\n"), std::string::npos) << text;
             EXPECT_NE(text.find("server=tr\n"), std::string::npos) << text;
         }},
    };
    for (const OversizedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file(c.name);
        write_file(path, c.original);
        std::string log;
        {
            CapturedStderr captured(dir.file("log"));
            const auto write = c.load(dir.path());
            EXPECT_FALSE(exists(path + ".bad"));  // reading changes nothing
            write(0);
            write(1);
            log = captured.text();
        }
        EXPECT_EQ(read_file(path + ".bad"), c.original);
        c.check_written(read_file(path));
        EXPECT_EQ(count_of(log, c.name + ".bad"), 1u) << log;
    }
}

// Another user's file in the folder (left there while the folder was open
// to others) is not taken by any reader.
TEST(OwnFiles, AnotherUsersFileIsNotRead) {
    test::TestUser user("qevtestown");
    ASSERT_TRUE(user.ok());
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"settings.conf", "fps=10\nlanguage=tr\n"},
        {"devices.tsv", "planted\t5\t1\thost\t\t1\n"},
        {"usage.tsv", std::to_string(kNow - 100) + "\t60\n"},
    };
    for (const auto& [name, text] : files) {
        write_file(dir.file(name), text);
        ASSERT_EQ(::chown(dir.file(name).c_str(), user.uid, user.gid), 0);
    }
    Settings settings;
    load_settings(settings, dir.path(), dir.file("secret.key"), SettingsFolder::user);
    EXPECT_EQ(settings, Settings{});
    DeviceBook book;
    book.load(dir.path());
    EXPECT_TRUE(book.entries().empty());
    UsageLog log([] { return kNow; });
    log.load(dir.path());
    EXPECT_TRUE(log.entries().empty());
}

// Without read access to the folder (its owner may still make and rename
// files in it) the folder cannot be flushed: that is logged, and the write,
// whose content is in place, still counts.
TEST(WriteFileAtomic, AFolderThatCannotBeFlushedIsLoggedAndTheWriteStillCounts) {
    test::TestUser user("qevtestflush");
    ASSERT_TRUE(user.ok());
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const std::string folder = dir.file("write-only");
    ASSERT_EQ(::mkdir(folder.c_str(), 0300), 0);
    ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);

    test::ChildSetup setup;
    setup.capture_stderr = true;
    setup.as = test::RunAs{user.uid, user.gid};
    test::ChildProcess writer(test::test_program("file_write_peer"), {folder + "/data.tsv", "content"}, setup);
    const test::ChildProcess::Outputs out = writer.read_outputs(kWaitMs);
    EXPECT_EQ(writer.wait(kWaitMs), 0) << out.err;
    EXPECT_EQ(read_file(folder + "/data.tsv"), "content");
    EXPECT_NE(out.err.find("cannot flush the folder " + folder), std::string::npos) << out.err;
}

// How many waiters the kernel lists for a lock on the file at path.
int lock_waiters(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    int waiters = 0;
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++waiters;
    return waiters;
}

bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A writer of the settings waits while another holds the folder's lock, and
// then merges its change into what the other wrote meanwhile.
TEST(SettingsLock, AWriterWaitsForTheLockAndKeepsWhatWasWrittenMeanwhile) {
    TempDir dir;
    const std::string key = dir.file("secret.key");
    const Settings start;
    ASSERT_TRUE(start.save(dir.path(), key));
    std::optional<SettingsLock> other(std::in_place, dir.path());
    ASSERT_TRUE(other->held());

    Settings changed = start;
    changed.fps = 45;
    std::atomic<bool> done{false};
    bool written_ok = false;
    std::thread writer([&] {
        Settings written;
        written_ok = update_settings_file(dir.path(), start, changed, SettingsFolder::user, key, written);
        done = true;
    });
    EXPECT_TRUE(eventually([&] { return done || lock_waiters(dir.file("settings.conf.lock")) > 0; }));
    EXPECT_FALSE(done) << "the write did not wait for the lock";
    // What the lock's holder writes before it lets go.
    Settings theirs = start;
    theirs.toolbar_pinned = true;
    EXPECT_TRUE(theirs.save(dir.path(), key));
    other.reset();
    writer.join();
    EXPECT_TRUE(written_ok);
    Settings now;
    load_settings(now, dir.path(), key);
    EXPECT_EQ(now.fps, 45);
    EXPECT_TRUE(now.toolbar_pinned);
}

}  // namespace
}  // namespace remote
