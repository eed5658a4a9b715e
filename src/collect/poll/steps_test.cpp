/*
 * Checks the pure half of the poll steps without a database: version parsing, the CPU merge,
 * counter samples and wait snapshots. Times are offsets from one fixed instant, so expected
 * durations and rates are exact. Within a test, later checks build on the ring or snapshot made
 * earlier, so the order of the blocks matters. The wait test also changes the global mapping
 * table.
 */
#include "collect/poll/steps.h"

#include <gtest/gtest.h>

#include "collect/wait_mapping.h"

namespace tolvane::poll {
namespace {
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Dereferenced without a check, so the literal must stay a valid RFC 3339 time.
const Time kT0 = *parseRFC3339("2024-01-31T08:15:02Z");

TEST(PollSteps, MajorVersion) {
  EXPECT_EQ(majorVersionOf("15.0.2000.5"), 15);
  // The result 9 matters beyond parsing: it selects the version-9 memory statements.
  EXPECT_EQ(majorVersionOf("9.00.5000.00"), 9);
  EXPECT_EQ(majorVersionOf("x.1"), 0);
  EXPECT_EQ(majorVersionOf(""), 0);
}

TEST(PollSteps, MergeCpuAddsOnlyNewMinutes) {
  cpuring::Ring ring;
  std::vector<cpuring::CPU> rows;
  for (int i = 0; i < 60; ++i) rows.push_back({kT0.add(minutes(i)), i, 1});
  mergeCPU(ring, rows);
  EXPECT_EQ(ring.Len(), 60);
  mergeCPU(ring, rows);  // the same 60 rows again: nothing new
  EXPECT_EQ(ring.Len(), 60);
  EXPECT_EQ(ring.GetNewest().first->At, kT0.add(minutes(59)));

  const Time last = kT0.add(minutes(59));
  // The limit is strict and taken from the newest sample before the call: exactly one second later
  // is dropped, one millisecond more is kept.
  std::vector<cpuring::CPU> next = {{last.add(seconds(1)), 5, 5},
                                    {last.add(seconds(1) + milliseconds(1)), 6, 6},
                                    {last.add(minutes(1)), 7, 7}};
  mergeCPU(ring, next);
  auto values = ring.Values();
  ASSERT_EQ(values.size(), 60u);
  // Two appended samples push out the two oldest of the full ring, so minute 59 moves from index
  // 59 to 57.
  EXPECT_EQ(values[57]->At, kT0.add(minutes(59)));
  EXPECT_EQ(values[58]->SQL, 6);
  EXPECT_EQ(values[59]->SQL, 7);
}

TEST(PollSteps, CounterSamples) {
  Metric m;
  prefillPlaceholders(m, kT0);
  auto vals = m.V2.Values();
  ASSERT_EQ(vals.size(), 60u);
  EXPECT_EQ(vals.front()->EventTime, kT0.add(-minutes(60)));
  EXPECT_EQ(vals.back()->EventTime, kT0.add(-minutes(1)));
  EXPECT_FALSE(vals.back()->PolledValue);

  // First real sample after the placeholders: polled, no delta.
  auto first = nextSample(m, true, 1'000'000, false, kT0);
  EXPECT_TRUE(first.PolledValue);
  EXPECT_EQ(first.Value, 0);
  // The duration is measured from the newest placeholder, which lies one minute before kT0.
  EXPECT_EQ(first.DeltaDuration, minutes(1));
  m.V2.Enqueue(first);
  EXPECT_EQ(m.V2.Values().size(), 60u);

  struct Case {
    std::string name;
    bool accumulating;
    int64_t value;
    bool reset;
    Duration after;
    int64_t wantValue, wantRate;
    bool wantPolled;
  };
  // The rate divides by whole seconds: 6,100 more in 61.7 s gives 6100 / 61 = 100, where 61.7
  // would give 98. Under one second there is no rate and the sample is not marked as polled,
  // though the difference of 500 is kept.
  const Case cases[] = {
      {"rate", true, 1'006'100, false, milliseconds(61'700), 6100, 100, true},
      {"went down", true, 999, false, seconds(60), 0, 0, true},
      {"unchanged", true, 1'000'000, false, seconds(60), 0, 0, true},
      {"restart flagged", true, 2'000'000, true, seconds(60), 0, 0, true},
      {"under one second", true, 1'000'500, false, milliseconds(800), 500, 0, false},
      {"point counter", false, 4242, false, seconds(60), 4242, 0, true},
  };
  // The results are not enqueued, so the cases all compare with the same earlier sample of
  // 1,000,000 at kT0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = nextSample(m, c.accumulating, c.value, c.reset, kT0.add(c.after));
    EXPECT_EQ(s.Value, c.wantValue);
    EXPECT_EQ(s.ValuePerSecond, c.wantRate);
    EXPECT_EQ(s.PolledValue, c.wantPolled);
    EXPECT_EQ(s.AggregateValue, c.value);
    EXPECT_EQ(s.DeltaDuration, c.after);
  }
}

TEST(PollSteps, WaitSnapshots) {
  // Clears entries left by other code in this process, so that the groups below come from the
  // built-in table.
  WAIT_MAPPINGS.reset();
  WAIT_MAPPINGS.setBaseWaitMapping();
  auto first = buildWaitSnapshot(nullptr, {{"LCK_M_X", 120'000}, {"CXPACKET", 5}}, false, kT0);
  EXPECT_EQ(first.Duration, Duration(0));
  EXPECT_TRUE(first.WaitSummary.empty());
  EXPECT_EQ(first.Waits.find("LCK_M_X")->WaitTimeDelta, 0);

  const std::vector<WaitRow> rows = {
      {"LCK_M_X", 150'000}, {"CXPACKET", 905}, {"BRAND_NEW", 7}, {"MY_WAIT", 0}};
  auto second = buildWaitSnapshot(&first, rows, false, kT0.add(seconds(90)));
  EXPECT_EQ(second.Duration, seconds(90));
  EXPECT_EQ(second.Waits.size(), 4u);
  // 30,000 ms more in 90 s is 20,000 per minute; CXPACKET gains 900, which gives 600.
  EXPECT_EQ(second.Waits.find("LCK_M_X")->WaitTimeDelta, 20'000);
  EXPECT_EQ(second.Waits.find("CXPACKET")->WaitTimeDelta, 600);
  EXPECT_EQ(second.Waits.find("BRAND_NEW")->WaitTimeDelta, 0);
  EXPECT_EQ(second.WaitSummary.get("Lock"), 20'000);
  // CXPACKET has a delta but is excluded in the built-in table, so it stays out of the summary.
  EXPECT_FALSE(second.WaitSummary.find("CXPACKET"));
  EXPECT_EQ(second.WaitSummary.size(), 1u);

  // Counters cleared on the instance, an unlisted type with a delta, and a
  // restart flag.
  auto third = buildWaitSnapshot(&second, {{"LCK_M_X", 10}, {"MY_WAIT", 1}, {"BRAND_NEW", 37}},
                                 false, kT0.add(seconds(120)));
  EXPECT_EQ(third.Waits.find("LCK_M_X")->WaitTimeDelta, 0);
  // From 7 to 37 in 30 s is 60 per minute. A type without a mapping is summed under its own name.
  EXPECT_EQ(third.WaitSummary.get("BRAND_NEW"), 60);
  auto reset = buildWaitSnapshot(&third, {{"BRAND_NEW", 100}}, true, kT0.add(seconds(150)));
  // Without the flag, the rise from 37 to 100 would have produced a delta.
  EXPECT_TRUE(reset.WaitSummary.empty());

  // 5,000 ms more in 60 s is 5,000 per minute; in 30 s, 10,000.
  auto a = buildWaitSnapshot(&first, {{"LCK_M_X", 125'000}}, false, kT0.add(seconds(60)));
  auto b = buildWaitSnapshot(&first, {{"LCK_M_X", 125'000}}, false, kT0.add(seconds(30)));
  EXPECT_EQ(a.WaitSummary.get("Lock"), 5'000);
  EXPECT_EQ(b.WaitSummary.get("Lock"), 10'000);

  // Of two rows of one wait type the later counts.
  auto twice = buildWaitSnapshot(&first, {{"CXPACKET", 65}, {"LCK_M_X", 1}, {"CXPACKET", 125}},
                                 false, kT0.add(seconds(60)));
  ASSERT_EQ(twice.Waits.size(), 2u);
  EXPECT_EQ(twice.Waits.find("CXPACKET")->WaitTime, 125);
  // 125 − 5 = 120 over one minute; the earlier row with 65 leaves no trace.
  EXPECT_EQ(twice.Waits.find("CXPACKET")->WaitTimeDelta, 120);
}

}  // namespace
}  // namespace tolvane::poll
