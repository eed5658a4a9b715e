// CPU cost of polling: N simulated instances (in this process) polled on
// the real cycle's mix, one big poll and five small polls per minute per
// instance, each on its own thread. Only the polling threads' own CPU time
// is counted (the simulated instances' threads are excluded), so the figure
// is the monitor's cost. Prints cpu_ms_per_instance_minute=X and the
// projected share of one core for 1,000 instances.
//
//   bench_poll_cost [instances=20] [cycles=3]

#include <spdlog/spdlog.h>
#include <time.h>
#include <unistd.h>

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
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const int cycles = argc > 2 ? std::atoi(argv[2]) : 3;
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
  for (auto& w : ws) {
    threads.emplace_back([&, w] {
      const double start = threadCpuSeconds();
      newpoll(*w, true);
      for (int c = 0; c < cycles; ++c) {
        {
          std::unique_lock lock(w->RWMutex);
          w->LastBigPoll = Time();  // the first poll of each minute is big
        }
        for (int p = 0; p < 6; ++p) newpoll(*w, false);
      }
      if (!w->CloneSqlServer().LastPollError.empty()) ++failures;
      double used = threadCpuSeconds() - start;
      double cur = cpu.load();
      while (!cpu.compare_exchange_weak(cur, cur + used)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double perInstanceMinute = cpu.load() / n / cycles;
  std::printf("instances=%d cycles=%d wall_s=%.2f failures=%d\n", n, cycles, wall, failures.load());
  std::printf("cpu_ms_per_instance_minute=%.2f\n", perInstanceMinute * 1000);
  std::printf("projected_core_percent_1000_instances=%.1f\n", perInstanceMinute * 1000 / 60 * 100);
  fs::remove_all(dir);
  return failures.load() == 0 ? 0 : 1;
}
