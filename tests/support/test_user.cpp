#include "tests/support/test_user.h"

#include "tests/support/child_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace remote::test {

namespace {
constexpr int kWaitMs = 30000;
}

TestUser::TestUser(const std::string& name) : name_(name) {
    lock_fd_ = ::open(("/tmp/qev-test-user-" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) return;
    // The user starts afresh with an empty home: one left behind by a run
    // that was killed would bring its files into this test.
    if (look_up()) {
        ChildProcess remove("/usr/sbin/userdel", {"-r", name});
        remove.wait(kWaitMs);
        ok_ = false;
    }
    ChildProcess clear("/bin/rm", {"-rf", "/home/" + name});
    clear.wait(kWaitMs);
    ChildProcess add("/usr/sbin/useradd", {"-m", "-U", "-s", "/bin/sh", name});
    add.wait(kWaitMs);
    look_up();
}

TestUser::~TestUser() {
    if (ok_) {
        ChildProcess remove("/usr/sbin/userdel", {"-r", name_});
        remove.wait(kWaitMs);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool TestUser::look_up() {
    const passwd* entry = ::getpwnam(name_.c_str());
    if (entry == nullptr) return false;
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    home = entry->pw_dir;
    ok_ = true;
    return true;
}

}  // namespace remote::test
