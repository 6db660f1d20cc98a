// The per-user autostart entry of qev-connect: an XDG autostart file,
// $XDG_CONFIG_HOME/autostart/qev-connect.desktop (~/.config/autostart when
// the variable is unset or not an absolute path). At sign-in the desktop
// starts the program in the background with access switched on.
#pragma once

#include <string>

namespace remote {

// The autostart file's path; empty when there is no home folder to put it in.
std::string autostart_file_path();

// The file's text for the program at program_path; false when the path
// cannot be written into an Exec line (it holds a line break or another
// control character).
bool autostart_entry_text(const std::string& program_path, std::string& text);

// Writes (on) or removes (off) the entry for the running program. False with
// one of "no home directory", "cannot find the program's path", "cannot
// create the autostart folder" or "cannot write the autostart file" in
// error. Removing an entry that does not exist succeeds; switching off never
// needs the program's path.
bool set_autostart(bool on, std::string& error);

}  // namespace remote
