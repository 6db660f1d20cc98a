// The desktop application's entry that starts it at sign-in: an XDG
// autostart file, "qev-connect.desktop" in the user's autostart folder.
#pragma once

#include <string>

namespace remote {

// The autostart folder: $XDG_CONFIG_HOME/autostart when that is an absolute
// path, else HOME's (or the account's) ".config/autostart"; empty when there
// is no home.
std::string autostart_dir();

// Writes (on) or removes (off) the entry for the running program, which at
// sign-in starts it hidden with access switched on ("--listen
// --background"). The former product's entry "vorn-remote.desktop" is always
// removed. False with error set to "cannot find the program's path", "no home
// directory", "cannot create the autostart folder" or "cannot write the
// autostart file". Removing an entry that is not there succeeds.
bool set_autostart(bool on, std::string& error);

// The same for a given program path and folder (the tests use their own).
bool set_autostart_entry(bool on, const std::string& program_path, const std::string& folder, std::string& error);

// The entry's text for program_path.
std::string autostart_entry_text(const std::string& program_path);

}  // namespace remote
