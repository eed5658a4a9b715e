#include "fleet/cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "collect/bucket/server_event.h"
#include "collect/bucket/writer.h"
#include "collect/wait_mapping.h"
#include "config/connections.h"
#include "config/test_support.h"
#include "config/vaultine/vaultine.h"
#include "fleet/poll.h"
#include "fleet/wait_line.h"
#include "simsql/testing.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

int countLog(const std::string& needle) {
  int n = 0;
  for (const auto& e : GLOBAL_RINGLOG.NewestValues())
    if (e.Message.find(needle) != std::string::npos) ++n;
  return n;
}

// A wait snapshot event line as the wait step writes it.
std::string eventPayload(Time at, int64_t lockMs) {
  struct Waits w;
  w.EventTime = at;
  w.Duration = seconds(60);
  w.Waits.set(Wait{"LCK_M_X", 500, 0, lockMs, 0});
  w.Waits.set(Wait{"WRITELOG", 20, 0, 0, 0});
  w.WaitSummary.set("Lock", lockMs);
  JsonWriter jw;
  w.writeJson(jw);
  return jw.take();
}

TEST(CacheText, CommaInt) {
  EXPECT_EQ(commaInt(0), "0");
  EXPECT_EQ(commaInt(999), "999");
  EXPECT_EQ(commaInt(1234), "1,234");
  EXPECT_EQ(commaInt(1234567), "1,234,567");
  EXPECT_EQ(commaInt(-1234), "-1,234");
}

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(box_.dir() / "cache"); }
  fs::path file(const std::string& key) const {
    return box_.dir() / "cache" / ("server." + key + ".json");
  }
  testing::ConfigSandbox box_;
};

TEST_F(CacheTest, CachedRecordUsedOnlyWithinTheHour) {
  struct Case {
    std::string name;
    Duration age;
    bool used;
  };
  const Case cases[] = {{"59 minutes", minutes(59), true},
                        {"61 minutes", minutes(61), false},
                        {"never big-polled", Duration::max(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqlServer s;
    s.MapKey = "k-" + std::to_string(&c - cases);
    s.ServerName = "SQL01";
    s.ConnectionString = "PWD=secret";
    s.IsPolling = true;
    s.LastPollError = "old";
    s.SortPriority = kSortPriorityHealthy;
    if (c.age != Duration::max()) s.LastBigPoll = Time::now().add(-c.age);
    ASSERT_TRUE(writeCache(s));
    std::ifstream in(file(s.MapKey));
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, s.toJson());
    EXPECT_EQ(body.find("secret"), std::string::npos);

    SqlServer got = GetCachedServer(s.MapKey);
    if (c.used) {
      EXPECT_EQ(got.ServerName, "SQL01");
      EXPECT_EQ(got.SortPriority, kSortPriorityHealthy);
      EXPECT_FALSE(got.IsPolling);
      EXPECT_EQ(got.LastPollError, "");
    } else {
      EXPECT_EQ(got, SqlServer{});
    }
  }
}

TEST_F(CacheTest, MissingAndBrokenFiles) {
  const int before = countLog("unmarshal: ");
  EXPECT_EQ(GetCachedServer("nothere"), SqlServer{});
  EXPECT_EQ(countLog("unmarshal: "), before);
  std::ofstream(file("broken")) << "this is not json";
  EXPECT_EQ(GetCachedServer("broken"), SqlServer{});
  EXPECT_EQ(countLog("unmarshal: broken"), 1);
  // A runaway file (sparse: it costs nothing to make) is refused unread.
  { std::ofstream(file("huge")) << "{"; }
  fs::resize_file(file("huge"), (uintmax_t{64} << 20) + 1);
  EXPECT_EQ(GetCachedServer("huge"), SqlServer{});
  EXPECT_EQ(countLog("readfile: huge: "), 1);
  EXPECT_EQ(countLog("unmarshal: huge"), 0);
}

// Deleting a server takes its cache file and the file's swap sibling with
// it; another server's file stays, and a server without a file is deleted
// all the same.
TEST_F(CacheTest, DeletingAServerDeletesItsCacheFile) {
  ServerList list;
  for (const std::string key : {"gone", "kept", "nofile"}) {
    settings::SQLServer e;
    e.FQDN = "host";
    e.CustomConnectionString = "Driver={SQL Server};Server=host";
    ASSERT_TRUE(list.AddFromSettings(key, e, [](const auto&) {}));
    SqlServer s;
    s.MapKey = key;
    if (key == "nofile") continue;
    ASSERT_TRUE(writeCache(s));
    ASSERT_TRUE(writeCache(s));  // the second write leaves the swap sibling
  }
  const fs::path swap = box_.dir() / "cache" / ".server.gone.json.swap";
  ASSERT_TRUE(fs::exists(swap));
  ASSERT_TRUE(list.Delete("gone"));
  ASSERT_TRUE(list.Delete("nofile"));
  EXPECT_FALSE(fs::exists(file("gone")));
  EXPECT_FALSE(fs::exists(swap));
  EXPECT_TRUE(fs::exists(file("kept")));
  EXPECT_TRUE(removeCache("nofile"));
  EXPECT_FALSE(removeCache("../x"));
}

TEST_F(CacheTest, ReplayFillsRingsOfKnownServersOnly) {
  ServerList list;
  auto w = std::make_shared<SqlServerWrapper>();
  w->MapKey = "known";
  list.Servers["known"] = w;

  const fs::path dir = box_.dir() / "cache";
  bucket::BucketWriter bw;
  ASSERT_TRUE(bw.Start(dir.string(), "waits"));
  const Time now = Time::now();
  ASSERT_TRUE(bw.Write("known", eventPayload(now.add(-minutes(3)), 100)));
  ASSERT_TRUE(bw.Write("known", eventPayload(now.add(-minutes(61)), 1)));  // too old
  ASSERT_TRUE(bw.Write("gone", eventPayload(now.add(-minutes(2)), 1)));    // not configured
  ASSERT_TRUE(bw.Write("known", "[1,2]"));                                 // not a snapshot
  ASSERT_TRUE(bw.Write("known", eventPayload(now.add(-minutes(1)), 200)));
  {
    std::ofstream out(bw.currentFile(), std::ios::app);
    out << "{broken\n";
  }

  ReplayCounts n = replayWaits(list, dir.string(), seconds(10));
  EXPECT_EQ(n.read, 6);
  EXPECT_EQ(n.used, 2);
  auto values = w->Waits.Values();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]->WaitSummary.get("Lock"), 100);
  EXPECT_EQ(values[1]->WaitSummary.get("Lock"), 200);
  EXPECT_EQ(values[1]->Waits.find("LCK_M_X")->WaitTimeDelta, 200);
  EXPECT_EQ(values[1]->Waits.find("WRITELOG")->WaitTime, 20);
  EXPECT_EQ(values[1]->Duration, seconds(60));
  EXPECT_EQ(values[1]->EventTime, now.add(-minutes(1)));

  // The replay is bounded: with no time left it stops at once and leaves the
  // rings alone. Its reader has ended by then (its purge of old files is
  // done), so nothing of the replay outlives the call.
  const fs::path old = dir / "waits_20000101_000000.ndjson";
  std::ofstream(old) << eventPayload(now.add(-minutes(1)), 1) << "\n";
  n = replayWaits(list, dir.string(), Duration(0));
  EXPECT_EQ(n.used, 0);
  EXPECT_EQ(w->Waits.Values().size(), 2u);
  EXPECT_FALSE(fs::exists(old));

  fs::path empty = box_.dir() / "empty";
  fs::create_directories(empty);
  n = replayWaits(list, empty.string(), seconds(10));
  EXPECT_EQ(n.read, 0);
  EXPECT_EQ(n.used, 0);
}

// Lines decoded one after another with one parser and name cache, as the
// replay does: the list comes out in key order whatever the line's order
// (the last of two entries of one name counts), and a name at a place where
// the line before had another is that line's own.
TEST(WaitLine, DecodesEachLineAsWrittenInAnyKeyOrder) {
  using Entry = std::pair<std::string, Wait>;  // key, entry
  struct Case {
    const char* name;
    std::string waits;  // the "waits" object of the line
    std::vector<Entry> want;
  };
  const std::vector<Case> cases = {
      {"key order, an inner name and signal waits",
       R"({"A":{"wait":"A","wait_time":7,"signal_wait_time":2,"wait_time_delta":3,)"
       R"("signal_wait_time_delta":1,"other":9},"B":{"wait":"b2","wait_time":5}})",
       {{"A", {"A", 7, 2, 3, 1}}, {"B", {"b2", 5, 0, 0, 0}}}},
      {"reversed, with a name twice",
       R"({"C":{"wait":"C","wait_time":1},"A":{"wait":"A","wait_time":2},)"
       R"("C":{"wait":"C","wait_time":3,"signal_wait_time":4}})",
       {{"A", {"A", 2, 0, 0, 0}}, {"C", {"C", 3, 4, 0, 0}}}},
      {"other names at the same places",
       R"({"B":{"wait":"B","wait_time":8},"D":{"wait":"D","wait_time":9}})",
       {{"B", {"B", 8, 0, 0, 0}}, {"D", {"D", 9, 0, 0, 0}}}},
      {"no waits", "{}", {}},
  };
  simdjson::ondemand::parser parser;
  WaitLineNames names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = std::string(R"({"map_key":"k","payload":{"event_time":)") +
                       R"("2024-03-05T13:45:30Z","waits":)" + c.waits + R"(,"duration":60}})";
    WaitLine out;
    std::string why;
    ASSERT_EQ(decodeWaitLine(parser, names, line, out, why), WaitLineFail::None) << why;
    std::vector<Entry> got;
    for (size_t i = 0; i < out.waits.Waits.size(); ++i)
      got.emplace_back(out.waits.Waits.keyAt(i), out.waits.Waits.at(i));
    EXPECT_EQ(got, c.want);
  }
}

TEST(WaitLine, LeadingEventTimeOnlyFromLinesAsTheWaitStepWritesThem) {
  const Time at = Time::fromUnix(1709646330, 123000000);  // 2024-03-05T13:45:30.123Z
  struct Case {
    const char* name;
    std::string line;
    std::optional<Time> want;
  };
  const std::vector<Case> cases = {
      {"as written", bucket::marshalServerEvent("k-1", eventPayload(at, 5)), at},
      {"an escape in the key",
       R"({"map_key":"a\"b","payload":{"event_time":"2024-03-05T13:45:30Z"}})", std::nullopt},
      {"other key order", R"({"payload":{"event_time":"2024-03-05T13:45:30Z"},"map_key":"k"})",
       std::nullopt},
      {"time not first",
       R"({"map_key":"k","payload":{"waits":{},"event_time":"2024-03-05T13:45:30Z"}})",
       std::nullopt},
      {"spaces", R"({"map_key": "k","payload":{"event_time":"2024-03-05T13:45:30Z"}})",
       std::nullopt},
      {"not a time", R"({"map_key":"k","payload":{"event_time":"yesterday"}})", std::nullopt},
      {"cut short", R"({"map_key":"k","payload":{"event_time":"2024-03-05T13:4)", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leadingEventTime(c.line), c.want);
  }
}

// A restart of the program within the hour: the configured server starts
// from its cache file, its wait ring from the event files, and its counters'
// next deltas are computed against the restored samples.
TEST_F(CacheTest, WarmStartThroughReadConnections) {
  simsql::testing::TestInstance sql;
  WAIT_MAPPINGS.reset();
  WAIT_MAPPINGS.setBaseWaitMapping();
  ASSERT_TRUE(globalWaitsBucket.Start((box_.dir() / "cache").string(), "waits"));
  pollTimings() = PollTimings{};
  pollTimings().stagger = false;
  pollTimings().tick = seconds(30);

  settings::SQLServer entry;
  entry.FriendlyName = "Warm";
  entry.CustomConnectionString = sql.connectionString();
  auto key = settings::AddSQLServer(entry);
  ASSERT_TRUE(key) << key.error().text();

  // The previous run: one big poll, its cache file and wait event.
  {
    SqlServerWrapper prev;
    prev.MapKey = *key;
    prev.ConnectionType = "odbc";
    prev.ConnectionString = sql.connectionString();
    newpoll(prev, false);
    ASSERT_EQ(prev.LastPollError, "");
    std::unique_lock lock(prev.RWMutex);
    prev.LastBigPoll = prev.LastBigPoll.add(-minutes(2));
    ASSERT_TRUE(writeCache(prev));
  }
  sql->scenario().advance(seconds(60));
  // The new poll's wait step comes after the replay has filled the ring.
  sql->setDelay(milliseconds(300), "dm_os_wait_stats");

  ASSERT_TRUE(readConnections());
  auto [w, found] = servers.GetWrapper(*key);
  ASSERT_TRUE(found);
  // Wait for the first full poll (quick poll, then the big poll at once).
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  for (;;) {
    {
      std::shared_lock lock(w->RWMutex);
      if (w->SortPriority == kSortPriorityHealthy && !w->IsPolling &&
          since(w->LastBigPoll) < minutes(1))
        break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "no big poll";
    std::this_thread::sleep_for(milliseconds(20));
  }
  SqlServer s = w->CloneSqlServer();
  EXPECT_EQ(s.FriendlyName, "Warm");
  EXPECT_EQ(s.ServerName, "SIMSQL01");
  auto sql60 = s.Metrics["sql"].V2.Values();
  ASSERT_EQ(sql60.size(), 60u);
  EXPECT_TRUE(sql60[58]->PolledValue) << "the sample from the cache file";
  EXPECT_GT(sql60[59]->Value, 0) << "delta against the restored sample";
  auto waits = s.Waits.Values();
  ASSERT_EQ(waits.size(), 2u) << "one replayed snapshot, one new";
  EXPECT_FALSE(waits[1]->WaitSummary.empty()) << "rates against the replayed snapshot";

  ASSERT_TRUE(servers.Delete(*key));
  const auto stopBy = std::chrono::steady_clock::now() + seconds(20);
  while (countLog("Polling stop: " + *key) == 0 && std::chrono::steady_clock::now() < stopBy)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(countLog("Polling stop: " + *key), 1);
}

// One entry without an address, one whose password blob cannot be
// unprotected and one naming an unknown credential among thirty good ones
// (ten of them logging in with a stored credential): the three are logged
// with their key and skipped, the thirty are added with the file read once,
// the replay runs, and only then do the poll tasks start, so no replayed
// snapshot lands after a fresh one.
TEST_F(CacheTest, BadEntriesAreSkippedAndPollsStartAfterTheReplay) {
  testing::installOdbcDrivers({"SQL Server"});
  settings::Connections conns;
  std::vector<std::string> good;
  for (int i = 0; i < 20; ++i) {
    settings::SQLServer e;
    e.ServerKey = settings::newUUID();
    e.FQDN = "host-" + std::to_string(i);
    e.TrustedConnection = true;
    conns.SQLServers[e.Key()] = e;
    good.push_back(e.Key());
  }
  settings::SQLCredential cred{
      .CredentialKey = settings::newUUID(), .Name = "monitor", .Login = "watcher"};
  auto protectedPassword = vaultine::Encrypt("s3cret");
  ASSERT_TRUE(protectedPassword);
  cred.Password = *protectedPassword;
  conns.SQLCredentials[cred.Key()] = cred;
  std::vector<settings::SQLServer> onCredential;
  for (int i = 0; i < 10; ++i) {
    settings::SQLServer e{.ServerKey = settings::newUUID(),
                          .FQDN = "cred-host-" + std::to_string(i),
                          .CredentialKey = cred.Key()};
    conns.SQLServers[e.Key()] = e;
    good.push_back(e.Key());
    onCredential.push_back(e);
  }
  settings::SQLServer unknownCred{
      .ServerKey = settings::newUUID(), .FQDN = "db8", .CredentialKey = settings::newUUID()};
  conns.SQLServers[unknownCred.Key()] = unknownCred;
  settings::SQLServer noAddress{.ServerKey = settings::newUUID(), .TrustedConnection = true};
  settings::SQLServer damaged{.ServerKey = settings::newUUID(),
                              .FQDN = "db9",
                              .Login = "sa",
                              .Password = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
  conns.SQLServers[noAddress.Key()] = noAddress;
  conns.SQLServers[damaged.Key()] = damaged;
  ASSERT_TRUE(conns.Save());

  const fs::path dir = box_.dir() / "cache";
  const Time now = Time::now();
  const std::string replayed = good[0];
  {
    bucket::BucketWriter bw;
    ASSERT_TRUE(bw.Start(dir.string(), "waits"));
    for (int m : {5, 4, 3}) ASSERT_TRUE(bw.Write(replayed, eventPayload(now.add(-minutes(m)), m)));
  }
  ServerList list;
  std::vector<std::string> started;
  // A poll task that stores its first snapshot at once.
  const PollStarter startPoll = [&](const std::shared_ptr<SqlServerWrapper>& w) {
    std::unique_lock lock(w->RWMutex);
    started.push_back(w->MapKey);
    struct Waits fresh;
    fresh.EventTime = Time::now();
    w->Waits.Enqueue(std::move(fresh));
  };
  const auto before = settings::detail::connectionsFileCounts();
  ASSERT_TRUE(readConnections(list, startPoll, dir.string()));
  EXPECT_EQ(settings::detail::connectionsFileCounts().reads - before.reads, 1u);

  std::sort(good.begin(), good.end());
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, good);
  EXPECT_EQ(list.Keys().size(), 30u);
  EXPECT_EQ(countLog("Skipping server " + unknownCred.Key() +
                     ": addfromsettings: setconnectionstring: connectionString: "
                     "getsqlcredential: Not Found"),
            1);
  // The same strings as one look-up of the credential per server gives.
  for (const auto& e : onCredential) {
    auto want = e.ConnectionString();
    ASSERT_TRUE(want) << want.error().text();
    EXPECT_NE(want->find("watcher"), std::string::npos);
    EXPECT_EQ(list.CloneOne(e.Key()).first.ConnectionString, *want) << e.FQDN;
  }
  EXPECT_EQ(countLog("Skipping server " + noAddress.Key() +
                     ": addfromsettings: setconnectionstring: connectionString: invalid server"),
            1);
  EXPECT_EQ(countLog("Skipping server " + damaged.Key() + ": Decrypt: decryptbytes: "), 1);

  auto [w, found] = list.GetWrapper(replayed);
  ASSERT_TRUE(found);
  auto waits = w->Waits.Values();
  ASSERT_EQ(waits.size(), 4u);
  for (size_t i = 1; i < waits.size(); ++i)
    EXPECT_TRUE(waits[i - 1]->EventTime.before(waits[i]->EventTime)) << "slot " << i;
}

}  // namespace
}  // namespace tolvane
