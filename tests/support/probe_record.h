// Reading what the session-window probe program recorded: items of
// "TAG LENGTH\nBYTES\n", TAG one of arg, env, fd and sig.
#pragma once

#include <string>
#include <vector>

namespace remote::test {

// One vector per tag, in recorded order; only fd items are turned into numbers.
struct ProbeRecord {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<int> fds;
    std::vector<std::string> signals;
};

// Steps over each item by its LENGTH, so the bytes may hold spaces or newlines, and stops at the
// first item without a space and newline after it. Example: "arg 3\nabc\n" gives args {"abc"}, and
// pos moves to 5 + 1 + 3 + 1 = 10, the end of the text.
inline ProbeRecord parse_probe_record(const std::string& text) {
    ProbeRecord record;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t blank = text.find(' ', pos);
        const size_t line_end = text.find('\n', blank);
        if (blank == std::string::npos || line_end == std::string::npos) break;
        const std::string tag = text.substr(pos, blank - pos);
        const size_t length = std::stoul(text.substr(blank + 1, line_end - blank - 1));
        const std::string bytes = text.substr(line_end + 1, length);
        pos = line_end + 1 + length + 1;
        // Items with any other tag are passed over.
        if (tag == "arg") record.args.push_back(bytes);
        if (tag == "env") record.env.push_back(bytes);
        if (tag == "fd") record.fds.push_back(std::stoi(bytes));
        if (tag == "sig") record.signals.push_back(bytes);
    }
    return record;
}

}  // namespace remote::test
