#pragma once
// The names of the installed ODBC drivers, from unixODBC's installer
// configuration (odbcinst.ini; the ODBCSYSINI environment variable names its
// folder, which tests use to point at a private file). On Windows this is
// the value list of the registry key ...\ODBCINST.INI\ODBC Drivers.
//
// Thread-safe: calls into the installer library are serialised.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tolvane::platform {

// Every installed driver name, in the order the configuration lists them.
// Each call reads the configuration afresh.
Result<std::vector<std::string>> installedOdbcDrivers();

// The library file registered for the driver `name` (its "Driver" entry),
// or "" when the driver has none or is not installed.
std::string odbcDriverLibrary(const std::string& name);

}  // namespace tolvane::platform
