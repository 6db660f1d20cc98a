#include "app/autostart.h"

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace remote {
namespace {

using test::ClearedEnv;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(Autostart, WritesTheEntryForTheRunningProgramAndRemovesIt) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
    ASSERT_EQ(autostart_dir(), dir.path() + "/autostart");
    const std::string entry = dir.path() + "/autostart/qev-connect.desktop";
    std::string error;
    // Switching off without an entry succeeds and makes nothing.
    EXPECT_TRUE(set_autostart(false, error)) << error;
    EXPECT_FALSE(exists(dir.path() + "/autostart"));

    ::mkdir((dir.path() + "/autostart").c_str(), 0700);
    write_file(dir.path() + "/autostart/vorn-remote.desktop", "[Desktop Entry]\n");
    ASSERT_TRUE(set_autostart(true, error)) << error;
    ASSERT_TRUE(set_autostart(true, error)) << error;
    char self[4096];
    const ssize_t got = ::readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(got, 0);
    EXPECT_EQ(read_file(entry), autostart_entry_text(std::string(self, static_cast<std::size_t>(got))));
    EXPECT_FALSE(exists(dir.path() + "/autostart/vorn-remote.desktop")) << "the former product's entry goes";

    EXPECT_TRUE(set_autostart(false, error)) << error;
    EXPECT_FALSE(exists(entry));
}

TEST(Autostart, TheExecLineQuotesThePath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/qev-connect/qev-connect", "Exec=\"/opt/qev-connect/qev-connect\" --listen --background\n"},
        {"/home/a b/100%/x", "Exec=\"/home/a b/100%%/x\" --listen --background\n"},
        {"/p/\"q\"/$HOME/`x`", "Exec=\"/p/\\\\\"q\\\\\"/\\\\$HOME/\\\\`x\\\\`\" --listen --background\n"},
        {"/p\\q", "Exec=\"/p\\\\\\\\q\" --listen --background\n"},
    };
    for (const auto& [path, line] : cases) {
        const std::string text = autostart_entry_text(path);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
    }
}

TEST(Autostart, Failures) {
    TempDir dir;
    write_file(dir.file("file"), "x");
    struct Case {
        bool on;
        std::string program;
        std::string folder;
        const char* error;  // nullptr: succeeds
    };
    const Case cases[] = {
        {true, "", dir.path() + "/a", "cannot find the program's path"},
        {true, "/bin/x\nExec=/bin/evil", dir.path() + "/a", "cannot find the program's path"},
        {true, "relative/x", dir.path() + "/a", "cannot find the program's path"},
        {false, "", dir.path() + "/a", nullptr},
        {true, "/bin/x", "", "no home directory"},
        {true, "/bin/x", dir.file("file") + "/autostart", "cannot create the autostart folder"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(set_autostart_entry(c.on, c.program, c.folder, error), c.error == nullptr) << c.program;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error) << c.program;
        }
    }
    EXPECT_FALSE(exists(dir.path() + "/a/qev-connect.desktop"));
}

TEST(Autostart, TheFolderFollowsXdgConfigHomeThenHome) {
    ClearedEnv cleared({"XDG_CONFIG_HOME", "HOME"});
    ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(autostart_dir(), "/home/someone/.config/autostart");
}

}  // namespace
}  // namespace remote
