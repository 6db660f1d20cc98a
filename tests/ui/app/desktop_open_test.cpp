// The desktop's opener as every part of the App starts it: the address is
// its one argument, and it keeps nothing of this program but the standard
// descriptors, in a session of its own.
#include "ui/desktop_open.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/effective_user.h"
#include "tests/support/temp_dir.h"

namespace remote::ui::test {
namespace {

// Waits for the child and gives its exit status (-1 unless it exited).
int exit_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SpawnOpener, TheOpenerKeepsNoDescriptorOfOursAndLeadsItsOwnSession) {
    remote::test::TempDir dir;
    // A descriptor a careless start would hand down.
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);  // no close-on-exec on purpose
    const std::string record = dir.file("record");
    {
        std::ofstream script(dir.file("opener"));
        script << "#!/bin/sh\n"
               << "[ -e /proc/$$/fd/" << leak[1] << " ] && echo leaked >> '" << record << "'\n"
               << "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo leader >> '" << record << "'\n"
               << "printf '%s\\n' \"$#\" \"$1\" >> '" << record << "'\n";
    }
    ASSERT_EQ(::chmod(dir.file("opener").c_str(), 0755), 0);

    const std::string address = "file:///a b;$(id)";
    std::string error;
    remote::test::give_to_nobody(dir.path());
    pid_t pid = -1;
    {
        remote::test::EffectiveUser user;  // root starts no opener
        pid = spawn_opener(dir.file("opener"), address, error);
    }
    ::close(leak[0]);
    ::close(leak[1]);
    ASSERT_GT(pid, 0) << error;
    ASSERT_EQ(exit_status(pid), 0);
    EXPECT_EQ(remote::test::read_file(record), "leader\n1\n" + address + "\n");
}

TEST(SpawnOpener, AMissingOpenerIsReportedWithItsName) {
    remote::test::EffectiveUser user;
    std::string error;
    EXPECT_EQ(spawn_opener("/nonexistent/opener", "https://x.test/", error), -1);
    EXPECT_EQ(error, "cannot start /nonexistent/opener: No such file or directory");
}

// Whatever it would open, a program started by root on a user's display is
// root's: as root nothing starts.
TEST(SpawnOpener, RootStartsNoOpener) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    remote::test::TempDir dir;
    const std::string marker = dir.file("ran");
    remote::test::write_file(dir.file("opener"), "#!/bin/sh\ntouch '" + marker + "'\n");
    ASSERT_EQ(::chmod(dir.file("opener").c_str(), 0755), 0);
    std::string error;
    EXPECT_EQ(spawn_opener(dir.file("opener"), "https://x.test/", error), -1);
    EXPECT_EQ(error, "cannot start " + dir.file("opener") + ": not as root");
    struct stat st {};
    EXPECT_NE(::lstat(marker.c_str(), &st), 0);
}

TEST(FileAddress, EncodesEveryByteThatAddressesTreatApart) {
    const struct {
        std::string path, address;
    } cases[] = {
        {"/home/ada/Notes-1_x.~txt", "file:///home/ada/Notes-1_x.~txt"},
        {"/a b/#1?x%20", "file:///a%20b/%231%3Fx%2520"},
        {"/q\"'\n", "file:///q%22%27%0A"},
        {"/ay\xC5\x9F" "e\xFF", "file:///ay%C5%9Fe%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(file_address(c.path), c.address) << c.path;
}

}  // namespace
}  // namespace remote::ui::test
