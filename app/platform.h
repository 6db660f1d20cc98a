// Operating-system helpers of the application shell used by the sessions,
// the file service and the service program.
#pragma once

#include <string>

namespace remote {

// Sets the named event that another process waits on; false when there is no
// such event or it cannot be set.
bool signal_named_event(const std::string& name);

}  // namespace remote
