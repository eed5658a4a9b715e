#pragma once
// Version texts of SQL Server instances (namespace mssql).

#include <string>
#include <string_view>

namespace tolvane::mssql {

// A 32-character sortable form of a version text: the first four
// dot-separated parts, each as eight digits with leading zeros ("00000000"
// for a missing or non-numeric part). 15.0.2000.5 gives
// 00000015000000000000200000000005. Pure; thread-safe.
std::string VersionToString(std::string_view version);

}  // namespace tolvane::mssql
