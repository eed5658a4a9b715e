#pragma once
// The chart data endpoints: the last hour of one server's CPU use, disk
// throughput with page life expectancy, and wait time by wait group, as
// small JSON documents the chart script draws.
//
// Each handler looks the server up under the list's read lock, takes what it
// needs from the holder under the holder's read lock (ring slot pointers and
// a few numbers: the samples themselves never change once stored) and builds
// the answer with no lock held. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collect/metric.h"
#include "web/http.h"

namespace tolvane {

// One point of a chart series: x is milliseconds since the Unix epoch in
// whole seconds; y is absent (JSON null) for a value that was not polled.
struct ChartData2 {
  int64_t x = 0;
  std::optional<int64_t> y;
};

// A named series; an empty list is written as null.
struct ChartSeries2 {
  std::string name;
  std::vector<ChartData2> data;

  // Fills the points from a counter's ring, oldest first: the per-second
  // value of an accumulating counter, else the value, divided by `divisor`
  // (0 counts as 1) truncating toward zero; y stays null for a value that
  // was not polled. The error is always absent.
  Status GetChartData2(const Metric& m, int64_t divisor);
};

// {"series":[{"name":...,"data":[{"x":..,"y":..},...]|null},...]} with a
// final newline; <, > and & escaped.
std::string chartJSON(const std::vector<ChartSeries2>& series);

// GET /api/cpu/:server
void ApiCpu(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET /api/disk/:server
void ApiDisk(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET /api/waits/:server
void APIServerWaits(ResponseWriter& w, const HttpRequest& r, const Params& ps);

}  // namespace tolvane
