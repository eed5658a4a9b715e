// The three chart endpoints for one server with full rings (60 CPU samples,
// 60 values per counter, 60 wait snapshots of 20 groups each), served by
// the program's router on loopback and loaded by wrk over keep-alive
// connections that cycle through the three paths. Prints the answer sizes
// and, as the last line, chart_requests_per_s=N.
//
//   bench_chart_api [seconds] [connections]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fleet/server_list.h"
#include "util/app_config.h"
#include "util/paths.h"
#include "web/render.h"
#include "web/router.h"
#include "web/server.h"
#include "web/webserver.h"

using namespace tolvane;

namespace {

// The same key indexes the server list, forms the request paths of the direct loop and fills the
// Lua script, so all requests find the one server.
constexpr const char* kKey = "0f0f0f0f-0000-4000-8000-000000000001";

void buildServer() {
  SqlServer s;
  s.MapKey = kKey;
  s.FriendlyName = "Bench";
  const Time now = Time::now();
  // minute(0) is 60 minutes ago and minute(59) one minute ago, so the loops below enqueue from
  // oldest to newest.
  auto minute = [&](int i) { return now.add(-std::chrono::minutes(60 - i)); };
  for (int i = 0; i < 60; ++i) {
    s.CPUUsage.Enqueue(cpuring::CPU{minute(i), 20 + i % 30, 5 + i % 7});
  }
  const struct {
    const char* name;
    bool accumulating;
  } counters[] = {{"sql", true}, {"bytesread", true}, {"byteswritten", true}, {"ple", false}};
  for (const auto& c : counters) {
    Metric& m = s.Metrics[c.name];
    m.Accumulating = c.accumulating;
    for (int i = 0; i < 60; ++i) {
      metricvaluering::MetricValue v;
      v.EventTime = minute(i);
      v.Value = 1000000LL * (i + 1);
      v.ValuePerSecond = 3000000LL + 12345LL * i;
      // False for i = 0, 10, ... 50, so six of the 60 samples are marked as not polled.
      v.PolledValue = i % 10 != 0;
      m.V2.Enqueue(v);
    }
  }
  for (int i = 0; i < 60; ++i) {
    struct Waits w;
    w.EventTime = minute(i);
    w.Duration = std::chrono::minutes(1);
    for (int g = 0; g < 20; ++g) {
      // Sums run from 1,000 (g = 0, i = 0) to 100,000 (g = 19, i = 4: 1000 * 20 * 5), so groups
      // differ within a snapshot and snapshots differ over a five-minute cycle.
      w.WaitSummary.set(WaitName(fmt::format("Group {:02}", g)), 1000LL * (g + 1) * (i % 5 + 1));
    }
    s.Waits.Enqueue(std::move(w));
  }
  auto holder = std::make_shared<SqlServerWrapper>(std::move(s));
  // Held until the function returns, so the key and its holder appear in the list together. The
  // record is built before the lock is taken.
  std::unique_lock lock(servers.RWMutex);
  servers.SortedKeys.push_back(kKey);
  servers.Servers[kKey] = std::move(holder);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  const auto dir = std::filesystem::temp_directory_path() / "tolvane_bench_chart_api";
  std::filesystem::create_directories(dir);
  setExeDirForTest(dir);
  registerTemplateRecords();
  buildServer();
  auto router = newRouter(dir, false);

  // The handlers alone, through the router, without the network.
  for (const char* api : {"cpu", "disk", "waits"}) {
    HttpRequest req;
    req.method = "GET";
    req.path = fmt::format("/api/{}/{}", api, kKey);
    size_t bytes = 0;
    int status = 0;
    constexpr int kRounds = 20000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      // A new writer each round, so the body size is that of one answer. Its construction is part
      // of the measured time.
      ResponseWriter w;
      router->ServeHTTP(w, req);
      bytes = w.body().size();
      status = w.status();
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        kRounds;
    fmt::print("{} status={} bytes={} handler_us={:.1f}\n", api, status, bytes, us);
  }

  HttpServerOptions opts;
  // Port 0 lets the system choose a free port; server.port() gives the chosen one to wrk's command
  // line below.
  opts.port = 0;
  opts.loopbackOnly = true;
  opts.runInline = runsInline;
  // The handler holds router by reference, so router must outlive the server. It is declared
  // earlier and therefore destroyed later.
  HttpServer server([&](ResponseWriter& w, const HttpRequest& r) { router->ServeHTTP(w, r); },
                    opts);
  if (auto st = server.listen(); !st) {
    fmt::print(stderr, "{}\n", st.error().text());
    return 1;
  }
  server.start();

  const auto script = dir / "chart_paths.lua";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before wrk reads it. Doubled braces come out as single Lua braces. The counter rises before it
  // is used: i = 1 asks for disk, 2 for waits, 3 for cpu.
  std::ofstream(script) << fmt::format(
      "local paths = {{\"/api/cpu/{0}\", \"/api/disk/{0}\", \"/api/waits/{0}\"}}\n"
      "local i = 0\n"
      "request = function()\n"
      "  i = i + 1\n"
      "  return wrk.format(\"GET\", paths[(i % 3) + 1])\n"
      "end\n",
      kKey);
  const std::string cmd = fmt::format("wrk -t1 -c{} -d{}s -s {} http://127.0.0.1:{}/ 2>&1",
                                      connections, seconds, script.string(), server.port());
  // This starts a shell, so a missing wrk does not give a null pointer here; it shows up as a
  // non-zero status from pclose.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    fmt::print(stderr, "cannot run wrk\n");
    return 1;
  }
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for wrk to exit, so the server is stopped only after the load has ended.
  const int rc = ::pclose(p);
  server.stop();
  std::filesystem::remove_all(dir);
  const auto pos = out.find("Requests/sec:");
  if (rc != 0 || pos == std::string::npos) {
    fmt::print(stderr, "wrk failed:\n{}\n", out);
    return 1;
  }
  fmt::print("{}", out);
  // 13 is the length of "Requests/sec:"; strtod skips the blanks after it and stops at the end of
  // the number.
  const double rps = std::strtod(out.c_str() + pos + 13, nullptr);
  fmt::print("chart_requests_per_s={:.0f}\n", rps);
  return 0;
}
