// The service program's files: the machine data folder with its "public"
// subfolder, the service's log, line-by-line edits of the agent's
// settings.conf, and the install folder.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

#include "app/fd.h"

namespace remote {

// The install folder of the programs: /opt/qev-connect, or the absolute path
// in QEV_CONNECT_INSTALL_DIR (tests install into a temporary root).
std::string install_dir();

// Makes the data folder (machine_data_dir, mode 0700, owned by root) and its
// subfolder "public" (0755) with their missing parents, and puts their modes
// right when they exist. False with error set ("cannot create PATH: reason"
// or "cannot set the folder's access rights: reason") otherwise; a folder
// that is a symbolic link or belongs to another user counts as a failure.
bool prepare_data_folder(std::string& error);

// Appends "YYYY-MM-DD HH:MM:SS " (local time), the message and a line feed to
// service.log in the data folder; format takes a and b for its "%s". A log
// above 512 KiB becomes service.log.old first. A line that cannot be written
// is dropped without notice.
void service_log(const char* format, const std::string& a = {}, const std::string& b = {});
// The same into folder's service.log, with the size bound as a parameter.
void service_log_in(const std::string& folder, const std::string& line, long long max_bytes = 524288);

// The error of open_regular_file for a file that is there but no regular
// file (a FIFO, a device, a folder, a symbolic link).
constexpr int kNotRegularFile = -1;

// Opens name (relative to the folder dir_fd, or AT_FDCWD) as every file in
// the service's folders is opened: never through a symbolic link in its last
// component, without blocking on a FIFO or a device, closed on exec, and
// kept only when it is a regular file, whose descriptor then blocks as usual
// (unless flags hold O_NONBLOCK). flags and mode as for openat. -1 with error
// set to an errno value or kNotRegularFile otherwise.
int open_regular_file(int dir_fd, const std::string& name, int flags, mode_t mode, int& error);
// Opens the folder that holds path's last component (an absolute path), one
// component at a time from "/", so that nobody but root can lead the way
// elsewhere: a symbolic link on the way is followed only when it is root's
// and lies in a folder of root's that no one else may write (as /var/run
// does), at most 40 of them. The folder's descriptor with name set to the
// last component, or -1 with error set (EPERM for a link of anyone else's).
int open_parent_folder(const std::string& path, std::string& name, int& error);
// "not a regular file" or the system's text for an error of open_regular_file.
std::string open_error_text(int error);

// Rewrites the file with every line of key ("key=...") removed and, when value
// is not empty, "key=value" appended. Other lines keep their order; carriage
// returns at line ends are dropped; a missing file counts as empty. The file
// is replaced whole (mode 0600); true when the new content is in place, and
// on failure (also when the file cannot be read or is no regular file) the
// old file stays as it was and reason, when given, says why. An edit of the
// data folder's file holds a SettingsLock (app/settings.h) around it.
bool set_setting_line(const std::string& path, const std::string& key, const std::string& value,
                      std::string* reason = nullptr);

// Reads the open descriptor to its end into out. False on a read error or
// when the text grows past max_bytes.
bool read_to_end(int fd, std::string& out, std::size_t max_bytes);

// The system's text for an errno value without trailing line breaks and full
// stops; "error N" for a code the system has no text for.
std::string system_error_text(int code);
// A message without the line feeds, carriage returns and full stops at its
// end, so that it fits behind ": " in a one-line message.
std::string trim_message_end(std::string text);

}  // namespace remote
