#pragma once
// The database list and the snapshots of one instance: the readers of their
// statements (statements.h) and the pure helpers the database step uses:
// title case of the state and mirroring descriptions, the mirroring
// attention score and the state summary.
//
// Thread-safe: no shared state.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::db {
class DB;
}

namespace tolvane::databases {

// One row of the database statement (25 columns, in this order).
struct DatabaseRow {
  int DatabaseID = 0;
  std::string Name;
  int64_t DataSizeKB = 0;
  int64_t LogSizeKB = 0;
  std::string StateDesc;
  std::string RecoveryModelDesc;
  int CompatibilityLevel = 0;
  std::string Collation;
  std::string MirrorGUID;
  bool IsMirrored = false;
  bool IsPrincipal = false;
  int8_t MirrorState = -1;
  std::string MirrorStateDesc;
  int8_t MirrorRole = -1;
  std::string MirrorRoleDesc;
  int8_t MirrorSafety = -1;
  std::string MirrorSafetyDesc;
  std::string MirrorPartner;
  std::string MirrorWitness;
  int8_t MirrorWitnessState = -1;
  std::string MirrorWitnessStateDesc;
  int64_t MirrorSendQueue = 0;
  int64_t MirrorRedoQueue = 0;
  Time CreateDate;
  std::string Host;
};

// The databases (snapshots excluded) of an instance; the statement depends
// on the major version. Failures: "query", "scan".
Result<std::vector<DatabaseRow>> queryDatabases(db::DB& db, int majorVersion);
// The statement queryDatabases sends to an instance of this version.
const char* databasesStatement(int majorVersion);

struct SnapshotRow {
  std::string Name;
  std::string Source;
  Time Created;
  int64_t Size = 0;
};
// The database snapshots in name order. Failures: "query", "rows.scan".
Result<std::vector<SnapshotRow>> querySnapshots(db::DB& db);

// Lower case with the first letter of each word in capitals; a word runs
// until a character that is neither a letter, a digit nor "_":
// PENDING_FAILOVER -> Pending_failover, "a b" -> "A B".
std::string titleCase(std::string_view s);

// Attention score of a database's mirroring, higher is worse: one point each
// for a send queue, a redo queue, a state other than 4 (synchronized) and -1
// (none), a safety level of -1, and a named witness whose state is neither
// -1 nor 1 (connected).
int mirrorPriority(int64_t sendQueue, int64_t redoQueue, int mirrorState, int safety,
                   int witnessState, std::string_view witness);

// "12 Online,1 Recovery_pending": count, blank and title-cased state per
// state, joined with ",".
std::string stateSummary(const std::map<std::string, int>& counts);

}  // namespace tolvane::databases
