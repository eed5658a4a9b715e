// Throughput of the wait-event replay at start-up: an hour of wait snapshots
// of many servers (several hundred wait types each) written as event files,
// then replayed into the servers' wait rings. Prints replay_mb_per_s=X.
// Snapshots are a minute apart up to now: with more than 60 the oldest are
// past the hour, as in the 85 minutes of files the writer keeps.
//
//   bench_wait_replay [servers=200] [snapshots=60] [wait_types=300]

#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "collect/bucket/writer.h"
#include "fleet/cache.h"
#include "fleet/server_list.h"
#include "simsql/scenario.h"
#include "util/json.h"

using namespace tolvane;

namespace {
// User + system CPU seconds of the whole process.
double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
}  // namespace

int main(int argc, char** argv) {
  const int nServers = argc > 1 ? std::atoi(argv[1]) : 200;
  const int nSnaps = argc > 2 ? std::atoi(argv[2]) : 60;
  const int nTypes = argc > 3 ? std::atoi(argv[3]) : 300;
  spdlog::set_level(spdlog::level::info);

  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("bench_wait_replay_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  ServerList list;
  std::vector<std::string> keys;
  for (int i = 0; i < nServers; ++i) {
    keys.push_back("00000000-0000-4000-8000-" + std::to_string(100000000000LL + i));
    auto w = std::make_shared<SqlServerWrapper>();
    w->MapKey = keys.back();
    list.Servers[keys.back()] = w;
  }
  // Real wait type names (as the simulated instances report them), then
  // made-up ones when more are asked for.
  std::vector<std::string> types;
  for (std::string_view t : simsql::waitTypeNames()) {
    if (static_cast<int>(types.size()) == nTypes) break;
    types.emplace_back(t);
  }
  for (int t = static_cast<int>(types.size()); t < nTypes; ++t) {
    types.push_back("WAIT_TYPE_NUMBER_" + std::to_string(t));
  }
  std::sort(types.begin(), types.end());

  // Snapshots one minute apart within the last hour, in time order.
  std::mt19937_64 rng(1);
  bucket::BucketWriter bw;
  if (!bw.Start(dir.string(), "waits")) return 1;
  const Time now = Time::now();
  for (int s = 0; s < nSnaps; ++s) {
    const Time at = now.add(-std::chrono::minutes(nSnaps - 1 - s) - std::chrono::seconds(30));
    for (const auto& key : keys) {
      struct Waits w;
      w.EventTime = at;
      w.Duration = std::chrono::seconds(60);
      w.Waits.reserve(types.size());
      for (const auto& t : types) {
        w.Waits.set(Wait{t, static_cast<int64_t>(rng() % 100'000'000), 0,
                         static_cast<int64_t>(rng() % 10'000), 0});
      }
      w.WaitSummary.set("Other", 1234);
      w.WaitSummary.set("Lock", 99);
      JsonWriter jw;
      w.writeJson(jw);
      if (!bw.Write(key, jw.str())) return 1;
    }
  }
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(dir)) bytes += e.file_size();

  const double cpu0 = processCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  ReplayCounts n = replayWaits(list, dir.string(), std::chrono::seconds(120));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("lines=%lld used=%lld bytes=%ju seconds=%.3f\n", static_cast<long long>(n.read),
              static_cast<long long>(n.used), bytes, secs);
  const double cpu = processCpuSeconds() - cpu0;
  // On a shared machine the wall time includes waiting for a core; the
  // figure per CPU second (reader and consumer together) does not.
  std::printf("cpu_seconds=%.3f\n", cpu);
  std::printf("replay_mb_per_s=%.1f\n", static_cast<double>(bytes) / 1e6 / secs);
  std::printf("replay_mb_per_cpu_s=%.1f\n", static_cast<double>(bytes) / 1e6 / cpu);
  fs::remove_all(dir);
  return n.used == static_cast<int64_t>(nServers) * std::min(nSnaps, 60) ? 0 : 1;
}
