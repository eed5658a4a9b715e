/*
 * Runs the statements of a poll and turns their rows into typed results. Single-value statements
 * go through singleInt, whose errors the callers label with their own step. bigPollStatements
 * lists statements that the query functions here send, so that they can be fetched together
 * beforehand. Columns are read by position, so the reads must keep to the column order of the
 * statements.
 */
#include <fmt/format.h>

#include "collect/poll/statements.h"
#include "collect/poll/steps.h"
#include "db/db.h"

namespace tolvane::poll {
namespace {

// A text column that may be NULL: NULL reads as the empty text.
Status readText(const db::Row& row, size_t i, std::string& out) {
  std::optional<std::string> v;
  if (auto st = row.read(i, v); !st) return st;
  out = v.value_or(std::string());
  return {};
}

// Errors are passed on without a label, so that callers can name the value they asked for.
Result<int64_t> singleInt(db::DB& db, std::string_view statement) {
  auto row = db.queryRow(statement);
  if (!row) return std::unexpected(row.error());
  int64_t v = 0;
  if (auto st = row->scan(v); !st) return std::unexpected(st.error());
  return v;
}

}  // namespace

Result<NameInfo> queryName(db::DB& db) {
  auto row = db.queryRow(kNameQuery);
  if (!row) return std::unexpected(row.error());
  NameInfo info;
  if (auto st = readText(*row, 0, info.ServerName); !st) return std::unexpected(st.error());
  if (auto st = readText(*row, 1, info.Domain); !st) return std::unexpected(st.error());
  if (auto st = row->read(2, info.StartTime); !st) return std::unexpected(st.error());
  return info;
}

Result<ServerInfo> queryServerInfo(db::DB& db) {
  auto row = db.queryRow(kServerInfoQuery);
  if (!row) return std::unexpected(row.error());
  ServerInfo s;
  int32_t cpus = 0;
  // The chain stops at the first failing column, and the partly filled record is then discarded.
  Status st = row->read(0, cpus);
  if (st) st = readText(*row, 1, s.ProductLevel);
  if (st) st = readText(*row, 2, s.ProductVersion);
  if (st) st = readText(*row, 3, s.ProductEdition);
  if (st) st = row->read(4, s.CurrentTime);
  if (st) st = readText(*row, 5, s.PhysicalName);
  if (st) st = row->read(6, s.EditionID);
  if (st) st = readText(*row, 7, s.ProductUpdateLevel);
  if (!st) return std::unexpected(st.error());
  s.CpuCount = cpus;
  return s;
}

Result<MemoryInfo> queryServerMemory(db::DB& db, int majorVersion) {
  MemoryInfo m;
  // Version 9 has its own statements and none for the maximum, so MaxMemoryKB keeps its default on
  // this path. Every other number, including the 0 that majorVersionOf gives for an unreadable
  // version, takes the path below.
  if (majorVersion == 9) {
    auto phys = singleInt(db, kMemory9Physical);
    if (!phys) return std::unexpected(wrap("sql9: usedmemory", phys.error()));
    auto used = singleInt(db, kMemory9Used);
    if (!used) return std::unexpected(wrap("sql9: totalmemory", used.error()));
    m.PhysicalMemoryKB = *phys;
    m.SqlServerMemoryKB = *used;
    return m;
  }
  auto phys = singleInt(db, kMemoryPhysical);
  if (!phys) return std::unexpected(wrap("sql10: totalmemory", phys.error()));
  auto used = singleInt(db, kMemoryUsed);
  if (!used) return std::unexpected(wrap("sql10: usedmemory", used.error()));
  auto maxMB = singleInt(db, kMemoryMax);
  if (!maxMB) return std::unexpected(wrap("sql10: maxmemory", maxMB.error()));
  m.PhysicalMemoryKB = *phys;
  m.SqlServerMemoryKB = *used;
  // The maximum arrives in megabytes while the record holds kilobytes: 8,192 becomes 8,388,608.
  m.MaxMemoryKB = *maxMB * 1024;
  return m;
}

std::vector<std::string_view> bigPollStatements(int majorVersion) {
  std::vector<std::string_view> out;
  // This choice must match the one in queryServerMemory, or the statements fetched ahead would not
  // be those it asks for.
  if (majorVersion == 9) {
    out = {kMemory9Physical, kMemory9Used};
  } else {
    out = {kMemoryPhysical, kMemoryUsed, kMemoryMax};
  }
  // Not the CPU statement: it turns row counts off, so it must come last in
  // a batch (db::DB::prefetch).
  out.insert(out.end(), {kSqlPerSecondQuery, kBytesReadQuery, kBytesWrittenQuery, kPleQuery,
                         kWaitsQuery, kInstallDateQuery});
  return out;
}

Result<std::optional<Time>> queryInstallDate(db::DB& db) {
  auto row = db.queryRow(kInstallDateQuery);
  if (!row) {
    // An empty result is not a failure: the caller gets success with no date.
    if (row.error().is(db::ErrNoRows())) return std::optional<Time>();
    return std::unexpected(wrap("row.scan", row.error()));
  }
  Time t;
  if (auto st = row->read(0, t); !st) return std::unexpected(wrap("row.scan", st.error()));
  return std::optional<Time>(t);
}

Result<CpuRead> queryCPU(db::DB& db) {
  auto rows = db.query(kCpuQuery);
  if (!rows) return std::unexpected(wrap("db.query", rows.error()));
  CpuRead out;
  out.samples.reserve(rows->size());
  for (const db::Row& row : *rows) {
    std::string text;
    int64_t ticks = 0;
    int32_t sql = 0;
    int32_t other = 0;
    if (auto st = row.scan(text, ticks, sql, other); !st) {
      return std::unexpected(wrap("scan", st.error()));
    }
    // The sample time travels as text. One that cannot be parsed fails the whole read, and the
    // samples gathered so far are dropped.
    auto at = parseRFC3339(text);
    if (!at) {
      return std::unexpected(
          wrap(fmt::format("cpu: invalid time: {}", text), Error("cannot parse as RFC 3339")));
    }
    out.samples.push_back(cpuring::CPU{*at, sql, other});
    // Overwritten on each row, so the last row of the result decides. With 30 for SQL and 15 for
    // other, the total is 45.
    out.lastSQL = sql;
    out.lastTotal = sql + other;
  }
  return out;
}

// Failures of the query and of the conversion both carry the label "scan".
Result<int64_t> queryCounter(db::DB& db, std::string_view statement) {
  auto v = singleInt(db, statement);
  if (!v) return std::unexpected(wrap("scan", v.error()));
  return v;
}

Result<std::vector<WaitRow>> queryWaits(db::DB& db) {
  auto rows = db.query(kWaitsQuery);
  if (!rows) return std::unexpected(wrap("query", rows.error()));
  std::vector<WaitRow> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    WaitRow r;
    if (auto st = row.scan(r.first, r.second); !st)
      return std::unexpected(wrap("scan", st.error()));
    // Rows keep the order and any duplicates of the result, since buildWaitSnapshot does the
    // sorting and settles which duplicate counts.
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tolvane::poll
