// Disk I/O on the big poll and the on-demand views, against a simulated
// instance reached through unixODBC and FreeTDS.
#include "fleet/activity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "collect/bucket/writer.h"
#include "collect/wait_mapping.h"
#include "fleet/poll.h"
#include "simsql/activity.h"
#include "simsql/testing.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Gives each test its own scratch directory, simulated instance and server record. SetUp also sets
// process-wide state again (exe directory, wait mappings, waits bucket, poll timings), so that a
// test does not depend on the one before. Tests work on copies of the record taken with rec().
class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. Removing the directory first clears what
    // an earlier run with the same name left.
    dir_ = fs::temp_directory_path() /
           ("activity_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cache");
    setExeDirForTest(dir_);
    WAIT_MAPPINGS.reset();
    WAIT_MAPPINGS.setBaseWaitMapping();
    ASSERT_TRUE(globalWaitsBucket.Start((dir_ / "cache").string(), "waits"));
    pollTimings() = PollTimings{};
    w_ = std::make_shared<SqlServerWrapper>();
    w_->MapKey = "7a2c0d4e-0000-4000-8000-00000000001" + std::to_string(::getpid() % 10);
    w_->ConnectionType = "odbc";
    w_->ConnectionString = sql_.connectionString();
    simsql::ActivityScenario a;
    a.fileStats = rates_;
    sql_->scenario().setActivity(std::make_shared<const simsql::ActivityScenario>(a));
  }
  void TearDown() override { fs::remove_all(dir_); }

  SqlServer rec() const { return w_->CloneSqlServer(); }
  void ageBigPoll() {
    // Moves the last big poll 60 s back so that the next newpoll counts as a big one without a
    // real wait. The instance's own clock is separate and moves with scenario().advance.
    std::unique_lock lock(w_->RWMutex);
    w_->LastBigPoll = w_->LastBigPoll.add(-seconds(60));
  }
  void fail(std::set<std::string> views) {
    // Builds a whole new scenario, so the views named here replace those of an earlier call, and
    // fail({}) ends all failures. The rates are set again, or the file counters would lose them.
    simsql::ActivityScenario a;
    a.fileStats = rates_;
    a.failing = std::move(views);
    sql_->scenario().setActivity(std::make_shared<const simsql::ActivityScenario>(a));
  }

  const simsql::FileStatsRates rates_{600, 6'000'000, 1200, 120, 1'200'000, 360};
  simsql::testing::TestInstance sql_;
  fs::path dir_;
  std::shared_ptr<SqlServerWrapper> w_;
};

TEST_F(ActivityTest, TwoBigPollsGiveTheSimulatedRates) {
  ASSERT_TRUE(pollHooks().getDiskIO);
  newpoll(*w_, false);
  SqlServer s = rec();
  ASSERT_EQ(s.LastPollError, "");
  EXPECT_GT(s.DiskIO.SampleMS, 0);
  EXPECT_GT(s.DiskIO.Reads, 0);
  // No previous reading: the delta covers the time since the instance started.
  EXPECT_EQ(s.DiskIODelta.SampleMS, s.DiskIO.SampleMS);
  const diskio::VirtualFileStats first = s.DiskIO;

  sql_->scenario().advance(seconds(60));
  ageBigPoll();
  newpoll(*w_, false);
  s = rec();
  ASSERT_EQ(s.LastPollError, "");
  const diskio::VirtualFileStats& d = s.DiskIODelta;
  // The simulated clock moved 60 s; the time the test itself took between the polls comes on top,
  // hence a range and not an exact value.
  EXPECT_GE(d.SampleMS, 60'000);
  EXPECT_LT(d.SampleMS, 70'000);
  EXPECT_EQ(d.CaptureTime, s.DiskIO.CaptureTime);
  EXPECT_EQ(d.Reads, s.DiskIO.Reads - first.Reads);
  diskio::VirtualFileStats total;
  // Adding the delta to an empty value gives rates, so Reads is compared with 600 and not with the
  // roughly 36,000 reads of 60 s.
  total.Add(d);
  // Per-second rates over whole seconds: the simulated rates, within 2 %.
  EXPECT_NEAR(static_cast<double>(total.Reads), 600, 12);
  EXPECT_NEAR(static_cast<double>(total.ReadBytes), 6e6, 12e4);
  EXPECT_NEAR(static_cast<double>(total.Writes), 120, 3);
  EXPECT_NEAR(static_cast<double>(total.WriteBytes), 1.2e6, 24e3);
  // The delta itself holds totals, so the stall is scaled by hand: 72,000 over 60,000 ms gives
  // 72,000 × 1000 / 60,000 = 1200.
  EXPECT_NEAR(static_cast<double>(d.ReadStall) * 1000 / static_cast<double>(d.SampleMS), 1200, 25);

  std::ifstream in(dir_ / "cache" / ("server." + s.MapKey + ".json"));
  std::stringstream cache;
  cache << in.rdbuf();
  EXPECT_NE(cache.str().find("\"disk_io_delta\":{\"capture_time\""), std::string::npos);
  auto back = SqlServer::fromJson(cache.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DiskIODelta, d);
  EXPECT_EQ(back->DiskIO, s.DiskIO);

  // A restarted instance: the delta is all zero.
  sql_->restart();
  ageBigPoll();
  newpoll(*w_, false);
  s = rec();
  ASSERT_EQ(s.LastPollError, "");
  EXPECT_EQ(s.DiskIODelta, diskio::VirtualFileStats{});
  EXPECT_LT(s.DiskIO.SampleMS, first.SampleMS);
}

TEST_F(ActivityTest, FailedDiskReadKeepsTheRecord) {
  newpoll(*w_, false);
  const SqlServer before = rec();
  ASSERT_EQ(before.LastPollError, "");
  fail({"fileStats"});
  sql_->scenario().advance(seconds(60));
  // The direct call shows the failure as a status; the poll that follows must record it in
  // LastPollError under the step's name and leave both readings as they were.
  EXPECT_FALSE(getDiskIO(*w_));
  ageBigPoll();
  newpoll(*w_, false);
  const SqlServer after = rec();
  EXPECT_EQ(after.LastPollError.rfind("getDiskIO: ", 0), 0u) << after.LastPollError;
  EXPECT_EQ(after.DiskIO, before.DiskIO);
  EXPECT_EQ(after.DiskIODelta, before.DiskIODelta);
}

TEST_F(ActivityTest, ReadersLeaveTheRecordUnchanged) {
  newpoll(*w_, false);
  const SqlServer before = rec();
  ASSERT_EQ(before.LastPollError, "");

  auto sessions = GetActiveSessions(*w_);
  ASSERT_TRUE(sessions) << sessions.error().text();
  ASSERT_FALSE(sessions->empty());
  for (const auto& x : *sessions) {
    EXPECT_EQ(x.RunTimeText, secondsToShortString(x.RunTimeSeconds));
    EXPECT_NE(StartTimeString(x), "");
  }
  EXPECT_TRUE(getXESessions(*w_));
  EXPECT_FALSE(getQueryStats(*w_).err);
  EXPECT_FALSE(getTableSizes(*w_, "Sales").err);

  fail({"sessions", "xe", "queryStats", "tables"});
  EXPECT_FALSE(GetActiveSessions(*w_));
  EXPECT_FALSE(getXESessions(*w_));
  auto stats = getQueryStats(*w_);
  EXPECT_TRUE(stats.err);
  bool logged = false;
  // The reader only returns its error, so the log line is looked for in the global ring log, by
  // its prefix.
  for (const auto& e : GLOBAL_RINGLOG.NewestValues())
    logged = logged || e.Message.rfind("Error running query: ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(getTableSizes(*w_, "Sales").err);

  // A stuck instance: each reader returns its error at its limit.
  fail({});
  // The limits are shared by the whole process, so they are saved here and put back after the slow
  // calls.
  const activity::Limits saved = activity::limits();
  activity::limits() = {milliseconds(200), milliseconds(200), milliseconds(200), milliseconds(200)};
  sql_->setDelay(seconds(2));
  const auto start = std::chrono::steady_clock::now();
  auto slow = GetActiveSessions(*w_);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().text().find("no answer within 200ms"), std::string::npos);
  EXPECT_TRUE(getTableSizes(*w_, "Sales").err);
  // Two calls that stop at 200 ms take about 0.4 s; a single one that waited for the answer would
  // already need 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(2));
  activity::limits() = saved;
  sql_->clearFaults();
  // Waits as long as the delay, so that an answer still on its way has had time to arrive before
  // the record is compared.
  std::this_thread::sleep_for(seconds(2));

  EXPECT_TRUE(rec() == before);

  // No handle yet (before the first poll): an error, not a crash.
  SqlServerWrapper fresh;
  EXPECT_FALSE(GetActiveSessions(fresh));
  EXPECT_TRUE(getTableSizes(fresh, "x").err);
}

}  // namespace
}  // namespace tolvane
