/*
 * Checks deltas, rates and readings of the file I/O counters. The Sub and Add tests use hand-made
 * readings and compare whole records, so fields that must stay untouched are checked too. The last
 * test uses a test instance, and its steps build on each other: a first reading, one after time
 * moves on, one after a restart, and a failing statement.
 */
#include "collect/diskio/diskio.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "simsql/testing.h"

namespace tolvane::diskio {
namespace {

const Time kT0 = Time::fromUnix(1'700'000'000);
const Time kT1 = Time::fromUnix(1'700'000'060);

// The arguments follow the field order of VirtualFileStats, as the aggregate initialization needs;
// the final 0 is StallMS.
VirtualFileStats reading(Time at, int64_t ms, int64_t reads, int64_t readBytes, int64_t readStall,
                         int64_t writes, int64_t writeBytes, int64_t writeStall) {
  return VirtualFileStats{at, ms, reads, readBytes, readStall, writes, writeBytes, writeStall, 0};
}

// The table's cases are measured against the same prev. In "normal", 160,000 - 100,000 ms gives
// 60,000 and 1600 - 1000 reads give 600. In "read bytes down" the fall from 8,000,000 to 7,000,000
// clears all four volumes, yet the read stall stays at 400 - 500 = -100.
TEST(DiskIO, Sub) {
  const VirtualFileStats prev = reading(kT0, 100'000, 1000, 8'000'000, 500, 400, 3'000'000, 90);
  struct Case {
    const char* name;
    VirtualFileStats cur;
    bool reset;
    VirtualFileStats want;
  };
  const Case cases[] = {
      {"normal", reading(kT1, 160'000, 1600, 9'000'000, 800, 460, 3'600'000, 99), false,
       reading(kT1, 60'000, 600, 1'000'000, 300, 60, 600'000, 9)},
      {"reset flag", reading(kT1, 160'000, 1600, 9'000'000, 800, 460, 3'600'000, 99), true, {}},
      {"restart: counter went back", reading(kT1, 20'000, 10, 80'000, 1, 4, 30'000, 1), false, {}},
      {"counter did not move",
       reading(kT1, 100'000, 1600, 9'000'000, 800, 460, 3'600'000, 99),
       false,
       {}},
      {"reads down while writes up: volumes 0, stalls kept",
       reading(kT1, 160'000, 900, 9'000'000, 700, 500, 3'900'000, 120), false,
       reading(kT1, 60'000, 0, 0, 200, 0, 0, 30)},
      {"read bytes down", reading(kT1, 160'000, 1600, 7'000'000, 400, 460, 3'600'000, 99), false,
       reading(kT1, 60'000, 0, 0, -100, 0, 0, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cur.Sub(prev, c.reset), c.want);
  }
  // The first reading after start without a cached one covers everything.
  const VirtualFileStats first = reading(kT1, 5000, 7, 70, 1, 3, 30, 2);
  // SampleMS 5000 is above the 0 of the empty record, so the counters are reduced by 0.
  EXPECT_EQ(first.Sub(VirtualFileStats{}, false), first);
}

// The total starts at 1, 2, 3 and 4, which tells adding from overwriting, and the stalls of 77 and
// 88 must not reach it. At 60,500 ms the divisor is 60: 600 reads add 10 and 1210 written bytes
// add 20.
TEST(DiskIO, AddPerSecondRates) {
  struct Case {
    int64_t sampleMS;
    VirtualFileStats want;
  };
  const Case cases[] = {
      {999, reading({}, 0, 1, 2, 0, 3, 4, 0)},  // under a second: nothing
      {0, reading({}, 0, 1, 2, 0, 3, 4, 0)},
      {-5000, reading({}, 0, 1, 2, 0, 3, 4, 0)},
      {1000, reading({}, 0, 1 + 600, 2 + 6000, 0, 3 + 121, 4 + 1210, 0)},
      {60'500, reading({}, 0, 1 + 10, 2 + 100, 0, 3 + 2, 4 + 20, 0)},  // 60 whole seconds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sampleMS);
    VirtualFileStats total = reading({}, 0, 1, 2, 0, 3, 4, 0);
    total.Add(reading(kT1, c.sampleMS, 600, 6000, 77, 121, 1210, 88));
    EXPECT_EQ(total, c.want);
  }
}

TEST(DiskIO, GetFileStatsFromInstance) {
  simsql::testing::TestInstance sql;
  auto db = db::DB::open(sql.connectionString());
  ASSERT_TRUE(db);
  const Time before = Time::now();
  auto a = GetFileStats(**db);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->CaptureTime.before(before));
  EXPECT_GT(a->SampleMS, 0);
  EXPECT_GT(a->Reads, 0);
  EXPECT_GT(a->WriteBytes, 0);
  EXPECT_EQ(a->StallMS, 0);

  sql->scenario().advance(std::chrono::seconds(30));
  auto b = GetFileStats(**db);
  ASSERT_TRUE(b);
  EXPECT_GE(b->SampleMS - a->SampleMS, 30'000);
  EXPECT_GT(b->Reads, a->Reads);

  sql->restart();  // counters start again
  auto c = GetFileStats(**db);
  ASSERT_TRUE(c);
  EXPECT_LT(c->SampleMS, b->SampleMS);
  // The lower counter alone is enough for an empty delta; the reset flag is not set.
  EXPECT_EQ(c->Sub(*b, false), VirtualFileStats{});

  // The name occurs in kFileStatsQuery, and the error text has to come through GetFileStats.
  sql->failStatement("dm_io_virtual_file_stats", 297, "no permission");
  auto d = GetFileStats(**db);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("no permission"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::diskio
