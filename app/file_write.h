// Whole-file writes into the configuration folder.
#pragma once

#include <string>

namespace remote {

// Replaces the file at path by bytes: the folder that holds it is made when
// missing (new levels 0700), the bytes go into path + ".tmp" (created 0600,
// a leftover of a failed write is replaced, a link in its place is not
// followed), are flushed to disk and the temporary file is renamed over the
// target. True only when the new content is in place; on failure the target
// keeps its old content.
bool write_file_atomic(const std::string& path, const std::string& bytes);

}  // namespace remote
