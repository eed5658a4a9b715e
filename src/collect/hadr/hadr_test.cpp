/*
 * Checks the health test, the classification, the table and the reading of groups. The pure
 * functions get records from group(), which are dated relative to the fixed kNow, so their results
 * do not depend on the clock. The GetAGListTest fixture instead runs the real statements against a
 * simulated instance, whose two handlers return fixed rows. A query counter and a failure switch
 * in the fixture let the tests see how often the replicas are fetched and what a failure there
 * produces.
 */
#include "collect/hadr/hadr.h"

#include <gtest/gtest.h>

#include "collect/hadr/statements.h"
#include "db/db.h"
#include "simsql/testing.h"

namespace tolvane::hadr {
namespace {
using simsql::Call;
using simsql::Cell;
using simsql::Column;
using simsql::Reply;
using simsql::ResultSet;
using simsql::SqlType;
using std::chrono::seconds;

const Time kNow = *parseRFC3339("2024-06-01T12:00:00Z");

// The send queue is split over two replicas so that a result is right only if the queues are
// summed. Subtracting the first half keeps an odd kilobyte: 1,023 KB become 511 and 512. The redo
// queue sits on the first replica alone.
AG group(int64_t sendKB, int64_t redoKB, bool healthy = true, Duration age = seconds(10)) {
  AG ag;
  ag.Name = "AG1";
  ag.isHealthy = healthy;
  ag.PollTime = kNow.add(-age);
  ag.Replicas.resize(2);
  ag.Replicas[0].SendQueue = sendKB / 2;
  ag.Replicas[0].RedoQueue = redoKB;
  ag.Replicas[1].SendQueue = sendKB - sendKB / 2;
  return ag;
}

TEST(Hadr, HealthAgesOutAt300Seconds) {
  EXPECT_TRUE(group(0, 0, true, seconds(299)).IsHealthyAt(kNow));
  // The comparison is strict, so an age of exactly 300 seconds is already too old.
  EXPECT_FALSE(group(0, 0, true, seconds(300)).IsHealthyAt(kNow));
  EXPECT_FALSE(group(0, 0, false, seconds(1)).IsHealthyAt(kNow));
}

TEST(Hadr, Classification) {
  struct Case {
    const char* what;
    AG ag;
    int64_t warnMB, alertMB;
    Level want;
  };
  // The limits are compared in whole megabytes. 104,448 KB are 102 MB and pass 100, while 102,400
  // KB are exactly 100 MB and do not. The redo case has 6,143 KB, which truncate to 5 MB and still
  // pass the alert limit of 4.
  const Case cases[] = {
      {"102 MB send queue, alert 0 (no limit), warn 100", group(104'448, 0), 100, 0,
       Level::Warning},
      {"100 MB is not above 100", group(102'400, 0), 100, 0, Level::Normal},
      {"1,023 KB count as 0 MB", group(1'023, 1'023), 1, 0, Level::Normal},
      {"redo queue above alert", group(0, 5 * 1024 + 1023), 1, 4, Level::Alert},
      {"no limits at all", group(1 << 30, 1 << 30), 0, 0, Level::Normal},
      {"unhealthy", group(0, 0, false), 0, 0, Level::Alert},
      {"stale report", group(0, 0, true, seconds(300)), 0, 0, Level::Alert},
      {"warn and alert both passed", group(300 * 1024, 0), 100, 200, Level::Alert},
  };
  for (const Case& c : cases) {
    // The case text is printed on failure, since all cases share this one line.
    EXPECT_EQ(classify(c.ag, c.warnMB, c.alertMB, kNow), c.want) << c.what;
  }
  // Each replica holds 52,224 KB, or 51 MB, so 102 appears only as a sum. The 2,047 KB of redo
  // truncate to 1 MB.
  EXPECT_EQ(queueMB(group(104'448, 2047)), std::make_pair(int64_t{102}, int64_t{1}));
}

TEST(Hadr, TableReplacesReportsAndKeepsOthers) {
  Table t;
  AG a = group(0, 0);
  a.GUID = "G1";
  AG b = group(0, 0);
  b.GUID = "G2";
  t.store({{"G1", a}, {"G2", b}});
  auto before = t.entries();
  a.Health = "NOT_HEALTHY";
  // Only G1 is passed this time, so G2 has to survive from the first store.
  t.store({{"G1", a}});
  auto after = t.entries();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at("G1")->Health, "NOT_HEALTHY");
  EXPECT_EQ(before.at("G1")->Health, "");  // an earlier copy keeps its record
  // This compares shared pointers, so it holds only if both copies refer to the very same G2
  // record, not merely to an equal one.
  EXPECT_EQ(after.at("G2"), before.at("G2"));
}

// Only the last byte is set, so the text form is all zeros except for its final digits, which the
// tests use as map keys.
simsql::Guid guid(uint8_t last) {
  simsql::Guid g{};
  g[15] = last;
  return g;
}

// GetAGList against a simulated instance: only groups this instance is
// primary for, each with its own replicas as the instance orders them, all
// read with one replicas statement, and failures labelled by their step.
class GetAGListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql_->addHandler(kGroupsQuery, [](const Call&) {
      ResultSet rs;
      rs.columns = {{"name", SqlType::NVarChar, 128},
                    {"primary_replica", SqlType::NVarChar, 128},
                    {"primary_recovery_health_desc", SqlType::NVarChar, 60},
                    {"synchronization_health_desc", SqlType::NVarChar, 60},
                    {"group_id", SqlType::UniqueIdentifier, 0}};
      rs.rows.push_back({std::string("AG1"), std::string("SQLA"), std::string("ONLINE"),
                         std::string("HEALTHY"), guid(1)});
      rs.rows.push_back({std::string("AG2"), std::string("SQLB"), std::string("ONLINE"),
                         std::string("HEALTHY"), guid(2)});
      // "(NULL)" is ordinary text here, as the statement's COALESCE would deliver it. The partial
      // health must not count as healthy.
      rs.rows.push_back({std::string("(NULL)"), std::string("SQLA"), std::string("(NULL)"),
                         std::string("PARTIALLY_HEALTHY"), guid(3)});
      // Differs from SQLA only in case, so a comparison that ignores case would wrongly let this
      // group in.
      rs.rows.push_back({std::string("AG4"), std::string("sqla"), std::string("ONLINE"),
                         std::string("HEALTHY"), guid(4)});
      return Reply::table(std::move(rs));
    });
    sql_->addHandler(kGroupReplicasQuery, [this](const Call& c) {
      // Counted before the failure checks, so failed requests are included.
      ++replicaQueries_;
      if (!c.params.empty()) return Reply::fail({50000, 1, 16, "no parameters expected"});
      // Looked up at call time through the captured `this`, so a test can still set the switch
      // after SetUp.
      if (failReplicas_) return Reply::fail({50000, 1, 16, "replicas broke"});
      ResultSet rs;
      // The columns follow the order of kGroupReplicasQuery: six texts, four numbers, then the
      // group id at index 10, where readReplicas looks for it.
      for (const char* n :
           {"ar.replica_server_name", "availability_mode_desc", "failover_mode_desc", "role_desc",
            "connected_state_desc", "synchronization_health_desc"}) {
        rs.columns.push_back(Column{n, SqlType::NVarChar, 60});
      }
      for (int i = 0; i < 4; ++i) rs.columns.push_back(Column{"", SqlType::BigInt, 0});
      rs.columns.push_back(Column{"group_id", SqlType::UniqueIdentifier, 0});
      rs.rows.push_back({std::string("SQLA"), std::string("SYNCHRONOUS_COMMIT"),
                         std::string("AUTOMATIC"), std::string("PRIMARY"), std::string("CONNECTED"),
                         std::string("HEALTHY"), int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0},
                         guid(1)});
      // The four numbers all differ, so two swapped columns would show up in the comparison of the
      // whole record.
      rs.rows.push_back({std::string("SQLC"), std::string("ASYNCHRONOUS_COMMIT"),
                         std::string("MANUAL"), std::string("SECONDARY"),
                         std::string("DISCONNECTED"), std::string("NOT_HEALTHY"), int64_t{2048},
                         int64_t{10}, int64_t{4096}, int64_t{20}, guid(1)});
      // Belongs to AG2, whose primary is another instance, so this row must not turn up under AG1.
      rs.rows.push_back({std::string("SQLB"), std::string("SYNCHRONOUS_COMMIT"),
                         std::string("AUTOMATIC"), std::string("PRIMARY"), std::string("CONNECTED"),
                         std::string("HEALTHY"), int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0},
                         guid(2)});
      rs.rows.push_back({std::string("SQLA"), std::string("SYNCHRONOUS_COMMIT"),
                         std::string("AUTOMATIC"), std::string("PRIMARY"), std::string("CONNECTED"),
                         std::string("HEALTHY"), int64_t{0}, int64_t{0}, int64_t{7}, int64_t{0},
                         guid(3)});
      return Reply::table(std::move(rs));
    });
    auto db = db::DB::open(sql_.connectionString());
    // A fatal assertion leaves SetUp here, before the failed result would be dereferenced.
    ASSERT_TRUE(db);
    db_ = *db;
  }

  // Members are destroyed in reverse order, so `db_` lets go of its database handle before the
  // simulated instance goes away. Keep this one declared first.
  simsql::testing::TestInstance sql_;
  std::shared_ptr<db::DB> db_;
  int replicaQueries_ = 0;
  bool failReplicas_ = false;
};

TEST_F(GetAGListTest, OnlyGroupsThisInstanceIsPrimaryFor) {
  // Taken before the call as a lower bound for the PollTime that GetAGList stamps from the real
  // clock.
  const Time before = Time::now();
  AGList got = GetAGList(*db_, "SQLA");
  ASSERT_FALSE(got.err) << got.err->text();
  ASSERT_EQ(got.groups.size(), 2u) << "AG2 has another primary; AG4 differs in case";
  const AG& ag1 = got.groups.at("00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(ag1.Name, "AG1");
  EXPECT_EQ(ag1.GUID, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(ag1.State, "ONLINE");
  EXPECT_TRUE(ag1.isHealthy);
  EXPECT_FALSE(ag1.PollTime.before(before));
  ASSERT_EQ(ag1.Replicas.size(), 2u);
  // The values follow the member order of Replica. The two `true` values are derived by
  // readReplicas, one from the primary's name and the other from state and health.
  EXPECT_EQ(ag1.Replicas[0], (Replica{"SQLA", true, "SYNCHRONOUS_COMMIT", "AUTOMATIC", "PRIMARY",
                                      "CONNECTED", "HEALTHY", true, 0, 0, 0, 0}));
  EXPECT_EQ(ag1.Replicas[1], (Replica{"SQLC", false, "ASYNCHRONOUS_COMMIT", "MANUAL", "SECONDARY",
                                      "DISCONNECTED", "NOT_HEALTHY", false, 2048, 10, 4096, 20}));
  const AG& unnamed = got.groups.at("00000000-0000-0000-0000-000000000003");
  EXPECT_EQ(unnamed.Name, "(NULL)");
  EXPECT_FALSE(unnamed.isHealthy);
  ASSERT_EQ(unnamed.Replicas.size(), 1u);
  EXPECT_EQ(unnamed.Replicas[0].RedoQueue, 7);
  EXPECT_EQ(replicaQueries_, 1) << "one statement for every group";

  // SQLD is primary for no group, so the counter must stay at the 1 left by the first call.
  EXPECT_TRUE(GetAGList(*db_, "SQLD").groups.empty()) << "secondaries only: nothing";
  EXPECT_EQ(replicaQueries_, 1) << "no replicas asked for when no group is this instance's";
}

TEST_F(GetAGListTest, FailuresAreReportedWithTheirStep) {
  failReplicas_ = true;
  AGList got = GetAGList(*db_, "SQLA");
  ASSERT_TRUE(got.err);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The outer label is the step and the inner one the query.
  EXPECT_EQ(got.err->text().rfind("ag-get-nodes: query ag details: ", 0), 0u) << got.err->text();
  EXPECT_NE(got.err->text().find("replicas broke"), std::string::npos);
  // The replicas fail at AG1, the first matching row, before any group has been stored.
  EXPECT_TRUE(got.groups.empty());

  // The replicas switch is still on, but the group statement fails first, so the label changes to
  // "query-ag".
  sql_->failStatement("sys.availability_groups ag", 50000, "no hadr");
  got = GetAGList(*db_, "SQLA");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text().rfind("query-ag: ", 0), 0u) << got.err->text();
  EXPECT_TRUE(got.groups.empty());
}

}  // namespace
}  // namespace tolvane::hadr
