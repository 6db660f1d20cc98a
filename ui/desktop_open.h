// Handing addresses to the desktop's opener (xdg-open and the like): the one
// way this program starts it, whatever the caller lets through.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace remote::ui {

// "file://" and the path as it is, with every byte other than letters,
// digits, "-._~" and "/" percent-encoded, so blanks, quotes, '%', '#', '?',
// control characters and bytes that are no UTF-8 reach the opener as plain
// data rather than as the address's syntax.
std::string file_address(std::string_view path);

// Starts program (looked up in PATH) with the address as its one argument:
// an argument vector, never a shell. The child runs in a session of its own,
// with default signals, no input and none of this program's descriptors
// beyond the standard ones. Its pid (the caller reaps it), or -1 with the
// reason in error. Nothing starts while the effective user is root. The
// caller checks the address first.
pid_t spawn_opener(const std::string& program, const std::string& address, std::string& error);

// Reaps the child on a thread of its own, so the caller never waits for it
// (an opener usually hands over and ends at once).
void reap_aside(pid_t pid);

}  // namespace remote::ui
