// CPU cost of polling: N simulated instances (in this process) polled on
// the real cycle's mix, one big poll and five small polls per minute per
// instance, by a few polling threads that take the instances in turn (as
// the poll worker pool does). Every instance keeps its connection across
// polls, so a fleet of 1,000 holds 1,000 connections at once and costs
// that grow with the fleet show. Only the polling threads' own CPU time is
// counted (the simulated instances' threads are excluded), so the figure is
// the monitor's cost. Prints cpu_ms_per_instance_minute=X, the projected
// share of one core for 1,000 instances, and the logins the instances saw.
//
//   bench_poll_cost [instances=1000] [cycles=3] [threads=8]

#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "collect/bucket/writer.h"
#include "collect/wait_mapping.h"
#include "fleet/poll.h"
#include "simsql/testing.h"
#include "util/paths.h"

using namespace tolvane;

namespace {
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 3;
  const int pollers = std::max(1, argc > 3 ? std::atoi(argv[3]) : 8);
  spdlog::set_level(spdlog::level::warn);
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("bench_poll_cost_" + std::to_string(::getpid()));
  fs::create_directories(dir / "cache");
  setExeDirForTest(dir);
  WAIT_MAPPINGS.reset();
  WAIT_MAPPINGS.setBaseWaitMapping();
  if (!globalWaitsBucket.Start((dir / "cache").string(), "waits")) return 1;
  if (!simsql::testing::useFreeTds()) return 1;

  std::vector<std::unique_ptr<simsql::testing::TestInstance>> sims;
  std::vector<std::shared_ptr<SqlServerWrapper>> ws;
  for (int i = 0; i < n; ++i) {
    sims.push_back(std::make_unique<simsql::testing::TestInstance>());
    auto w = std::make_shared<SqlServerWrapper>();
    w->MapKey = "bench-" + std::to_string(i);
    w->ConnectionType = "odbc";
    w->ConnectionString = sims.back()->connectionString();
    ws.push_back(w);
  }
  std::atomic<double> cpu{0};
  std::atomic<int> failures{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < pollers; ++t) {
    threads.emplace_back([&, t] {
      const double start = threadCpuSeconds();
      for (int i = t; i < n; i += pollers) newpoll(*ws[i], true);
      for (int c = 0; c < cycles; ++c) {
        for (int p = 0; p < 6; ++p) {
          for (int i = t; i < n; i += pollers) {
            if (p == 0) {
              std::unique_lock lock(ws[i]->RWMutex);
              ws[i]->LastBigPoll = Time();  // the first poll of each minute is big
            }
            newpoll(*ws[i], false);
          }
        }
      }
      for (int i = t; i < n; i += pollers)
        if (!ws[i]->CloneSqlServer().LastPollError.empty()) ++failures;
      double used = threadCpuSeconds() - start;
      double cur = cpu.load();
      while (!cpu.compare_exchange_weak(cur, cur + used)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double perInstanceMinute = cpu.load() / n / cycles;
  int64_t logins = 0;
  for (auto& sim : sims) logins += (*sim)->loginsSucceeded();
  std::printf("instances=%d cycles=%d pollers=%d wall_s=%.2f failures=%d logins=%lld\n", n, cycles,
              pollers, wall, failures.load(), static_cast<long long>(logins));
  std::printf("cpu_ms_per_instance_minute=%.2f\n", perInstanceMinute * 1000);
  std::printf("projected_core_percent_1000_instances=%.1f\n", perInstanceMinute * 1000 / 60 * 100);
  fs::remove_all(dir);
  return failures.load() == 0 ? 0 : 1;
}
