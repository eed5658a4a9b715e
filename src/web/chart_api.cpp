/*
 * Turns the samples held in memory for one server into chart JSON. A handler sets the no-cache
 * headers, looks the server up, takes what it needs under the holder's shared lock, fills a vector
 * of ChartSeries2 and passes it through answer to chartJSON. An unknown server ends in the same
 * plain 404 in all three handlers. ApiDisk fills its points while the lock is held, whereas the
 * other two work on copies after releasing it.
 */
#include "web/chart_api.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "fleet/server_list.h"
#include "util/json.h"

namespace tolvane {

namespace {

// An unset time comes out as zero or less, which is how ApiCpu recognises it.
int64_t chartX(Time t) { return t.unix() * 1000; }

// Formats into a buffer inside f, so a long series costs no temporary string per number.
void appendInt(std::string& out, int64_t v) {
  const fmt::format_int f(v);
  out.append(f.data(), f.size());
}

// The no-cache headers go on every answer, the 404 included.
void noCache(ResponseWriter& w) {
  Headers& h = w.header();
  h.set("Cache-Control", "no-cache, no-store, must-revalidate");
  h.set("Pragma", "no-cache");
  h.set("Expires", "0");
}

void notFound(ResponseWriter& w) {
  w.writeHeader(404);
  w.write("Not Found");
}

void answer(ResponseWriter& w, const std::vector<ChartSeries2>& series) {
  w.write(chartJSON(series));
}

}  // namespace

// Appends to data and does not clear it first, so a second call on the same series would add its
// points after the first ones.
Status ChartSeries2::GetChartData2(const Metric& m, int64_t divisor) {
  // Integer division by zero is undefined, so this must come before the loop.
  if (divisor == 0) divisor = 1;
  const auto values = m.V2.Values();
  data.reserve(data.size() + values.size());
  for (const auto& v : values) {
    const int64_t raw = m.Accumulating ? v->ValuePerSecond : v->Value;
    ChartData2 p{chartX(v->EventTime), std::nullopt};
    // An unpolled sample keeps its x and loses only its y. With divisor 1048576, a raw 3145728
    // gives 3 and 1048575 gives 0.
    if (v->PolledValue) p.y = raw / divisor;
    data.push_back(p);
  }
  return {};
}

std::string chartJSON(const std::vector<ChartSeries2>& series) {
  std::string out;
  size_t points = 0;
  for (const auto& s : series) points += s.data.size();
  // A rough estimate that only saves reallocations; longer names still fit because the string
  // grows. Two series of 60 points reserve 32 + 96 + 4800 = 4928 bytes.
  out.reserve(32 + series.size() * 48 + points * 40);
  out += "{\"series\":[";
  for (size_t i = 0; i < series.size(); ++i) {
    const ChartSeries2& s = series[i];
    if (i) out += ',';
    out += "{\"name\":";
    appendJsonString(out, s.name);
    out += ",\"data\":";
    if (s.data.empty()) {
      out += "null";
    } else {
      out += '[';
      for (size_t j = 0; j < s.data.size(); ++j) {
        if (j) out += ',';
        out += "{\"x\":";
        appendInt(out, s.data[j].x);
        out += ",\"y\":";
        if (s.data[j].y) {
          appendInt(out, *s.data[j].y);
        } else {
          out += "null";
        }
        out += '}';
      }
      out += ']';
    }
    out += '}';
  }
  out += "]}\n";
  return out;
}

void ApiCpu(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  noCache(w);
  auto [holder, found] = servers.GetWrapper(ps.ByName("server"));
  if (!found) return notFound(w);

  std::vector<cpuring::Ring::Ptr> cpu;
  std::vector<metricvaluering::MetricValueRing::Ptr> sql;
  bool hasSql = false;
  {
    // One lock covers both the CPU ring and the metric map, so the two copies belong to the same
    // moment.
    std::shared_lock lock(holder->RWMutex);
    cpu = holder->CPUUsage.Values();
    if (auto it = holder->Metrics.find("sql"); it != holder->Metrics.end()) {
      hasSql = true;
      sql = it->second.V2.Values();
    }
  }

  // The third series depends on the counter being present, not on it having samples: an empty ring
  // still yields a named series with null data.
  std::vector<ChartSeries2> series(hasSql ? 3 : 2);
  series[0].name = "Other CPU";
  series[1].name = "SQL CPU";
  series[0].data.reserve(cpu.size());
  series[1].data.reserve(cpu.size());
  for (const auto& c : cpu) {
    const int64_t x = chartX(c->At);
    // Skips the sample for both series, which keeps their points paired by index.
    if (x <= 0) continue;
    series[0].data.push_back({x, c->Other});
    series[1].data.push_back({x, c->SQL});
  }
  if (hasSql) {
    series[2].name = "SQL per Second";
    series[2].data.reserve(sql.size());
    for (const auto& v : sql) {
      if (v->ValuePerSecond > 0)
        series[2].data.push_back({chartX(v->EventTime), v->ValuePerSecond});
    }
  }
  answer(w, series);
}

void ApiDisk(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  noCache(w);
  auto [holder, found] = servers.GetWrapper(ps.ByName("server"));
  if (!found) return notFound(w);

  struct Source {
    const char* name;
    const char* counter;
    int64_t divisor;
  };
  // The order here is the order of the series in the answer. The divisor 1048576 turns bytes into
  // units of 1024 * 1024.
  static constexpr Source kSources[] = {
      {"Disk Reads", "bytesread", 1048576},
      {"Disk Writes", "byteswritten", 1048576},
      {"Page Life Expectancy", "ple", 1},
  };
  std::vector<ChartSeries2> series(std::size(kSources));
  {
    std::shared_lock lock(holder->RWMutex);
    for (size_t i = 0; i < std::size(kSources); ++i) {
      // Named before the lookup, so a counter the server lacks still appears, with null data.
      series[i].name = kSources[i].name;
      if (auto it = holder->Metrics.find(kSources[i].counter); it != holder->Metrics.end()) {
        (void)series[i].GetChartData2(it->second, kSources[i].divisor);
      }
    }
  }
  answer(w, series);
}

void APIServerWaits(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  noCache(w);
  auto [holder, found] = servers.GetWrapper(ps.ByName("server"));
  if (!found) {
    spdlog::info("ApitServerWaits: Map is empty");
    return notFound(w);
  }
  WaitRing ring;
  {
    std::shared_lock lock(holder->RWMutex);
    // The ring is copied so that the grouping below runs without holding up writers.
    ring = holder->Waits;
  }
  // One instant serves both calls; two clock readings could select different snapshots for the
  // ranking and for the points.
  const Time now = Time::now();
  auto groups = ring.GetTopGroupsAt(now);
  const auto snapshots = ring.ValuesAt(now);
  // Covers both a missing result and one without keys. Either way the answer is a 404, but without
  // the log line of an unknown server.
  const size_t n = groups ? std::min<size_t>(5, groups->SortedKeys.size()) : 0;
  if (n == 0) return notFound(w);

  // The largest group goes last.
  std::vector<ChartSeries2> series(n);
  std::vector<WaitName> names(n);
  // SortedKeys starts with the largest group, so the slots are filled from the back: with n = 5,
  // key 0 goes to slot 4. names uses the same index as series.
  for (size_t i = 0; i < n; ++i) {
    ChartSeries2& s = series[n - 1 - i];
    s.name = groups->SortedKeys[i];
    names[n - 1 - i] = WaitName(s.name);
    s.data.reserve(snapshots.size());
  }
  for (const auto& snap : snapshots) {
    const int64_t x = chartX(snap->EventTime);
    // Each series first gets a zero for this snapshot, so all have equal length and back() below
    // is this snapshot's point. A group outside the top n matches no name and is passed over.
    for (ChartSeries2& s : series) s.data.push_back({x, 0});
    for (const auto& e : snap->WaitSummary) {
      for (size_t i = 0; i < n; ++i) {
        if (names[i] == e.name) {
          series[i].data.back().y = e.value / 1000;
          break;
        }
      }
    }
  }
  answer(w, series);
}

}  // namespace tolvane
