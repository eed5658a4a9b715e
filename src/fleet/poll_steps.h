#pragma once
// The poll steps as operations of a server holder. Each step copies what it
// needs (the database handle and a few fields) under the holder's read lock,
// runs its statements with no lock held, and stores all of its results in
// one block under the write lock, so a page never sees half a step.
// Errors are returned with the contexts the poll cycle expects; the poll
// cycle adds the step's own label (poll.h).

#include <string>
#include <string_view>

#include "fleet/sql_server.h"
#include "util/error.h"

namespace tolvane {

// Identity: server name, domain and start time; raises ResetOnThisPoll and
// writes the "restarted" or "changed from" event when the instance restarted
// or was renamed since the last poll.
Status getName(SqlServerWrapper& w);
// Version, edition, CPU count and clock of the instance; MajorVersion.
Status getServerInfo(SqlServerWrapper& w);
// Machine, engine and maximum memory (version-9 queries for MajorVersion 9).
Status GetServerMemory(SqlServerWrapper& w);
// Creation date of the built-in principals; no row leaves Installed alone.
Status getInstallDate(SqlServerWrapper& w);
// Scheduler-monitor CPU history: new minutes appended, core figures.
Status GetCPU2(SqlServerWrapper& w);
// One sample of a counter into Metrics[name] (60 placeholders on first use).
Status GetMetric(SqlServerWrapper& w, const std::string& name, std::string_view statement,
                 bool accumulating);
// A wait snapshot into the Waits ring and the wait event file.
Status PollWaits(SqlServerWrapper& w);

}  // namespace tolvane
