#pragma once
// The fleet-wide backup table (package `backup`): the newest full (or
// differential) and log backup of every database, keyed by host and
// database name without regard to letter case. The host is the availability
// group's name for a database in a group, otherwise the instance's name, so
// a group's replicas all feed and read the same entry and a backup taken on
// any replica counts for all of them. Entries only move forward in time and
// are never removed.
//
// Also the backup alert rule of a database and the readers of an instance's
// backup history (statements in statements.h).
//
// Thread safety: Table is guarded by its own reader/writer lock; each
// SetFull/SetLog is atomic. The readers hold no state.

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::db {
class DB;
}

namespace tolvane::backup {

// Host and database in upper case.
struct DBKey {
  std::string Host;
  std::string Database;
  friend auto operator<=>(const DBKey&, const DBKey&) = default;
};

struct Backup {
  std::string Host;      // as first stored
  std::string Database;  // as first stored
  Time FullStarted;
  std::string FullInstance;
  std::string FullDevice;
  Time LogStarted;
  std::string LogInstance;
  std::string LogDevice;
  friend bool operator==(const Backup&, const Backup&) = default;
};

class Table {
 public:
  // The entry of (host, database), matched without regard to case.
  std::optional<Backup> Get(std::string_view host, std::string_view database) const;
  // Stores the full-backup fields when the key is new or `started` is newer
  // than the stored full backup; otherwise changes nothing.
  void SetFull(std::string_view host, std::string_view database, Time started,
               std::string_view instance, std::string_view device);
  // The same for the log-backup fields.
  void SetLog(std::string_view host, std::string_view database, Time started,
              std::string_view instance, std::string_view device);
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<DBKey, Backup> entries_;
};

// The table of the process.
Table& backups();

// ---- alert rule

// Whether a database's backups are overdue at `now`: never for "tempdb" or a
// database RESTORING or OFFLINE; for FULL and BULK_LOGGED recovery unless
// the full backup is younger than `hours` and the log backup younger than
// `minutes` (both strictly); for any other recovery model unless the full
// backup is younger than `hours`. A zero time is a backup that never happened.
bool alert(std::string_view name, std::string_view state, std::string_view recoveryModel,
           Time lastFull, Time lastLog, Time now, int64_t hours, int64_t minutes);

// ---- backup history of one instance

// Above this many history rows an instance's backup history is not read.
inline constexpr int64_t kMaxHistoryRows = 1'000'000;
// "Too many backup history rows found: N.  Backup polling disabled ..."
std::string tooManyRowsMessage(int64_t count);

// The newest backup of one database and type as the history reports it.
struct NewestBackup {
  std::string Host;
  std::string Instance;
  std::string Database;
  Time Started;
  std::string Type;  // "D" full, "I" differential, "L" log, others
  std::string Device;
};

// Rows in the instance's backup history (joined with its media families).
Result<int64_t> queryRowCount(db::DB& db);
// The newest backup per database and type; the statement depends on the
// major version. A statement failure is wrapped with "backup-query".
Result<std::vector<NewestBackup>> queryNewest(db::DB& db, int majorVersion);
// Feeds the rows into the table: types D and I (any case) as full backups,
// L as log backups; other types are ignored.
void apply(Table& table, const std::vector<NewestBackup>& rows);

}  // namespace tolvane::backup
