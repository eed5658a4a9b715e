/*
 * Folds backup history rows into one in-memory entry per database and judges from two backup times
 * whether a database is overdue. The rows queryNewest returns go to apply, which sends each by its
 * type to SetFull or SetLog; these raise the entry's times under the writer lock. alert never
 * looks at the table, so its caller supplies the times. queryNewest does not count rows first,
 * which leaves the comparison of queryRowCount with kMaxHistoryRows to the caller.
 */
#include "collect/backup/backup.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "collect/backup/statements.h"
#include "db/db.h"

namespace tolvane::backup {
namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change; other bytes pass through whatever the locale, so names that
    // differ in the case of a non-ASCII letter get separate keys.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

DBKey keyOf(std::string_view host, std::string_view database) {
  return DBKey{upper(host), upper(database)};
}

// Elapsed time from `from` to `now` below `limit`; a zero time never is.
bool younger(Time from, Time now, std::chrono::duration<double> limit) {
  if (from.isZero()) return false;
  // A `from` after `now` gives a negative span, which is below any positive limit, so a backup
  // stamped slightly ahead of the clock counts as young.
  return std::chrono::duration<double>(now.sub(from)) < limit;
}

}  // namespace

std::optional<Backup> Table::Get(std::string_view host, std::string_view database) const {
  const DBKey key = keyOf(host, database);
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The entry is copied while the lock is still held, so later writes cannot change what the
  // caller has.
  return it->second;
}

void Table::SetFull(std::string_view host, std::string_view database, Time started,
                    std::string_view instance, std::string_view device) {
  DBKey key = keyOf(host, database);
  std::unique_lock lock(mu_);
  // Lookup, comparison and update share one exclusive lock; otherwise two writers could both pass
  // the comparison and the older one could store last.
  auto [it, added] = entries_.try_emplace(std::move(key));
  Backup& b = it->second;
  if (added) {
    b.Host = host;
    b.Database = database;
  } else if (!b.FullStarted.before(started)) {
    // An equal start time also ends here, so the instance and device reported first stay.
    return;
  }
  b.FullStarted = started;
  b.FullInstance = instance;
  b.FullDevice = device;
}

void Table::SetLog(std::string_view host, std::string_view database, Time started,
                   std::string_view instance, std::string_view device) {
  DBKey key = keyOf(host, database);
  std::unique_lock lock(mu_);
  auto [it, added] = entries_.try_emplace(std::move(key));
  Backup& b = it->second;
  if (added) {
    b.Host = host;
    b.Database = database;
  } else if (!b.LogStarted.before(started)) {
    // An entry made by SetFull has a zero LogStarted, so its first real log backup gets past this
    // test.
    return;
  }
  b.LogStarted = started;
  b.LogInstance = instance;
  b.LogDevice = device;
}

size_t Table::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

Table& backups() {
  static Table table;
  return table;
}

bool alert(std::string_view name, std::string_view state, std::string_view recoveryModel,
           Time lastFull, Time lastLog, Time now, int64_t hours, int64_t minutes) {
  if (name == "tempdb") return false;
  if (state == "RESTORING" || state == "OFFLINE") return false;
  const bool fullOk = younger(lastFull, now, std::chrono::hours(hours));
  if (recoveryModel == "FULL" || recoveryModel == "BULK_LOGGED") {
    // With limits of 36 hours and 60 minutes, a full backup 10 hours old and a log backup 61
    // minutes old give an alert.
    return !(fullOk && younger(lastLog, now, std::chrono::minutes(minutes)));
  }
  return !fullOk;
}

std::string tooManyRowsMessage(int64_t count) {
  return fmt::format(
      "Too many backup history rows found: {}.  Backup polling disabled for this server.  Please "
      "reduce below 1 million rows and restart Tolvane",
      count);
}

Result<int64_t> queryRowCount(db::DB& db) {
  auto row = db.queryRow(kRowCountQuery);
  if (!row) return std::unexpected(row.error());
  int64_t n = 0;
  if (auto st = row->scan(n); !st) return std::unexpected(st.error());
  return n;
}

Result<std::vector<NewestBackup>> queryNewest(db::DB& db, int majorVersion) {
  auto rows = db.query(majorVersion < 11 ? kNewestQuery10 : kNewestQuery11);
  if (!rows) return std::unexpected(wrap("backup-query", rows.error()));
  std::vector<NewestBackup> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    NewestBackup b;
    // These three columns may be NULL and become empty strings below.
    std::optional<std::string> host, instance, device;
    if (auto st = row.scan(host, instance, b.Database, b.Started, b.Type, device); !st) {
      // One unreadable row discards the whole result, so callers never get a partial list.
      return std::unexpected(st.error());
    }
    b.Host = host.value_or("");
    b.Instance = instance.value_or("");
    b.Device = device.value_or("");
    out.push_back(std::move(b));
  }
  return out;
}

void apply(Table& table, const std::vector<NewestBackup>& rows) {
  for (const NewestBackup& b : rows) {
    const std::string type = upper(b.Type);
    // Row order does not matter: with a full backup 30 hours old and a differential 2 hours old,
    // the differential wins either way.
    if (type == "D" || type == "I") {
      table.SetFull(b.Host, b.Database, b.Started, b.Instance, b.Device);
    } else if (type == "L") {
      table.SetLog(b.Host, b.Database, b.Started, b.Instance, b.Device);
    }
  }
}

}  // namespace tolvane::backup
