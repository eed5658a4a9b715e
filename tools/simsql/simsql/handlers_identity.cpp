// Identity, version, memory and install date of the instance.
#include <string>

#include "simsql/registry.h"

namespace tolvane::simsql {
namespace {

// "9.00.5000" gives 9. stoi throws on empty text, text without leading digits and numbers too
// large for an int; each of these ends as 0, which is not 9 and so is handled like version 10 or
// later below.
int majorVersion(const State& s) {
  try {
    return std::stoi(s.id.productVersion.substr(0, s.id.productVersion.find('.')));
  } catch (...) {
    return 0;
  }
}

Column text(std::string name) { return Column{std::move(name), SqlType::NVarChar, 128}; }
Column bigint(std::string name) { return Column{std::move(name), SqlType::BigInt, 0}; }

// Used when a whole view is absent in the simulated version.
Reply invalidObject(std::string_view name) {
  return Reply::fail({208, 1, 16, "Invalid object name '" + std::string(name) + "'."});
}
// Used when the view exists but lacks the column, which gives a different error number from a
// missing view.
Reply invalidColumn(std::string_view name) {
  return Reply::fail({207, 1, 16, "Invalid column name '" + std::string(name) + "'."});
}

}  // namespace

void registerIdentityHandlers(Registry& r) {
  // What drivers and tools send to test a connection: one unnamed INT column.
  r.add("select 1", [](const Call&) {
    return Reply::scalar(Column{"", SqlType::Int, 0}, int64_t{1});
  });

  // tempdb is created anew each time the server starts, so its creation date is the start time.
  // That is why the handler answers with the state's start and does not look up a database.
  r.add(
      "SELECT @@SERVERNAME AS [ServerName], DEFAULT_DOMAIN() AS [DomainName], StartTime = (SELECT "
      "create_date FROM sys.databases WHERE name = 'tempdb')",
      [](const Call& c) {
        ResultSet rs;
        rs.columns = {text("ServerName"), text("DomainName"),
                      Column{"StartTime", SqlType::DateTime, 0}};
        rs.rows.push_back(
            {c.state.id.serverName, c.state.id.domain, localTime(c.state, c.state.start)});
        return Reply::table(std::move(rs));
      });

  r.add(
      "select cpu_count ,CAST(SERVERPROPERTY('ProductLevel') AS NVARCHAR(128)) AS ProductLevel "
      ",CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(128)) AS ProductVersion "
      ",CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128)) AS ProductEdition ,CurrentTime = "
      "GETDATE() ,CAST(SERVERPROPERTY('ComputerNamePhysicalNetBIOS') AS NVARCHAR(128)) AS "
      "PhysicalName ,CAST(COALESCE(SERVERPROPERTY('EditionID'), 0) AS BIGINT) AS EditionID "
      ",CAST(COALESCE(SERVERPROPERTY('ProductUpdateLevel'), '') AS NVARCHAR(128)) AS "
      "ProductUpdateLevel from sys.dm_os_sys_info",
      [](const Call& c) {
        const Identity& id = c.state.id;
        ResultSet rs;
        // The order follows the statement, and the row below must match it by position.
        rs.columns = {Column{"cpu_count", SqlType::Int, 0},
                      text("ProductLevel"),
                      text("ProductVersion"),
                      text("ProductEdition"),
                      Column{"CurrentTime", SqlType::DateTime, 0},
                      text("PhysicalName"),
                      bigint("EditionID"),
                      text("ProductUpdateLevel")};
        // cpuCount is widened to int64_t for the cell although its column is declared INT.
        // localNow stands for GETDATE(), which is local time and not UTC.
        rs.rows.push_back({int64_t{id.cpuCount}, id.productLevel, id.productVersion, id.edition,
                           localNow(c.state), id.physicalName, id.editionId,
                           id.productUpdateLevel});
        return Reply::table(std::move(rs));
      });

  // Version 9 memory statements; later versions dropped these columns.
  r.add("SELECT physical_memory_in_bytes / 1024 FROM sys.dm_os_sys_info;", [](const Call& c) {
    // Any version but 9 gets the error, including one that could not be read. A client can use
    // this to move on to the statement for later versions.
    if (majorVersion(c.state) != 9) return invalidColumn("physical_memory_in_bytes");
    // The statement divides bytes by 1024, but the state already holds KB, so the value goes out
    // unchanged.
    return Reply::scalar(bigint(""), c.state.id.physicalMemoryKB);
  });
  // Has no version check, unlike its neighbours. It reports the same sqlMemoryKB figure as the
  // process memory statement below, so a client sees the same value either way.
  r.add(
      "SELECT cntr_value FROM sys.dm_os_performance_counters WHERE counter_name IN ('Total "
      "Server Memory (KB)');",
      [](const Call& c) { return Reply::scalar(bigint("cntr_value"), c.state.sqlMemoryKB()); });

  // Version 10 and later.
  r.add("select total_physical_memory_kb from sys.dm_os_sys_memory;", [](const Call& c) {
    // Tests for exactly 9, the mirror image of the check above, so for any version one of the two
    // physical memory statements works and the other fails.
    if (majorVersion(c.state) == 9) return invalidObject("sys.dm_os_sys_memory");
    return Reply::scalar(bigint("total_physical_memory_kb"), c.state.id.physicalMemoryKB);
  });
  r.add("select physical_memory_in_use_kb from sys.dm_os_process_memory;", [](const Call& c) {
    if (majorVersion(c.state) == 9) return invalidObject("sys.dm_os_process_memory");
    return Reply::scalar(bigint("physical_memory_in_use_kb"), c.state.sqlMemoryKB());
  });
  // This value is in MB, while the other memory answers here are in KB.
  r.add(
      "SELECT CAST(value_in_use AS BIGINT) AS max_memory FROM sys.configurations WHERE [name] = "
      "'max server memory (MB)'",
      [](const Call& c) {
        return Reply::scalar(bigint("max_memory"), c.state.id.maxServerMemoryMB);
      });

  // The doubled backslashes are C++ escapes; the statement itself has one in each account name.
  // The handler does not search any accounts and answers with the configured install date,
  // converted to local time.
  r.add(
      "SELECT TOP 1 CAST(COALESCE(create_date, '0001-01-01') AS DATETIME) AS installed FROM "
      "sys.server_principals WITH (NOLOCK) WHERE name = N'NT AUTHORITY\\SYSTEM' OR name = N'NT "
      "AUTHORITY\\NETWORK SERVICE' ORDER BY installed",
      [](const Call& c) {
        return Reply::scalar(Column{"installed", SqlType::DateTime, 0},
                             localTime(c.state, c.state.id.installed));
      });
}

}  // namespace tolvane::simsql
