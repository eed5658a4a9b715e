/*
 * Fills the database side of a polled server's record: backup state, databases with their
 * mirroring, snapshots and availability groups. A step copies its inputs under the shared lock,
 * queries with no lock held, and takes the exclusive lock only to store what it got, so readers
 * don't wait on SQL. Backup history passes through the process-wide backup::backups() store:
 * setBackups feeds it and getDatabases looks databases up in it, so a database list shows only
 * backups applied before it was built. The steps reach the poll through the hooks set at the end.
 */
#include "fleet/database_steps.h"

#include <algorithm>
#include <mutex>

#include "collect/backup/backup.h"
#include "collect/databases/databases.h"
#include "collect/databases/statements.h"
#include "collect/hadr/hadr.h"
#include "collect/hadr/statements.h"
#include "fleet/poll.h"
#include "fleet/server_list.h"
#include "util/app_config.h"
#include "util/log.h"

namespace tolvane {
namespace {

// Copies taken in one go, so a step works on consistent values. The shared_ptr keeps the handle
// alive through a query even if the wrapper's own is replaced meanwhile.
struct Inputs {
  std::shared_ptr<db::DB> db;
  int major = 0;
  std::string mapKey;
  std::string serverName;
  Time currentTime;
};

// Takes the shared lock itself, so a caller must not already hold RWMutex.
Result<Inputs> inputsOf(const SqlServerWrapper& w) {
  std::shared_lock lock(w.RWMutex);
  if (!w.DB) return fail("no database handle");
  return Inputs{w.DB, w.MajorVersion, w.MapKey, w.ServerName, w.CurrentTime};
}

// LastPollTime and URL stay unset here; getMirroredDatabases fills them from the owning server.
mirroredDatabase mirroringOf(const databases::DatabaseRow& r, const Inputs& in) {
  mirroredDatabase m;
  m.MapKey = in.mapKey;
  m.ServerName = in.serverName;
  m.DatabaseName = r.Name;
  m.IsMirrored = r.IsMirrored;
  m.IsPrincipal = r.IsPrincipal;
  m.MirrorGUID = r.MirrorGUID;
  m.MirrorState = r.MirrorState;
  m.MirrorStateDesc = databases::titleCase(r.MirrorStateDesc);
  m.MirrorRole = r.MirrorRole;
  m.MirrorRoleDesc = databases::titleCase(r.MirrorRoleDesc);
  m.MirrorSafety = r.MirrorSafety;
  m.MirrorSafetyDesc = databases::titleCase(r.MirrorSafetyDesc);
  m.MirrorPartner = r.MirrorPartner;
  m.MirrorWitness = r.MirrorWitness;
  m.MirrorWitnessState = r.MirrorWitnessState;
  m.MirrorWitnessStateDesc = databases::titleCase(r.MirrorWitnessStateDesc);
  m.MirrorSendQueue = r.MirrorSendQueue;
  m.MirrorRedoQueue = r.MirrorRedoQueue;
  m.Priority = databases::mirrorPriority(r.MirrorSendQueue, r.MirrorRedoQueue, r.MirrorState,
                                         r.MirrorSafety, r.MirrorWitnessState, r.MirrorWitness);
  return m;
}

}  // namespace

// A failed query stores -1 and the error text; without a handle it returns earlier and the stored
// count stays as it was.
Result<int64_t> setBackupRowCount(SqlServerWrapper& w) {
  auto in = inputsOf(w);
  if (!in) return std::unexpected(in.error());
  auto n = backup::queryRowCount(*in->db);
  std::unique_lock lock(w.RWMutex);
  if (!n) {
    w.BackupRowCount = -1;
    w.BackupMessage = n.error().text();
    return std::unexpected(n.error());
  }
  // Only the stored copy is capped: 3,000,000,000 rows are kept as 2,147,483,647, while the caller
  // gets the full number to test against its limit.
  w.BackupRowCount = static_cast<int>(std::min<int64_t>(*n, INT32_MAX));
  w.BackupMessage.clear();
  return *n;
}

Status setBackups(SqlServerWrapper& w) {
  auto in = inputsOf(w);
  if (!in) return std::unexpected(in.error());
  auto rows = backup::queryNewest(*in->db, in->major);
  if (!rows) return std::unexpected(rows.error());
  backup::apply(backup::backups(), *rows);
  std::unique_lock lock(w.RWMutex);
  w.BackupMessage.clear();
  return {};
}

// A failure in either step returns before BackupsPolled and BackupsFed are set, though
// LastBackupPoll has already moved.
Status pollBackups(SqlServerWrapper& w) {
  {
    // The block ends the lock before setBackupRowCount, which locks the same mutex.
    std::unique_lock lock(w.RWMutex);
    w.LastBackupPoll = Time::now();
  }
  auto n = setBackupRowCount(w);
  if (!n) return std::unexpected(n.error());
  // Too long a history is not read, yet counts as polled and succeeds. The message is set here
  // because setBackupRowCount has just cleared it.
  if (*n > backup::kMaxHistoryRows) {
    std::unique_lock lock(w.RWMutex);
    w.BackupMessage = backup::tooManyRowsMessage(*n);
    w.BackupsPolled = true;
    w.BackupsFed = Time::now();
    return {};
  }
  if (auto st = setBackups(w); !st) return st;
  std::unique_lock lock(w.RWMutex);
  w.BackupsPolled = true;
  w.BackupsFed = Time::now();
  return {};
}

// The new list is built aside and swapped in whole, so a failed query leaves the previous one in
// place.
Status getDatabases(SqlServerWrapper& w) {
  auto in = inputsOf(w);
  if (!in) return std::unexpected(in.error());
  const appConfig cfg = getGlobalConfig();
  auto rows = databases::queryDatabases(*in->db, in->major);
  if (!rows) return std::unexpected(rows.error());

  std::map<std::string, Database> list;
  std::map<std::string, int> states;
  int64_t dataKB = 0, logKB = 0;
  for (const databases::DatabaseRow& r : *rows) {
    Database d;
    d.DatabaseID = r.DatabaseID;
    d.Name = r.Name;
    d.DataSizeKB = r.DataSizeKB;
    d.LogSizeKB = r.LogSizeKB;
    d.StateDesc = r.StateDesc;
    d.RecoveryModelDesc = r.RecoveryModelDesc;
    d.CompatibilityLevel = r.CompatibilityLevel;
    d.Collation = r.Collation;
    d.CreateDate = r.CreateDate;
    d.Host = r.Host;
    d.Mirroring = mirroringOf(r, *in);
    d.IsMirrored = d.Mirroring.IsMirrored;
    // Rows ONLINE, ONLINE, RESTORING give ONLINE 2 and RESTORING 1 for the summary.
    ++states[d.StateDesc];
    // Without a stored backup the fields keep their defaults, and the alert is still worked out
    // from them.
    if (auto b = backup::backups().Get(d.Host, d.Name)) {
      d.LastBackup = b->FullStarted;
      d.LastBackupDevice = b->FullDevice;
      d.LastBackupInstance = b->FullInstance;
      d.LastLogBackup = b->LogStarted;
      d.LastLogBackupDevice = b->LogDevice;
      d.LastLogBackupInstance = b->LogInstance;
    }
    d.BackupAlert =
        backup::alert(d.Name, d.StateDesc, d.RecoveryModelDesc, d.LastBackup, d.LastLogBackup,
                      in->currentTime, cfg.FullBackupAlertHours, cfg.LogBackupAlertMinutes);
    dataKB += d.DataSizeKB;
    logKB += d.LogSizeKB;
    // Copied first, because d is moved away in the same call.
    std::string name = d.Name;
    list.insert_or_assign(std::move(name), std::move(d));
  }
  const std::string summary = databases::stateSummary(states);

  std::unique_lock lock(w.RWMutex);
  // Must come before the move, which gives the list away.
  w.DatabaseCount = static_cast<int>(list.size());
  w.Databases = std::move(list);
  w.DataSizeKB = dataKB;
  w.LogSizeKB = logKB;
  w.LastPollTime = Time::now();
  w.DatabaseStateSummary = summary;
  return {};
}

Status getSnapshots(SqlServerWrapper& w) {
  auto in = inputsOf(w);
  if (!in) return std::unexpected(in.error());
  auto rows = databases::querySnapshots(*in->db);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Snapshot> list;
  list.reserve(rows->size());
  for (auto& r : *rows) {
    list.push_back(Snapshot{std::move(r.Name), std::move(r.Source), r.Created, r.Size});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.Name < b.Name; });
  std::unique_lock lock(w.RWMutex);
  w.Snapshots = std::move(list);
  return {};
}

// Errors are logged, never returned. Groups that arrived along with an error are still stored and
// still decide AGPrimary.
Status pollAG(SqlServerWrapper& w) {
  auto in = inputsOf(w);
  if (!in) {
    WinLogln("GetAGList", in.error());
    return {};
  }
  hadr::AGList got = hadr::GetAGList(*in->db, in->serverName);
  if (got.err) WinLogln("GetAGList", *got.err);
  hadr::availabilityGroups().store(got.groups);
  std::unique_lock lock(w.RWMutex);
  w.AGPrimary = !got.groups.empty();
  return {};
}

// Works on clones and keeps principals only, keyed by mirroring GUID; if two share a GUID, the
// later one wins.
std::map<std::string, mirroredDatabase> getMirroredDatabases(const ServerList& list) {
  std::map<std::string, mirroredDatabase> out;
  for (const SqlServer& s : list.CloneUnique()) {
    for (const auto& [name, d] : s.Databases) {
      mirroredDatabase m = d.Mirroring;
      m.LastPollTime = s.LastPollTime;
      if (!m.IsMirrored || !m.IsPrincipal) continue;
      m.URL = s.URL();
      std::string guid = m.MirrorGUID;
      out.insert_or_assign(std::move(guid), std::move(m));
    }
  }
  return out;
}

// Assigns without a lock, so it belongs before any poll runs.
void installDatabaseHooks() {
  PollHooks& h = pollHooks();
  h.pollAG = pollAG;
  h.pollAGStatements = {hadr::kGroupsQuery};
  h.pollAGPrimaryStatements = {hadr::kGroupReplicasQuery};
  h.bigPollHookStatements = [](int major) {
    return std::vector<std::string_view>{databases::databasesStatement(major),
                                         databases::kSnapshotsQuery};
  };
  h.pollBackups = pollBackups;
  h.getDatabases = getDatabases;
  h.getSnapshots = getSnapshots;
}

}  // namespace tolvane
