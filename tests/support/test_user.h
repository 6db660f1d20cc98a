// A local account for one test (the tests that run as root), made with
// useradd when missing and removed with its home at the end.
#pragma once

#include <string>

#include <sys/types.h>

namespace remote::test {

// An exclusive lock per name keeps test processes that run at the same time
// from removing the account under each other.
class TestUser {
public:
    explicit TestUser(const std::string& name);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;

private:
    bool look_up();

    std::string name_;
    int lock_fd_ = -1;
    bool ok_ = false;
};

}  // namespace remote::test
