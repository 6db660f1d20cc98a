#include "app/platform.h"

namespace remote {

// No process on Linux waits on a named event (the secure attention sequence
// has no counterpart here), so there is never an event to set and callers
// take their fallback path.
bool signal_named_event(const std::string& /*name*/) { return false; }

}  // namespace remote
