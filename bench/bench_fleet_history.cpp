// An hour of history for every configured server of a monitor folder, so
// that the monitor's warm start begins with full histories (for
// bench/fleet_scale.sh, HISTORY=1).
//
//   bench_fleet_history DIR [WAIT_TYPES=250]
//
// Reads DIR/config/connections.json and writes, for each server:
// - DIR/cache/server.<key>.json: a record whose last big poll was 30 s ago,
//   with full CPU and counter rings (one sample a minute) and 20 databases;
// - 60 wait snapshots, one a minute over the last hour, in wait event files
//   DIR/cache/waits_<UTC stamp>.ndjson (one file per 10 minutes, as the
//   monitor writes them): about WAIT_TYPES wait types per server (real names,
//   each server waiting on its own subset), cumulative times that grow at a
//   steady rate per type since an instance start 100 hours ago, deltas and
//   group sums computed by the monitor's own snapshot code.
// Prints "servers=N snapshots=M wait_bytes=B".
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collect/bucket/server_event.h"
#include "collect/poll/steps.h"
#include "collect/wait_mapping.h"
#include "config/connections.h"
#include "fleet/cache.h"
#include "fleet/sql_server.h"
#include "simsql/scenario.h"
#include "util/json.h"
#include "util/paths.h"

using namespace tolvane;

namespace {

// A value in [0, 1) from two numbers (splitmix64).
double unit(uint64_t a, uint64_t b) {
  uint64_t z = a * 0x9E3779B97F4A7C15ULL + b + 0x632BE59BD9B4E019ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) / 9007199254740992.0;
}

SqlServer record(const std::string& key, size_t index, Time now) {
  SqlServer s;
  s.MapKey = key;
  s.LastBigPoll = now.add(-std::chrono::seconds(30));
  s.LastPollTime = s.LastBigPoll;
  s.StartTime = now.add(-std::chrono::hours(100));
  s.CurrentTime = s.LastBigPoll;
  s.CpuCount = 8;
  for (int m = 0; m < 60; ++m) {
    const Time t = now.add(-std::chrono::minutes(60 - m));
    s.CPUUsage.Enqueue(
        cpuring::CPU{t, 10 + static_cast<int>(index + m) % 40, static_cast<int>(m % 7)});
    for (const char* name : {"sql", "bytesread", "byteswritten", "ple"}) {
      const bool acc = std::string_view(name) != "ple";
      s.Metrics[name].Accumulating = acc;
      const int64_t v = 1000 * (m + 1) + static_cast<int64_t>(index);
      s.Metrics[name].V2.Enqueue(metricvaluering::MetricValue{
          t, acc ? 1000 : v, v * 60, std::chrono::seconds(60), true, acc ? 16 : 0});
    }
  }
  for (int d = 0; d < 20; ++d) {
    Database db;
    db.DatabaseID = d + 5;
    db.Name = fmt::format("Database_{:02}", d);
    db.DataSizeKB = 50000 + d;
    db.LogSizeKB = 1000;
    db.StateDesc = "ONLINE";
    db.RecoveryModelDesc = "FULL";
    db.UserAccessDesc = "MULTI_USER";
    db.Collation = "SQL_Latin1_General_CP1_CI_AS";
    s.Databases[db.Name] = std::move(db);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_fleet_history DIR [WAIT_TYPES]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path dir = argv[1];
  const size_t wantTypes = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 250;
  setExeDirForTest(dir);
  fs::create_directories(dir / "cache");
  WAIT_MAPPINGS.setBaseWaitMapping();

  auto c = settings::ReadConnections();
  if (!c) {
    std::fprintf(stderr, "connections: %s\n", c.error().text().c_str());
    return 1;
  }
  std::vector<std::string> keys;
  for (const auto& [key, entry] : c->SQLServers) keys.push_back(key);

  const Time now = Time::now();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto st = writeCache(record(keys[i], i, now)); !st) {
      std::fprintf(stderr, "cache: %s\n", st.error().text().c_str());
      return 1;
    }
  }

  // Each server waits on its own subset of the real names, at a rate per
  // type between 0.01 and 1,000 ms a second.
  const auto& all = simsql::waitTypeNames();
  const double keep =
      std::min(1.0, static_cast<double>(wantTypes) / static_cast<double>(all.size()));
  struct Type {
    std::string name;
    double rate;  // ms per second
  };
  std::vector<std::vector<Type>> types(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t t = 0; t < all.size(); ++t) {
      if (unit(i, t) >= keep) continue;
      types[i].push_back({std::string(all[t]), std::pow(10.0, 5.0 * unit(i, t + 100000)) / 100.0});
    }
  }

  // Snapshot m of every server, oldest first; each server polls at its own
  // second of the minute. One file per 10 minutes of event time.
  const Time started = now.add(-std::chrono::hours(100));
  std::vector<std::shared_ptr<const struct Waits>> prev(keys.size());
  std::ofstream out;
  std::string fileStart;
  uintmax_t bytes = 0;
  for (int m = 0; m < 60; ++m) {
    const Time minute = now.add(-std::chrono::minutes(60 - m));
    const std::string stamp =
        fileStamp(now.add(-std::chrono::minutes(60 - (m / 10) * 10)), Zone::UTC);
    if (stamp != fileStart) {
      fileStart = stamp;
      out.close();
      out.open(dir / "cache" / ("waits_" + stamp + ".ndjson"), std::ios::app);
      if (!out) {
        std::fprintf(stderr, "cannot write the wait event file\n");
        return 1;
      }
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      const Time at = minute.add(std::chrono::milliseconds(static_cast<int64_t>(i * 997 % 60000)));
      const double up = std::chrono::duration<double>(at.sub(started)).count();
      std::vector<poll::WaitRow> rows;
      rows.reserve(types[i].size());
      for (const auto& t : types[i]) rows.push_back({t.name, static_cast<int64_t>(t.rate * up)});
      auto snap = std::make_shared<const struct Waits>(
          poll::buildWaitSnapshot(prev[i].get(), rows, false, at));
      JsonWriter jw;
      snap->writeJson(jw);
      const std::string line = bucket::marshalServerEvent(keys[i], jw.str());
      out << line << '\n';
      bytes += line.size() + 1;
      prev[i] = std::move(snap);
    }
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write the wait event file\n");
    return 1;
  }
  std::printf("servers=%zu snapshots=60 wait_bytes=%ju\n", keys.size(), bytes);
  return 0;
}
