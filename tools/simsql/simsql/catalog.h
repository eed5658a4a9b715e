#pragma once
// The databases, backup history, snapshots, availability groups and
// mirroring of a simulated instance.
//
// By default the catalog is derived from the instance's seed and its place
// in the fleet (Identity::fleetIndex, Identity::fleetNames), so every
// instance of one fleet agrees on the availability groups and the mirroring
// pair that span them. Backups follow schedules against the simulated clock,
// so they are "taken" as time passes. A scenario can pin the catalog
// instead (Identity::catalog), with every time given as an age.
//
// Thread safety: catalogOf is a pure function of the State; CatalogSpec is
// shared read-only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "simsql/result.h"
#include "simsql/scenario.h"
#include "util/error.h"

namespace tolvane::simsql {

struct SimMirroring {
  std::string guid;  // upper-case text
  int role = 1;      // 1 principal, 2 mirror
  int state =
      4;  // 0 suspended, 1 disconnected, 2 synchronizing, 3 pending failover, 4 synchronized
  int safety = 2;  // 1 off, 2 full
  std::string partner;
  std::string witness;   // empty: no witness
  int witnessState = 0;  // 0 unknown, 1 connected, 2 disconnected
  int64_t sendQueueKB = 0;
  int64_t redoQueueKB = 0;
};

struct SimDatabase {
  int id = 0;
  std::string name;
  int64_t dataKB = 8192;
  int64_t logKB = 8192;
  std::string state = "ONLINE";
  std::string recovery = "FULL";
  std::optional<int> compatibility = 160;                                 // nullopt: NULL
  std::optional<std::string> collation = "SQL_Latin1_General_CP1_CI_AS";  // nullopt: NULL
  double createdDaysAgo = 400;
  std::string group{};  // availability group name; empty: none
  std::optional<SimMirroring> mirroring{};
  std::string snapshotOf{};    // source database: this database is a snapshot
  int64_t snapshotBytes = -1;  // -1: not reported
};

struct SimBackup {
  std::string database;
  std::string type = "D";  // as stored: D, I, L, F, ... (any case)
  double ageMinutes = 0;   // start, before the instance's now
  std::string device;
  std::string serverName;  // empty: the instance's own name
};

struct SimReplica {
  std::string server;
  std::string availabilityMode = "SYNCHRONOUS_COMMIT";
  std::string failover = "AUTOMATIC";
  std::string connected = "CONNECTED";
  std::string health = "HEALTHY";
  int64_t sendQueueKB = 0;
  int64_t sendRateKBs = 0;
  int64_t redoQueueKB = 0;
  int64_t redoRateKBs = 0;
};

struct SimGroup {
  std::optional<std::string> name;  // nullopt: NULL
  std::string id;                   // GUID text
  std::string primary;
  std::string recoveryHealth = "ONLINE";
  std::string health = "HEALTHY";
  std::vector<SimReplica> replicas;

  bool hasReplica(std::string_view server) const;
};

struct CatalogSpec {
  std::vector<SimDatabase> databases;  // snapshots included
  std::vector<SimBackup> backups;      // backup history (every row that matters)
  std::optional<int64_t> historyRows;  // the history's size; default: backups.size()
  std::vector<SimGroup> groups;        // an instance sees the groups it is a replica of
};

// The catalog of the instance at s.now: the pinned one or the seeded one.
CatalogSpec catalogOf(const State& s);

// Reads the catalog keys of a scenario object ("databases", "backups",
// "backupHistoryRows", "availabilityGroups"); nullopt when none is present.
Result<std::optional<CatalogSpec>> parseCatalog(const nlohmann::json& j);

// "6F9619FF-8B86-D011-B42D-00C04FC964FF" (any case, braces allowed) and back
// (upper case).
std::optional<Guid> parseGuid(std::string_view text);
std::string formatGuid(const Guid& g);

// Descriptions of the mirroring codes as the catalog names them.
std::string mirroringStateDesc(int state);
std::string mirroringRoleDesc(int role);
std::string mirroringSafetyDesc(int safety);
std::string witnessStateDesc(int state);

}  // namespace tolvane::simsql
