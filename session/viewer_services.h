// The file and command-line services a host gives each admitted viewer:
// the host's file service (listings, downloads, uploads) and its command
// shells, fed by the host session from the viewer's receive loop.
#pragma once

#include "session/host_session.h"

namespace remote {

// Makes, for each admitted viewer, a FileService and a ShellService on the
// viewer's connection and routes File* and Shell* messages to them. File
// work is done as the user signed in at this computer when the process runs
// as system, as the process's own user otherwise.
ViewerServicesFactory file_and_shell_services();

}  // namespace remote
