#pragma once
// ODBC access layer: RAII over the unixODBC C API.
//
// A `DB` is opened from an ODBC connection string and connects lazily: the
// first query makes the connection. It keeps a small pool of idle
// connections, replaces connections older than the maximum lifetime, and
// puts a login timeout and a query timeout on every connection and statement
// so that an unreachable or stuck instance cannot hang a caller forever.
//
// A `ConnectionPool` keeps connections across handles: every DB opened on it
// takes its connections from it and hands them back, so a short-lived handle
// per task still logs in only when the kept connection is gone.
//
// Queries take `?` parameters and return fully read results (`Rows`). Text
// columns are read as wide characters and converted to UTF-8, so no driver
// charset setting matters. Typed reads convert a column to what the caller
// asks for; a NULL read into a non-optional target is an error, read into a
// std::optional it gives nullopt.
//
// Errors carry the driver's diagnostics, e.g.
//   "SQLDriverConnect: [FreeTDS][SQL Server]Login failed for user 'x'. (42000/18456); ..."
// and never the connection string (it holds a password).
//
// Thread safety: a DB may be used from several threads at once; each query
// takes its own connection from the pool. Rows/Row are plain values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::db {

using Bytes = std::vector<uint8_t>;

// A `?` parameter. Text is sent as NVARCHAR, integers as BIGINT/INT, double
// as FLOAT, bool as BIT; std::monostate is a NULL.
using Param = std::variant<std::monostate, std::string, int64_t, int32_t, double, bool>;
using Params = std::vector<Param>;

// A column value as read from the driver.
//   text: character, GUID, DECIMAL/NUMERIC and other types read as text
//   int64: BIGINT, INT, SMALLINT, TINYINT; bool: BIT; double: FLOAT/REAL;
//   Bytes: binary types; Time: DATETIME, DATETIME2, SMALLDATETIME, DATE
//   (wall clock read as UTC) and DATETIMEOFFSET (the instant).
using Value = std::variant<std::monostate, std::string, int64_t, bool, double, Bytes, Time>;

// Returned (wrapped) by queryRow when the statement produced no row.
const Error& ErrNoRows();

// One result row. Typed reads convert where it makes sense (an integer read
// as text gives its decimal form; a numeric text read as an integer parses).
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const Value& value(size_t i) const { return values_.at(i); }
  bool isNull(size_t i) const { return std::holds_alternative<std::monostate>(values_.at(i)); }
  // Column name as the server labelled it (may be empty).
  const std::string& name(size_t i) const { return names_->at(i); }

  // Typed reads: NULL or an unconvertible value is an error.
  Result<std::string> text(size_t i) const;
  Result<int64_t> int64(size_t i) const;
  Result<int32_t> int32(size_t i) const;
  Result<uint8_t> uint8(size_t i) const;
  Result<bool> boolean(size_t i) const;
  Result<double> float64(size_t i) const;
  Result<Bytes> bytes(size_t i) const;
  Result<Time> time(size_t i) const;

  // Reads columns 0..n-1 in order into the targets, Go-style. Targets may be
  // std::string, int64_t, int32_t, uint8_t, bool, double, Bytes, Time, or a
  // std::optional of one of them (NULL -> nullopt). Fails when there are fewer
  // columns than targets or a read fails; targets before the failure are set.
  template <typename... T>
  Status scan(T&... out) const {
    size_t i = 0;
    Status st;
    ((st ? (st = read(i++, out)) : st), ...);
    return st;
  }

  Status read(size_t i, std::string& out) const;
  Status read(size_t i, int64_t& out) const;
  Status read(size_t i, int32_t& out) const;
  Status read(size_t i, uint8_t& out) const;
  Status read(size_t i, bool& out) const;
  Status read(size_t i, double& out) const;
  Status read(size_t i, Bytes& out) const;
  Status read(size_t i, Time& out) const;
  template <typename T>
  Status read(size_t i, std::optional<T>& out) const {
    if (i >= values_.size()) return read(i, out.emplace());  // reports the range error
    if (isNull(i)) {
      out.reset();
      return {};
    }
    return read(i, out.emplace());
  }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// The rows of one result set (the first one that has columns).
struct Rows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
  auto begin() const { return rows.begin(); }
  auto end() const { return rows.end(); }
  const Row& operator[](size_t i) const { return rows[i]; }
};

struct Options {
  // Connect and login exchange (SQL_ATTR_LOGIN_TIMEOUT), whole seconds, at least 1.
  std::chrono::seconds loginTimeout{15};
  // Any other request on a connection (SQL_ATTR_CONNECTION_TIMEOUT), whole
  // seconds, at least 1.
  std::chrono::seconds connectionTimeout{30};
  // Per statement (SQL_ATTR_QUERY_TIMEOUT), whole seconds; 0 = none.
  std::chrono::seconds queryTimeout{60};
  // A connection older than this is closed instead of reused; 0 = no limit.
  Duration maxLifetime{0};
  // Idle connections kept for reuse.
  int maxIdle = 2;
};

// Connections kept for reuse by the handles opened on the pool (one
// server's). A kept connection is reused until a statement on it fails, it
// outlives the lifetime of the handle that takes it, or the driver reports
// it dead (SQL_ATTR_CONNECTION_DEAD: no round trip) when it is taken; a
// connection opened with another connection string is never handed out.
// Thread-safe.
class ConnectionPool {
 public:
  // Keeps at most `maxIdle` idle connections (at least 1).
  static std::shared_ptr<ConnectionPool> create(int maxIdle = 1);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Disconnects the idle connections now; the pool stays usable.
  void clear();
  // Disconnects the idle connections now, and from then on every connection
  // handed back (handles opened on the pool still work, on connections of
  // their own).
  void close();
  bool closed() const;
  // Connections made for the pool's handles so far; idle connections now.
  int64_t connectCount() const;
  int idleCount() const;

  struct State;

 private:
  explicit ConnectionPool(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  friend class DB;
};

class DB {
 public:
  // Validates nothing but that the text is non-empty; no connection is made.
  // With a pool, the handle's connections are taken from and handed back to
  // it; without, the handle keeps up to Options::maxIdle of its own.
  static Result<std::shared_ptr<DB>> open(std::string connectionString, Options options = {},
                                          std::shared_ptr<ConnectionPool> pool = nullptr);
  // The same for a record's driver family; only "odbc" (any case) is known.
  static Result<std::shared_ptr<DB>> openDriver(std::string_view driverType,
                                                std::string connectionString, Options options = {},
                                                std::shared_ptr<ConnectionPool> pool = nullptr);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  void setConnMaxLifetime(Duration d);
  void setQueryTimeout(std::chrono::seconds s);

  // All rows of the first result set with columns.
  Result<Rows> query(std::string_view sql, const Params& params = {});
  // The first row; ErrNoRows (wrapped) when there is none.
  Result<Row> queryRow(std::string_view sql, const Params& params = {});
  // Runs a statement and returns the affected row count (-1 when unknown).
  Result<int64_t> exec(std::string_view sql, const Params& params = {});

  // Sends the statements as one batch, in one round trip, and keeps their
  // results until the next prefetch or exec: the first query of each text
  // (without parameters) is answered from them, a failure included, as the
  // statement's own. Each statement must return exactly one result set
  // with columns, as a single SELECT does (results are matched to
  // statements by their order; results without columns, such as those of
  // SET or of a SELECT that assigns variables, are skipped); the server
  // sees them on separate lines of one batch, after SET NOCOUNT OFF. A
  // statement that turns row counts off must be the last one: the driver
  // skips an empty result set that has no count. After a failure, and
  // after the batch ended early, the later statements are not kept, so
  // they run on their own when asked for.
  void prefetch(std::span<const std::string_view> statements);

  // Closes the handle's own idle connections; the DB stays usable (later
  // queries reconnect). A pool's connections stay with the pool.
  Status close();
  // Gives the handle up (its caller is stuck in a driver call that may never
  // come back): later queries fail at once, the socket of every connection
  // a call of the handle is using or making is shut down, so that the call
  // returns at once with a communication error, and those connections are
  // disconnected when their calls return, never reused.
  void abandon();

  // Connections made by this handle so far (for tests and statistics).
  int64_t connectCount() const;

  struct Impl;

 private:
  explicit DB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::db
