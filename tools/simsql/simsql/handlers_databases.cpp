// Databases, backup history, snapshots, availability groups and mirroring,
// answered from the instance's catalog (catalog.h).
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "simsql/catalog.h"
#include "simsql/registry.h"

namespace tolvane::simsql {
namespace {

// A macro and not a constant, because the pieces are joined as adjacent string literals at compile
// time. Each fragment ends in a space so that the next one does not run into it. The select list
// must keep the order of the columns in databases(), and HostName is added by each of the two
// statements.
#define SIMSQL_DATABASE_COLUMNS                                                              \
  "SELECT d.database_id, d.[name] "                                                          \
  ",COALESCE(f.data_size_kb, 0) AS data_size_kb ,COALESCE(f.log_size_kb, 0) AS log_size_kb " \
  ",d.state_desc ,d.recovery_model_desc "                                                    \
  ",COALESCE(d.compatibility_level, 0) AS compatibility_level "                              \
  ",COALESCE(d.collation_name, 'Unknown') AS collation_name "                                \
  ",COALESCE(CAST(m.mirroring_guid AS NVARCHAR(36)), '') AS mirroring_guid "                 \
  ",CAST(CASE WHEN m.mirroring_guid IS NULL THEN 0 ELSE 1 END AS BIT) AS is_mirrored "       \
  ",CAST(CASE WHEN m.mirroring_role = 1 THEN 1 ELSE 0 END AS BIT) AS is_principal "          \
  ",COALESCE(CAST(m.mirroring_state AS INT), -1) AS mirroring_state "                        \
  ",COALESCE(m.mirroring_state_desc, '') AS mirroring_state_desc "                           \
  ",COALESCE(CAST(m.mirroring_role AS INT), -1) AS mirroring_role "                          \
  ",COALESCE(m.mirroring_role_desc, '') AS mirroring_role_desc "                             \
  ",COALESCE(CAST(m.mirroring_safety_level AS INT), -1) AS mirroring_safety_level "          \
  ",COALESCE(m.mirroring_safety_level_desc, '') AS mirroring_safety_level_desc "             \
  ",COALESCE(m.mirroring_partner_name, '') AS mirroring_partner_name "                       \
  ",COALESCE(m.mirroring_witness_name, '') AS mirroring_witness_name "                       \
  ",COALESCE(CAST(m.mirroring_witness_state AS INT), -1) AS mirroring_witness_state "        \
  ",COALESCE(m.mirroring_witness_state_desc, '') AS mirroring_witness_state_desc "           \
  ",COALESCE((SELECT MAX(pc.cntr_value) FROM sys.dm_os_performance_counters pc "             \
  "WHERE pc.counter_name = 'Log Send Queue KB' AND pc.instance_name = d.[name]), 0) "        \
  "AS log_send_queue_kb "                                                                    \
  ",COALESCE((SELECT MAX(pc.cntr_value) FROM sys.dm_os_performance_counters pc "             \
  "WHERE pc.counter_name = 'Redo Queue KB' AND pc.instance_name = d.[name]), 0) "            \
  "AS redo_queue_kb "                                                                        \
  ",d.create_date "

// File sizes are counted in 8 KB pages, so 128 pages make 1024 KB. The cast to BIGINT comes before
// the sum to keep large files from overflowing an INT. Both joins are LEFT joins, so a database
// without file or mirroring rows still appears.
#define SIMSQL_DATABASE_FILES                                                                    \
  "FROM master.sys.databases d "                                                                 \
  "LEFT JOIN (SELECT database_id "                                                               \
  ",8 * SUM(CAST(CASE WHEN type_desc <> 'LOG' THEN size ELSE 0 END AS BIGINT)) AS data_size_kb " \
  ",8 * SUM(CAST(CASE WHEN type_desc = 'LOG' THEN size ELSE 0 END AS BIGINT)) AS log_size_kb "   \
  "FROM master.sys.master_files GROUP BY database_id) f ON f.database_id = d.database_id "       \
  "LEFT JOIN master.sys.database_mirroring m ON m.database_id = d.database_id "

// HostName is simply the server name here, and the WHERE clause leaves out snapshots.
constexpr const char* kDatabases10 = SIMSQL_DATABASE_COLUMNS
    ",@@SERVERNAME AS [HostName] " SIMSQL_DATABASE_FILES "WHERE d.source_database_id IS NULL";
// Reports the availability group's name as HostName where there is one. It needs the availability
// views, which exist from major version 11 on; databases() answers with an error below that.
constexpr const char* kDatabases11 = SIMSQL_DATABASE_COLUMNS
    ",COALESCE(ag.[name], @@SERVERNAME) AS [HostName] " SIMSQL_DATABASE_FILES
    "LEFT JOIN sys.availability_replicas r ON r.replica_id = d.replica_id "
    "LEFT JOIN sys.availability_groups ag on ag.group_id = r.group_id "
    "WHERE d.source_database_id IS NULL";

// Counts each joined history row, since RowNumber is computed but not filtered on.
constexpr const char* kBackupCount =
    ";WITH CTE AS ( select database_name ,backup_start_date ,type "
    ",ROW_NUMBER() OVER(PARTITION BY database_name, type ORDER BY backup_start_date DESC) AS "
    "RowNumber ,bmf.physical_device_name from msdb.dbo.backupset bus join "
    "msdb.dbo.backupmediafamily bmf on bmf.media_set_id = bus.media_set_id ) "
    "SELECT COUNT(*) FROM CTE;";
// RowNumber = 1 keeps the latest backup per database and type; newestBackups() does the same with
// a map.
constexpr const char* kNewest10 =
    ";WITH CTE AS ( select bus.server_name ,bus.database_name ,bus.backup_start_date ,bus.type "
    ",ROW_NUMBER() OVER(PARTITION BY database_name, type ORDER BY backup_start_date DESC) AS "
    "RowNumber ,bmf.physical_device_name from msdb.dbo.backupset bus join "
    "msdb.dbo.backupmediafamily bmf on bmf.media_set_id = bus.media_set_id ) "
    "SELECT server_name as host, @@serverName AS instance ,database_name, backup_start_date, "
    "type, physical_device_name FROM CTE WHERE RowNumber = 1 "
    "order by database_name, backup_start_date desc";
// Beyond naming the group as host, the inner join to sys.databases drops backups whose database is
// no longer on the instance. newestBackups() follows both rules when withGroups is set.
constexpr const char* kNewest11 =
    ";WITH CTE AS ( select bus.server_name ,bus.database_name ,bus.backup_start_date ,bus.type "
    ",ROW_NUMBER() OVER(PARTITION BY database_name, type ORDER BY backup_start_date DESC) AS "
    "RowNumber ,bmf.physical_device_name from msdb.dbo.backupset bus join "
    "msdb.dbo.backupmediafamily bmf on bmf.media_set_id = bus.media_set_id ) "
    "SELECT COALESCE(ag.name, server_name) as host, @@SERVERNAME AS instance ,database_name, "
    "backup_start_date, type, physical_device_name FROM CTE "
    "JOIN sys.databases d ON d.[name] = CTE.database_name "
    "LEFT JOIN sys.availability_replicas r ON r.replica_id = d.replica_id "
    "LEFT JOIN sys.availability_groups ag on ag.group_id = r.group_id "
    "WHERE RowNumber = 1 order by database_name, backup_start_date desc";

// The inner join to src removes a snapshot without a source, while the LEFT join to CTE keeps one
// without file statistics and reports 0 bytes for it.
constexpr const char* kSnapshots =
    ";WITH CTE AS ( SELECT dbid as database_id, SUM(BytesOnDisk) as bytes_on_disk "
    "FROM fn_virtualfilestats(NULL,NULL) group by dbid) "
    "SELECT snap.[name] ,src.[name] ,snap.create_date ,COALESCE(bytes_on_disk, 0) AS "
    "bytes_on_disk FROM sys.databases snap "
    "JOIN sys.databases src on src.database_id = snap.source_database_id "
    "LEFT JOIN CTE on CTE.database_id = snap.database_id "
    "WHERE snap.source_database_id IS NOT NULL ORDER BY snap.[name];";

constexpr const char* kGroups =
    "SELECT COALESCE(ag.[name], '(NULL)') AS [name], "
    "COALESCE(ags.primary_replica, '(NULL)') AS primary_replica, "
    "COALESCE(primary_recovery_health_desc, '(NULL)') AS primary_recovery_health_desc, "
    "COALESCE(synchronization_health_desc, '(NULL)') AS synchronization_health_desc, "
    "COALESCE(ag.group_id , '(NULL)') AS group_id "
    "FROM sys.availability_groups ag "
    "JOIN sys.dm_hadr_availability_group_states ags ON ags.group_id = ag.group_id";

// The four COALESCE columns have no alias, so the handler gives them empty names and readers must
// go by position. Latency is a LEFT join, so a replica without database states shows zeros.
constexpr const char* kGroupReplicas =
    ";WITH Latency AS ( SELECT group_id, replica_id, SUM(log_send_queue_size) as SendQueue, "
    "SUM(log_send_rate) AS SendRate, SUM(redo_queue_size) AS RedoQueue, SUM(redo_rate) AS "
    "RedoRate FROM sys.dm_hadr_database_replica_states "
    "GROUP BY group_id, replica_id ) "
    "SELECT ar.replica_server_name, ar.availability_mode_desc, ar.failover_mode_desc, "
    "ars.role_desc, ars.connected_state_desc, ars.synchronization_health_desc "
    ",COALESCE(L.SendQueue, 0) ,COALESCE(L.SendRate, 0) ,COALESCE(L.RedoQueue, 0) "
    ",COALESCE(L.RedoRate, 0) ,ar.group_id FROM sys.availability_replicas ar "
    "JOIN sys.dm_hadr_availability_replica_states ars ON ars.replica_id = ar.replica_id "
    "LEFT JOIN Latency L ON L.group_id = ar.group_id AND L.replica_id = ar.replica_id "
    "ORDER BY ar.group_id, ar.replica_server_name";

// Takes the digits before the first dot, so 11.0.3000.0 gives 11. With no dot the whole string is
// converted, and text that does not start with a number gives 0, which counts as older than 11 in
// the checks below.
int majorVersion(const State& s) {
  return std::atoi(s.id.productVersion.substr(0, s.id.productVersion.find('.')).c_str());
}

// Error 208 is what the server reports for a missing object. The handlers below use it to act like
// a version that lacks the availability views.
Reply invalidObject(std::string_view name) {
  return Reply::fail({208, 1, 16, "Invalid object name '" + std::string(name) + "'."});
}

// A group id that is not a GUID, as the instance reports it.
Reply badGuid() {
  return Reply::fail(
      {8169, 1, 16,
       "Conversion failed when converting from a character string to uniqueidentifier."});
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: passing a negative char to toupper is undefined
  // behaviour.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The default of 128 is the length of sysname, so plain object names need no explicit size.
Column text(std::string name, int size = 128) {
  return Column{std::move(name), SqlType::NVarChar, size};
}
Column integer(std::string name) { return Column{std::move(name), SqlType::Int, 0}; }
Column bigint(std::string name) { return Column{std::move(name), SqlType::BigInt, 0}; }
Column bit(std::string name) { return Column{std::move(name), SqlType::Bit, 0}; }
Column datetime(std::string name) { return Column{std::move(name), SqlType::DateTime, 0}; }

// Takes fractions, so 1.5 minutes is 90 seconds. The cast drops whatever is finer than a tick of
// Duration.
Duration minutesOf(double minutes) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::ratio<60>>(minutes));
}

// Relative to the simulated clock, so the result moves with it, unlike createdAt().
Time ago(const State& s, double minutes) { return s.now.add(-minutesOf(minutes)); }

// A database's creation date: fixed for the life of the process, as a real
// one does not move with the clock (or with a restart of the instance).
Time createdAt(double daysAgo) {
  // Set once, on the first call, and then shared by all databases, so the gaps between their
  // creation dates stay constant.
  static const Time anchor = Time::now();
  // A day has 1440 minutes, so two days ago is 2880 minutes before the anchor.
  return anchor.add(-minutesOf(daysAgo * 1440));
}

// Returns the first match, or null if there is none. Snapshots are searched as well. The pointer
// leads into the given catalog and is valid only as long as that catalog lives and its list is
// unchanged.
const SimDatabase* findDatabase(const CatalogSpec& c, std::string_view name) {
  for (const SimDatabase& d : c.databases) {
    if (upper(d.name) == upper(name)) return &d;  // the default collation ignores case
  }
  return nullptr;
}

// Serves both database statements. withGroups selects the one that joins the availability views,
// which affects only the version check and the HostName cell.
Reply databases(const State& s, bool withGroups) {
  if (withGroups && majorVersion(s) < 11) return invalidObject("sys.availability_replicas");
  const CatalogSpec c = catalogOf(s);
  ResultSet rs;
  // There are 25 columns, filled by position in three steps: eight basic cells, fifteen for
  // mirroring, then the creation date and host name.
  rs.columns = {integer("database_id"),
                text("name"),
                bigint("data_size_kb"),
                bigint("log_size_kb"),
                text("state_desc", 60),
                text("recovery_model_desc", 60),
                integer("compatibility_level"),
                text("collation_name"),
                text("mirroring_guid", 36),
                bit("is_mirrored"),
                bit("is_principal"),
                integer("mirroring_state"),
                text("mirroring_state_desc", 60),
                integer("mirroring_role"),
                text("mirroring_role_desc", 60),
                integer("mirroring_safety_level"),
                text("mirroring_safety_level_desc", 60),
                text("mirroring_partner_name"),
                text("mirroring_witness_name"),
                integer("mirroring_witness_state"),
                text("mirroring_witness_state_desc", 60),
                bigint("log_send_queue_kb"),
                bigint("redo_queue_kb"),
                datetime("create_date"),
                text("HostName")};
  for (const SimDatabase& d : c.databases) {
    // The counterpart of WHERE source_database_id IS NULL; snapshots are listed by their own
    // statement.
    if (!d.snapshotOf.empty()) continue;
    // Compatibility and collation may be unset, and then become 0 and Unknown as in the
    // statement's COALESCE.
    std::vector<Cell> row = {int64_t{d.id},
                             d.name,
                             d.dataKB,
                             d.logKB,
                             d.state,
                             d.recovery,
                             int64_t{d.compatibility.value_or(0)},
                             d.collation.value_or("Unknown")};
    // Both branches must add exactly fifteen cells of matching types, or the last two columns
    // would shift.
    if (const auto& m = d.mirroring) {
      row.insert(row.end(),
                 {m->guid, true, m->role == 1, int64_t{m->state}, mirroringStateDesc(m->state),
                  int64_t{m->role}, mirroringRoleDesc(m->role), int64_t{m->safety},
                  mirroringSafetyDesc(m->safety), m->partner, m->witness,
                  // Without a witness the instance reports NULL, which the
                  // statement turns into -1 and ''.
                  int64_t{m->witness.empty() ? -1 : m->witnessState},
                  m->witness.empty() ? std::string() : witnessStateDesc(m->witnessState),
                  m->sendQueueKB, m->redoQueueKB});
    } else {
      // The values COALESCE yields when no mirroring row is joined: -1 for numeric codes, empty
      // text for names and descriptions, and 0 for the two queues.
      row.insert(row.end(), {std::string(), false, false, int64_t{-1}, std::string(), int64_t{-1},
                             std::string(), int64_t{-1}, std::string(), std::string(),
                             std::string(), int64_t{-1}, std::string(), int64_t{0}, int64_t{0}});
    }
    row.push_back(localTime(s, createdAt(d.createdDaysAgo)));
    // A database outside any group falls back to the server name, like COALESCE(ag.[name],
    // @@SERVERNAME).
    row.push_back(withGroups && !d.group.empty() ? d.group : s.id.serverName);
    rs.rows.push_back(std::move(row));
  }
  return Reply::table(std::move(rs));
}

// Picks the newest backup per database and type, works out the host for each, sorts, and then
// writes the rows. The pointers held along the way refer to the local catalog copy, which outlives
// them.
Reply newestBackups(const State& s, bool withGroups) {
  if (withGroups && majorVersion(s) < 11) return invalidObject("sys.availability_replicas");
  const CatalogSpec c = catalogOf(s);
  // The newest row per database and type (the partition ignores case).
  std::map<std::pair<std::string, std::string>, const SimBackup*> newest;
  for (const SimBackup& b : c.backups) {
    // A new key starts with a null slot, so the first backup always fills it. Sales and SALES
    // share one slot, and the row shows the name as spelled in the newest backup.
    auto& slot = newest[{upper(b.database), upper(b.type)}];
    // A smaller age is a newer backup: of ages 90 and 30 the second stays. The strict comparison
    // lets the first listed win a tie.
    if (!slot || b.ageMinutes < slot->ageMinutes) slot = &b;
  }
  struct Out {
    std::string host, database;
    double age;
    const SimBackup* b;
  };
  std::vector<Out> rows;
  for (const auto& [key, b] : newest) {
    // A backup without a server name counts as taken on this instance.
    const std::string server = b->serverName.empty() ? s.id.serverName : b->serverName;
    std::string host = server;
    if (withGroups) {
      const SimDatabase* d = findDatabase(c, b->database);
      if (!d) continue;  // only databases that exist on the instance
      // The group name replaces the server name as host, as COALESCE(ag.name, server_name) does;
      // the instance column still shows this server.
      if (!d->group.empty()) host = d->group;
    }
    rows.push_back(Out{host, b->database, b->ageMinutes, b});
  }
  // Database name first, then newest first. Rows equal in both keep the map's order, which is by
  // type.
  std::stable_sort(rows.begin(), rows.end(), [](const Out& a, const Out& b) {
    if (a.database != b.database) return a.database < b.database;
    return a.age < b.age;
  });
  ResultSet rs;
  rs.columns = {text("host"),
                text("instance"),
                text("database_name"),
                datetime("backup_start_date"),
                Column{"type", SqlType::VarChar, 1},
                text("physical_device_name", 260)};
  for (const Out& o : rows) {
    // The host may be a group or another server, while the second cell is the instance that
    // answers. The age becomes a local date only here, so sorting worked on plain numbers.
    rs.rows.push_back(
        {o.host, s.id.serverName, o.database, localTime(s, ago(s, o.age)), o.b->type, o.b->device});
  }
  return Reply::table(std::move(rs));
}

}  // namespace

// Ties each statement to its handler. The two variants of the database and backup queries differ
// in text, and that text alone decides the withGroups flag.
void registerDatabaseHandlers(Registry& r) {
  r.add(kDatabases10, [](const Call& c) { return databases(c.state, false); });
  r.add(kDatabases11, [](const Call& c) { return databases(c.state, true); });
  r.add(kBackupCount, [](const Call& c) {
    const CatalogSpec cat = catalogOf(c.state);
    // A catalog can state a history size of its own, for instance to look large without listing
    // each backup. A stated 0 is honoured; only an unset value falls back to the number of
    // backups.
    return Reply::scalar(integer(""),
                         cat.historyRows.value_or(static_cast<int64_t>(cat.backups.size())));
  });
  r.add(kNewest10, [](const Call& c) { return newestBackups(c.state, false); });
  r.add(kNewest11, [](const Call& c) { return newestBackups(c.state, true); });

  r.add(kSnapshots, [](const Call& c) {
    const CatalogSpec cat = catalogOf(c.state);
    std::vector<const SimDatabase*> snaps;
    for (const SimDatabase& d : cat.databases) {
      // A snapshot whose source is not in the catalog is left out, like the inner join in the
      // statement. This also guarantees that the second lookup below does not return null.
      if (!d.snapshotOf.empty() && findDatabase(cat, d.snapshotOf)) snaps.push_back(&d);
    }
    std::sort(snaps.begin(), snaps.end(),
              [](const SimDatabase* a, const SimDatabase* b) { return a->name < b->name; });
    ResultSet rs;
    // Two columns share the name because the statement selects both without an alias: the snapshot
    // comes first, its source second.
    rs.columns = {text("name"), text("name"), datetime("create_date"), bigint("bytes_on_disk")};
    for (const SimDatabase* d : snaps) {
      // The source appears as its own catalog entry spells it, which may differ in case from
      // snapshotOf. A negative size is reported as 0.
      rs.rows.push_back({d->name, findDatabase(cat, d->snapshotOf)->name,
                         localTime(c.state, createdAt(d->createdDaysAgo)),
                         std::max<int64_t>(0, d->snapshotBytes)});
    }
    return Reply::table(std::move(rs));
  });

  r.add(kGroups, [](const Call& c) {
    // Checked before the catalog is read, so an older version answers with the error even if
    // groups are configured.
    if (majorVersion(c.state) < 11) return invalidObject("sys.availability_groups");
    const CatalogSpec cat = catalogOf(c.state);
    ResultSet rs;
    rs.columns = {text("name"), text("primary_replica"), text("primary_recovery_health_desc", 60),
                  text("synchronization_health_desc", 60),
                  Column{"group_id", SqlType::UniqueIdentifier, 0}};
    for (const SimGroup& g : cat.groups) {
      // An instance sees only the groups it takes part in, so others are skipped before their id
      // is parsed.
      if (!g.hasReplica(c.state.id.serverName)) continue;
      auto guid = parseGuid(g.id);
      // One bad id fails the whole statement, and rows already collected are discarded. An id in a
      // group skipped above does no harm.
      if (!guid) return badGuid();
      // Only the group name can be unset here, and it becomes the text (NULL) as in the statement.
      rs.rows.push_back({g.name.value_or("(NULL)"), g.primary, g.recoveryHealth, g.health, *guid});
    }
    return Reply::table(std::move(rs));
  });

  // One row per replica, ordered by group id and then by server name, for the groups this instance
  // belongs to.
  r.add(kGroupReplicas, [](const Call& c) {
    if (majorVersion(c.state) < 11) return invalidObject("sys.availability_replicas");
    ResultSet rs;
    for (const char* n : {"replica_server_name", "availability_mode_desc", "failover_mode_desc",
                          "role_desc", "connected_state_desc", "synchronization_health_desc"}) {
      rs.columns.push_back(text(n, 60));
    }
    // The loop gives all six text columns size 60; the first holds server names and needs more
    // room.
    rs.columns[0].size = 256;
    // Send queue, send rate, redo queue and redo rate, in this order and without names, as the
    // statement gives them no alias.
    for (int i = 0; i < 4; ++i) rs.columns.push_back(bigint(""));
    rs.columns.push_back(Column{"group_id", SqlType::UniqueIdentifier, 0});
    const CatalogSpec cat = catalogOf(c.state);
    std::vector<const SimGroup*> groups;
    for (const SimGroup& g : cat.groups) {
      if (g.hasReplica(c.state.id.serverName)) groups.push_back(&g);
    }
    // Ids are compared as uppercase text, so the case of the hex letters does not affect the
    // order.
    std::sort(groups.begin(), groups.end(),
              [](const SimGroup* a, const SimGroup* b) { return upper(a->id) < upper(b->id); });
    for (const SimGroup* g : groups) {
      auto guid = parseGuid(g->id);
      if (!guid) return badGuid();
      // The catalog is const, so the replicas are copied before they are sorted.
      std::vector<SimReplica> replicas = g->replicas;
      std::sort(replicas.begin(), replicas.end(),
                [](const SimReplica& a, const SimReplica& b) { return a.server < b.server; });
      for (const SimReplica& r : replicas) {
        // The role is not stored but derived: the replica whose server equals the group's primary,
        // letter for letter, is PRIMARY and the others are SECONDARY. If no name matches, the
        // group is listed without a primary.
        rs.rows.push_back({r.server, r.availabilityMode, r.failover,
                           std::string(r.server == g->primary ? "PRIMARY" : "SECONDARY"),
                           r.connected, r.health, r.sendQueueKB, r.sendRateKBs, r.redoQueueKB,
                           r.redoRateKBs, *guid});
      }
    }
    return Reply::table(std::move(rs));
  });
}

}  // namespace tolvane::simsql
