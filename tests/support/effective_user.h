// The tests that run as root and check what only another user may do (start
// an opener, which root never does): while an EffectiveUser lives, the
// process acts as that user (effective user and group); it is root again
// afterwards. A test process that is not root stays as it is.
#pragma once

#include <string>

#include <sys/types.h>

namespace remote::test {

// The user "nobody", whom these tests act as.
inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;

class EffectiveUser {
public:
    explicit EffectiveUser(uid_t uid = kNobodyUid, gid_t gid = kNobodyGid);
    ~EffectiveUser();
    EffectiveUser(const EffectiveUser&) = delete;
    EffectiveUser& operator=(const EffectiveUser&) = delete;

    bool ok() const { return ok_; }

private:
    bool switched_ = false;
    bool ok_ = true;
};

// Hands a folder (or file) to the user the tests act as, so that it can run
// and write what the test puts there; nothing when the test is not root.
void give_to_nobody(const std::string& path);

}  // namespace remote::test
