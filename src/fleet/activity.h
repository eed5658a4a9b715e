#pragma once
// Disk I/O on the big poll and the on-demand views of an instance that the
// server pages show (active sessions, extended-event errors, query
// statistics, table sizes of one database).
//
// getDiskIO is a poll step (see poll_steps.h for the locking pattern). The
// on-demand readers run on a page's request task: each copies the server's
// database handle under the read lock, runs its statement with no lock held
// within a time limit, and stores nothing in the record. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "collect/activity/activity.h"
#include "fleet/sql_server.h"
#include "util/error.h"

namespace tolvane {

// Reads the cumulative file I/O; stores it as DiskIO and its delta to the
// previous reading (all zero on ResetOnThisPoll or an instance restart) as
// DiskIODelta in one write-locked block. A failure changes nothing.
Status getDiskIO(SqlServerWrapper& w);

// ---- on-demand views (limits: activity::limits())

// Running requests and the sessions that block them, oldest start first,
// with RunTimeText filled. Errors come back unwrapped; the page shows
// "Get Active Sessions: " and the error.
Result<std::vector<activity::ActiveSession>> GetActiveSessions(const SqlServerWrapper& w);
// StartTime of a session as a relative time text ("3 minutes ago").
std::string StartTimeString(const activity::ActiveSession& s);

// The error events of the instance's "tolvane…", "ErrorSession" and
// "PermissionSession" ring buffers, in document order, sessions in row order.
Result<std::vector<activity::xEvent>> getXESessions(const SqlServerWrapper& w);

// The most expensive plans. A failure is logged ("Error running query: " or
// "Error getting rows: ") and returned with the rows read before it.
activity::QueryStatsRead getQueryStats(const SqlServerWrapper& w);

// Table sizes of one database of the instance (any name: it reaches the
// instance quoted as a name). scanFailed tells a row that could not be read
// ("Scan Error") from a failed query ("Error querying tables").
activity::TableSizesRead getTableSizes(const SqlServerWrapper& w, std::string_view database);

}  // namespace tolvane
