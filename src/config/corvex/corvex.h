#pragma once
// corvex: ODBC connection strings for SQL Server and the choice of the
// installed driver.
//
// Connection is a plain record; ConnectionString may store the chosen driver
// in it, so one record must not be used by two tasks at once. The free
// functions read the installed-driver list afresh on every call and are
// thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tolvane::corvex {

// "corvex: no drivers found" — no known SQL Server driver is installed.
const Error& ErrNoDrivers();
// "corvex: invalid driver" — a driver that is not installed or not known.
const Error& ErrInvalidDriver();

// One ODBC connection as the program sees it.
class Connection {
 public:
  std::string Server{};  // host, host\instance or host,port
  std::string User{};
  std::string Password{};  // plain
  bool Trusted = false;
  std::string AppName{};
  std::string Database{};
  bool MultiSubnetFailover = false;

  // The connection string: pieces "key=value; ", the driver first. An empty
  // driver is replaced by BestDriver() and kept in the record. A value that
  // contains ';', '=', a brace, or white space at either end is written in
  // the braced form {...} as the chosen driver reads it: with each '}'
  // doubled for Microsoft's drivers (the ODBC rule), literally for FreeTDS
  // (registered as "FreeTDS" or any name whose library is libtdsodbc). A
  // value the driver cannot carry (a NUL; "};" for FreeTDS) is refused with
  // an error naming the field, never the value.
  Result<std::string> ConnectionString();
  // ValidDriver(name), then sets the driver.
  Status SetDriver(std::string_view name);
  const std::string& Driver() const { return driver_; }

 private:
  friend Result<Connection> Parse(std::string_view text);
  std::string driver_;
};

// What a password is shown as.
inline constexpr std::string_view kPasswordMask = "*****";

// The connection string as a log line or an error may show it: everything
// from the value of the first "pwd" or "password" key (any letter case) to
// the end is replaced by "*****". The one masking used wherever a
// connection string or a piece of one is shown.
std::string MaskPasswords(std::string_view text);

// Reads a connection string ("key=value;" pieces; braced values may hold
// ';', '=' and doubled '}'). Errors: "bad attrib: <piece>" (the piece shown
// through MaskPasswords, or as "*****" once a password came before it), or label
// "setdriver" around the driver check.
Result<Connection> Parse(std::string_view text);

// The SQL Server drivers known by name, newest first: Microsoft's ODBC
// Drivers 18, 17, 13 and 11, the Native Clients 11.0 and 10.0, the old
// "SQL Server" driver, and FreeTDS as Debian's tdsodbc registers it. The
// preference order of BestDriver and of the start-up suggestion.
const std::vector<std::string>& KnownDrivers();

// The installed drivers that corvex knows, in ascending byte order.
Result<std::vector<std::string>> InstalledDrivers();
// The preferred installed driver, or ErrNoDrivers.
Result<std::string> BestDriver();
// Success when `name` is one of InstalledDrivers(); else ErrInvalidDriver.
Status ValidDriver(std::string_view name);
// Every installed driver name, sorted ascending by bytes.
Result<std::vector<std::string>> getDrivers();

}  // namespace tolvane::corvex
