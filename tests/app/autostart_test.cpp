// The autostart entry: an XDG autostart file that starts this program at
// sign-in, written and removed in a configuration folder of the test's own.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/autostart.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace remote {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

std::string this_program() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string exec_line(const std::string& entry) {
    const size_t at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    const size_t end = entry.find('\n', at + 1);
    return entry.substr(at + 6, end - at - 6);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Launchers read the Exec value in two steps: the file's string escapes
// (\\ is one backslash), then the quoting of arguments (inside double quotes
// a backslash makes " ` $ \ literal); %% is a literal %. A path with
// anything a launcher or a shell would read apart is quoted.
TEST(AutostartEntry, ExecLineQuotesWhatLaunchersWouldReadApart) {
    const struct {
        std::string program;
        std::string exec;
    } cases[] = {
        {"/opt/qev-connect/qev-connect", "/opt/qev-connect/qev-connect --listen --background"},
        {"/home/ay\xC5\x9F" "e/bin/qev-connect", "/home/ay\xC5\x9F" "e/bin/qev-connect --listen --background"},
        {"/home/a b/qev-connect", "\"/home/a b/qev-connect\" --listen --background"},
        {"/x/$(id)/q", "\"/x/\\\\$(id)/q\" --listen --background"},
        {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\" --listen --background"},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\" --listen --background"},
        {"/x/100%/q", "/x/100%%/q --listen --background"},
        {"/x/a;b", "\"/x/a;b\" --listen --background"},
    };
    for (const auto& c : cases) {
        std::string text;
        ASSERT_TRUE(autostart_entry_text(c.program, text)) << c.program;
        EXPECT_EQ(exec_line(text), c.exec) << c.program;
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
        EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    }
    // A line break would end the Exec line and start a key of its own.
    for (const std::string bad : {"/x/a\nHidden=true", "/x/a\rb", "/x/\x01", ""}) {
        std::string text;
        EXPECT_FALSE(autostart_entry_text(bad, text)) << bad;
    }
}

TEST(AutostartEntry, SwitchingOnWritesTheEntryAndOffRemovesIt) {
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string entry = config.file("autostart/qev-connect.desktop");
    EXPECT_EQ(autostart_file_path(), entry);
    std::string error;

    // Off with no entry: nothing to do, and no folder is made for it.
    ASSERT_TRUE(set_autostart(false, error)) << error;
    EXPECT_FALSE(exists(config.file("autostart")));

    ASSERT_TRUE(set_autostart(true, error)) << error;
    const std::string text = read_file(entry);
    EXPECT_EQ(exec_line(text), this_program() + " --listen --background");
    // Twice on: the same entry again.
    ASSERT_TRUE(set_autostart(true, error)) << error;
    EXPECT_EQ(read_file(entry), text);

    ASSERT_TRUE(set_autostart(false, error)) << error;
    EXPECT_FALSE(exists(entry));
}

TEST(AutostartEntry, TheFormerProductsEntryGoesEitherWay) {
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    const std::string former = config.file("autostart/vorn-remote.desktop");
    std::filesystem::create_directories(config.file("autostart"));
    for (const bool on : {true, false}) {
        write_file(former, "[Desktop Entry]\nExec=vorn-remote\n");
        std::string error;
        ASSERT_TRUE(set_autostart(on, error)) << error;
        EXPECT_FALSE(exists(former)) << on;
    }
}

TEST(AutostartEntry, FollowsHomeWhenTheConfigVariableIsNotAnAbsolutePath) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    for (const char* value : {"relative/config", ""}) {
        ScopedEnv xdg("XDG_CONFIG_HOME", value);
        EXPECT_EQ(autostart_file_path(), home.file(".config/autostart/qev-connect.desktop")) << value;
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    std::string error;
    ASSERT_TRUE(set_autostart(true, error)) << error;
    EXPECT_TRUE(exists(home.file(".config/autostart/qev-connect.desktop")));
}

// Failures tell which step failed and leave what was there.
TEST(AutostartEntry, FailuresNameTheStepThatFailed) {
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    std::string error;

    // A file where the folder goes.
    write_file(config.file("autostart"), "not a folder");
    EXPECT_FALSE(set_autostart(true, error));
    EXPECT_EQ(error, "cannot create the autostart folder");
    EXPECT_EQ(read_file(config.file("autostart")), "not a folder");
    std::filesystem::remove(config.file("autostart"));

    // A folder (with something in it) where the entry goes: it can be
    // neither replaced nor removed.
    std::filesystem::create_directories(config.file("autostart/qev-connect.desktop/inside"));
    for (const bool on : {true, false}) {
        error.clear();
        EXPECT_FALSE(set_autostart(on, error)) << on;
        EXPECT_EQ(error, "cannot write the autostart file") << on;
        EXPECT_TRUE(exists(config.file("autostart/qev-connect.desktop/inside")));
    }
}

}  // namespace
}  // namespace remote
