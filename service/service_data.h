// The service program's files: the machine data folder with its "public"
// subfolder, the service's log, line-by-line edits of the agent's
// settings.conf, and the install folder.
#pragma once

#include <cstddef>
#include <string>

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

// Rewrites the file with every line of key ("key=...") removed and, when value
// is not empty, "key=value" appended. Other lines keep their order; carriage
// returns at line ends are dropped; a missing file counts as empty. The file
// is replaced whole (mode 0600); true when the new content is in place, and
// on failure the old file stays as it was.
bool set_setting_line(const std::string& path, const std::string& key, const std::string& value);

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
