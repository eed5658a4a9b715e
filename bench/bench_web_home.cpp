// The home page with 1,000 servers: the CPU of a fresh rendering (prints
// cpu_ms_per_render=X), of gzip and of a request that takes the shared
// answer; or, with --serve PORT, the program's router on that port for a
// load generator (see web_load.sh).

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fleet/server_list.h"
#include "platform/memory.h"
#include "util/app_config.h"
#include "util/paths.h"
#include "web/compress.h"
#include "web/pages.h"
#include "web/render.h"
#include "web/router.h"
#include "web/server.h"
#include "web/webserver.h"

using namespace tolvane;

namespace {

// An hour of history as the poller keeps it: full CPU and counter rings, a
// full wait ring (small snapshots: a page copies the ring's slots, not the
// snapshots) and twenty databases.
void addHistory(SqlServer& s) {
  const Time now = Time::now();
  for (int m = 0; m < 60; ++m) {
    const Time t = now.add(-std::chrono::minutes(60 - m));
    s.CPUUsage.Enqueue(cpuring::CPU{t, 20 + m % 30, 5});
    for (const char* name : {"sql", "ple", "compilations", "recompilations"}) {
      s.Metrics[name].Accumulating = true;
      s.Metrics[name].V2.Enqueue(metricvaluering::MetricValue{
          t, 1000 * m, 1000 * m, std::chrono::seconds(60), true, 17 + m});
    }
    Waits w;
    w.EventTime = t;
    w.Duration = std::chrono::seconds(60);
    for (const char* type : {"PAGEIOLATCH_SH", "CXPACKET", "LCK_M_X", "WRITELOG"})
      w.Waits.set(Wait{type, 1000 + m, 0, 10, 0});
    s.Waits.Enqueue(std::move(w));
  }
  for (int d = 0; d < 20; ++d) {
    Database db;
    db.DatabaseID = d + 5;
    db.Name = fmt::format("Database_{:02}", d);
    db.DataSizeKB = 50000;
    db.LogSizeKB = 1000;
    db.StateDesc = "ONLINE";
    db.RecoveryModelDesc = "FULL";
    db.UserAccessDesc = "MULTI_USER";
    db.Collation = "SQL_Latin1_General_CP1_CI_AS";
    db.LastBackupDevice = "\\\\backup\\sql\\" + db.Name + ".bak";
    s.Databases[db.Name] = std::move(db);
  }
}

void buildFleet(int n) {
  std::unique_lock lock(servers.RWMutex);
  for (int i = 0; i < n; ++i) {
    SqlServer s;
    s.MapKey = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    s.FriendlyName = fmt::format("Server {:04}", i);
    s.ServerName = fmt::format("SQL{:04}", i);
    s.PhysicalName = fmt::format("HOST{:04}", i / 2);
    s.Domain = i % 3 == 0 ? "CORP" : "LAB";
    s.Tags = {i % 2 == 0 ? "production" : "test"};
    s.CpuCount = 8;
    s.LastCpu = i % 100;
    s.LastSQLCPU = i % 50;
    s.CoresUsedSQL = 1.5f;
    s.CoresUsedOther = 0.25f;
    s.PhysicalMemoryKB = 64LL << 20;
    s.MaxMemoryKB = 48LL << 20;
    s.SqlServerMemoryKB = 40LL << 20;
    s.DataSizeKB = 1000000LL + i;
    s.LogSizeKB = 20000LL + i;
    s.DatabaseCount = 12;
    s.StartTime = Time::now().add(-std::chrono::hours(100));
    s.CurrentTime = Time::now();
    s.LastPollTime = Time::now().add(-std::chrono::seconds(5));
    s.DiskIODelta.SampleMS = 60000;
    s.DiskIODelta.Reads = 6000;
    s.DiskIODelta.ReadBytes = 600000000;
    s.DiskIODelta.Writes = 3000;
    s.DiskIODelta.WriteBytes = 300000000;
    if (i % 97 == 0) s.LastPollError = "Login failed for user 'monitor'.";
    addHistory(s);
    auto w = std::make_shared<SqlServerWrapper>(std::move(s));
    servers.SortedKeys.push_back(w->MapKey);
    servers.Servers[w->MapKey] = std::move(w);
  }
  lock.unlock();
  servers.mapTags();
}

}  // namespace

int main(int argc, char** argv) {
  const auto dir = std::filesystem::temp_directory_path() / "tolvane_bench_web";
  std::filesystem::create_directories(dir);
  setExeDirForTest(dir);
  {
    std::unique_lock lock(globalConfig.mu);
    globalConfig.config.HomePageURL = "/";
  }
  registerTemplateRecords();
  buildFleet(1000);
  auto router = newRouter(dir, false);

  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) {
    HttpServerOptions opts;
    opts.port = static_cast<uint16_t>(std::atoi(argv[2]));
    opts.loopbackOnly = true;
    HttpServer server([&](ResponseWriter& w, const HttpRequest& r) { router->ServeHTTP(w, r); },
                      opts);
    if (auto st = server.listen(); !st) {
      fmt::print(stderr, "{}\n", st.error().text());
      return 1;
    }
    // As the program's batch update does every 15 seconds.
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(15));
        platform::releaseFreeMemory();
      }
    }).detach();
    fmt::print("serving on 127.0.0.1:{}\n", server.port());
    std::fflush(stdout);
    server.run();
    return 0;
  }

  HttpRequest req;
  req.method = "GET";
  req.path = "/";
  size_t bytes = 0;
  const int warmup = 3, rounds = 20;
  for (int i = 0; i < warmup; ++i) {
    ResponseWriter w;
    router->ServeHTTP(w, req);
    bytes = w.body().size();
  }
  auto cpuNow = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  // A fresh rendering each round (the route shares one within a second).
  const double cpuStart = cpuNow();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    ResponseWriter w;
    renderHomePage(w);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      rounds;
  const double cpuMs = (cpuNow() - cpuStart) / rounds;
  // What the page's snapshot of the fleet costs, full copies against the
  // summaries the fleet pages take.
  const double cloneStart = cpuNow();
  for (int i = 0; i < rounds; ++i) (void)servers.CloneAll();
  const double cloneAllMs = (cpuNow() - cloneStart) / rounds;
  const double summaryStart = cpuNow();
  for (int i = 0; i < rounds; ++i) (void)servers.CloneAllSummaries();
  const double summaryMs = (cpuNow() - summaryStart) / rounds;
  // What a request costs when it takes the shared answer (gzip form).
  req.headers.set("Accept-Encoding", "gzip");
  const double sharedStart = cpuNow();
  for (int i = 0; i < rounds * 50; ++i) {
    ResponseWriter w;
    router->ServeHTTP(w, req);
  }
  const double sharedMs = (cpuNow() - sharedStart) / (rounds * 50);
  ResponseWriter page;
  renderHomePage(page);
  std::string gz;
  const double gzipStart = cpuNow();
  for (int i = 0; i < rounds; ++i) gzipCompress(page.body(), gz);
  const double gzipMs = (cpuNow() - gzipStart) / rounds;
  fmt::print("clone_all_cpu_ms={:.2f} clone_summaries_cpu_ms={:.2f}\n", cloneAllMs, summaryMs);
  fmt::print("gzip_bytes={} gzip_cpu_ms={:.2f}\n", gz.size(), gzipMs);
  fmt::print("shared_answer_cpu_ms={:.3f}\n", sharedMs);
  fmt::print("servers=1000 page_bytes={} ms_per_render={:.2f} cpu_ms_per_render={:.2f}\n", bytes,
             ms, cpuMs);
  return 0;
}
