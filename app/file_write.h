// Whole-file writes into the configuration folder, and reads of the files
// kept there.
#pragma once

#include <cstddef>
#include <string>

#include <sys/types.h>

namespace remote {

// Replaces the file at path by bytes: the folder that holds it is made when
// missing (new levels 0700), the bytes go into a new temporary file beside
// it (path + ".tmp." + a unique suffix, mode 0600), are flushed to disk and
// the temporary file is renamed over the target; then the folder itself is
// flushed, so that the rename survives a crash (a folder that cannot be
// flushed is logged, the write still counts). True only when the new
// content is in place; on failure the temporary file is removed and the
// target keeps its old content.
bool write_file_atomic(const std::string& path, const std::string& bytes);

// Flushes the folder's entries to disk; false (logged) when it cannot.
bool sync_folder(const std::string& folder);

// Opens path as a regular file of this user: no symbolic link is followed,
// a FIFO or device never makes the open wait, and anything that is not a
// regular file owned by this user is closed again. The descriptor (in
// blocking mode, close-on-exec), or -1 with errno set (EPERM for another
// user's file, EINVAL for something that is not a regular file).
int open_own_file(const std::string& path, int flags, mode_t mode = 0600);

// What read_own_file found.
struct OwnFile {
    bool found = false;  // a regular file of this user was read
    bool cut = false;    // it held more than the limit: text is only a part
    dev_t device = 0;    // the file read, so that it can be set aside later
    ino_t inode = 0;
    std::string text;
};

// Which part of a file longer than the limit is read: whole lines from its
// start, or whole lines up to its end (the newest part of a log).
enum class KeepPart { head, tail };

// Reads a regular file of this user (open_own_file) up to limit bytes. A
// longer file is cut to whole lines of the part asked for and marked cut.
// A missing, refused or unreadable file is not found and has no text.
OwnFile read_own_file(const std::string& path, size_t limit, KeepPart part);

// Before a file that was read cut is written over, its original is kept as
// path + ".bad" (replacing an older one) and one line says so in the log.
// Nothing happens when the file was read whole, or when path no longer is
// the file that was read (another writer has already set it aside and
// written a new one). False when the original is still there and could not
// be moved: it must not be written over then.
bool set_aside_cut_file(const std::string& path, const OwnFile& read);

}  // namespace remote
