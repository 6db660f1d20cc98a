// The programs' log: one line per event, "[tag] text", on standard error.
// Every part that logs goes through log_line, so lines stay whole when
// threads log at once and a test can watch them.
#pragma once

#include <functional>
#include <string>

namespace remote {

// Writes "[tag] text" and a line feed to standard error in one piece, then
// hands the line (without its line feed) to the observer, if one is set.
void log_line(const char* tag, const std::string& text);

// Receives every line log_line writes; nullptr removes it. An exception the
// observer throws is dropped.
void set_log_observer(std::function<void(const std::string& line)> observer);

// Fills each "%s" of the format with the next argument (none left: nothing)
// and turns "%%" into "%".
std::string fill_log_format(const char* format, const std::string& a = std::string(),
                            const std::string& b = std::string());

}  // namespace remote
