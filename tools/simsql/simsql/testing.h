#pragma once
// Test helper: a simulated instance reachable through unixODBC + FreeTDS.
//
//   tolvane::simsql::testing::TestInstance sql;            // starts on a free port
//   auto db = tolvane::db::DB::open(sql.connectionString());
//   sql.instance().rename("OTHER");                        // faults, clock, handlers
//
// useFreeTds() writes a private odbcinst.ini that registers the FreeTDS driver
// under "SQL Server", "FreeTDS" and "ODBC Driver 17 for SQL Server" and points
// ODBCSYSINI (and ODBCINI) at it, so nothing depends on the machine's ODBC
// files. TestInstance calls it; call it yourself before any ODBC use that
// does not go through TestInstance. It is idempotent and process-wide.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "simsql/instance.h"
#include "util/error.h"

namespace tolvane::simsql::testing {

// Path of libtdsodbc.so (searched in the usual library folders).
Result<std::filesystem::path> freeTdsLibrary();

// Registers FreeTDS in a private odbcinst.ini (in a temp folder made once per
// process) and sets ODBCSYSINI and ODBCINI. Returns the folder.
Result<std::filesystem::path> useFreeTds();

// "Driver={SQL
// Server};Server=127.0.0.1,<port>;UID=<login>;PWD=<password>;TDS_Version=7.4;App=Tolvane"
std::string connectionString(uint16_t port, std::string_view login, std::string_view password);

// A running simulated instance on a free port; stops on destruction. Aborts
// the test (gtest fatal failure is not available here: it throws) when the
// instance cannot start.
class TestInstance {
 public:
  explicit TestInstance(InstanceConfig config = {});
  ~TestInstance();

  Instance& instance() { return *instance_; }
  Instance* operator->() { return instance_.get(); }
  uint16_t port() const { return instance_->port(); }
  const std::string& login() const { return config_.login; }
  const std::string& password() const { return config_.password; }
  // Connection string with the instance's login.
  std::string connectionString() const;

 private:
  InstanceConfig config_;
  std::unique_ptr<Instance> instance_;
};

}  // namespace tolvane::simsql::testing
