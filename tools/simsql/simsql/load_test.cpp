// The load behind the simulated rates: one file I/O model behind the byte
// counters and the file-stats view, days that move, and the same days again
// for the same seed.
#include "simsql/load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "simsql/activity.h"
#include "simsql/registry.h"
#include "simsql/scenario.h"

namespace tolvane::simsql {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr std::string_view kBytesRead =
    "select SUM(num_of_bytes_read) from sys.dm_io_virtual_file_stats(NULL, NULL)";
constexpr std::string_view kBytesWritten =
    "select SUM(num_of_bytes_written) from sys.dm_io_virtual_file_stats(NULL, NULL)";
constexpr std::string_view kFileStats =
    "SELECT MAX(sample_ms) AS [Milliseconds], SUM(num_of_reads) AS [Reads], "
    "SUM(num_of_bytes_read) AS [ReadBytes], SUM(io_stall_read_ms) AS [ReadStall], "
    "SUM(num_of_writes) AS [Writes], SUM(num_of_bytes_written) AS [WriteBytes], "
    "SUM(io_stall_write_ms) AS [WriteStall] FROM sys.dm_io_virtual_file_stats(NULL, NULL)";
constexpr std::string_view kBatches =
    "SELECT [cntr_value] FROM sys.dm_os_performance_counters WHERE [counter_name] = 'Batch "
    "Requests/sec'";

const Time kStart = Time::fromUnix(1767225600);  // 2026-01-01 00:00 UTC

// The first row of a built-in statement's answer on a state.
std::vector<int64_t> answer(const State& s, std::string_view sql) {
  const Handler* h = defaultRegistry().find(sql);
  EXPECT_NE(h, nullptr) << sql;
  if (!h) return {};
  const std::vector<Cell> params;
  const Reply r = (*h)(Call{s, params, sql});
  EXPECT_FALSE(r.error) << sql;
  if (r.results.empty() || r.results[0].rows.empty()) return {};
  std::vector<int64_t> out;
  for (const Cell& c : r.results[0].rows[0]) out.push_back(std::get<int64_t>(c));
  return out;
}

State at(const Identity& id, Duration sinceStart) {
  return State{id, kStart, kStart.add(sinceStart)};
}

// What the instance ran in the minute before each hour of its second day:
// bytes read, waits, batch requests and SQL CPU of the minute's record.
struct Day {
  std::vector<int64_t> readBytes, waitMs, batches, cpu;
  friend bool operator==(const Day&, const Day&) = default;
};

int64_t totalWaits(const State& s) {
  int64_t sum = 0;
  for (const auto& [name, ms] : s.waits()) sum += ms;
  return sum;
}

Day dayOf(const Identity& id) {
  Day d;
  for (int h = 25; h <= 48; ++h) {
    const State before = at(id, hours(h) - minutes(1)), after = at(id, hours(h));
    d.readBytes.push_back(after.fileIo().readBytes - before.fileIo().readBytes);
    d.waitMs.push_back(totalWaits(after) - totalWaits(before));
    d.batches.push_back(after.batchRequests() - before.batchRequests());
    d.cpu.push_back(after.cpuRecords(1).back().sqlPercent);
  }
  return d;
}

bool varies(const std::vector<int64_t>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi > *lo + *lo / 2;  // the busiest hour 1.5 times the quietest, at least
}

TEST(SimLoad, CountersAndFileStatsViewShareOneModel) {
  Identity id;
  id.seed = 7;
  for (Duration t : {Duration(minutes(90)), Duration(hours(13)), Duration(hours(50))}) {
    const State a = at(id, t), b = at(id, t + minutes(1));
    const std::vector<int64_t> va = answer(a, kFileStats), vb = answer(b, kFileStats);
    ASSERT_EQ(va.size(), 7u);
    ASSERT_EQ(vb.size(), 7u);
    EXPECT_EQ(vb[0] - va[0], 60'000);
    const int64_t viewRead = vb[2] - va[2], viewWritten = vb[5] - va[5];
    EXPECT_GT(viewRead, 0);
    EXPECT_EQ(answer(b, kBytesRead).at(0) - answer(a, kBytesRead).at(0), viewRead);
    EXPECT_EQ(answer(b, kBytesWritten).at(0) - answer(a, kBytesWritten).at(0), viewWritten);
  }
  // The deltas are not a straight line: minute by minute they differ.
  std::vector<int64_t> deltas;
  for (int m = 1; m <= 10; ++m)
    deltas.push_back(answer(at(id, hours(5) + minutes(m)), kFileStats).at(1) -
                     answer(at(id, hours(5) + minutes(m - 1)), kFileStats).at(1));
  std::sort(deltas.begin(), deltas.end());
  EXPECT_GT(std::unique(deltas.begin(), deltas.end()) - deltas.begin(), 5);
}

TEST(SimLoad, RatesFollowTheDayAndRepeatForTheSeed) {
  Identity id;
  id.seed = 3;
  const Day day = dayOf(id);
  for (const auto* series : {&day.readBytes, &day.waitMs, &day.batches, &day.cpu})
    EXPECT_TRUE(varies(*series)) << ::testing::PrintToString(*series);
  EXPECT_EQ(dayOf(id), day);
  Identity other = id;
  other.seed = 4;
  EXPECT_NE(dayOf(other).readBytes, day.readBytes);
}

TEST(SimLoad, BurstsAreOccasional) {
  const Load load{11, 2, 0, true};
  int busy = 0;
  const int week = 7 * 1440;
  for (int m = 0; m < week; ++m) {
    const Time t = kStart.add(minutes(m));
    const double mean = load.mean(t, t.add(minutes(1)));
    EXPECT_GT(mean, 0);
    busy += mean > 2;  // beyond the daily curve and its noise
  }
  EXPECT_GT(busy, 0);
  EXPECT_LT(busy, week / 20);
}

TEST(SimLoad, LivelyOffKeepsEveryRateConstant) {
  Identity id;
  std::string login, password;
  ASSERT_TRUE(applyScenario(nlohmann::json::parse(R"({"lively": false})"), id, login, password));
  EXPECT_FALSE(id.lively);
  const Day day = dayOf(id);
  for (const auto* series : {&day.readBytes, &day.cpu})
    EXPECT_EQ(std::count(series->begin(), series->end(), series->front()), 24)
        << ::testing::PrintToString(*series);
  // Whole units are counted, so a minute's count moves by one at most.
  const auto [lo, hi] = std::minmax_element(day.batches.begin(), day.batches.end());
  EXPECT_LE(*hi - *lo, 1);

  // Rates a scenario gives are exact, lively or not.
  Identity pinned;
  ActivityScenario a;
  a.fileStats = FileStatsRates{600, 6'000'000, 1200, 120, 1'200'000, 360};
  pinned.activity = std::make_shared<const ActivityScenario>(a);
  const FileIo io = at(pinned, hours(26)).fileIo();
  EXPECT_EQ(io.readBytes, int64_t{6'000'000} * 26 * 3600);
  EXPECT_EQ(io.writeStallMs, 360 * 26 * 3600);
}

}  // namespace
}  // namespace tolvane::simsql
