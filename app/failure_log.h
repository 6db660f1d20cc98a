// One line when a repeated attempt starts failing and one when it works
// again, however often it is retried in between: a loop that retries on every
// turn does not fill its log.
#pragma once

#include <functional>
#include <string>

namespace remote {

class FailureLog {
public:
    // what: the line's first words ("agent event"); write: where a line goes
    // (standard error, with a line feed, when empty).
    explicit FailureLog(std::string what, std::function<void(const std::string&)> write = {});

    // The attempt failed with error: the line "WHAT: ERROR" when the attempt
    // before did not fail, else nothing.
    void failed(const std::string& error);
    // The attempt worked: the line "WHAT: works again" when the attempt before
    // failed, else nothing.
    void worked();
    bool failing() const { return failing_; }

private:
    void write(const std::string& line) const;

    std::string what_;
    std::function<void(const std::string&)> write_;
    bool failing_ = false;
};

}  // namespace remote
