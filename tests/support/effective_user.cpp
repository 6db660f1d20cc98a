/*
 * Makes a root test process act as another user by changing only the effective user and group,
 * keeping real and saved ids root so the destructor can switch back; a non-root process is left
 * alone and ok() stays true.
 */
#include "tests/support/effective_user.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace remote::test {

EffectiveUser::EffectiveUser(uid_t uid, gid_t gid) {
    if (::geteuid() != 0) return;
    // The saved user stays root, so the destructor may switch back.
    ok_ = ::setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) == 0 &&
          ::setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0;
    // Set even when a call failed, so the destructor still tries to regain root.
    switched_ = true;
    EXPECT_TRUE(ok_) << "cannot act as user " << uid;
}

EffectiveUser::~EffectiveUser() {
    if (!switched_) return;
    // User first: the effective group may only be set back to root while the effective user is
    // root again.
    const bool back = ::setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0 &&
                      ::setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) == 0;
    EXPECT_TRUE(back) << "cannot act as root again";
}

void give_to_nobody(const std::string& path) {
    if (::geteuid() != 0) return;
    EXPECT_EQ(::chown(path.c_str(), kNobodyUid, kNobodyGid), 0) << path;
}

}  // namespace remote::test
