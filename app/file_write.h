// Whole-file writes into the configuration folder.
#pragma once

#include <string>

namespace remote {

// Replaces the file at path by bytes: the folder that holds it is made when
// missing (new levels 0700), the bytes go into a new temporary file beside
// it (path + ".tmp." + a unique suffix, mode 0600), are flushed to disk and
// the temporary file is renamed over the target. True only when the new
// content is in place; on failure the temporary file is removed and the
// target keeps its old content.
bool write_file_atomic(const std::string& path, const std::string& bytes);

}  // namespace remote
