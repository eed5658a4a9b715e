/*
 * Pins down the behaviour of the CPU ring, the metric value ring, Metric and the sorted maps,
 * including their exact JSON. Samples carry their index as a value, so a test can tell which
 * elements survived a wrap and in what order. The CPU ring stores its raw buffer with null slots
 * and positions, while the metric value ring stores a plain array of its values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "collect/cpuring/cpuring.h"
#include "collect/metric.h"
#include "collect/metricvaluering/metricvaluering.h"
#include "collect/sortedmap.h"

namespace tolvane {
namespace {

using cpuring::CPU;
using cpuring::Ring;
using metricvaluering::MetricValue;
using metricvaluering::MetricValueRing;

// SQL equals the index and identifies the sample; the times are one minute apart.
CPU cpuAt(int i) { return CPU{Time::fromUnix(1'700'000'000 + 60 * i), i, 100 - i}; }

TEST(CpuRing, EmptyRing) {
  Ring r;
  // A new ring has no buffer yet, which is why the capacity is 0 and the JSON buffer null until
  // the first call that initialises it.
  EXPECT_EQ(r.Capacity(), 0);
  EXPECT_TRUE(r.Values().empty());
  EXPECT_FALSE(r.GetNewest().second);
  EXPECT_EQ(r.GetNewest().first, nullptr);
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(*r.MarshalJSON(), R"({"buffer":null,"head":0,"tail":0})");
  EXPECT_EQ(r.Peek(), nullptr);  // initialises
  EXPECT_EQ(r.Capacity(), 60);
  // A head of -1 marks an initialised ring that is empty.
  EXPECT_EQ(r.head(), -1);
  EXPECT_EQ(r.Dequeue(), nullptr);
  EXPECT_EQ(r.Len(), 0);
}

TEST(CpuRing, FirstEnqueueAndWrap) {
  Ring r;
  r.Enqueue(cpuAt(0));
  EXPECT_EQ(r.head(), 0);
  EXPECT_EQ(r.tail(), 0);
  EXPECT_EQ(r.Len(), 1);
  // With 60 slots, the sample numbered 60 lands in slot 0 and overwrites sample 0. The oldest is
  // then sample 1 in slot 1, so the tail is one ahead of the head.
  for (int i = 1; i <= 60; ++i) r.Enqueue(cpuAt(i));  // 61 in all
  const auto v = r.Values();
  ASSERT_EQ(v.size(), 60u);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(v[static_cast<size_t>(i)]->SQL, i + 1);
  EXPECT_EQ(r.tail(), (r.head() + 1) % 60);
  EXPECT_EQ(r.Len(), 60);
  EXPECT_EQ(r.GetNewest().first->SQL, 60);
  EXPECT_EQ(r.Peek()->SQL, 1);
}

TEST(CpuRing, DequeueAndLen) {
  Ring r;
  for (int i = 0; i < 3; ++i) r.Enqueue(cpuAt(i));
  EXPECT_EQ(r.Len(), 3);
  EXPECT_EQ(r.Dequeue()->SQL, 0);
  EXPECT_EQ(r.Dequeue()->SQL, 1);
  EXPECT_EQ(r.Len(), 1);
  EXPECT_EQ(r.Dequeue()->SQL, 2);
  // Taking out the last element resets both positions; the tail goes back to 0 and does not stay
  // at 3.
  EXPECT_EQ(r.head(), -1);
  EXPECT_EQ(r.tail(), 0);
  EXPECT_EQ(r.Dequeue(), nullptr);
  EXPECT_TRUE(r.Values().empty());
}

TEST(CpuRing, CopyIsIsolated) {
  Ring r;
  r.Enqueue(cpuAt(0));
  Ring copy = r;
  // The 69 further samples wrap and overwrite slot 0 of the original. The copy still holds sample
  // 0, so the two don't share a buffer.
  for (int i = 1; i < 70; ++i) r.Enqueue(cpuAt(i));
  ASSERT_EQ(copy.Values().size(), 1u);
  EXPECT_EQ(copy.Values()[0]->SQL, 0);
}

TEST(CpuRing, JsonRoundTripKeepsNullSlotsHeadAndTail) {
  Ring r;
  for (int i = 0; i < 5; ++i) r.Enqueue(cpuAt(i));
  // Moves the tail to 1, so the round trip has to restore a position other than the default.
  r.Dequeue();
  const std::string text = *r.MarshalJSON();
  const auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j["buffer"].size(), 60u);
  EXPECT_TRUE(j["buffer"][59].is_null());
  EXPECT_EQ(j["head"], 4);
  EXPECT_EQ(j["tail"], 1);
  Ring back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(back.Capacity(), 60);
  EXPECT_EQ(back.head(), 4);
  EXPECT_EQ(back.tail(), 1);
  EXPECT_TRUE(back == r);
  EXPECT_EQ(*back.MarshalJSON(), text);
}

TEST(CpuRing, JsonForms) {
  CPU c{Time::fromUnix(0), 0, 7};
  JsonWriter w;
  c.writeJson(w);
  EXPECT_EQ(w.str().find("\"sql\""), std::string::npos);  // 0 left out
  EXPECT_NE(w.str().find("\"other\":7"), std::string::npos);
  // Failures leave the ring as it was.
  Ring r;
  r.Enqueue(cpuAt(1));
  // In order: broken JSON, an element with a bad time, a head outside the two slots, and positions
  // that claim elements where the slots are null.
  for (const char* bad : {"{", R"({"buffer":[{"at":"x"}],"head":0,"tail":0})",
                          R"({"buffer":[null,null],"head":5,"tail":0})",
                          R"({"buffer":[null,null],"head":1,"tail":0})"}) {
    SCOPED_TRACE(bad);
    auto st = r.UnmarshalJSON(bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("unmarshall: "));
    // The sample enqueued before the loop is still there after each failure.
    EXPECT_EQ(r.Len(), 1);
  }
  // A null buffer leaves the ring uninitialised.
  ASSERT_TRUE(r.UnmarshalJSON(R"({"buffer":null,"head":0,"tail":0})"));
  EXPECT_EQ(r.Capacity(), 0);
  // The first enqueue after a null buffer allocates the default capacity again.
  r.Enqueue(cpuAt(2));
  EXPECT_EQ(r.Capacity(), 60);
}

TEST(CpuRing, StringForm) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset makes the change take effect. The setting
  // stays in place for later tests in this process.
  tzset();
  CPU c{Time::fromUnix(1706688902, 437'000'000), 25, 15};
  EXPECT_EQ(c.String(), "2024-01-31 08:15:02.437 +0000 UTC: sql: 25 other: 15");
}

TEST(MetricValueRing, EmptyAndRoundTrip) {
  MetricValueRing r;
  EXPECT_EQ(r.GetLastValue(), nullptr);
  // An empty metric value ring is written as null, without the object form that the CPU ring uses.
  EXPECT_EQ(*r.MarshalJSON(), "null");
  for (int i = 0; i < 3; ++i) {
    // Index 0 gives a value of 0, which the JSON leaves out, so the round trip also covers a
    // missing key.
    r.Enqueue(MetricValue{Time::fromUnix(1'700'000'000 + i), i * 10, 1000 + i,
                          std::chrono::seconds(60), i % 2 == 0, i});
  }
  const std::string text = *r.MarshalJSON();
  const auto j = nlohmann::json::parse(text);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 3u);
  EXPECT_FALSE(j[0].contains("value"));  // zero left out
  EXPECT_TRUE(j[0].contains("event_time"));
  // Durations are stored in nanoseconds: 60 s is 60,000,000,000.
  EXPECT_EQ(j[1]["delta_duration"], 60'000'000'000LL);
  MetricValueRing back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  // The array holds three elements and no capacity, so the restored ring takes the default one.
  EXPECT_EQ(back.Capacity(), 60);
  const auto a = r.Values();
  const auto b = back.Values();
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(*a[i], *b[i]);
  EXPECT_EQ(back.GetLastValue()->Value, 20);
}

TEST(MetricValueRing, LongArrayKeepsNewest60) {
  nlohmann::json arr = nlohmann::json::array();
  for (int i = 0; i < 70; ++i)
    arr.push_back({{"event_time", "2024-01-01T00:00:00Z"}, {"value", i}});
  MetricValueRing r;
  ASSERT_TRUE(r.UnmarshalJSON(arr.dump()));
  const auto v = r.Values();
  ASSERT_EQ(v.size(), 60u);
  // Of 70 values, the first ten are pushed out, leaving 10 to 69.
  EXPECT_EQ(v.front()->Value, 10);
  EXPECT_EQ(v.back()->Value, 69);
}

TEST(Metric, JsonForm) {
  Metric m;
  EXPECT_EQ(
      [&] {
        JsonWriter w;
        m.writeJson(w);
        return w.take();
      }(),
      R"({"v_2":null})");
  // From here on, the flag and the ring are both set, so both keys appear, while the zero fields
  // of the value stay out.
  m.Accumulating = true;
  m.V2.Enqueue(MetricValue{Time::fromUnix(0), 5, 0, Duration{0}, true, 0});
  JsonWriter w;
  m.writeJson(w);
  EXPECT_EQ(
      w.str(),
      R"({"accumulating":true,"v_2":[{"event_time":"1970-01-01T00:00:00Z","value":5,"polled_value":true}]})");
  Metric back;
  ASSERT_TRUE(back.readJson(nlohmann::json::parse(w.str())));
  EXPECT_TRUE(back == m);
}

TEST(SortedMaps, Orders) {
  SortedMapInt64 m;
  m.BaseMap = {{"b", 5}, {"a", 5}, {"c", 9}, {"d", 1}};
  // Sort() orders SortedKeys only, so the caller has to fill it from the map first.
  for (const auto& [k, v] : m.BaseMap) m.SortedKeys.push_back(k);
  EXPECT_EQ(m.Len(), 4);
  m.Sort();
  // The largest value comes first, and equal values are ordered by key, which puts a before b at
  // 5.
  EXPECT_EQ(m.SortedKeys, (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_TRUE(m.Less(0, 1));
  // Swap exchanges two keys in the order and doesn't sort again, so a now stands before c.
  m.Swap(0, 1);
  EXPECT_EQ(m.SortedKeys[0], "a");

  sortedMapString s;
  // These values sort as text in ascending order, so "999998z" comes before "999999a"; the two
  // equal values fall back to key order.
  s.BaseMap = {{"k2", "000000alpha"}, {"k1", "000000alpha"}, {"k3", "999999a"}, {"k0", "999998z"}};
  for (const auto& [k, v] : s.BaseMap) s.SortedKeys.push_back(k);
  s.Sort();
  EXPECT_EQ(s.SortedKeys, (std::vector<std::string>{"k1", "k2", "k0", "k3"}));
  EXPECT_EQ(sortedMapString{}.Len(), 0);
}

}  // namespace
}  // namespace tolvane
