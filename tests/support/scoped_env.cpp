/*
 * ScopedEnv saves a variable's old value before setting or unsetting it and puts it back in its
 * destructor; ClearedEnv unsets a list of variables, saving only those that had values, and sets
 * just those again.
 */
#include "tests/support/scoped_env.h"

#include <cstdlib>

namespace remote::test {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ClearedEnv::ClearedEnv(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
        ::unsetenv(name);
    }
}

void ClearedEnv::restore() {
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    // Emptied so the destructor after an explicit restore() does not set the variables a second
    // time.
    saved_.clear();
}

}  // namespace remote::test
