// The Prometheus answer for 1,000 servers with full records: CPU history,
// the four counter series, an hour of wait snapshots, a dozen databases with
// backups. Prints the answer's size and, as the last line, ms_per_scrape=X
// (wall time of one scrape: copying under the holders' read locks and
// writing the text).

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "fleet/server_list.h"
#include "web/metrics.h"

using namespace tolvane;

namespace {

constexpr int kServers = 1000;

// Apart from the times, which hang on now, each value follows from i alone, so repeated runs
// measure the same data.
SqlServer fullRecord(int i, Time now) {
  SqlServer s;
  // Both ends carry i in hexadecimal, which keeps keys distinct: i = 10 gives
  // 0000000a-0000-4000-8000-00000000000a.
  s.MapKey = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
  s.FriendlyName = fmt::format("Server {:04}", i);
  // The name holds one backslash, a character the Prometheus text format requires to be escaped in
  // label values.
  s.ServerName = fmt::format("SQL{:04}\\INST", i);
  // Integer division puts two servers on each host: 0 and 1 share HOST0000.
  s.PhysicalName = fmt::format("HOST{:04}", i / 2);
  s.Domain = i % 3 == 0 ? "CORP" : "LAB";
  s.Tags = {i % 2 == 0 ? "production" : "test", "region-" + std::to_string(i % 5)};
  s.LastPollTime = now.add(-std::chrono::seconds(5));
  s.PollDuration = std::chrono::milliseconds(800 + i % 300);
  s.StartTime = now.add(-std::chrono::hours(100));
  s.ProductVersion = "16.0.4135.4";
  s.ProductEdition = "Enterprise Edition (64-bit)";
  s.ProductLevel = "RTM";
  s.ProductUpdateLevel = "CU15";
  s.CpuCount = 16;
  s.LastCpu = i % 100;
  s.LastSQLCPU = i % 50;
  // Shifting by 20 turns GB into KB: 64 << 20 is 67,108,864 KB, or 64 GB.
  s.PhysicalMemoryKB = 64LL << 20;
  s.MaxMemoryKB = 48LL << 20;
  s.SqlServerMemoryKB = 40LL << 20;
  for (int k = 0; k < 60; ++k) {
    const Time at = now.add(-std::chrono::minutes(60 - k));
    s.CPUUsage.Enqueue(cpuring::CPU{at, k % 40, k % 10});
    for (const char* name : {"sql", "bytesread", "byteswritten", "ple"}) {
      metricvaluering::MetricValue v;
      v.EventTime = at;
      // These figures are set side by side, not derived from one another: over the hour the
      // aggregate goes from 1,000,000 to 1,354,000 and the rate from 100 to 159.
      v.Value = 6000 + k;
      v.AggregateValue = 1'000'000 + k * 6000LL;
      v.DeltaDuration = std::chrono::seconds(60);
      v.PolledValue = true;
      v.ValuePerSecond = 100 + k;
      // The string_view makes this a comparison of text; two plain char pointers would be compared
      // by address.
      s.Metrics[name].Accumulating = std::string_view(name) != "ple";
      s.Metrics[name].V2.Enqueue(v);
    }
  }
  static const char* kGroups[] = {
      "Other",       "Preemptive",  "Disk IO",       "Lock",
      "Broker",      "PageLatch",   "Latch",         "Backup",
      "CMEM Thread", "CPU Wait",    "IO Completion", "Sync Mirror",
      "TXN Mutex",   "Thread Pool", "WriteLog",      "Async Network IO"};
  for (int k = 0; k < 60; ++k) {
    Waits w;
    // The newest snapshot (k = 59) falls on now itself, while the newest CPU and counter samples
    // are one minute old.
    w.EventTime = now.add(-std::chrono::minutes(59 - k));
    w.Duration = std::chrono::seconds(60);
    int g = 0;
    // g rises before it is used, so the first group gets 1000 + k and the sixteenth 16000 + k.
    for (const char* group : kGroups) w.WaitSummary.set(group, 1000 * (++g) + k);
    s.Waits.Enqueue(std::move(w));
  }
  // Over the 60-second sample this makes 100 reads a second of 100,000 bytes each, with a stall of
  // 0.2 per read, and 50 writes a second with 0.3.
  s.DiskIODelta.SampleMS = 60000;
  s.DiskIODelta.Reads = 6000;
  s.DiskIODelta.ReadBytes = 600000000;
  s.DiskIODelta.ReadStall = 1200;
  s.DiskIODelta.Writes = 3000;
  s.DiskIODelta.WriteBytes = 300000000;
  s.DiskIODelta.WriteStall = 900;
  s.DatabaseCount = 12;
  for (int d = 0; d < 12; ++d) {
    Database db;
    db.DatabaseID = d + 1;
    // Both branches must give a std::string. d keeps counting past the four system names, so the
    // others run from app_db_04 to app_db_11.
    db.Name = d < 4 ? std::string(std::array{"master", "model", "msdb", "tempdb"}[d])
                    : fmt::format("app_db_{:02}", d);
    db.DataSizeKB = 1'000'000 + d;
    db.LogSizeKB = 200'000 + d;
    // The server's totals are summed from the same databases, so the two levels agree; the count
    // of 12 set above must follow this loop's limit.
    s.DataSizeKB += db.DataSizeKB;
    s.LogSizeKB += db.LogSizeKB;
    db.StateDesc = "ONLINE";
    db.RecoveryModelDesc = "FULL";
    db.LastBackup = now.add(-std::chrono::hours(d + 1));
    db.LastLogBackup = now.add(-std::chrono::minutes(d + 5));
    // Only the last database, whose backup is the oldest at 12 hours, raises the alert.
    db.BackupAlert = d == 11;
    s.Databases[db.Name] = db;
  }
  return s;
}

}  // namespace

int main() {
  const Time now = Time::now();
  {
    // The enclosing block releases this exclusive lock before the first scrape.
    std::unique_lock lock(servers.RWMutex);
    for (int i = 0; i < kServers; ++i) {
      auto w = std::make_shared<SqlServerWrapper>(fullRecord(i, now));
      servers.SortedKeys.push_back(w->MapKey);
      // std::move is only a cast; w is emptied by the assignment itself, after the index has read
      // w->MapKey.
      servers.Servers[w->MapKey] = std::move(w);
    }
  }
  size_t bytes = 0, lines = 0;
  const int warmup = 3, rounds = 30;
  for (int i = 0; i < warmup; ++i) {
    // These untimed rounds also set the size and line count that are printed, and the size against
    // which later answers are checked.
    const std::string text = metrics::scrape(servers, Time::now());
    bytes = text.size();
    lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // CPU time of the whole process in milliseconds, all threads included, so it can exceed wall
  // time if work runs in parallel.
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  // Each scrape reuses the last one's buffer, as the metrics page does.
  std::string text;
  const double cpuStart = cpuNow();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    text = metrics::scrape(servers, Time::now(), std::move(text));
    if (text.size() < bytes / 2) return 1;  // keeps the work from being optimised away
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      rounds;
  const double cpuMs = (cpuNow() - cpuStart) / rounds;

  // The two halves of a scrape: copying the figures, writing the text.
  double copyMs = 0, writeMs = 0;
  // A separate set of rounds, so the two averages need not add up exactly to ms_per_scrape. The
  // text buffer carries over from the loop above, already grown.
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<metrics::ServerFigures> fs;
    // Reserved up front so that regrowing the vector does not count as copying time.
    fs.reserve(kServers);
    for (const auto& h : servers.Pointers()) fs.push_back(metrics::figuresOf(*h, Time::now()));
    const auto t1 = std::chrono::steady_clock::now();
    text = metrics::render(fs, metrics::MonitorFigures{}, {}, std::move(text));
    const auto t2 = std::chrono::steady_clock::now();
    if (text.size() < bytes / 2) return 1;
    copyMs += std::chrono::duration<double, std::milli>(t1 - t0).count() / rounds;
    writeMs += std::chrono::duration<double, std::milli>(t2 - t1).count() / rounds;
  }
  fmt::print("servers={} answer_bytes={} lines={} copy_ms={:.2f} write_ms={:.2f}\n", kServers,
             bytes, lines, copyMs, writeMs);
  fmt::print("cpu_ms_per_scrape={:.2f}\n", cpuMs);
  fmt::print("ms_per_scrape={:.2f}\n", ms);
  return 0;
}
