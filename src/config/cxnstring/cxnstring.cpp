/*
 * Walks the corvex preference list in order and returns its first entry that the platform also
 * reports as installed; names must match exactly, including case.
 */
#include "config/cxnstring/cxnstring.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/corvex/corvex.h"
#include "platform/odbc_drivers.h"

namespace tolvane::cxnstring {

Result<std::string> GetBestDriver() {
  auto names = platform::installedOdbcDrivers();
  if (!names) return fail(names.error());
  for (const auto& want : corvex::KnownDrivers()) {
    if (std::find(names->begin(), names->end(), want) != names->end()) return want;
  }
  return fail("no suitable SQL Server driver found");
}

}  // namespace tolvane::cxnstring
