// Databases, backups, snapshots, availability groups and mirroring end to
// end: a small simulated fleet pinned by a scenario file, reached through
// unixODBC and FreeTDS, polled by the real poll cycle with the hooks set.
#include "fleet/database_steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "collect/backup/backup.h"
#include "collect/bucket/writer.h"
#include "collect/hadr/hadr.h"
#include "collect/wait_mapping.h"
#include "fleet/backup_hold.h"
#include "fleet/poll.h"
#include "fleet/server_list.h"
#include "simsql/testing.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Three instances: SQLA is primary of AGX (with SQLB) and principal of the
// mirrored Ledger; SQLB is primary of AGY, takes the backups of AGX's
// Orders database (lower-case type letters, a differential newer than the
// full backup) and holds Ledger's mirror; SQLC has 1,000,001 history rows.
constexpr const char* kScenario = R"({
  "productVersion": "15.0.4153.1",
  "availabilityGroups": [
    {"name": "AGX", "id": "11111111-2222-3333-4444-555555555555", "primary": "SQLA",
     "health": "HEALTHY",
     "replicas": [
       {"server": "SQLB", "sendQueueKB": 104448, "sendRateKBs": 10, "redoQueueKB": 2048,
        "redoRateKBs": 20},
       {"server": "SQLA"}]},
    {"name": null, "id": "99999999-2222-3333-4444-555555555555", "primary": "SQLB",
     "health": "NOT_HEALTHY", "replicas": [{"server": "SQLB"}, {"server": "SQLA"}]}
  ],
  "instances": [
    {"serverName": "SQLA",
     "databases": [
       {"id": 1, "name": "master", "recovery": "SIMPLE", "dataKB": 6144, "logKB": 2048},
       {"id": 2, "name": "tempdb", "recovery": "SIMPLE", "dataKB": 65536, "logKB": 8192},
       {"id": 5, "name": "Sales", "dataKB": 1048576, "logKB": 262144},
       {"id": 6, "name": "Orders", "group": "AGX", "dataKB": 100, "logKB": 50},
       {"id": 7, "name": "Hr", "recovery": "SIMPLE", "collation": null, "compatibility": null},
       {"id": 8, "name": "NewDb", "recovery": "BULK_LOGGED"},
       {"id": 9, "name": "Incoming", "state": "RESTORING"},
       {"id": 10, "name": "Old", "state": "OFFLINE", "recovery": "SIMPLE"},
       {"id": 11, "name": "Ledger",
        "mirroring": {"guid": "AAAAAAAA-0000-0000-0000-000000000001", "role": 1, "state": 4,
                      "safety": 2, "partner": "TCP://sqlb:5022", "witness": "TCP://w:5022",
                      "witnessState": 2, "sendQueueKB": 5}},
       {"id": 12, "name": "Sales_snap_b", "snapshotOf": "Sales", "snapshotBytes": 4096,
        "createdDaysAgo": 0.5},
       {"id": 13, "name": "Sales_snap_a", "snapshotOf": "Sales", "createdDaysAgo": 1}
     ],
     "backups": [
       {"database": "master", "type": "D", "ageMinutes": 60, "device": "m.bak"},
       {"database": "Sales", "type": "D", "ageMinutes": 600, "device": "sales.bak"},
       {"database": "Sales", "type": "D", "ageMinutes": 3000, "device": "sales-old.bak"},
       {"database": "Sales", "type": "L", "ageMinutes": 20, "device": "sales.trn"},
       {"database": "Orders", "type": "D", "ageMinutes": 14400, "device": "orders-a.bak"},
       {"database": "Hr", "type": "D", "ageMinutes": 2400, "device": "hr.bak"},
       {"database": "Ledger", "type": "D", "ageMinutes": 60, "device": "l.bak"},
       {"database": "Ledger", "type": "L", "ageMinutes": 61, "device": "l.trn"},
       {"database": "Dropped", "type": "D", "ageMinutes": 1, "device": "x.bak"}
     ]},
    {"serverName": "SQLB",
     "databases": [
       {"id": 1, "name": "master", "recovery": "SIMPLE"},
       {"id": 6, "name": "Orders", "group": "AGX"},
       {"id": 7, "name": "Ledger", "state": "RESTORING",
        "mirroring": {"guid": "AAAAAAAA-0000-0000-0000-000000000001", "role": 2, "state": 4,
                      "safety": 2, "partner": "TCP://sqla:5022"}}
     ],
     "backups": [
       {"database": "master", "type": "D", "ageMinutes": 60, "device": "mb.bak"},
       {"database": "Orders", "type": "d", "ageMinutes": 1800, "device": "orders-full.bak"},
       {"database": "Orders", "type": "i", "ageMinutes": 120, "device": "orders-diff.bak"},
       {"database": "Orders", "type": "l", "ageMinutes": 10, "device": "orders.trn"}
     ]},
    {"serverName": "SQLC", "availabilityGroups": [],
     "databases": [{"id": 1, "name": "master", "recovery": "SIMPLE"}],
     "backups": [{"database": "master", "type": "D", "ageMinutes": 60, "device": "mc.bak"}],
     "backupHistoryRows": 1000001}
  ]
})";

// Each test gets its own simulated fleet and three wrappers, where index i stands for the
// scenario's instance i: 0 is SQLA, 1 is SQLB and 2 is SQLC. Nothing polls in the background here:
// the tests call newpoll themselves, so the order of those calls decides what one instance can
// know about another.
class DatabaseStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs, and tests within one run, out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("database_steps_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so that no stale cache
    // file is read back.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cache");
    // Paths derived from the executable's folder now lead into the temporary one. This must come
    // before the steps below that may resolve such paths.
    setExeDirForTest(dir_);
    WAIT_MAPPINGS.reset();
    WAIT_MAPPINGS.setBaseWaitMapping();
    ASSERT_TRUE(globalWaitsBucket.Start((dir_ / "cache").string(), "waits"));
    // pollTimings() hands out a reference to shared state, so it is set back to its defaults for
    // each test.
    pollTimings() = PollTimings{};
    installDatabaseHooks();
    {
      // The expected alerts depend on these two limits: 36 hours are 2160 minutes for a full
      // backup, and 60 minutes for a log backup. The scenario's ages lie on both sides of them, so
      // changing either limit means checking the alert table in the first test again.
      std::unique_lock lock(globalConfig.mu);
      globalConfig.config.FullBackupAlertHours = 36;
      globalConfig.config.LogBackupAlertMinutes = 60;
    }
    ASSERT_TRUE(simsql::testing::useFreeTds());
    const fs::path file = dir_ / "scenario.json";
    std::ofstream(file) << kScenario;
    std::string login = "sa", password = "Simsql-Passw0rd";
    auto ids = simsql::readFleetScenarioFile(file.string(), 3, login, password);
    ASSERT_TRUE(ids) << ids.error().text();
    auto fleet = simsql::Fleet::start(simsql::InstanceConfig{}, std::move(*ids));
    ASSERT_TRUE(fleet) << fleet.error().text();
    fleet_ = std::move(*fleet);
    // The wrappers are made in the order of the fleet's instances, which is what lets the tests
    // address a server by index.
    for (size_t i = 0; i < 3; ++i) {
      auto w = std::make_shared<SqlServerWrapper>();
      // The index completes the first group to eight digits, so the keys are distinct; the one for
      // SQLA begins with 00000000. The key also names the server's cache file and its page
      // address.
      w->MapKey = "0000000" + std::to_string(i) + "-0000-4000-8000-" + std::to_string(::getpid());
      w->ConnectionType = "odbc";
      w->ConnectionString =
          simsql::testing::connectionString(fleet_.instances()[i]->port(), "sa", "Simsql-Passw0rd");
      // Starts from the not-polled text, so an empty message later proves that the backups were
      // really read.
      w->BackupMessage = std::string(kBackupsNotPolled);
      // The list and the vector share one wrapper, so whatever a poll through w_ stores is also
      // seen by the code that walks the list.
      list_.Servers[w->MapKey] = w;
      w_.push_back(w);
    }
  }
  void TearDown() override {
    fleet_.stop();
    fs::remove_all(dir_);
  }

  // Returns the record by value: assertions work on a fixed state, and a later poll does not
  // change a copy taken before it.
  SqlServer rec(size_t i) const { return w_[i]->CloneSqlServer(); }
  // Moves the last big poll 60 seconds into the past, so that the next newpoll with false does the
  // big steps again without the test having to wait. The write lock is needed because the field
  // belongs to the shared record.
  void ageBigPoll(size_t i) {
    std::unique_lock lock(w_[i]->RWMutex);
    w_[i]->LastBigPoll = w_[i]->LastBigPoll.add(-seconds(60));
  }
  simsql::Instance& sql(size_t i) { return *fleet_.instances()[i]; }

  fs::path dir_;
  simsql::Fleet fleet_;
  ServerList list_;
  std::vector<std::shared_ptr<SqlServerWrapper>> w_;
};

TEST_F(DatabaseStepsTest, FleetPollFillsRecordsTablesAndCache) {
  // In this order SQLA builds its database list while the table lacks SQLB's backups of Orders.
  // All it has then is its own full backup, 14400 minutes or 240 hours old, which is why SQLA is
  // polled a second time below.
  for (size_t i = 0; i < 3; ++i) newpoll(*w_[i], false);
  // SQLA's first poll ran before SQLB reported the group's backups.
  ageBigPoll(0);
  newpoll(*w_[0], false);

  SqlServer a = rec(0);
  ASSERT_EQ(a.LastPollError, "");
  EXPECT_EQ(a.BackupMessage, "");
  // Every history row counts, including the older backup of Sales and the one of Dropped, which is
  // not in the database list.
  EXPECT_EQ(a.BackupRowCount, 9);
  // The scenario gives SQLA eleven databases; the two snapshots among them go to their own list,
  // which leaves nine.
  ASSERT_EQ(a.Databases.size(), 9u);
  EXPECT_EQ(a.DatabaseCount, 9);
  // Four databases have sizes in the scenario. The other five (Hr, NewDb, Incoming, Old and
  // Ledger) come with 8192 KB each for data and for log, giving 1161316 KB of data and 313394 KB
  // of log. The snapshots add nothing.
  EXPECT_EQ(a.DataSizeKB, 6144 + 65536 + 1048576 + 100 + 5 * 8192);
  EXPECT_EQ(a.LogSizeKB, 2048 + 8192 + 262144 + 50 + 5 * 8192);
  std::string summary = a.DatabaseStateSummary;
  // The order of the items is left open. Commas are put around both the summary and the item so
  // that only a whole item matches: "7 Online" would not be found in "17 Online". The two commas
  // counted afterwards rule out a fourth item.
  for (const char* item : {"7 Online", "1 Restoring", "1 Offline"}) {
    EXPECT_NE(("," + summary + ",").find(std::string(",") + item + ","), std::string::npos)
        << summary;
  }
  EXPECT_EQ(std::count(summary.begin(), summary.end(), ','), 2) << summary;

  // The alert is set exactly on the overdue databases.
  const std::map<std::string, bool> alerts = {
      {"master", false}, {"tempdb", false},   {"Sales", false}, {"Orders", false}, {"Hr", true},
      {"NewDb", true},   {"Incoming", false}, {"Old", false},   {"Ledger", true}};
  // Hr is overdue with a full backup 2400 minutes (40 hours) old, Ledger with a log backup of 61
  // minutes although its full backup is recent, and NewDb has no backup at all. Tempdb, the
  // restoring Incoming and the offline Old have none either, yet raise no alert.
  for (const auto& [name, want] : alerts) {
    // Checked first because operator[] on a map adds a default entry for a missing name, which
    // could pass for a database without an alert.
    ASSERT_TRUE(a.Databases.contains(name)) << name;
    EXPECT_EQ(a.Databases[name].BackupAlert, want) << name;
  }
  const Database& sales = a.Databases["Sales"];
  EXPECT_EQ(sales.DatabaseID, 5);
  EXPECT_EQ(sales.Host, "SQLA");
  EXPECT_EQ(sales.RecoveryModelDesc, "FULL");
  // The scenario sets neither collation nor compatibility level for Sales, so these two values are
  // the simulator's defaults.
  EXPECT_EQ(sales.Collation, "SQL_Latin1_General_CP1_CI_AS");
  EXPECT_EQ(sales.CompatibilityLevel, 160);
  // Sales has two full backups, 600 and 3000 minutes old; the newer one wins.
  EXPECT_EQ(sales.LastBackupDevice, "sales.bak");
  EXPECT_EQ(sales.LastLogBackupDevice, "sales.trn");
  EXPECT_EQ(sales.LastBackupInstance, "SQLA");
  // 600 minutes are 36000 seconds; the tolerance of 120 covers the time between the start of the
  // fleet and the poll.
  EXPECT_NEAR(std::chrono::duration<double>(a.CurrentTime.sub(sales.LastBackup)).count(), 36000,
              120);
  // Both columns are null for Hr and are replaced by these values instead of failing the read.
  EXPECT_EQ(a.Databases["Hr"].Collation, "Unknown");
  EXPECT_EQ(a.Databases["Hr"].CompatibilityLevel, 0);

  // The group's database: host is the group, backups taken on SQLB count on
  // both instances; lower-case letters and the newer differential.
  const Database& orders = a.Databases["Orders"];
  EXPECT_EQ(orders.Host, "AGX");
  // Three backups compete here: SQLA's full one at 14400 minutes, SQLB's full one at 1800 and
  // SQLB's differential at 120. The youngest is shown, whichever instance took it.
  EXPECT_EQ(orders.LastBackupDevice, "orders-diff.bak");
  EXPECT_EQ(orders.LastBackupInstance, "SQLB");
  EXPECT_EQ(orders.LastLogBackupDevice, "orders.trn");
  SqlServer b = rec(1);
  ASSERT_EQ(b.LastPollError, "");
  EXPECT_EQ(b.Databases["Orders"].LastBackupDevice, "orders-diff.bak");
  EXPECT_FALSE(b.Databases["Orders"].BackupAlert);
  EXPECT_FALSE(b.Databases["Ledger"].BackupAlert) << "the mirror is restoring";
  // The lower-case names find the entry stored for AGX and Orders, so the lookup does not depend
  // on case.
  auto entry = backup::backups().Get("agx", "orders");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->FullDevice, "orders-diff.bak");
  EXPECT_FALSE(backup::backups().Get("SQLA", "Dropped")) << "not a database of the instance";

  // Mirroring: title case and priority (witness disconnected, send queue).
  const mirroredDatabase& m = a.Databases["Ledger"].Mirroring;
  EXPECT_TRUE(a.Databases["Ledger"].IsMirrored);
  EXPECT_TRUE(m.IsPrincipal);
  EXPECT_EQ(m.MapKey, a.MapKey);
  EXPECT_EQ(m.ServerName, "SQLA");
  EXPECT_EQ(m.DatabaseName, "Ledger");
  EXPECT_EQ(m.MirrorGUID, "AAAAAAAA-0000-0000-0000-000000000001");
  // The descriptions follow from the scenario's numbers: state 4, role 1, safety 2 and witness
  // state 2.
  EXPECT_EQ(m.MirrorStateDesc, "Synchronized");
  EXPECT_EQ(m.MirrorRoleDesc, "Principal");
  EXPECT_EQ(m.MirrorSafetyDesc, "Full");
  EXPECT_EQ(m.MirrorWitnessStateDesc, "Disconnected");
  EXPECT_EQ(m.Priority, 2);
  EXPECT_EQ(a.Databases["Sales"].Mirroring.Priority, 1);
  // -1 marks a database without mirroring, since 0 is a real mirroring state in SQL Server
  // (suspended).
  EXPECT_EQ(a.Databases["Sales"].Mirroring.MirrorState, -1);

  auto mirrored = getMirroredDatabases(list_);
  ASSERT_EQ(mirrored.size(), 1u) << "the pair is listed once, from its principal";
  const mirroredDatabase& listed = mirrored.begin()->second;
  EXPECT_EQ(listed.ServerName, "SQLA");
  EXPECT_EQ(listed.URL, "/server/" + a.MapKey);
  // Holds because SQLA has not been polled since the copy was taken; the quick polls further down
  // must stay after this check.
  EXPECT_EQ(listed.LastPollTime, a.LastPollTime);

  // Snapshots sorted by name; none on SQLB.
  ASSERT_EQ(a.Snapshots.size(), 2u);
  // The snapshot ids run the other way (12 for b, 13 for a), so this order can only come from
  // sorting by name.
  EXPECT_EQ(a.Snapshots[0].Name, "Sales_snap_a");
  // The scenario gives this snapshot no size, which is reported as 0.
  EXPECT_EQ(a.Snapshots[0].Size, 0);
  EXPECT_EQ(a.Snapshots[1].Name, "Sales_snap_b");
  EXPECT_EQ(a.Snapshots[1].Source, "Sales");
  EXPECT_EQ(a.Snapshots[1].Size, 4096);
  EXPECT_TRUE(b.Snapshots.empty());

  // Availability groups: each reported by its primary only.
  auto groups = hadr::availabilityGroups().entries();
  ASSERT_TRUE(groups.contains("11111111-2222-3333-4444-555555555555"));
  ASSERT_TRUE(groups.contains("99999999-2222-3333-4444-555555555555"));
  const hadr::AG& agx = *groups.at("11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(agx.Name, "AGX");
  EXPECT_EQ(agx.PrimaryReplica, "SQLA");
  EXPECT_TRUE(agx.IsHealthy());
  ASSERT_EQ(agx.Replicas.size(), 2u);
  // The primary stands first although the scenario lists SQLB before SQLA.
  EXPECT_EQ(agx.Replicas[0].Name, "SQLA");
  EXPECT_TRUE(agx.Replicas[0].IsPrimary);
  EXPECT_EQ(agx.Replicas[0].Role, "PRIMARY");
  EXPECT_EQ(agx.Replicas[1].Name, "SQLB");
  EXPECT_EQ(agx.Replicas[1].Role, "SECONDARY");
  EXPECT_EQ(agx.Replicas[1].SendQueue, 104448);
  // The send queue of 104448 KB is 102 MB. The result is a warning even though the group itself
  // reports as healthy.
  EXPECT_EQ(hadr::classify(agx, 100, 0, Time::now()), hadr::Level::Warning);
  // The primary's groups and their replicas come with the poll's opening
  // statements.
  const int64_t requests = sql(0).requestsAnswered();
  const int64_t primaryStatements = sql(0).statementsAnswered();
  newpoll(*w_[0], true);
  EXPECT_EQ(sql(0).requestsAnswered(), requests + 1) << "a primary's quick poll is one round trip";
  // An instance that is primary of no group is not asked for replicas.
  const int64_t otherStatements = sql(2).statementsAnswered();
  const int64_t otherRequests = sql(2).requestsAnswered();
  newpoll(*w_[2], true);
  EXPECT_EQ(sql(2).requestsAnswered(), otherRequests + 1);
  // Both quick polls take one round trip, but SQLA's carries exactly one statement more, the one
  // for the replicas of its groups.
  EXPECT_EQ(sql(0).statementsAnswered() - primaryStatements,
            sql(2).statementsAnswered() - otherStatements + 1);
  EXPECT_EQ(rec(0).LastPollError, "");
  const hadr::AG& agy = *groups.at("99999999-2222-3333-4444-555555555555");
  // The scenario's group name is null, which is stored as this text.
  EXPECT_EQ(agy.Name, "(NULL)");
  EXPECT_EQ(agy.PrimaryReplica, "SQLB");
  EXPECT_FALSE(agy.IsHealthy());

  // Too many history rows: the message, and no backups from that instance.
  SqlServer c = rec(2);
  // A history that is too long does not count as a poll error; it shows only in the backup
  // message.
  EXPECT_EQ(c.LastPollError, "");
  EXPECT_EQ(c.BackupRowCount, 1000001);
  EXPECT_EQ(c.BackupMessage, backup::tooManyRowsMessage(1000001));
  EXPECT_FALSE(backup::backups().Get("SQLC", "master"));
  // The scenario does hold a backup of master only 60 minutes old. The alert is set because that
  // backup never reached the table.
  EXPECT_TRUE(c.Databases["master"].BackupAlert);

  // The cache files carry the new fields and read back the same.
  for (size_t i = 0; i < 3; ++i) {
    SqlServer live = rec(i);
    std::ifstream in(dir_ / "cache" / ("server." + live.MapKey + ".json"));
    std::stringstream ss;
    ss << in.rdbuf();
    auto back = SqlServer::fromJson(ss.str());
    ASSERT_TRUE(back) << back.error().text();
    // Fields are compared one by one, so a new field of the record needs its own line here to be
    // covered.
    EXPECT_EQ(back->Databases, live.Databases);
    EXPECT_EQ(back->Snapshots, live.Snapshots);
    EXPECT_EQ(back->DatabaseStateSummary, live.DatabaseStateSummary);
    EXPECT_EQ(back->DataSizeKB, live.DataSizeKB);
    EXPECT_EQ(back->BackupMessage, live.BackupMessage);
    EXPECT_EQ(back->BackupRowCount, live.BackupRowCount);
    EXPECT_EQ(back->LastBackupPoll, live.LastBackupPoll);
  }
}

TEST_F(DatabaseStepsTest, FailedStatementsKeepPreviousData) {
  newpoll(*w_[0], false);
  const SqlServer before = rec(0);
  ASSERT_EQ(before.LastPollError, "");
  ASSERT_EQ(before.Databases.size(), 9u);

  // The fault is tied to a piece of the statement's text, so rewording the database query means
  // changing this fragment too, or the fault will not strike.
  sql(0).failStatement("from master.sys.databases d", 50000, "databases broke");
  // Without this the next poll could skip the big steps, and the failing statement would not be
  // run.
  ageBigPoll(0);
  newpoll(*w_[0], false);
  SqlServer after = rec(0);
  // rfind with position 0 can match only at the start, so this tests the prefix: the step's name
  // comes first in the error.
  EXPECT_EQ(after.LastPollError.rfind("getDatabases: query: ", 0), 0u) << after.LastPollError;
  EXPECT_EQ(after.Databases, before.Databases);
  EXPECT_EQ(after.DatabaseCount, before.DatabaseCount);
  EXPECT_EQ(after.DataSizeKB, before.DataSizeKB);
  EXPECT_EQ(after.DatabaseStateSummary, before.DatabaseStateSummary);
  EXPECT_EQ(after.LastPollError.find("getsnapshots"), std::string::npos) << after.LastPollError;
  auto names = [](const std::vector<Snapshot>& l) {
    std::vector<std::string> out;
    for (const auto& s : l) out.push_back(s.Name);
    return out;
  };
  EXPECT_EQ(names(after.Snapshots), names(before.Snapshots)) << "the poll went on to the snapshots";

  // A failed count: -1 and the error text; the poll goes on, and the
  // databases' error is gone with their successful read.
  sql(0).clearFaults();
  sql(0).failStatement("select count(*) from cte", 50000, "msdb unavailable");
  {
    std::unique_lock lock(w_[0]->RWMutex);
    // The backup step keeps its own time apart from LastBigPoll. An empty time makes it due again;
    // ageing the big poll alone would not be enough.
    w_[0]->LastBackupPoll = Time();
  }
  ageBigPoll(0);
  newpoll(*w_[0], false);
  after = rec(0);
  EXPECT_EQ(after.LastPollError.rfind("pollBackups: ", 0), 0u) << after.LastPollError;
  EXPECT_EQ(after.LastPollError.find("getDatabases"), std::string::npos) << after.LastPollError;
  EXPECT_EQ(after.BackupRowCount, -1);
  EXPECT_NE(after.BackupMessage.find("msdb unavailable"), std::string::npos);

  // A failing group query is logged and never fails the poll.
  const std::string agx = "11111111-2222-3333-4444-555555555555";
  // Taken by value before the fault is set, so the last check can tell whether the failed read
  // replaced the stored entry.
  const auto reported = hadr::availabilityGroups().entries().at(agx);
  sql(0).clearFaults();
  sql(0).failStatement("from sys.availability_groups ag join", 50000, "hadr broke");
  // A quick poll is enough, as the group query belongs to every poll. It leaves the big steps
  // alone, and so the count's error from the poll before remains although its fault has been
  // lifted.
  newpoll(*w_[0], true);
  EXPECT_EQ(rec(0).LastPollError.rfind("pollBackups: ", 0), 0u)
      << "a quick poll keeps the big poll's error: " << rec(0).LastPollError;
  EXPECT_EQ(rec(0).LastPollError.find("GetAGList"), std::string::npos);
  int logged = 0;
  for (const auto& e : GLOBAL_RINGLOG.NewestValues()) {
    // Adds 1 only if an entry has both the prefix and this test's own error text, so other
    // messages in the shared log are not counted.
    logged += e.Message.starts_with("GetAGList query-ag: ") &&
              e.Message.find("hadr broke") != std::string::npos;
  }
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(hadr::availabilityGroups().entries().at(agx), reported) << "the earlier report stays";
}

// A backup alert is believed once the instance's own backups are read and,
// for a group's database, once every replica in the list has read its own
// (the one that takes the group's backups may come later), or after the
// settle time.
TEST_F(DatabaseStepsTest, BackupAlertsWaitForTheTableToBackThem) {
  const Time start = Time::now();
  // Asks whether the alert of one database is still held back at a given moment. The hold is built
  // anew from the whole list on each call, so it reflects the polls made so far. The time is a
  // parameter, which lets a case jump past the settle time without sleeping.
  auto heldNow = [&](size_t server, const std::string& db, Time at) {
    const BackupHold hold = BackupHold::of(list_.Pointers(), start, at);
    std::shared_lock lock(w_[server]->RWMutex);
    // Reads the live record and not a copy, hence the read lock. at() throws for an unknown
    // database, where operator[] would add one.
    return hold.held(*w_[server], w_[server]->BackupsPolled, w_[server]->Databases.at(db));
  };
  newpoll(*w_[0], false);  // SQLA first; SQLB, which backs up Orders, not yet
  ASSERT_TRUE(rec(0).Databases.contains("Orders"));
  struct Case {
    const char* name;
    size_t server;
    const char* db;
    Duration after;  // since the start
    bool held;
  };
  // Only SQLA has been polled at this point. Sales belongs to no group, so SQLA's own read settles
  // it; Orders could still be backed up by a server that has not said who it is.
  const std::vector<Case> before = {
      {"own database of a read instance", 0, "Sales", seconds(0), false},
      {"group database, a server of the list not yet identified", 0, "Orders", seconds(0), true},
      {"the same after the settle time", 0, "Orders", kBackupSettle, false},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heldNow(c.server, c.db, start.add(c.after)), c.held);
  }
  // From here on every server of the list is identified, so a hold on Orders can only be due to
  // its replica SQLB.
  newpoll(*w_[1], false);
  newpoll(*w_[2], false);
  // As after a restart with warm records: SQLB has a database list but has
  // not read its backups.
  {
    std::unique_lock lock(w_[1]->RWMutex);
    w_[1]->BackupsPolled = false;
  }
  // Clearing the flag on SQLB affects its own databases and the shared Orders, but not Sales on
  // SQLA.
  const std::vector<Case> after = {
      {"group database, its other replica not read", 0, "Orders", seconds(0), true},
      {"an instance not read holds its own", 1, "master", seconds(0), true},
      {"a database of no group", 0, "Sales", seconds(0), false},
  };
  for (const auto& c : after) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heldNow(c.server, c.db, start.add(c.after)), c.held);
  }
  ageBigPoll(1);
  newpoll(*w_[1], false);
  EXPECT_TRUE(heldNow(0, "Orders", start))
      << "SQLA's alert was set before SQLB read the group's backups";
  EXPECT_FALSE(heldNow(1, "Orders", start)) << "SQLB's own read came before its list";
  // The table now has SQLB's backups, but SQLA's alert changes only when its own database list is
  // built again.
  ageBigPoll(0);
  newpoll(*w_[0], false);
  EXPECT_FALSE(heldNow(0, "Orders", start)) << "set again since every replica read its backups";
  // SQLA's own full backup of Orders is 240 hours old, far over the limit of 36, so the alert can
  // be off only because SQLB's backups were counted.
  EXPECT_FALSE(rec(0).Databases.at("Orders").BackupAlert);
}

}  // namespace
}  // namespace tolvane
