// File-system and path helpers shared by the file service, the transfer
// engine, the command shell and the interface's file panes.
//
// Local paths are POSIX paths: "/" is the root folder and the only separator.
// Paths of a remote host keep that host's grammar: a Windows host answers "/"
// with its drive list (entries such as "C:\") and uses '\' and '/' as
// separators. parent_folder, child_path and join_remote_path recognise such
// paths (they begin with a drive name such as "C:" or with '\') and treat them
// by the Windows rules, so a viewer can walk either kind of host.
//
// The helpers keep no state. What they return depends on their arguments,
// the file system and the user the calling thread acts as: a thread whose
// file-system user id (setfsuid) differs from the process's effective user
// id acts for that user, and the profile and Desktop folders are that user's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace remote {

// One entry of a folder listing; the same four fields, in this order, are an
// entry of the listing reply on the wire.
struct FileEntry {
    std::string name;         // the entry's own name, without its folder
    bool is_dir = false;      // a folder, or a link to one
    std::uint64_t size = 0;   // bytes of a file; 0 for folders and on error
    std::uint64_t mtime = 0;  // last write, whole seconds since 1970 UTC; 0 on error
};

// A listing holds at most this many entries.
inline constexpr std::size_t kMaxListEntries = 20000;

// Numbered names " (N)" run from 2 up to this number.
inline constexpr int kMaxNameNumber = 9999;

// Home folder of the user the calling thread acts as: the passwd entry of the
// thread's file-system user when it differs from the process's user, else
// HOME when set, else the process user's passwd entry, else "/". Never empty.
std::string user_profile_dir();

// Desktop folder of that user: XDG_DESKTOP_DIR from user-dirs.dirs in the
// user's configuration folder ($XDG_CONFIG_HOME for the process's own user,
// else <home>/.config) when it is set there, else <home>/Desktop.
std::string desktop_dir();

// A leading "~desktop" (the path alone, or followed by '/' or '\' and a rest)
// becomes the Desktop folder; the rest is joined to it with '/' ("~desktop/"
// gives the Desktop folder followed by '/'). Every other path, "~Desktop" and
// "~desktops" included, is returned unchanged.
std::string expand_desktop_alias(const std::string& path);

// Lists a folder: an empty path means the profile folder; "~desktop" is
// expanded. On success resolved holds the folder's canonical path and entries
// at most kMaxListEntries entries sorted by entry_less. A folder that may not
// be read lists as empty. Entries are examined with stat (links followed) and
// never opened, so special files cannot block. On failure entries is empty,
// resolved untouched and error holds "not a folder" or the system's message.
bool list_folder(const std::string& path, std::string& resolved,
                 std::vector<FileEntry>& entries, std::string& error);

// Listing order: folders first, then names compared byte by byte with only
// 'A' to 'Z' lowered; a prefix sorts first.
bool entry_less(const FileEntry& a, const FileEntry& b);

// The level above: "" for "" and "/" and where there is no level above (a
// bare name). A Windows drive root ("C:\", "C:") gives "/", the drive list.
std::string parent_folder(const std::string& path);

// The path of a name inside a folder. Inside "/" a drive root name such as
// "D:\" stands for itself; an absolute name replaces the folder; otherwise
// the folder, a separator ('\' for a Windows folder, '/' else, none when the
// folder is empty, ends with one or is a bare drive name) and the name.
std::string child_path(const std::string& folder, const std::string& name);

// The host path of a name inside a host folder, with the separator that
// folder uses: the name when the folder is empty; "/" + name in the root "/"
// (a drive root name such as "C:\" stands for itself there); '\' when the
// folder contains '\' or its second character is ':', else '/'.
std::string join_remote_path(const std::string& folder, const std::string& name);

// The numbered form of a path: its stem, " (n)" and its extension, in the
// same folder ("report.pdf", 2 -> "report (2).pdf"; "archive.tar.gz" ->
// "archive.tar (2).gz"; ".profile" -> ".profile (2)"). Trailing '/' are
// ignored. Empty when the path has no file name.
std::string numbered_path(const std::string& path, int n);

// A path that names nothing yet: the path itself when nothing is there
// (dangling links count as something), else the first free numbered form
// from 2 to kMaxNameNumber. When all are taken, returns "" and writes the
// reason into *error. A name whose status cannot be read counts as free: the
// caller creates it exclusively and sees the real error then.
std::string unique_path(const std::string& path, std::string* error = nullptr);

// Moves from to target without replacing anything: the target when free,
// else the first free numbered form, each taken atomically (a rename that
// refuses to replace; for a file on a file system without that, a hard link
// and an unlink). On success final_path holds the name taken.
bool move_to_free_name(const std::string& from, const std::string& target,
                       std::string& final_path, std::string& error);

// Whether a name received from a peer may be used as one entry inside a
// folder: false for "", ".", "..", and names holding '/' or a zero byte.
bool safe_entry_name(const std::string& name);

// Partial files of this program. A transfer writes into a partial file named
// after its target with a suffix (".qevpart", or a numbered form such as
// "report.pdf (2).qevpart" when that name is taken). A partial file of ours
// carries a mark (an extended attribute) and, for as long as its writer has
// it open, a lock on its open file description. When the writer dies (a
// killed host), the lock goes with it and the file stays behind: marked and
// unlocked, which nothing else is.
//
// Claims a partial file just created exclusively and opened for writing
// (fd): locks it, then marks it. False when the file system keeps no marks;
// the transfer still works, but a partial left by a crash is then never
// cleaned up, since it cannot be told from someone else's file.
bool claim_partial_file(int fd);
// Drops the mark before the finished partial file takes its final name (the
// mark would go with it); the lock goes when the writer closes fd.
void release_partial_file(int fd);
// Deletes the entry name of the folder open as dir_fd (an O_PATH descriptor
// will do) when it is still the file described by created (same device and
// inode), so that a name that now leads to another file is left alone. The
// folder is the one the descriptor holds, whatever its path leads to now.
// True when it was deleted.
bool remove_partial_file(int dir_fd, const std::string& name, const struct stat& created);
// Deletes the partial files that an earlier writer of target left behind:
// entries of target's folder named target + suffix or its numbered forms
// that are regular files of the calling thread's user, marked and not
// locked. Anything else, a live transfer's partial file included, is left
// alone. Returns how many were deleted.
int remove_stale_partial_files(const std::string& target, const std::string& suffix);

}  // namespace remote
