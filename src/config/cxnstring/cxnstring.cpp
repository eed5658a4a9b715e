#include "config/cxnstring/cxnstring.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/odbc_drivers.h"

namespace tolvane::cxnstring {

Result<std::string> GetBestDriver() {
  static constexpr std::array<std::string_view, 7> kOrder = {"ODBC Driver 18 for SQL Server",
                                                             "ODBC Driver 17 for SQL Server",
                                                             "SQL Server Native Client 11.0",
                                                             "SQL Server Native Client 10.0",
                                                             "ODBC Driver 11 for SQL Server",
                                                             "ODBC Driver 13 for SQL Server",
                                                             "SQL Server"};
  auto names = platform::installedOdbcDrivers();
  if (!names) return fail(names.error());
  for (auto want : kOrder) {
    if (std::find(names->begin(), names->end(), want) != names->end()) return std::string(want);
  }
  return fail("no suitable SQL Server driver found");
}

}  // namespace tolvane::cxnstring
