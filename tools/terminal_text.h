// Text that came from another computer, made safe to print on a terminal:
// a host could otherwise move the cursor, recolour, retitle or rewrite the
// viewer's terminal with escape sequences hidden in a clipboard text, a file
// name, a reason or its command line's output.
#pragma once

#include <string>

namespace remote {

// text with every control character (C0, DEL, C1) and every byte that is
// not part of a well-formed UTF-8 character replaced by '?'. With
// keep_lines, line feeds and tabs stay and a carriage return directly
// before a line feed is dropped.
std::string printable_text(const std::string& text, bool keep_lines = false);

}  // namespace remote
