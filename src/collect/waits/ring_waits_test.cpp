/*
 * Exercises the wait list in its built and packed forms, the snapshot's JSON form, and the ring's
 * age filter, group totals and raw JSON. The list tests fill lists with set(), pack them with
 * compact() and compare the results with an unpacked copy or with literal values. The ring tests
 * enqueue snapshots at fixed times and pass `now` to ValuesAt and GetTopGroupsAt, so the age limit
 * does not depend on the clock. Interned names and shared name lists belong to the whole process,
 * so counts of them are compared with a starting value.
 */
#include "collect/waits/ring_waits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

namespace tolvane {
namespace {

using std::chrono::minutes;

// Builds a snapshot with group sums only; its wait list stays empty. Sums go in through set(), so
// a group named twice would keep the later value instead of the total.
Waits snapshot(Time at, std::vector<std::pair<std::string, int64_t>> summary) {
  Waits w;
  w.EventTime = at;
  for (auto& [k, v] : summary) w.WaitSummary.set(k, v);
  return w;
}

TEST(WaitList, SortedFlatMap) {
  WaitList l;
  l.set(Wait{"PAGEIOLATCH_SH", 100, 0, 5, 0});
  l.set(Wait{"CXPACKET", 50, 0, 0, 0});
  l.set(Wait{"LCK_M_X", 7, 0, 1, 0});
  l.set(Wait{"CXPACKET", 60, 0, 2, 0});  // replaces
  ASSERT_EQ(l.size(), 3u);
  // Keys come back in byte order (C, L, P), whatever the order of the set() calls.
  EXPECT_EQ(l.keyAt(0), "CXPACKET");
  EXPECT_EQ(l.keyAt(2), "PAGEIOLATCH_SH");
  EXPECT_EQ(l.find("CXPACKET")->WaitTime, 60);
  EXPECT_FALSE(l.find("NOPE"));
  std::vector<std::string> names;
  // The iterator returns each entry by value; the const reference keeps that temporary alive for
  // the loop body.
  for (const Wait& w : l) names.push_back(w.Wait.str());
  EXPECT_EQ(names, (std::vector<std::string>{"CXPACKET", "LCK_M_X", "PAGEIOLATCH_SH"}));
  // Rarely used counters survive.
  l.set(Wait{"LCK_M_X", 7, 3, 1, 4});
  EXPECT_EQ(l.find("LCK_M_X")->SignalWaitTime, 3);
  EXPECT_EQ(l.find("LCK_M_X")->SignalWaitTimeDelta, 4);
  // Writing zeros must also drop the 3 and 4 stored by the set() before, which live apart from the
  // main counters.
  l.set(Wait{"LCK_M_X", 7, 0, 1, 0});
  EXPECT_EQ(l.find("LCK_M_X")->SignalWaitTime, 0);
  // Comparing two WaitNames compares pool pointers, so this holds only if both constructors reach
  // the same pooled text.
  EXPECT_TRUE(WaitName("abc") == WaitName(std::string("abc")));
}

TEST(Waits, JsonFormAndRoundTrip) {
  Waits w;
  w.EventTime = Time::fromUnix(1'700'000'000, 500'000'000);
  w.Duration = std::chrono::seconds(60);
  w.Waits.set(Wait{"WRITELOG", 1200, 0, 300, 0});
  w.Waits.set(Wait{"ASYNC_NETWORK_IO", 10, 2, 0, 0});
  // The quote and the angle bracket must be escaped both in the map key and in the entry's own
  // name.
  w.Waits.set(Wait{"Q\"<", 5, 0, 0, 0});
  w.WaitSummary.add("WriteLog", 200);
  w.WaitSummary.add("WriteLog", 100);
  w.WaitSummary.add("<x&y>", 1);
  JsonWriter jw;
  w.writeJson(jw);
  const std::string text = jw.take();
  // The expected text starts after the event time. Entries are sorted, zero counters are left out,
  // the two WriteLog additions give 200 + 100 = 300, and the 60 seconds appear as 60000000000
  // nanoseconds.
  const std::string tail =
      R"("waits":{"ASYNC_NETWORK_IO":{"wait":"ASYNC_NETWORK_IO","wait_time":10,"signal_wait_time":2},)"
      R"("Q\"\u003c":{"wait":"Q\"\u003c","wait_time":5},)"
      R"("WRITELOG":{"wait":"WRITELOG","wait_time":1200,"wait_time_delta":300}},)"
      R"("wait_summary":{"\u003cx\u0026y\u003e":1,"WriteLog":300},"duration":60000000000})";
  EXPECT_NE(text.find(tail), std::string::npos) << text;
  Waits back;
  ASSERT_TRUE(back.readJson(nlohmann::json::parse(text)));
  EXPECT_TRUE(back == w);
  JsonWriter jw2;
  back.writeJson(jw2);
  EXPECT_EQ(jw2.str(), text);
  // Case-insensitive keys, unknown keys ignored.
  Waits ci;
  ASSERT_TRUE(ci.readJson(nlohmann::json::parse(
      R"({"EVENT_TIME":"2024-01-01T00:00:00Z","extra":1,"Waits":{"A":{"Wait":"A","WAIT_TIME":3}}})")));
  EXPECT_EQ(ci.Waits.find("A")->WaitTime, 3);
  // A bad snapshot leaves the record unchanged.
  EXPECT_FALSE(ci.readJson(nlohmann::json::parse(R"({"waits":{"A":{"wait_time":"x"}}})")));
  // The 3 from the earlier read is still there, so a failing read must neither clear the list nor
  // fill part of it.
  EXPECT_EQ(ci.Waits.find("A")->WaitTime, 3);
}

TEST(WaitRing, AgeFilterAndNewest) {
  const Time now = Time::fromUnix(1'800'000'000);
  WaitRing r;
  EXPECT_TRUE(r.ValuesAt(now).empty());
  EXPECT_FALSE(r.GetNewest().second);
  r.Enqueue(snapshot(now.add(-minutes(120)), {}));
  r.Enqueue(snapshot(now.add(-minutes(61)), {}));  // exactly at the limit: too old
  // Age matters only when reading: both old snapshots still occupy slots, and GetNewest returns
  // the newest one although ValuesAt leaves it out.
  EXPECT_EQ(r.Len(), 2);
  EXPECT_TRUE(r.ValuesAt(now).empty());
  EXPECT_TRUE(r.GetNewest().second);
  r.Enqueue(snapshot(now.add(-minutes(60)), {}));
  EXPECT_EQ(r.ValuesAt(now).size(), 1u);
}

TEST(WaitRing, GetTopGroups) {
  const Time now = Time::fromUnix(1'800'000'000);
  WaitRing r;
  r.Enqueue(snapshot(now.add(-minutes(90)), {{"Old", 1000}}));
  r.Enqueue(snapshot(now.add(-minutes(2)), {{"Lock", 10}, {"Zero", 0}, {"Disk IO", 5}}));
  r.Enqueue(snapshot(now.add(-minutes(1)), {{"Disk IO", 5}, {"Zero", 0}, {"CPU Wait", 30}}));
  auto top = r.GetTopGroupsAt(now);
  ASSERT_TRUE(top);
  // Old lies outside the 61 minutes and Zero sums to 0, so neither appears. Disk IO reaches 5 + 5
  // = 10 and ties with Lock, and the tie comes out in name order.
  EXPECT_EQ(top->SortedKeys, (std::vector<std::string>{"CPU Wait", "Disk IO", "Lock"}));
  EXPECT_EQ(top->BaseMap.at("Disk IO"), 10);
  EXPECT_FALSE(top->BaseMap.contains("Zero"));
  EXPECT_FALSE(top->BaseMap.contains("Old"));
}

TEST(WaitRing, RawJsonRoundTripWithNullSlots) {
  WaitRing r;
  EXPECT_EQ(*r.MarshalJSON(), R"({"buffer":null,"head":0,"tail":0})");
  // Two more snapshots than the 60 slots: numbers 60 and 61 overwrite slots 0 and 1. The newest
  // then sits in slot 1 and the oldest left in slot 2, which are the head and tail expected below.
  for (int i = 0; i < 62; ++i) {
    Waits w = snapshot(Time::fromUnix(1'700'000'000 + 60 * i), {{"Lock", i}});
    w.Waits.set(Wait{"LCK_M_X", i * 100, 0, i, 0});
    r.Enqueue(std::move(w));
  }
  const std::string text = *r.MarshalJSON();
  WaitRing back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_TRUE(back == r);
  EXPECT_EQ(back.head(), 1);
  EXPECT_EQ(back.tail(), 2);
  EXPECT_EQ(*back.MarshalJSON(), text);

  WaitRing partial;
  // One snapshot leaves the remaining slots empty; they are written as null and must still be
  // empty after reading.
  partial.Enqueue(snapshot(Time::fromUnix(1), {}));
  const std::string p = *partial.MarshalJSON();
  const auto j = nlohmann::json::parse(p);
  EXPECT_TRUE(j["buffer"][1].is_null());
  WaitRing pback;
  ASSERT_TRUE(pback.UnmarshalJSON(p));
  EXPECT_EQ(*pback.MarshalJSON(), p);
  EXPECT_TRUE(partial.MarshalJSONIndent()->starts_with("{\n    \"buffer\": [\n"));
}

std::string jsonOf(const Waits& w) {
  JsonWriter jw;
  w.writeJson(jw);
  return jw.take();
}

// A packed list reads back exactly what was set, whatever the values: the
// columns store distances from their smallest value in as few bytes as
// the range needs, so the edges are equal values, negatives and the full
// 64-bit range.
TEST(WaitList, PackedFormKeepsEveryValue) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    std::vector<Wait> waits;
  };
  // The cases differ in column width. The typical wait times span 98,765,432,094 and need 5 bytes,
  // their deltas span 60,000 and need 2. The negative deltas span 70,012 and need 3. The full
  // range spans 2^64 - 1, which does not fit a signed 64-bit value, so distances have to be
  // unsigned.
  const std::vector<Case> cases = {
      {"one entry", {{"WRITELOG", 1200, 0, 300, 0}}},
      {"all equal, no bytes",
       {{"A_WAIT", 5, 0, 0, 0}, {"B_WAIT", 5, 0, 0, 0}, {"C_WAIT", 5, 0, 0, 0}}},
      {"typical",
       {{"CXPACKET", 98'765'432'101, 0, 60'000, 0},
        {"LCK_M_X", 7, 0, 0, 0},
        {"PAGEIOLATCH_SH", 3'000'000, 0, 1, 0},
        {"SOS_SCHEDULER_YIELD", 255, 0, 256, 0}}},
      {"negatives", {{"NEG_A", -5, 0, -70'000, 0}, {"NEG_B", 300, 0, 12, 0}}},
      {"full range",
       {{"EDGE_MIN", kMin, 0, kMax, 0}, {"EDGE_MAX", kMax, 0, kMin, 0}, {"EDGE_ZERO", 0, 0, 0, 0}}},
      {"rare counters and a differing inner name",
       {{"SIGNAL", 10, 4, 2, 1}, {"PLAIN", 11, 0, 3, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Waits built;
    built.EventTime = Time::fromUnix(1'700'000'000);
    for (const Wait& w : c.waits) built.Waits.set(w);
    // The case is picked by the start of its label, so renaming the label would silently drop this
    // entry. Its key KEY differs from its inner name INNER, and packing must keep both.
    if (std::string_view(c.what).starts_with("rare")) {
      built.Waits.set(WaitName("KEY"), Wait{"INNER", 1, 0, 0, 0});
    }
    Waits packed = built;
    packed.compact();
    ASSERT_TRUE(packed.Waits.packed());
    EXPECT_FALSE(built.Waits.packed());
    EXPECT_TRUE(packed == built);
    ASSERT_EQ(packed.Waits.size(), built.Waits.size());
    for (size_t i = 0; i < built.Waits.size(); ++i) {
      EXPECT_EQ(packed.Waits.keyAt(i), built.Waits.keyAt(i));
      EXPECT_TRUE(packed.Waits.at(i) == built.Waits.at(i)) << built.Waits.keyAt(i);
      EXPECT_TRUE(*packed.Waits.find(built.Waits.keyAt(i)) == built.Waits.at(i));
    }
    EXPECT_FALSE(packed.Waits.find("NOT_THERE"));
    EXPECT_EQ(jsonOf(packed), jsonOf(built));
    Waits back;
    ASSERT_TRUE(back.readJson(nlohmann::json::parse(jsonOf(packed))));
    EXPECT_TRUE(back.Waits.packed());
    EXPECT_TRUE(back == built);

    // A wait type that appears later and a changed one: set() on a packed
    // list unpacks it, and packing again keeps both.
    const Waits original = built;
    // This copy shares the name list and counter bytes with `packed`, so unpacking must not write
    // into them.
    Waits more = packed;
    built.Waits.set(Wait{"AAA_NEW_TYPE", 42, 0, 7, 0});
    more.Waits.set(Wait{"AAA_NEW_TYPE", 42, 0, 7, 0});
    // Replaces the first wait with -1 and zeros, which changes the column range and, in the rare
    // counters case, removes the signal counters of SIGNAL.
    built.Waits.set(Wait{c.waits[0].Wait, -1, 0, 0, 0});
    more.Waits.set(Wait{c.waits[0].Wait, -1, 0, 0, 0});
    more.compact();
    EXPECT_TRUE(more == built);
    EXPECT_EQ(more.Waits.keyAt(0), "AAA_NEW_TYPE");
    EXPECT_EQ(jsonOf(more), jsonOf(built));
    EXPECT_TRUE(packed == original);  // the copy it was unpacked from is untouched
  }
}

TEST(WaitList, ListsOfTheSameNamesShareOneNameList) {
  auto list = [](std::vector<std::string> names, int64_t t) {
    WaitList l;
    for (const auto& n : names) l.set(Wait{n, t++, 0, 0, 0});
    l.compact();
    return l;
  };
  // Lists held elsewhere in the process count too, so only differences from this value are
  // checked.
  const size_t before = WaitList::sharedNameLists();
  WaitList a = list({"SHARE_A", "SHARE_B", "SHARE_C"}, 1);
  WaitList b = list({"SHARE_C", "SHARE_B", "SHARE_A"}, 100);  // same names, other order
  EXPECT_EQ(WaitList::sharedNameLists(), before + 1);
  // SHARE_A is third in the given order and gets 100 + 2; sorting the names must carry the
  // counters along.
  EXPECT_EQ(b.find("SHARE_A")->WaitTime, 102);
  WaitList c = list({"SHARE_A", "SHARE_B"}, 1);
  WaitList d = list({"SHARE_A", "SHARE_B", "SHARE_C", "SHARE_D"}, 1);
  // A shorter and a longer list with the same first names share nothing: only an identical name
  // list is reused.
  EXPECT_EQ(WaitList::sharedNameLists(), before + 3);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  {
    WaitList gone = list({"SHARE_GONE"}, 1);
    EXPECT_EQ(WaitList::sharedNameLists(), before + 4);
  }
  EXPECT_EQ(WaitList::sharedNameLists(), before + 3);  // freed with its last list
}

TEST(WaitRing, KeepsSnapshotsPacked) {
  Waits w = snapshot(Time::fromUnix(1'700'000'000), {{"Lock", 3}});
  w.Waits.set(Wait{"LCK_M_X", 500, 0, 3, 0});
  w.Waits.set(Wait{"WRITELOG", 20, 0, 0, 0});
  const Waits plain = w;
  WaitRing r;
  // The shared snapshot takes the Ptr overload, which stores a packed copy; the moved one below is
  // packed in place.
  r.Enqueue(std::make_shared<const Waits>(w));  // shared, not yet packed
  r.Enqueue(std::move(w));
  for (const auto& snap : r.ValuesAt(Time::fromUnix(1'700'000'100))) {
    EXPECT_TRUE(snap->Waits.packed());
    EXPECT_TRUE(*snap == plain);
  }
  EXPECT_EQ(r.Len(), 2);

  // A packed snapshot keeps no built array (24 bytes a type on its own):
  // its name list (8 bytes a type, not shared here) and a few bytes of
  // counters per type.
  Waits big;
  // Wait times span 299 * 9,973 = 2,981,927 and take 3 bytes, deltas span 299 and take 2. With 8
  // bytes for the name that is 13 bytes a type, or 3,900 in all, which leaves 900 of the 4,800
  // allowed below for the record itself.
  for (int i = 0; i < 300; ++i) {
    big.Waits.set(Wait{"BIG_" + std::to_string(i), 1'000'000'000LL + i * 9'973, 0, i, 0});
  }
  r.Enqueue(std::move(big));
  const auto newest = r.GetNewest().first;
  EXPECT_EQ(newest->Waits.size(), 300u);
  EXPECT_LT(newest->memoryBytes(), 300u * 16);
}

}  // namespace
}  // namespace tolvane
