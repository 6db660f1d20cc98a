// The text of one remote command line as the viewer keeps it.
//
// A small line-oriented terminal: it understands carriage return, line feed,
// backspace and tab, the erase sequences ESC [ 2 J / ESC [ 3 J (clear the
// screen) and ESC [ 2 K (clear the line), and skips every other escape
// sequence, so coloured or redrawn output leaves no control bytes behind.
//
// Memory is bounded: at most kMaxLines lines of at most kMaxLineBytes bytes.
// A line that grows past kMaxLineBytes continues on a new line (as a terminal
// wraps a long line), so a flood without line feeds is kept like any other
// output; a UTF-8 character is never split by such a wrap.
//
// No lock of its own: the owner serialises feed and text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace remote {

class ShellScreen {
public:
    static constexpr std::size_t kMaxLines = 2000;
    static constexpr std::size_t kMaxLineBytes = 4096;
    static constexpr std::size_t kMaxParameterBytes = 32;

    ShellScreen();

    // Applies a piece of output; escape sequences may be split across calls.
    // Every call, also an empty one, adds 1 to the change counter.
    void feed(const std::string& bytes);
    void feed(const char* data, std::size_t size);

    // The last n lines joined by line feeds. Bytes that do not form UTF-8
    // (by structure) come out as '?'.
    std::string text(std::size_t n) const;

    // Appends one byte to the last line (a pending carriage return empties
    // the line first).
    void put_char(unsigned char byte);

    std::uint64_t changes() const { return changes_; }
    std::size_t line_count() const { return lines_.size(); }

private:
    enum class State { text, escape, control_sequence, system_command, system_command_escape };

    void new_line();
    void clear_screen();
    void feed_byte(unsigned char byte);

    State state_ = State::text;
    std::string parameters_;
    bool carriage_return_ = false;
    std::deque<std::string> lines_;
    std::uint64_t changes_ = 0;
};

}  // namespace remote
