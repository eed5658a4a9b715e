/*
 * Runs the queries of one poll and stores their results in the server holder, which is also how
 * the steps pass data to each other. getName has to run before GetMetric and PollWaits, because it
 * raises the ResetOnThisPoll flag they read; no step here lowers it. getServerInfo supplies the
 * MajorVersion that GetServerMemory queries by and the CpuCount behind the core figures of
 * GetCPU2. A failed query returns before any field changes, except in GetMetric, which also
 * records the failure in its ring.
 */
#include "fleet/poll_steps.h"

#include <fmt/format.h>

#include <mutex>

#include "collect/bucket/writer.h"
#include "collect/poll/steps.h"
#include "db/db.h"
#include "util/log.h"

namespace tolvane {
namespace {

// Returns a shared copy, so the handle outlives the lock and stays valid for the caller's query
// even if the holder is given another one meanwhile.
Result<std::shared_ptr<db::DB>> handleOf(const SqlServerWrapper& w) {
  std::shared_lock lock(w.RWMutex);
  if (!w.DB) return fail("no database handle");
  return w.DB;
}

}  // namespace

Status getName(SqlServerWrapper& w) {
  auto h = handleOf(w);
  if (!h) return std::unexpected(h.error());
  auto info = poll::queryName(**h);
  if (!info) return std::unexpected(info.error());

  std::unique_lock lock(w.RWMutex);
  // A zero StartTime means no identity is stored yet, so the first poll is not taken for a
  // restart. The names must match too: a different instance behind the same key has its own start
  // time and is reported below as a change only.
  if (!w.StartTime.isZero() && info->StartTime != w.StartTime && w.ServerName == info->ServerName) {
    w.ResetOnThisPoll = true;
    WinLogln(fmt::format("{} restarted at {} ({})", info->ServerName,
                         cpuring::timeDefaultString(info->StartTime), w.MapKey));
  }
  if (!w.ServerName.empty() && w.ServerName != info->ServerName) {
    w.ResetOnThisPoll = true;
    WinLogln(fmt::format("Server {} changed from {} to {} ({})", w.DisplayName(), w.ServerName,
                         info->ServerName, w.MapKey));
  }
  // Stored only after both comparisons, which need the old values, and after the log lines, which
  // still read the name moved from here.
  w.ServerName = std::move(info->ServerName);
  w.Domain = std::move(info->Domain);
  w.StartTime = info->StartTime;
  w.LastPollTime = Time::now();
  return {};
}

Status getServerInfo(SqlServerWrapper& w) {
  auto h = handleOf(w);
  if (!h) return std::unexpected(h.error());
  auto s = poll::queryServerInfo(**h);
  if (!s) return std::unexpected(s.error());

  std::unique_lock lock(w.RWMutex);
  w.CpuCount = s->CpuCount;
  w.ProductLevel = std::move(s->ProductLevel);
  w.ProductVersion = std::move(s->ProductVersion);
  w.ProductEdition = std::move(s->ProductEdition);
  w.CurrentTime = s->CurrentTime;
  w.PhysicalName = std::move(s->PhysicalName);
  w.EditionID = s->EditionID;
  w.ProductUpdateLevel = std::move(s->ProductUpdateLevel);
  // Derived from the holder's field, since the text in s was moved out above.
  w.VersionString = ProductVersionString(w.ProductVersion);
  w.LastPollTime = Time::now();
  w.MajorVersion = poll::majorVersionOf(w.ProductVersion);
  return {};
}

Status GetServerMemory(SqlServerWrapper& w) {
  std::shared_ptr<db::DB> h;
  int major = 0;
  {
    // Handle and version are read under one lock, so they belong to the same state of the holder.
    std::shared_lock lock(w.RWMutex);
    if (!w.DB) return fail("no database handle");
    h = w.DB;
    major = w.MajorVersion;
  }
  auto m = poll::queryServerMemory(*h, major);
  if (!m) return std::unexpected(m.error());
  std::unique_lock lock(w.RWMutex);
  w.PhysicalMemoryKB = m->PhysicalMemoryKB;
  w.SqlServerMemoryKB = m->SqlServerMemoryKB;
  w.MaxMemoryKB = m->MaxMemoryKB;
  w.LastPollTime = Time::now();
  return {};
}

Status getInstallDate(SqlServerWrapper& w) {
  auto h = handleOf(w);
  if (!h) return std::unexpected(h.error());
  auto t = poll::queryInstallDate(**h);
  if (!t) return std::unexpected(t.error());
  // The query worked but found no row: the outer result is set, the optional inside it is empty.
  if (!*t) return {};
  std::unique_lock lock(w.RWMutex);
  w.Installed = **t;
  return {};
}

Status GetCPU2(SqlServerWrapper& w) {
  auto h = handleOf(w);
  if (!h) return std::unexpected(h.error());
  auto read = poll::queryCPU(**h);
  if (!read) return std::unexpected(read.error());

  std::unique_lock lock(w.RWMutex);
  poll::mergeCPU(w.CPUUsage, read->samples);
  w.LastPollTime = Time::now();
  // Without samples both figures drop to 0 instead of keeping the last poll's.
  w.LastCpu = read->samples.empty() ? 0 : read->lastTotal;
  w.LastSQLCPU = read->samples.empty() ? 0 : read->lastSQL;
  // Percent of the whole machine becomes cores: with 8 CPUs, a total of 50 and an SQL share of 30
  // give 2.4 cores for SQL and 1.6 for the rest.
  w.CoresUsedSQL = static_cast<float>(w.LastSQLCPU) * static_cast<float>(w.CpuCount) / 100.0f;
  w.CoresUsedOther =
      static_cast<float>(w.LastCpu - w.LastSQLCPU) * static_cast<float>(w.CpuCount) / 100.0f;
  return {};
}

// Works on a copy of the metric and puts it back whole after the query. Two overlapping calls for
// one name would lose a sample; this relies on a server's polls not overlapping.
Status GetMetric(SqlServerWrapper& w, const std::string& name, std::string_view statement,
                 bool accumulating) {
  std::shared_ptr<db::DB> h;
  bool reset = false;
  Metric metric;
  bool known = false;
  {
    std::shared_lock lock(w.RWMutex);
    if (!w.DB) return fail("no database handle");
    h = w.DB;
    reset = w.ResetOnThisPoll;
    if (auto it = w.Metrics.find(name); it != w.Metrics.end()) {
      metric = it->second;  // the ring's slot list is copied, the samples shared
      known = true;
    }
  }
  const Time now = Time::now();
  if (!known) poll::prefillPlaceholders(metric, now);
  metric.Accumulating = accumulating;

  auto value = poll::queryCounter(*h, statement);
  if (!value) {
    // A failed query still takes a slot, with only its time set, so the gap stays visible in the
    // ring. The error is returned all the same.
    metricvaluering::MetricValue failed;
    failed.EventTime = now;
    std::unique_lock lock(w.RWMutex);
    metric.V2.Enqueue(failed);
    w.Metrics[name] = std::move(metric);
    return std::unexpected(value.error());
  }
  auto sample = poll::nextSample(metric, accumulating, *value, reset, now);
  std::unique_lock lock(w.RWMutex);
  metric.V2.Enqueue(sample);
  w.Metrics[name] = std::move(metric);
  w.LastPollTime = Time::now();
  return {};
}

Status PollWaits(SqlServerWrapper& w) {
  std::shared_ptr<db::DB> h;
  bool reset = false;
  {
    std::shared_lock lock(w.RWMutex);
    if (!w.DB) return fail("no database handle");
    h = w.DB;
    reset = w.ResetOnThisPoll;
  }
  auto rows = poll::queryWaits(*h);
  if (!rows) return std::unexpected(rows.error());

  const Time now = Time::now();
  WaitRing::Ptr prev;
  {
    std::shared_lock lock(w.RWMutex);
    // The shared pointer keeps this snapshot alive while the new one is computed against it
    // without the lock.
    prev = w.Waits.GetNewest().first;
  }
  auto snap =
      std::make_shared<const struct Waits>(poll::buildWaitSnapshot(prev.get(), *rows, reset, now));
  // The JSON is built before the write lock is taken, so readers do not wait for it.
  JsonWriter jw;
  snap->writeJson(jw);
  const std::string payload = jw.take();

  // Lock order: the holder, then the event writer (inside Write).
  std::unique_lock lock(w.RWMutex);
  w.Waits.Enqueue(snap);
  // Tested after the enqueue and at most once a poll: a capacity of 61 leads to one dequeue, 60 to
  // none.
  if (w.Waits.Capacity() > 60) w.Waits.Dequeue();
  // The snapshot is in the ring; a failed event-file write only costs the
  // warm start this line, so it is logged and the poll goes on.
  if (auto st = globalWaitsBucket.Write(w.MapKey, payload); !st) {
    WinLogln(w.ServerName.empty() ? w.MapKey : w.ServerName,
             wrap("bucketwriter.write", st.error()));
  }
  return {};
}

}  // namespace tolvane
