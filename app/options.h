// Command-line reading shared by the programs: taking an option's value,
// the desktop application's usage text, lenient and strict number reading,
// and a password given as "-" (read from standard input, so that it never
// shows in the process list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace remote {

// The port a host listens on unless told otherwise.
inline constexpr uint16_t kDefaultPort = 47800;

// The longest address text read anywhere (an option, settings.conf, the
// connect field, the device book): a name of 255 bytes, the longest a DNS
// name can be, then ':' and a port.
inline constexpr size_t kMaxAddressTextBytes = 255 + 6;

// Writes a program's usage text to standard error.
using UsagePrinter = void (*)();

// Writes the usage text of qev-connect to standard error, in one piece.
void print_usage();

// The argument after argv[index]; index moves to it. When there is none, the
// usage text is written (print_usage unless the program passes its own) and
// the process ends with exit code 2.
std::string next_arg(int& index, int argc, char* const argv[], UsagePrinter usage = print_usage);

// A leading decimal number, optionally signed, after optional blanks; what
// follows it is ignored and text without digits gives 0. Values beyond the
// 32-bit range are held at its ends.
int32_t leading_int(const std::string& text);

// count numbers written only with decimal digits, separated by single
// commas, each within min..max; false (values untouched) otherwise.
bool parse_number_list(const std::string& text, std::size_t count, int64_t min, int64_t max,
                       std::vector<int64_t>& values);

// A port written only with decimal digits and within 1..65535.
bool parse_port(const std::string& text, uint16_t& port);

// "ADDR:PORT" splits at its one ':' (has_port true, port_text the part after
// it); with no ':' or with several (an IPv6 address) the whole text is the
// address and has_port is false.
void split_address_port(const std::string& value, std::string& address, std::string& port_text, bool& has_port);

// Reads one line from standard input as a password: the bytes up to the
// first line feed, without it and without a carriage return before it. When
// standard input is a terminal, prompt is written to standard error and
// echo is off while the line is typed. False with a short English text when
// standard input ends before any byte or the line is longer than 4096 bytes.
bool read_password_line(const std::string& prompt, std::string& password, std::string& error);

}  // namespace remote
