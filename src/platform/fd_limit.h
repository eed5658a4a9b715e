#pragma once
// The process's limit on open descriptors. A monitor of many instances
// holds a connection per instance besides the web clients, so the start-up
// raises the soft limit to the hard one.

#include <cstdint>

#include "util/error.h"

namespace tolvane::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the new soft limit.
Result<uint64_t> raiseOpenFileLimit();

}  // namespace tolvane::platform
