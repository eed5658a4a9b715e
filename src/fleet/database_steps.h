#pragma once
// The poll steps of databases, backups, snapshots and availability groups,
// as operations of a server holder, and the mirroring list built from the
// server records. The statements and readers live in collect/backup,
// collect/databases and collect/hadr; these steps copy their inputs under
// the holder's read lock, run the readers with no lock held and store the
// results in one block under the write lock. They reach the poll cycle
// through PollHooks (installDatabaseHooks).

#include <map>
#include <string>

#include "fleet/sql_server.h"
#include "util/error.h"

namespace tolvane {

class ServerList;

// Counts the backup history and, below kMaxHistoryRows rows, feeds the
// newest backups into the fleet-wide backup table, then sets BackupsPolled
// (also when the count is too high). The count error is returned (the
// cycle records it and goes on); so is a failed history read.
Status pollBackups(SqlServerWrapper& w);
// The count of the history: BackupRowCount and BackupMessage (-1 and the
// error text on failure, the count and "" on success).
Result<int64_t> setBackupRowCount(SqlServerWrapper& w);
// The newest backups into the backup table; clears BackupMessage.
Status setBackups(SqlServerWrapper& w);
// The database list with sizes, mirroring, backups from the backup table
// and the backup alert; a failure keeps the previous list and totals.
Status getDatabases(SqlServerWrapper& w);
// The snapshot list sorted by name; a failure keeps the previous list.
Status getSnapshots(SqlServerWrapper& w);
// The groups this instance is primary for into the availability-group
// table. Never fails: a read error is written to the event log and what was
// read before it is still stored.
Status pollAG(SqlServerWrapper& w);

// The mirrored databases seen from their principal, by mirroring GUID, from
// one record per instance of the list; each carries the principal's page
// address and its last poll time.
std::map<std::string, mirroredDatabase> getMirroredDatabases(const ServerList& list);

// Sets the pollAG, pollBackups, getDatabases and getSnapshots hooks.
void installDatabaseHooks();

}  // namespace tolvane
