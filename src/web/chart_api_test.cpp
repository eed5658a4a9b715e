/*
 * Checks the chart endpoints by calling their handlers directly and comparing status, headers and
 * the exact JSON text. The fixture registers servers in the global list and empties it again, so
 * the tests share that state and must leave it clean. Sample times are offsets from one base
 * instant, and x() builds the same numbers the handlers write, which lets the expected bodies be
 * spelled out in full. A last test covers which request targets runsInline accepts.
 */
#include "web/chart_api.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <sstream>
#include <string>

#include "fleet/server_list.h"
#include "web/webserver.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// A minute-aligned instant a little in the past, and its chart x.
const Time kBase = Time::fromUnix((Time::now().unix() / 60 - 30) * 60);
// The base lies about 30 minutes back, so small offsets stay inside the period the waits endpoint
// looks at.
Time at(int minute) { return kBase.add(std::chrono::minutes(minute)); }
// Uses the same seconds times 1000 as the handlers, so the text matches exactly.
std::string x(int minute) { return std::to_string(at(minute).unix() * 1000); }

// Takes the value and the rate separately, so a case can give them different numbers and show
// which one was read.
metricvaluering::MetricValue value(int minute, int64_t v, int64_t perSecond, bool polled) {
  metricvaluering::MetricValue m;
  m.EventTime = at(minute);
  m.Value = v;
  m.ValuePerSecond = perSecond;
  m.PolledValue = polled;
  return m;
}

struct Waits snapshot(Time t, std::initializer_list<std::pair<const char*, int64_t>> groups) {
  struct Waits s;
  s.EventTime = t;
  for (const auto& [name, ms] : groups) s.WaitSummary.set(WaitName(name), ms);
  return s;
}

// Holds copies, because the ResponseWriter ends with call().
struct Reply {
  int status;
  std::string body;
  Headers headers;
};

// Fills in the "server" parameter by hand, so no routing or network takes part.
Reply call(const Handler& h, const std::string& key) {
  ResponseWriter w;
  HttpRequest r;
  Params ps;
  ps.push("server", key);
  h(w, r, ps);
  return {w.status(), w.body(), w.header()};
}

// Tests here write to the global servers list, so they can't run side by side in one process.
class ChartApi : public ::testing::Test {
 protected:
  // The map and the key list change together under the exclusive lock, since handlers read the
  // list from there.
  void add(SqlServer s) {
    auto w = std::make_shared<SqlServerWrapper>(std::move(s));
    std::unique_lock lock(servers.RWMutex);
    // The key is read from the wrapper because s has been moved from.
    servers.Servers[w->MapKey] = w;
    servers.SortedKeys.push_back(w->MapKey);
  }
  void TearDown() override {
    std::unique_lock lock(servers.RWMutex);
    servers.Servers.clear();
    servers.SortedKeys.clear();
  }
};

// Every case gets a fresh server under the key "k", filled by its own function, and is compared
// with the whole body, final newline included.
TEST_F(ChartApi, EndpointCases) {
  struct Case {
    std::string name;
    Handler handler;
    std::function<void(SqlServer&)> fill;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"cpu without samples", ApiCpu, [](SqlServer&) {}, 200,
       R"({"series":[{"name":"Other CPU","data":null},{"name":"SQL CPU","data":null}]})"
       "\n"},
      {"cpu with the sql counter; unset time and zero rate left out", ApiCpu,
       [](SqlServer& s) {
         // An unset time gives no usable x, so this sample must vanish from both CPU series while
         // the next two stay.
         s.CPUUsage.Enqueue(cpuring::CPU{Time(), 50, 50});
         s.CPUUsage.Enqueue(cpuring::CPU{at(1), 10, 5});
         s.CPUUsage.Enqueue(cpuring::CPU{at(2), 20, 7});
         Metric& sql = s.Metrics["sql"];
         sql.Accumulating = true;
         // The rate of 0 is dropped and the next sample shows 42, its rate, not its value 1500.
         sql.V2.Enqueue(value(1, 1000, 0, true));
         sql.V2.Enqueue(value(2, 1500, 42, true));
       },
       200,
       R"({"series":[{"name":"Other CPU","data":[{"x":)" + x(1) + R"(,"y":5},{"x":)" + x(2) +
           R"(,"y":7}]},{"name":"SQL CPU","data":[{"x":)" + x(1) + R"(,"y":10},{"x":)" + x(2) +
           R"(,"y":20}]},{"name":"SQL per Second","data":[{"x":)" + x(2) +
           R"(,"y":42}]}]})"
           "\n"},
      {"cpu with an empty sql counter", ApiCpu, [](SqlServer& s) { s.Metrics["sql"]; }, 200,
       R"({"series":[{"name":"Other CPU","data":null},{"name":"SQL CPU","data":null},)"
       R"({"name":"SQL per Second","data":null}]})"
       "\n"},
      {"disk: MB by truncation, null when not polled, missing counter", ApiDisk,
       [](SqlServer& s) {
         Metric& r = s.Metrics["bytesread"];
         r.Accumulating = true;
         // The rates give 3145728 / 1048576 = 3, then 0 because 1048575 is one byte short, then
         // null for the unpolled sample despite its 5000000. The value 9 must not show up
         // anywhere.
         r.V2.Enqueue(value(1, 9, 3145728, true));
         r.V2.Enqueue(value(2, 9, 1048575, true));
         r.V2.Enqueue(value(3, 9, 5000000, false));
         Metric& ple = s.Metrics["ple"];  // not accumulating: the value itself
         // Expects 300; the rate 7 would appear only if the counter were treated as accumulating.
         ple.V2.Enqueue(value(3, 300, 7, true));
       },
       200,
       R"({"series":[{"name":"Disk Reads","data":[{"x":)" + x(1) + R"(,"y":3},{"x":)" + x(2) +
           R"(,"y":0},{"x":)" + x(3) +
           R"(,"y":null}]},{"name":"Disk Writes","data":null},{"name":"Page Life Expectancy","data":[{"x":)" +
           x(3) +
           R"(,"y":300}]}]})"
           "\n"},
      {"waits: five largest of seven, smallest first; absent group is 0; ties by name",
       APIServerWaits,
       [](SqlServer& s) {
         // Too old to count. If it did, its huge total would put Ancient in the last place instead
         // of Lock.
         s.Waits.Enqueue(snapshot(Time::now().add(-2h), {{"Ancient", 999999999}}));
         // Over both snapshots Lock totals 8500, Latch 6000, IO 5000, Memory and Other 3000 each,
         // CPU 2500 and <&> 1000, so the last two drop out. Memory ranks before Other by name, and
         // the reversed order then puts Other first.
         s.Waits.Enqueue(snapshot(at(1), {{"CPU", 2500},
                                          {"Lock", 7000},
                                          {"Latch", 6000},
                                          {"IO", 5000},
                                          {"Other", 3000},
                                          {"Memory", 3000},
                                          {"<&>", 1000}}));
         // Only Lock is present: 1500 / 1000 truncates to 1, and the other four series get 0 at
         // this time.
         s.Waits.Enqueue(snapshot(at(2), {{"Lock", 1500}}));
       },
       200,
       R"({"series":[{"name":"Other","data":[{"x":)" + x(1) + R"(,"y":3},{"x":)" + x(2) +
           R"(,"y":0}]},{"name":"Memory","data":[{"x":)" + x(1) + R"(,"y":3},{"x":)" + x(2) +
           R"(,"y":0}]},{"name":"IO","data":[{"x":)" + x(1) + R"(,"y":5},{"x":)" + x(2) +
           R"(,"y":0}]},{"name":"Latch","data":[{"x":)" + x(1) + R"(,"y":6},{"x":)" + x(2) +
           R"(,"y":0}]},{"name":"Lock","data":[{"x":)" + x(1) + R"(,"y":7},{"x":)" + x(2) +
           R"(,"y":1}]}]})"
           "\n"},
      {"waits: a name with markup is escaped; 2,500 ms is 2 s", APIServerWaits,
       [](SqlServer& s) {
         s.Waits.Enqueue(snapshot(at(1), {{"<b>&", 2500}}));
       },
       200,
       R"({"series":[{"name":"\u003cb\u003e\u0026","data":[{"x":)" + x(1) +
           R"(,"y":2}]}]})"
           "\n"},
      {"waits: nothing in the last 61 minutes", APIServerWaits,
       [](SqlServer& s) {
         // One minute past the limit, so no group is left and the handler answers 404 although the
         // server exists.
         s.Waits.Enqueue(snapshot(Time::now().add(-62min), {{"CPU", 5000}}));
       },
       404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlServer s;
    s.MapKey = "k";
    c.fill(s);
    add(std::move(s));
    Reply r = call(c.handler, "k");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate");
    // Empties the list before the next case adds "k" again, which would otherwise stand twice in
    // SortedKeys. The framework's own call at the end then finds empty containers.
    TearDown();
  }
}

TEST_F(ChartApi, UnknownServerIsNotFoundWithNoCacheHeaders) {
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%v");
  // Added next to the existing sinks, with a pattern of the bare message so the text can be
  // compared exactly.
  spdlog::default_logger()->sinks().push_back(sink);
  for (const Handler& h : {Handler(ApiCpu), Handler(ApiDisk), Handler(APIServerWaits)}) {
    Reply r = call(h, "no-such-key");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not Found");
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.headers.get("Pragma"), "no-cache");
    EXPECT_EQ(r.headers.get("Expires"), "0");
  }
  // The sink refers to the local stream, so it has to leave the logger before that stream is
  // destroyed. The checks above are EXPECTs, which don't return early, so this line is reached
  // after a mismatch too.
  spdlog::default_logger()->sinks().pop_back();
  // Only the waits endpoint logs the miss.
  EXPECT_EQ(log.str(), "ApitServerWaits: Map is empty\n");
}

// Only the chart endpoints skip the handler pool.
TEST(ChartApiInline, OnlyTheChartEndpointsRunOnTheNetworkThread) {
  // A query string makes no difference to the match.
  for (const char* t : {"/api/cpu/k", "/api/disk/k?x=1", "/api/waits/k"}) {
    EXPECT_TRUE(runsInline(t)) << t;
  }
  // A path without a server key, another letter case or an unlisted chart name doesn't qualify.
  for (const char* t : {"/api/cpu", "/API/cpu/k", "/server/k", "/", "/dashboard/k", "/api/x/k"}) {
    EXPECT_FALSE(runsInline(t)) << t;
  }
}

}  // namespace
}  // namespace tolvane
