/*
 * Tests the file helpers that find the profile and Desktop folders, expand the "~desktop" alias,
 * list folders, order entries, parse local and drive-style paths, and pick free names to move
 * files to. HomeFixture points HOME at a fresh temporary folder through ScopedEnv, so each test
 * sees a known profile folder and restores the environment when it ends. as_fs_user runs a
 * callable on a separate thread that has a changed file-system user, which lets root-only tests
 * check per-thread behaviour without changing the main thread's identity. Listing tests build real
 * trees of files, links and FIFOs and then compare the names, the fields, the order and the error
 * texts.
 */
#include "files/fs_helpers.h"

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remote {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::read_file;
using test::write_file;

// A temporary folder that is also HOME, with XDG_CONFIG_HOME unset.
class HomeFixture : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir exists before home reads its path.
    // Members are destroyed in reverse order, so the environment is restored before home and the
    // folder go away.
    TempDir dir;
    // Canonical form lets comparisons match the resolved paths the helpers return, even when the
    // temporary root sits behind a symbolic link.
    std::string home = fs::canonical(dir.path()).string();
    // ScopedEnv is given home.c_str(), so home must outlive home_env, which the member order
    // guarantees.
    ScopedEnv home_env{"HOME", home.c_str()};
    // A null value unsets the variable, so desktop_dir falls back to the .config folder under
    // HOME.
    ScopedEnv config_env{"XDG_CONFIG_HOME", nullptr};

    // Writes the user-dirs file where desktop_dir looks when XDG_CONFIG_HOME is unset, creating
    // .config first.
    void write_user_dirs(const std::string& content) {
        fs::create_directories(home + "/.config");
        write_file(home + "/.config/user-dirs.dirs", content);
    }
};

void set_mtime(const std::string& path, long seconds) {
    // The first timespec is the access time and the second is the modification time.
    // AT_SYMLINK_NOFOLLOW stamps a link itself, not its target.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Returns the first entry with that exact name, or nullptr when there is none. The pointer is
// valid only while the vector is unchanged.
const FileEntry* find_entry(const std::vector<FileEntry>& entries, const std::string& name) {
    for (const auto& e : entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// Runs fn on a thread whose file-system identity is that of uid/gid, as the
// console-user guard does. Needs root.
template <typename Fn>
void as_fs_user(uid_t uid, gid_t gid, Fn fn) {
    // The lambda captures by reference. join() returns only after fn has finished, so the captured
    // locals are still alive while it runs.
    std::thread worker([&] {
        // On Linux the file-system uid and gid belong to each thread, so only the worker changes
        // identity. The group is set first, while the thread still runs as the caller.
        setfsgid(gid);
        setfsuid(uid);
        fn();
    });
    worker.join();
}

// ---------------------------------------------------------------------------
// Profile and Desktop folders

TEST_F(HomeFixture, ProfileFolderIsHome) {
    // With HOME set by the fixture, the profile folder is exactly that value, with no trailing
    // slash added.
    EXPECT_EQ(user_profile_dir(), home);
}

// With HOME unset, the expected value comes from the password entry of the effective uid, or "/"
// when there is no entry or it has no home folder.
TEST(ProfileFolder, WithoutHomeTheAccountsHomeIsUsed) {
    ScopedEnv no_home("HOME", nullptr);
    const passwd* pw = getpwuid(geteuid());
    const std::string expected = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
    EXPECT_EQ(user_profile_dir(), expected);
}

// Both variables point at a temporary folder, so results equal to the password entry of "nobody"
// show that the process environment is ignored for a thread acting as another user.
TEST(ProfileFolder, AThreadActingForAnotherUserGetsThatUsersFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the file-system user";
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::string expected_home = pw->pw_dir;
    TempDir dir;
    ScopedEnv home_env("HOME", dir.path().c_str());
    ScopedEnv config_env("XDG_CONFIG_HOME", dir.path().c_str());

    std::string profile;
    std::string desktop;
    as_fs_user(uid, gid, [&] {
        profile = user_profile_dir();
        desktop = desktop_dir();
    });
    EXPECT_EQ(profile, expected_home);
    // The expected Desktop path is built with child_path, so it follows the same join rules as the
    // code under test.
    EXPECT_EQ(desktop, child_path(expected_home, "Desktop"));
    // This thread still acts as itself.
    EXPECT_EQ(user_profile_dir(), dir.path());
}

TEST_F(HomeFixture, DesktopDefaultsToDesktopInHome) {
    // When no user-dirs file exists, the Desktop is the folder "Desktop" inside HOME.
    EXPECT_EQ(desktop_dir(), home + "/Desktop");
}

// Each case pairs the text of a user-dirs file with the Desktop path desktop_dir should return for
// it.
struct UserDirsCase {
    const char* content;
    const char* expected;  // "~" at the start stands for the home folder
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the file
// content, quoted and escaped, in failure messages.
void PrintTo(const UserDirsCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.content));
}

// Combining the fixture with the parameter interface gives every case its own fresh HOME.
class DesktopEntryTest : public HomeFixture, public ::testing::WithParamInterface<UserDirsCase> {};

TEST_P(DesktopEntryTest, ReadsTheUserDirsFile) {
    write_user_dirs(GetParam().content);
    std::string expected = GetParam().expected;
    // Turns "~/b" into home + "/b" and a bare "~" into home itself.
    if (!expected.empty() && expected[0] == '~') expected = home + expected.substr(1);
    EXPECT_EQ(desktop_dir(), expected) << GetParam().content;
}

// The cases cover, in order: a quoted $HOME path; comment lines, other keys and blanks around "="
// being skipped, with a trailing slash dropped; escaped quotes with no final newline; $HOME alone;
// the last of two lines winning; and six inputs that fall back to the default (unquoted, relative,
// "$HOMEx", an unclosed quote, the wrong key, a commented line). The name generator yields case0
// to case10.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopEntryTest,
    ::testing::Values(
        UserDirsCase{"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "~/Schreibtisch"},
        UserDirsCase{"# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                     "  XDG_DESKTOP_DIR = \"/srv/desk/\"\n",
                     "/srv/desk"},
        UserDirsCase{"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"", "~/My \"Desk\""},
        UserDirsCase{"XDG_DESKTOP_DIR=\"$HOME\"\n", "~"},
        UserDirsCase{"XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", "~/b"},
        UserDirsCase{"XDG_DESKTOP_DIR=$HOME/unquoted\n", "~/Desktop"},
        UserDirsCase{"XDG_DESKTOP_DIR=\"relative/path\"\n", "~/Desktop"},
        UserDirsCase{"XDG_DESKTOP_DIR=\"$HOMEx/y\"\n", "~/Desktop"},
        UserDirsCase{"XDG_DESKTOP_DIR=\"$HOME/open\n", "~/Desktop"},
        UserDirsCase{"XDG_DESKTOP_DIRS=\"$HOME/x\"\n", "~/Desktop"},
        UserDirsCase{"# XDG_DESKTOP_DIR=\"$HOME/c\"\n", "~/Desktop"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The file under XDG_CONFIG_HOME wins over the one under .config, even though both exist.
TEST_F(HomeFixture, DesktopHonoursXdgConfigHome) {
    write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/ignored\"\n");
    fs::create_directories(home + "/cfg");
    write_file(home + "/cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/chosen\"\n");
    ScopedEnv config("XDG_CONFIG_HOME", (home + "/cfg").c_str());
    EXPECT_EQ(desktop_dir(), home + "/chosen");
}

// Opening a FIFO for reading waits for a writer, so this test would hang if desktop_dir read it as
// an ordinary file. The test expects the default instead.
TEST_F(HomeFixture, UserDirsFileThatIsAFifoDoesNotBlock) {
    fs::create_directories(home + "/.config");
    ASSERT_EQ(mkfifo((home + "/.config/user-dirs.dirs").c_str(), 0600), 0);
    EXPECT_EQ(desktop_dir(), home + "/Desktop");
}

// ---------------------------------------------------------------------------
// "~desktop"

struct AliasCase {
    // The input handed to expand_desktop_alias.
    const char* path;
    const char* expected;  // "D" at the start stands for the Desktop folder
};

void PrintTo(const AliasCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(c.path));
}

// Uses HomeFixture so that, with no user-dirs file, the Desktop is home + "/Desktop".
class DesktopAliasTest : public HomeFixture, public ::testing::WithParamInterface<AliasCase> {};

// Only "~desktop" alone, or followed by "/" or "\", is expanded, and a backslash after it becomes
// "/". Other casing, longer words, a text before it and an alias later in the path are all left as
// they are, and "" stays "".
TEST_P(DesktopAliasTest, ExpandsOnlyTheExactAlias) {
    std::string expected = GetParam().expected;
    // For example "D/Notes" becomes home + "/Desktop/Notes".
    if (!expected.empty() && expected[0] == 'D') expected = home + "/Desktop" + expected.substr(1);
    EXPECT_EQ(expand_desktop_alias(GetParam().path), expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopAliasTest,
    ::testing::Values(AliasCase{"~desktop", "D"}, AliasCase{"~desktop/Notes", "D/Notes"},
                      AliasCase{"~desktop\\Notes", "D/Notes"}, AliasCase{"~desktop/", "D/"},
                      AliasCase{"~desktop/a/b.txt", "D/a/b.txt"},
                      AliasCase{"~Desktop", "~Desktop"}, AliasCase{"~desktops", "~desktops"},
                      AliasCase{"x~desktop", "x~desktop"}, AliasCase{"", ""},
                      AliasCase{"/tmp/~desktop", "/tmp/~desktop"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// Listing

TEST(ListFolder, ListsEntriesWithTheirFieldsSorted) {
    // Ten entries of different kinds check the fields and the order: plain files, folders, links
    // to a folder, a file and nothing, a FIFO, and a link to a device.
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    write_file(root + "/b.txt", "12345");
    write_file(root + "/A.txt", "");
    // A file of 70000 bytes checks a size that does not fit in 16 bits.
    write_file(root + "/c.TXT", std::string(70000, 'x'));
    fs::create_directory(root + "/zeta");
    fs::create_directory(root + "/Alpha");
    fs::create_directory_symlink(root + "/zeta", root + "/link-to-folder");
    fs::create_symlink(root + "/b.txt", root + "/link-to-file");
    fs::create_symlink(root + "/missing", root + "/dangling");
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", root + "/device");
    set_mtime(root + "/b.txt", 1600000000);
    set_mtime(root + "/zeta", 1500000000);
    set_mtime(root + "/A.txt", -86400);  // before 1970

    std::string resolved;
    std::vector<FileEntry> entries;
    std::string error;
    // resolved, entries and error are out-parameters, and the return value tells whether the
    // listing worked.
    ASSERT_TRUE(list_folder(root, resolved, entries, error)) << error;
    EXPECT_EQ(resolved, root);

    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Folders come first, including link-to-folder because its target is a folder, followed by
    // everything else. Within each group names sort without regard to ASCII case, so "A.txt" comes
    // before "b.txt" and "c.TXT".
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "link-to-folder", "zeta", "A.txt", "b.txt",
                                               "c.TXT", "dangling", "device", "link-to-file",
                                               "pipe"}));

    const FileEntry* b = find_entry(entries, "b.txt");
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->is_dir);
    EXPECT_EQ(b->size, 5u);
    EXPECT_EQ(b->mtime, 1600000000u);

    EXPECT_EQ(find_entry(entries, "c.TXT")->size, 70000u);
    EXPECT_EQ(find_entry(entries, "A.txt")->mtime, 0u);

    const FileEntry* zeta = find_entry(entries, "zeta");
    EXPECT_TRUE(zeta->is_dir);
    // A folder reports size 0, whatever its on-disk size.
    EXPECT_EQ(zeta->size, 0u);
    EXPECT_EQ(zeta->mtime, 1500000000u);

    const FileEntry* link_dir = find_entry(entries, "link-to-folder");
    EXPECT_TRUE(link_dir->is_dir);
    EXPECT_EQ(link_dir->mtime, 1500000000u);  // the target's time
    EXPECT_EQ(find_entry(entries, "link-to-file")->size, 5u);

    const FileEntry* dangling = find_entry(entries, "dangling");
    EXPECT_FALSE(dangling->is_dir);
    EXPECT_EQ(dangling->size, 0u);
    // A dangling link is still listed, but as a non-folder with zero size and time, since its
    // target cannot be read.
    EXPECT_EQ(dangling->mtime, 0u);

    EXPECT_FALSE(find_entry(entries, "pipe")->is_dir);
    // A FIFO reports size 0 and is listed without being opened.
    EXPECT_EQ(find_entry(entries, "pipe")->size, 0u);
    EXPECT_FALSE(find_entry(entries, "device")->is_dir);
}

// The resolved path is canonical: links are followed, "." and ".." are removed, and repeated or
// trailing slashes are dropped. For "/link/inner/../../real", link goes to real, "inner/.."
// returns to real, ".." goes to root, and "real" gives root + "/real".
TEST(ListFolder, ResolvesLinksDotsTrailingSlashesAndRelativePaths) {
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    fs::create_directories(root + "/real/inner");
    fs::create_directory_symlink(root + "/real", root + "/link");

    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {root + "/link", root + "/real"},
        {root + "/link/", root + "/real"},
        {root + "/real/inner/..", root + "/real"},
        {root + "/real/./inner//", root + "/real/inner"},
        {root + "/link/inner/../../real", root + "/real"},
    };
    for (const auto& c : cases) {
        std::string resolved;
        std::vector<FileEntry> entries;
        std::string error;
        EXPECT_TRUE(list_folder(c.path, resolved, entries, error)) << c.path << ": " << error;
        EXPECT_EQ(resolved, c.expected) << c.path;
    }

    // The working directory is shared by the whole process, so it is restored right after the call
    // and before any ASSERT that could return early and leave it changed.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(root);
    std::string resolved;
    std::vector<FileEntry> entries;
    std::string error;
    // A relative path is resolved against the current working directory.
    const bool ok = list_folder("real/inner/..", resolved, entries, error);
    fs::current_path(old_cwd);
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(resolved, root + "/real");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "inner");
}

// The root folder resolves to "/" and not to an empty string. The test assumes the host has /tmp
// and /etc.
TEST(ListFolder, RootListsTheRootFolder) {
    std::string resolved;
    std::vector<FileEntry> entries;
    std::string error;
    ASSERT_TRUE(list_folder("/", resolved, entries, error)) << error;
    EXPECT_EQ(resolved, "/");
    const FileEntry* tmp = find_entry(entries, "tmp");
    ASSERT_NE(tmp, nullptr);
    EXPECT_TRUE(tmp->is_dir);
    EXPECT_NE(find_entry(entries, "etc"), nullptr);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), entry_less));
}

TEST_F(HomeFixture, EmptyPathListsTheProfileFolder) {
    write_file(home + "/in-home.txt", "x");
    // The preset value shows that resolved is overwritten when the call succeeds.
    std::string resolved = "untouched";
    std::vector<FileEntry> entries;
    std::string error;
    // An empty path lists the profile folder, which here is HOME.
    ASSERT_TRUE(list_folder("", resolved, entries, error)) << error;
    EXPECT_EQ(resolved, home);
    EXPECT_NE(find_entry(entries, "in-home.txt"), nullptr);
}

TEST_F(HomeFixture, DesktopAliasIsListed) {
    write_user_dirs("XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    fs::create_directories(home + "/Bureau/sub");
    write_file(home + "/Bureau/sub/note.txt", "n");
    // Both separators after the alias reach the Desktop named in the user-dirs file, not the
    // default "Desktop".
    for (const std::string path : {"~desktop/sub", "~desktop\\sub"}) {
        std::string resolved;
        std::vector<FileEntry> entries;
        std::string error;
        ASSERT_TRUE(list_folder(path, resolved, entries, error)) << path << ": " << error;
        EXPECT_EQ(resolved, home + "/Bureau/sub");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "note.txt");
    }
}

// On failure list_folder returns false, clears entries, leaves resolved as it was and sets error.
// Missing paths give the system ENOENT text, while a file or FIFO gives "not a folder".
TEST(ListFolder, FailuresLeaveNoEntriesAndGiveAText) {
    TempDir dir;
    write_file(dir.file("file.txt"), "abc");
    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0600), 0);
    fs::create_symlink(dir.file("missing"), dir.file("dangling"));

    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.file("file.txt"), "not a folder"},
        {dir.file("pipe"), "not a folder"},
        {dir.file("missing"), std::generic_category().message(ENOENT)},
        {dir.file("dangling"), std::generic_category().message(ENOENT)},
        {dir.file("file.txt/below"), std::generic_category().message(ENOTDIR)},
    };
    for (const auto& c : cases) {
        std::string resolved = "untouched";
        // The stale entry shows that entries is cleared, not just left unfilled.
        std::vector<FileEntry> entries = {FileEntry{"stale", false, 1, 1}};
        std::string error;
        EXPECT_FALSE(list_folder(c.path, resolved, entries, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_TRUE(entries.empty()) << c.path;
        EXPECT_EQ(resolved, "untouched") << c.path;
    }
}

// A folder the current user may not read still lists successfully, as empty and with its resolved
// path set. A folder the user may read lists as normal.
TEST(ListFolder, FolderThatMayNotBeReadListsAsEmpty) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the file-system user";
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    TempDir dir;
    const std::string root = fs::canonical(dir.path()).string();
    // Mode 0755 lets "nobody" search root to reach both subfolders.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    fs::create_directory(root + "/secret");
    write_file(root + "/secret/hidden.txt", "h");
    // Mode 0700 on a root-owned folder keeps "nobody" from reading it.
    ASSERT_EQ(chmod((root + "/secret").c_str(), 0700), 0);
    fs::create_directory(root + "/open");
    write_file(root + "/open/visible.txt", "v");

    bool secret_ok = false;
    bool open_ok = false;
    std::string secret_resolved;
    std::vector<FileEntry> secret_entries = {FileEntry{"stale", false, 1, 1}};
    std::vector<FileEntry> open_entries;
    std::string error;
    // Both calls share error, so a message printed after the second call may come from either
    // call.
    as_fs_user(uid, gid, [&] {
        secret_ok = list_folder(root + "/secret", secret_resolved, secret_entries, error);
        std::string resolved;
        open_ok = list_folder(root + "/open", resolved, open_entries, error);
    });
    EXPECT_TRUE(secret_ok) << error;
    EXPECT_EQ(secret_resolved, root + "/secret");
    EXPECT_TRUE(secret_entries.empty());
    EXPECT_TRUE(open_ok) << error;
    ASSERT_EQ(open_entries.size(), 1u);
    EXPECT_EQ(open_entries[0].name, "visible.txt");
}

// 25000 entries, assumed to be more than kMaxListEntries, check that the result is cut to exactly
// that many, stays sorted and has no duplicate names.
TEST(ListFolder, LargeFolderIsCappedAndSorted) {
    TempDir dir;
    const std::size_t folders = 7;
    const std::size_t total = 25000;
    for (std::size_t i = 0; i < folders; ++i) {
        ASSERT_EQ(mkdir(dir.file("dir" + std::to_string(i)).c_str(), 0755), 0);
    }
    for (std::size_t i = folders; i < total; ++i) {
        // Raw open() creates each file without writing any content, so the setup stays fast.
        const int fd = open(dir.file("File" + std::to_string(i)).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string resolved;
    std::vector<FileEntry> entries;
    std::string error;
    ASSERT_TRUE(list_folder(dir.path(), resolved, entries, error)) << error;
    EXPECT_EQ(entries.size(), kMaxListEntries);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), entry_less));
    std::set<std::string> unique;
    for (const auto& e : entries) unique.insert(e.name);
    EXPECT_EQ(unique.size(), entries.size());
}

// ---------------------------------------------------------------------------
// Order

TEST(EntryLess, OrdersFoldersFirstThenNamesIgnoringAsciiCase) {
    // The loops check every ordered pair. entry_less(a, b) must be true exactly when a comes
    // before b, so each entry is also not less than itself. "Ca" comes before "cab" because a
    // shorter prefix sorts first.
    const std::vector<FileEntry> ordered = {
        {"Beta", true, 0, 0},   {"zeta", true, 0, 0},  {"a.txt", false, 0, 0},
        {"alpha", false, 0, 0}, {"B.txt", false, 0, 0}, {"c.txt", false, 0, 0},
        {"Ca", false, 0, 0},    {"cab", false, 0, 0},  {"z", false, 0, 0},
        {"\xC3\x89t\xC3\xA9", false, 0, 0},  // bytes from 0x80 up sort after ASCII
    };
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        for (std::size_t j = 0; j < ordered.size(); ++j) {
            EXPECT_EQ(entry_less(ordered[i], ordered[j]), i < j)
                << ordered[i].name << " / " << ordered[j].name;
        }
    }
    // Names that differ only in ASCII case are equivalent, so neither is less than the other, and
    // their relative order after a sort is not fixed.
    EXPECT_FALSE(entry_less({"ABC", false, 0, 0}, {"abc", false, 0, 0}));
    EXPECT_FALSE(entry_less({"abc", false, 0, 0}, {"ABC", false, 0, 0}));
}

// ---------------------------------------------------------------------------
// Path grammar

struct PathCase {
    std::string a;
    std::string b;
    std::string expected;
};

// An empty result means there is no parent: an empty path, "/", "//" or a bare name. A single
// trailing separator is dropped first, repeated slashes count as one, a drive root's parent is
// "/", and "C:\Users" keeps its separator, giving "C:\".
TEST(PathGrammar, ParentFolder) {
    const std::vector<PathCase> cases = {
        {"", "", ""},
        {"/", "", ""},
        {"//", "", ""},
        {"a.txt", "", ""},
        {"/home", "", "/"},
        {"/home/user", "", "/home"},
        {"/home/user/", "", "/home/user"},
        {"/home//user", "", "/home"},
        {"docs/x", "", "docs"},
        {"C:\\", "", "/"},
        {"C:", "", "/"},
        {"C:/", "", "/"},
        {"C:\\Users", "", "C:\\"},
        {"C:\\Users\\", "", "C:\\Users"},
        {"C:\\Users\\me", "", "C:\\Users"},
        {"C:/Users/me", "", "C:/Users"},
        {"C:Users", "", "C:"},
        {"\\\\server\\share", "", "\\\\server\\"},
        {"\\Windows", "", "\\"},
    };
    // Each case passes only field a; b stays empty.
    for (const auto& c : cases) EXPECT_EQ(parent_folder(c.a), c.expected) << c.a;
}

TEST(PathGrammar, ChildPath) {
    // An absolute child replaces the base ("/etc", "D:\b", "D:b"). A rooted "\b" keeps the base's
    // drive. "c:x" on the same drive, in any case, is joined as relative. The separator follows
    // the base: "\" after "C:\a" and "/" after "C:/a/". "C:" + "x" gives "C:x".
    const std::vector<PathCase> cases = {
        {"/", "D:\\", "D:\\"},
        {"/", "etc", "/etc"},
        {"/home", "user", "/home/user"},
        {"/home/", "user", "/home/user"},
        {"", "x", "x"},
        {"docs", "x", "docs/x"},
        {"/home", "/etc", "/etc"},
        {"C:\\", "x", "C:\\x"},
        {"C:\\a", "x", "C:\\a\\x"},
        {"C:/a/", "x", "C:/a/x"},
        {"C:", "x", "C:x"},
        {"C:\\a", "D:\\b", "D:\\b"},
        {"C:\\a", "D:b", "D:b"},
        {"C:\\a", "\\b", "C:\\b"},
        {"C:\\a", "c:x", "C:\\a\\x"},
        {"C:\\a", "\\\\srv\\share", "\\\\srv\\share"},
        {"\\\\srv\\share", "x", "\\\\srv\\share\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(child_path(c.a, c.b), c.expected) << c.a << " + " << c.b;
}

TEST(PathGrammar, JoinRemotePath) {
    // Unlike child_path, a bare drive gets a backslash ("C:" + "a.txt" gives "C:\a.txt"), and a
    // drive path always joins with "\", even "C:/Users". Other paths use "\" only when the base
    // contains one, and "~desktop" is joined as text without being expanded.
    const std::vector<PathCase> cases = {
        {"C:", "a.txt", "C:\\a.txt"},
        {"C:\\Users\\", "a.txt", "C:\\Users\\a.txt"},
        {"C:\\Users", "a.txt", "C:\\Users\\a.txt"},
        {"C:/Users", "a.txt", "C:/Users\\a.txt"},
        {"docs/x", "a.txt", "docs/x/a.txt"},
        {"docs\\x", "a.txt", "docs\\x\\a.txt"},
        {"", "a.txt", "a.txt"},
        {"/", "home", "/home"},
        {"/", "C:\\", "C:\\"},
        {"/home/me", "a", "/home/me/a"},
        {"/home/me/", "a", "/home/me/a"},
        {"~desktop", "a", "~desktop/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(join_remote_path(c.a, c.b), c.expected) << c.a << " + " << c.b;
    }
}

TEST(PathGrammar, SafeEntryName) {
    // A safe name is one path component: it has no "/" and no NUL and is not "", "." or "..".
    // Backslashes, colons and names of only dots other than those two are accepted.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.txt", true},   {".profile", true},   {"...", true},     {"a\\b", true},
        {"C:", true},      {"", false},          {".", false},      {"..", false},
        {"a/b", false},    {"/", false},         {"../x", false},   {"x/", false},
        {std::string("a\0b", 3), false},         {std::string(1, '\0'), false},
    };
    for (const auto& [name, ok] : cases) EXPECT_EQ(safe_entry_name(name), ok) << name;
}

// ---------------------------------------------------------------------------
// Free names

TEST(FreeNames, NumberedPath) {
    // The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (2).gz".
    // A leading dot does not start an extension, a trailing slash is dropped, "a." keeps its final
    // dot, and "/" gives "".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/d/report.pdf", "/d/report (2).pdf"},
        {"/d/archive.tar.gz", "/d/archive.tar (2).gz"},
        {"/d/.profile", "/d/.profile (2)"},
        {"/d/Photos", "/d/Photos (2)"},
        {"/d/Photos/", "/d/Photos (2)"},
        {"/d/a.", "/d/a (2)."},
        {"plain", "plain (2)"},
        {"/", ""},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(numbered_path(path, 2), expected) << path;
    EXPECT_EQ(numbered_path("/d/a.txt", 9999), "/d/a (9999).txt");
}

// unique_path returns the path itself when it is free. Otherwise it tries numbers from 2 up and
// returns the first free one: with a.txt and "a (2).txt" taken, the result is "a (3).txt". Folders
// count as taken too.
TEST(FreeNames, UniquePathSkipsTakenNames) {
    TempDir dir;
    std::string error;
    EXPECT_EQ(unique_path(dir.file("a.txt"), &error), dir.file("a.txt"));

    write_file(dir.file("a.txt"), "1");
    write_file(dir.file("a (2).txt"), "2");
    EXPECT_EQ(unique_path(dir.file("a.txt"), &error), dir.file("a (3).txt"));

    fs::create_directory(dir.file("Photos"));
    EXPECT_EQ(unique_path(dir.file("Photos"), &error), dir.file("Photos (2)"));

    // A dangling link is a taken name: writing through it would land elsewhere.
    fs::create_symlink(dir.file("nowhere"), dir.file("link.txt"));
    EXPECT_EQ(unique_path(dir.file("link.txt"), &error), dir.file("link (2).txt"));
}

// Once the plain name and every number from 2 to kMaxNameNumber exist, unique_path returns "" and
// reports "no free name for" the path. The error pointer may be left out.
TEST(FreeNames, UniquePathGivesNothingWhenAllNamesAreTaken) {
    TempDir dir;
    write_file(dir.file("x.bin"), "");
    for (int n = 2; n <= kMaxNameNumber; ++n) {
        const int fd = open(numbered_path(dir.file("x.bin"), n).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    std::string error;
    EXPECT_EQ(unique_path(dir.file("x.bin"), &error), "");
    EXPECT_EQ(error, "no free name for " + dir.file("x.bin"));
    EXPECT_EQ(unique_path(dir.file("x.bin")), "");  // the error text is optional

    std::string final_path = "untouched";
    write_file(dir.file("incoming"), "data");
    // When no name is free, the move fails with the same text, leaves final_path, the source and
    // the existing target unchanged, and does not replace anything.
    EXPECT_FALSE(move_to_free_name(dir.file("incoming"), dir.file("x.bin"), final_path, error));
    EXPECT_EQ(error, "no free name for " + dir.file("x.bin"));
    EXPECT_EQ(final_path, "untouched");
    EXPECT_EQ(read_file(dir.file("incoming")), "data");
    EXPECT_EQ(read_file(dir.file("x.bin")), "");
}

// The existing file and a dangling link both count as taken, so the move lands on "target
// (3).txt". Nothing is written through the link, so elsewhere.txt is never created.
TEST(FreeNames, MoveNeverReplacesAnything) {
    TempDir dir;
    write_file(dir.file("target.txt"), "old");
    fs::create_symlink(dir.file("elsewhere.txt"), dir.file("target (2).txt"));
    write_file(dir.file("part"), "new");

    std::string final_path;
    std::string error;
    ASSERT_TRUE(move_to_free_name(dir.file("part"), dir.file("target.txt"), final_path, error)) << error;
    EXPECT_EQ(final_path, dir.file("target (3).txt"));
    EXPECT_EQ(read_file(dir.file("target (3).txt")), "new");
    EXPECT_EQ(read_file(dir.file("target.txt")), "old");
    EXPECT_FALSE(fs::exists(dir.file("elsewhere.txt")));
    // The source name is gone after the move, so the file was moved rather than copied.
    EXPECT_FALSE(fs::exists(dir.file("part")));

    fs::create_directories(dir.file("tree/sub"));
    // A whole folder tree moves to a free name, keeping its contents.
    ASSERT_TRUE(move_to_free_name(dir.file("tree"), dir.file("Photos"), final_path, error)) << error;
    EXPECT_EQ(final_path, dir.file("Photos"));
    EXPECT_TRUE(fs::is_directory(dir.file("Photos/sub")));

    error.clear();
    // A missing source fails with the system ENOENT text.
    EXPECT_FALSE(move_to_free_name(dir.file("gone"), dir.file("x"), final_path, error));
    EXPECT_EQ(error, std::generic_category().message(ENOENT));
}

// Eighty moves from eight threads all target "same.dat". The test expects every move to succeed
// and the folder to end with exactly eighty files of eighty different contents, so no move
// replaced a file another thread had just placed.
TEST(FreeNames, ConcurrentMovesToOneTargetKeepEveryFile) {
    TempDir dir;
    const int threads = 8;
    const int per_thread = 10;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            // Each file's content "t/i" is unique, so the number of distinct contents at the end
            // shows whether any file was overwritten.
            write_file(dir.file("src-" + std::to_string(t) + "-" + std::to_string(i)),
                       std::to_string(t) + "/" + std::to_string(i));
        }
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::string final_path;
                std::string error;
                if (!move_to_free_name(dir.file("src-" + std::to_string(t) + "-" + std::to_string(i)),
                                       dir.file("same.dat"), final_path, error)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);

    std::set<std::string> contents;
    int files = 0;
    // All sources have been moved away, so the folder should hold only the moved files.
    for (const auto& item : fs::directory_iterator(dir.path())) {
        ++files;
        contents.insert(read_file(item.path().string()));
    }
    EXPECT_EQ(files, threads * per_thread);
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(threads * per_thread));
}

}  // namespace
}  // namespace remote
