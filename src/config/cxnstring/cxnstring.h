#pragma once
// cxnstring: the driver suggestion logged at start-up. Thread-safe.

#include <string>

#include "util/error.h"

namespace tolvane::cxnstring {

// The first installed driver of the start-up preference list (newest
// Microsoft drivers first); "no suitable SQL Server driver found" when none
// is installed. Errors reading the driver list are returned as they are.
Result<std::string> GetBestDriver();

}  // namespace tolvane::cxnstring
