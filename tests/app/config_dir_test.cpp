// The per-user configuration folder.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/config_dir.h"
#include "tests/support/temp_dir.h"

namespace remote {
namespace {

// Sets or removes an environment variable for one test.
class EnvVar {
public:
    // The old value is copied before the change so the destructor can put it back. A null value
    // unsets the variable.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Nested EnvVar objects restore in the reverse order of their construction. That matters only
    // when two of them name the same variable.
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller here passes a
    // string literal.
    const char* name_;
    // std::nullopt means the variable was unset, which is not the same as set to an empty string.
    std::optional<std::string> old_;
};

TEST(DefaultConfigDir, FollowsTheXdgRules) {
    {
        EnvVar xdg("XDG_CONFIG_HOME", "/srv/conf/");
        EnvVar home("HOME", "/home/someone");
        // A trailing '/' on the variable does not give a doubled slash.
        EXPECT_EQ(default_config_dir("qev-connect"), "/srv/conf/qev-connect");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", "relative/conf");  // not absolute: ignored
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(default_config_dir("qev-connect"), "/home/someone/.config/qev-connect");
    }
    {
        EnvVar xdg("XDG_CONFIG_HOME", nullptr);
        EnvVar home("HOME", "/");
        // A HOME of "/" gives "/.config/x", with no double slash.
        EXPECT_EQ(default_config_dir("x"), "/.config/x");
    }
    {
        // With XDG_CONFIG_HOME empty and HOME unset, the home folder comes from the password
        // database entry of the effective user.
        EnvVar xdg("XDG_CONFIG_HOME", "");
        EnvVar home("HOME", nullptr);
        const passwd* entry = getpwuid(geteuid());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(default_config_dir("qev-connect"), std::string(entry->pw_dir) + "/.config/qev-connect");
    }
}

TEST(MakeConfigDir, MakesMissingLevelsPrivate) {
    test::TempDir dir;
    // The temporary folder is made 0755 so the later check can show that an existing level keeps
    // its mode.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("a/b/qev-connect");
    std::string error;
    ASSERT_TRUE(make_config_dir(path, error)) << error;
    struct stat st {};
    for (const std::string& level : {dir.file("a"), dir.file("a/b"), path}) {
        ASSERT_EQ(stat(level.c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The 0777 mask drops the file-type bits. Each level that was created is 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
    }
    // An existing folder is fine and keeps its mode.
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(make_config_dir(path, error)) << error;
    // Calling again on a folder that exists succeeds, and so does the same path with a trailing
    // '/'.
    EXPECT_TRUE(make_config_dir(path + "/", error)) << error;
}

// A file in the way stops the walk at the first level under it, and the
// message names that level, not the whole path.
TEST(MakeConfigDir, NamesTheLevelThatCannotBeMade) {
    test::TempDir dir;
    test::write_file(dir.file("plain"), "x");
    std::string error;
    EXPECT_FALSE(make_config_dir(dir.file("plain/b/qev-connect"), error));
    // The message names the first level that cannot be made, then the system's error text.
    EXPECT_EQ(error, "cannot make " + dir.file("plain/b") + ": Not a directory");
    std::string level;
    // errno is cleared first, so ENOTDIR can only have come from make_missing_levels itself. That
    // function reports the failing level through its out parameter.
    errno = 0;
    EXPECT_FALSE(make_missing_levels(dir.file("plain/b/c"), level));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(level, dir.file("plain/b"));
}

TEST(MakeConfigDir, OursOpenToOthersIsMadePrivate) {
    test::TempDir dir;
    const std::string path = dir.file("qev-connect");
    // mkdir is limited by the umask, so chmod sets the exact open mode 0775 that the test needs.
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0775), 0);
    std::string error;
    ASSERT_TRUE(make_config_dir(path, error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MakeConfigDir, AnotherUsersFolderIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    test::TempDir dir;
    const std::string path = dir.file("qev-connect");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    std::string error;
    // A folder owned by someone else is refused with that message, and its mode is left as it was.
    EXPECT_FALSE(make_config_dir(path, error));
    EXPECT_EQ(error, path + " belongs to another user");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "left as it was";
}

TEST(MakeConfigDir, RefusesWhatIsNoFolder) {
    test::TempDir dir;
    test::write_file(dir.file("file"), "x");
    std::string error;
    EXPECT_FALSE(make_config_dir(dir.file("file"), error));
    // A plain file at the path, a path below a file, and an empty path all fail.
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(make_config_dir(dir.file("file/below"), error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(make_config_dir("", error));
}

}  // namespace
}  // namespace remote
