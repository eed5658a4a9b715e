/*
 * Asks unixODBC's installer library for driver names and library paths, holding one mutex for the
 * whole of each look-up. The name list arrives as consecutive NUL-terminated strings closed by an
 * empty one, and is split into a vector. A failed listing carries the installer's first error
 * record, or a fixed text if that cannot be read.
 */
#include "platform/odbc_drivers.h"

#include <odbcinst.h>

#include <mutex>

namespace tolvane::platform {
namespace {

std::mutex mu;

std::string installerError() {
  DWORD code = 0;
  char msg[SQL_MAX_MESSAGE_LENGTH] = {};
  WORD len = 0;
  const RETCODE rc = SQLInstallerError(1, &code, msg, sizeof msg, &len);
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    return "odbcinst error " + std::to_string(code) + ": " + msg;
  }
  return "odbcinst: cannot read the installed drivers";
}

}  // namespace

Result<std::vector<std::string>> installedOdbcDrivers() {
  std::lock_guard lock(mu);
  std::vector<char> buf(16384);
  WORD out = 0;
  // The size goes 16384, 32768, then 65000 rather than 65536, as the length parameter is a 16-bit
  // WORD; at 65000 the result is taken as it is.
  for (;;) {
    if (!SQLGetInstalledDrivers(buf.data(), static_cast<WORD>(buf.size() - 1), &out)) {
      return fail(installerError());
    }
    // A full buffer may have cut the list short; retry with more room.
    if (static_cast<size_t>(out) + 2 < buf.size() - 1 || buf.size() >= 60000) break;
    buf.assign(buf.size() * 2 > 65000 ? 65000 : buf.size() * 2, '\0');
  }
  buf.back() = '\0';
  std::vector<std::string> names;
  for (const char* p = buf.data(); *p != '\0' && p < buf.data() + buf.size();) {
    std::string name(p);
    p += name.size() + 1;
    names.push_back(std::move(name));
  }
  return names;
}

std::string odbcDriverLibrary(const std::string& name) {
  std::lock_guard lock(mu);
  char buf[4096] = {};
  const int n =
      SQLGetPrivateProfileString(name.c_str(), "Driver", "", buf, sizeof buf - 1, "ODBCINST.INI");
  if (n <= 0) return {};
  return std::string(buf,
                     static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace tolvane::platform
