/*
 * Links a server record to the disk I/O and activity readers: the functions that query take the
 * handle out of the record under a shared lock, then wait for the instance with no lock held. Only
 * getDiskIO writes to the record, in a second locked section after its read succeeded. The others
 * give their result or error to the caller.
 */
#include "fleet/activity.h"

#include <mutex>

#include "collect/diskio/diskio.h"
#include "db/db.h"
#include "util/log.h"

namespace tolvane {
namespace {

// The returned copy of the shared pointer keeps the DB alive for the caller after the lock is
// released, even if the record's handle is replaced meanwhile.
Result<std::shared_ptr<db::DB>> handleOf(const SqlServerWrapper& w) {
  std::shared_lock lock(w.RWMutex);
  if (!w.DB) return fail("no database handle");
  return w.DB;
}

}  // namespace

Status getDiskIO(SqlServerWrapper& w) {
  std::shared_ptr<db::DB> handle;
  diskio::VirtualFileStats previous;
  bool reset = false;
  {
    std::shared_lock lock(w.RWMutex);
    if (!w.DB) return fail("no database handle");
    handle = w.DB;
    previous = w.DiskIO;
    reset = w.ResetOnThisPoll;
  }
  auto now = diskio::GetFileStats(*handle);
  if (!now) return std::unexpected(now.error());
  const diskio::VirtualFileStats delta = now->Sub(previous, reset);
  // Both fields change under one exclusive lock, so a reader never sees a new reading beside an
  // old delta.
  std::unique_lock lock(w.RWMutex);
  w.DiskIO = *now;
  w.DiskIODelta = delta;
  return {};
}

Result<std::vector<activity::ActiveSession>> GetActiveSessions(const SqlServerWrapper& w) {
  auto h = handleOf(w);
  if (!h) return std::unexpected(h.error());
  auto list = activity::readActiveSessions(*h, activity::limits().sessions);
  if (!list) return list;
  for (activity::ActiveSession& s : *list) s.RunTimeText = secondsToShortString(s.RunTimeSeconds);
  return list;
}

std::string StartTimeString(const activity::ActiveSession& s) { return humanizeTime(s.StartTime); }

Result<std::vector<activity::xEvent>> getXESessions(const SqlServerWrapper& w) {
  auto h = handleOf(w);
  if (!h) return std::unexpected(h.error());
  return activity::readXESessions(*h, activity::limits().events);
}

activity::QueryStatsRead getQueryStats(const SqlServerWrapper& w) {
  activity::QueryStatsRead out;
  auto h = handleOf(w);
  if (!h) {
    out.err = h.error();
    // A missing handle counts as a failed query, so the log line below starts with "Error running
    // query:".
    out.queryFailed = true;
  } else {
    out = activity::readQueryStats(*h, activity::limits().queryStats);
  }
  if (out.err) WinLogln(out.queryFailed ? "Error running query:" : "Error getting rows:", *out.err);
  return out;
}

activity::TableSizesRead getTableSizes(const SqlServerWrapper& w, std::string_view database) {
  auto h = handleOf(w);
  if (!h) {
    activity::TableSizesRead out;
    out.err = h.error();
    return out;
  }
  return activity::readTableSizes(*h, std::string(database), activity::limits().tableSizes);
}

}  // namespace tolvane
