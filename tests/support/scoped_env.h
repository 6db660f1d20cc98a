// Environment variables changed for one test and put back at its end.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace remote::test {

// Sets (or, with a null value, unsets) one variable; the destructor restores
// its old value, or unsets it when it had none.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Unsets every named variable; restore() (or the destructor) sets again
// those that had a value. Variables that had none are left as they are then.
class ClearedEnv {
public:
    explicit ClearedEnv(std::initializer_list<const char*> names);
    ~ClearedEnv() { restore(); }
    ClearedEnv(const ClearedEnv&) = delete;
    ClearedEnv& operator=(const ClearedEnv&) = delete;

    void restore();

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace remote::test
