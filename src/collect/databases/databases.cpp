/*
 * Reads the database and snapshot lists of an instance into plain structs and formats mirroring
 * and state facts. Each query function sends one statement, copies the rows one by one and gives
 * up on the first row that fails, so the caller gets the full list or an error, not a part. The
 * row readers depend on the column order of the statements. The text and score helpers need no
 * database.
 */
#include "collect/databases/databases.h"

#include <fmt/format.h>

#include "collect/databases/statements.h"
#include "db/db.h"

namespace tolvane::databases {
namespace {

// Bytes from 0x80 up count as word bytes, so in UTF-8 text an ASCII letter after an accented one
// is not taken for the start of a word.
bool wordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}

// A NULL column becomes an empty string.
Status readText(const db::Row& row, size_t i, std::string& out) {
  std::optional<std::string> v;
  if (auto st = row.read(i, v); !st) return st;
  out = v.value_or(std::string());
  return {};
}

// Reads 32 bits because the statement casts these codes to INT, then narrows; a value must fit
// -128 to 127. The statement sends -1 for NULL.
Status readCode(const db::Row& row, size_t i, int8_t& out) {
  int32_t v = 0;
  if (auto st = row.read(i, v); !st) return st;
  out = static_cast<int8_t>(v);
  return {};
}

// The indexes are positions in the SELECT list, so a column added or moved there must be matched
// here. After the first failure the remaining reads are skipped and that error is returned; d is
// then only partly filled, and queryDatabases drops it.
Status readRow(const db::Row& row, DatabaseRow& d) {
  int32_t id = 0, compat = 0;
  Status st = row.read(0, id);
  if (st) st = readText(row, 1, d.Name);
  if (st) st = row.read(2, d.DataSizeKB);
  if (st) st = row.read(3, d.LogSizeKB);
  if (st) st = readText(row, 4, d.StateDesc);
  if (st) st = readText(row, 5, d.RecoveryModelDesc);
  if (st) st = row.read(6, compat);
  if (st) st = readText(row, 7, d.Collation);
  if (st) st = readText(row, 8, d.MirrorGUID);
  if (st) st = row.read(9, d.IsMirrored);
  if (st) st = row.read(10, d.IsPrincipal);
  if (st) st = readCode(row, 11, d.MirrorState);
  if (st) st = readText(row, 12, d.MirrorStateDesc);
  if (st) st = readCode(row, 13, d.MirrorRole);
  if (st) st = readText(row, 14, d.MirrorRoleDesc);
  if (st) st = readCode(row, 15, d.MirrorSafety);
  if (st) st = readText(row, 16, d.MirrorSafetyDesc);
  if (st) st = readText(row, 17, d.MirrorPartner);
  if (st) st = readText(row, 18, d.MirrorWitness);
  if (st) st = readCode(row, 19, d.MirrorWitnessState);
  if (st) st = readText(row, 20, d.MirrorWitnessStateDesc);
  if (st) st = row.read(21, d.MirrorSendQueue);
  if (st) st = row.read(22, d.MirrorRedoQueue);
  if (st) st = row.read(23, d.CreateDate);
  if (st) st = readText(row, 24, d.Host);
  d.DatabaseID = id;
  d.CompatibilityLevel = compat;
  return st;
}

}  // namespace

const char* databasesStatement(int majorVersion) {
  return majorVersion < 11 ? kDatabasesQuery10 : kDatabasesQuery11;
}

Result<std::vector<DatabaseRow>> queryDatabases(db::DB& db, int majorVersion) {
  auto rows = db.query(databasesStatement(majorVersion));
  if (!rows) return std::unexpected(wrap("query", rows.error()));
  std::vector<DatabaseRow> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    DatabaseRow d;
    if (auto st = readRow(row, d); !st) return std::unexpected(wrap("scan", st.error()));
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<SnapshotRow>> querySnapshots(db::DB& db) {
  auto rows = db.query(kSnapshotsQuery);
  if (!rows) return std::unexpected(wrap("query", rows.error()));
  std::vector<SnapshotRow> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    SnapshotRow s;
    if (auto st = row.scan(s.Name, s.Source, s.Created, s.Size); !st) {
      return std::unexpected(wrap("rows.scan", st.error()));
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string titleCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inWord = false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : ch;
    if (!inWord && lower >= 'a' && lower <= 'z') lower = static_cast<char>(lower - 'a' + 'A');
    out.push_back(lower);
    // Digits count as well: in "9lives" the 9 opens the word, so the l stays small.
    inWord = wordByte(c);
  }
  return out;
}

// The result runs from 0 to 5. A database without mirroring still scores 1: empty queues and state
// -1 add nothing, but safety -1 adds one.
int mirrorPriority(int64_t sendQueue, int64_t redoQueue, int mirrorState, int safety,
                   int witnessState, std::string_view witness) {
  int p = 0;
  if (sendQueue > 0) ++p;
  if (redoQueue > 0) ++p;
  if (mirrorState != 4 && mirrorState != -1) ++p;
  if (safety == -1) ++p;
  if (witnessState != -1 && witnessState != 1 && !witness.empty()) ++p;
  return p;
}

std::string stateSummary(const std::map<std::string, int>& counts) {
  std::string out;
  // The map's key order makes the output stable, sorted by the raw state name; a state with count
  // 0 is printed too.
  for (const auto& [state, n] : counts) {
    if (!out.empty()) out += ',';
    out += fmt::format("{} {}", n, titleCase(state));
  }
  return out;
}

}  // namespace tolvane::databases
