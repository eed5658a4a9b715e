/*
 * Checks the record of a monitored instance from four sides: the exact bytes of its JSON, the
 * texts its helpers return, the one-slot stop queue and the two ways of copying a record out of
 * its wrapper. filledRecord() is the shared source: the golden, round-trip and copy tests start
 * from it, so a field left at its default there would weaken them together. The helper tests build
 * small records of their own and mostly run tables of inputs with wanted texts. Relative times are
 * measured against a fixed `now`, so results there do not depend on the clock.
 */
#include "fleet/sql_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tolvane {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Pins the process to UTC for the JSON tests, whose expected times end in "Z" and are compared as
// text. The setting belongs to the process and stays in force after a test ends.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Changing the environment variable alone is not enough: tzset makes the C library read TZ
    // again before local times are worked out.
    tzset();
  }
};

// Builds a time from Unix seconds plus a separate nanosecond part: at(1'700'000'000, 120'000'000)
// is written as 2023-11-14T22:13:20.12Z.
Time at(int64_t unix, int64_t nanos = 0) { return Time::fromUnix(unix, nanos); }

// Every field set, texts with <, > and &.
SqlServer filledRecord() {
  SqlServer s;
  s.MapKey = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  s.FriendlyName = "Prod <A&B>";
  s.Tags = {"Prod", "east"};
  s.FQDN = "sql01.corp\\prod";
  s.ConnectionType = "odbc";
  // Set so that the tests can prove its absence: the golden test searches the JSON for "secret",
  // and the round trip expects an empty string back.
  s.ConnectionString = "Driver={X};Pwd=secret";
  s.SlugOverride = "slug";
  s.Description = "desc";
  s.ResetOnThisPoll = true;
  s.IsPolling = true;
  s.PollActivity = "waits";
  s.PollStart = at(1'700'000'000, 120'000'000);
  s.PollDuration = std::chrono::milliseconds(1500);
  s.LastPollTime = at(1'700'000'001);
  // Five nanoseconds force the full nine digits, ".000000005", while the 120 ms of PollStart show
  // trailing zeros being trimmed to ".12".
  s.LastBigPoll = at(1'700'000'002, 5);
  s.LastPollError = "[x]SQLDriverConnect: Login timeout expired";
  s.LastPollFail = at(1'700'000'003);
  s.ServerName = "SQL01\\PROD";
  s.PhysicalName = "SQL01";
  s.Domain = "CORP";
  s.StartTime = at(1'690'000'000);
  s.CurrentTime = at(1'700'000'000);
  s.CpuCount = 8;
  s.PhysicalMemoryKB = 16'000'000;
  s.SqlServerMemoryKB = 8'000'000;
  s.MaxMemoryKB = 12'000'000;
  // One sample makes the ring allocate its slots, so the JSON lists this entry first and writes
  // the unused slots as null. The summary and clone tests later overrun the ring from this state.
  s.CPUUsage.Enqueue(cpuring::CPU{at(1'699'999'940), 25, 15});
  s.LastCpu = 40;
  s.LastSQLCPU = 25;
  s.CoresUsedSQL = 2.0f;
  s.CoresUsedOther = 1.2f;
  Database db;
  db.DatabaseID = 5;
  db.Name = "Sales";
  db.DataSizeKB = 1024;
  db.LogSizeKB = 512;
  db.CompatibilityLevel = 150;
  db.UserAccessDesc = "MULTI_USER";
  db.IsReadOnly = true;
  db.StateDesc = "ONLINE";
  db.RecoveryModelDesc = "FULL";
  db.Collation = "Latin1_General_CI_AS";
  db.CreateDate = at(1'600'000'000);
  db.Host = "AG1";
  db.LastBackup = at(1'699'000'000);
  db.LastBackupDevice = "d:\\full.bak";
  db.LastBackupInstance = "SQL01";
  db.LastLogBackup = at(1'699'990'000);
  db.LastLogBackupDevice = "d:\\log.trn";
  db.LastLogBackupInstance = "SQL02";
  db.BackupAlert = true;
  db.IsMirrored = true;
  db.Mirroring.MapKey = s.MapKey;
  db.Mirroring.ServerName = "SQL01";
  db.Mirroring.URL = "/server/x";
  db.Mirroring.DatabaseName = "Sales";
  db.Mirroring.IsMirrored = true;
  db.Mirroring.IsPrincipal = true;
  db.Mirroring.MirrorGUID = "guid";
  db.Mirroring.MirrorState = 4;
  db.Mirroring.MirrorStateDesc = "Synchronized";
  db.Mirroring.MirrorRole = 1;
  db.Mirroring.MirrorRoleDesc = "Principal";
  // A negative value in an 8-bit field: it has to appear in the JSON as the number -1 and come
  // back with its sign.
  db.Mirroring.MirrorSafety = -1;
  db.Mirroring.MirrorSafetyDesc = "Off";
  db.Mirroring.MirrorPartner = "TCP://b:5022";
  db.Mirroring.MirrorWitness = "TCP://w:5022";
  db.Mirroring.MirrorWitnessState = 1;
  db.Mirroring.MirrorWitnessStateDesc = "Connected";
  db.Mirroring.MirrorSendQueue = 7;
  db.Mirroring.MirrorRedoQueue = 9;
  db.Mirroring.Priority = 2;
  db.Mirroring.LastPollTime = at(1'700'000'000);
  s.Databases["Sales"] = db;
  // An empty database shows which keys survive without a value: three times and "mirroring" with
  // its poll time. Added after "Sales" but written before it, because the map orders by key; the
  // "&" in the key itself must be escaped too.
  s.Databases["A&B"] = Database{};
  Metric m;
  m.Accumulating = true;
  // The values are positional, in the order of the JSON keys. The 61'700 ms are written as
  // 61700000000, since durations go out in nanoseconds.
  m.V2.Enqueue(metricvaluering::MetricValue{at(1'700'000'000), 6100, 1'006'100,
                                            std::chrono::milliseconds(61'700), true, 100});
  s.Metrics["sql"] = m;
  s.Snapshots = {Snapshot{"Sales_snap", "Sales", at(1'650'000'000), 4096}};
  s.ProductLevel = "RTM";
  s.ProductUpdateLevel = "CU16";
  s.ProductVersion = "15.0.4153.1";
  s.VersionString = "SQL Server 2019";
  s.ProductEdition = "Developer Edition (64-bit)";
  s.MajorVersion = 15;
  s.EditionID = -2117995310;
  s.Installed = at(1'500'000'000);
  s.PLE = 300;
  s.SqlPerSecond = 42;
  Waits w;
  w.EventTime = at(1'700'000'000);
  // A wait entry gives the record something that JSON must drop and CloneSqlServer() must keep.
  s.Waits.Enqueue(w);
  s.SortPriority = 999999;
  s.DatabaseCount = 2;
  s.DataSizeKB = 1024;
  s.LogSizeKB = 512;
  s.DatabaseStateSummary = "2 Online";
  s.DiskIO = diskio::VirtualFileStats{at(1'700'000'000), 1, 2, 3, 4, 5, 6, 7, 8};
  // The zero counters must vanish from the JSON, leaving only the capture time and "sample_ms".
  // DiskIO above has no zeros, so between them both forms of the same type are covered.
  s.DiskIODelta = diskio::VirtualFileStats{at(1'700'000'000), 60000, 0, 0, 0, 0, 0, 0, 0};
  s.BackupRowCount = 12;
  s.BackupMessage = "Backups haven't polled yet";
  // The unset log time and empty log device are left out of the JSON, unlike the unset times of a
  // Database, which are written as year 1.
  s.Backups["Sales"] = databaseBackups{"Sales", at(1'699'000'000), "d:\\full.bak", Time{}, ""};
  s.LastBackupPoll = at(1'700'000'000);
  return s;
}

TEST_F(UtcZone, GoldenBytesOfAFilledRecord) {
  const std::string expected =
      R"({"map_key":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b","friendly_name":"Prod \u003cA\u0026B\u003e",)"
      R"("tags":["Prod","east"],"fqdn":"sql01.corp\\prod","connection_type":"odbc",)"
      R"("slug_override":"slug","description":"desc","reset_on_this_poll":true,"is_polling":true,)"
      R"("poll_activity":"waits","poll_start":"2023-11-14T22:13:20.12Z","poll_duration":1500000000,)"
      R"("last_poll_time":"2023-11-14T22:13:21Z","last_big_poll":"2023-11-14T22:13:22.000000005Z",)"
      R"("last_poll_error":"[x]SQLDriverConnect: Login timeout expired",)"
      R"("last_poll_fail":"2023-11-14T22:13:23Z","server_name":"SQL01\\PROD","physical_name":"SQL01",)"
      R"("domain":"CORP","start_time":"2023-07-22T04:26:40Z","current_time":"2023-11-14T22:13:20Z",)"
      R"("cpu_count":8,"physical_memory_kb":16000000,"sql_server_memory_kb":8000000,)"
      R"("max_memory_kb":12000000,"cpu_usage":{"buffer":[{"at":"2023-11-14T22:12:20Z","sql":25,"other":15},)"
      R"(null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
      R"(null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
      R"(null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,)"
      R"(null,null],"head":0,"tail":0},"last_cpu":40,"last_sqlcpu":25,"cores_used_sql":2,)"
      R"("cores_used_other":1.2,"databases":{"A\u0026B":{"create_date":"0001-01-01T00:00:00Z",)"
      R"("last_backup":"0001-01-01T00:00:00Z","last_log_backup":"0001-01-01T00:00:00Z",)"
      R"("mirroring":{"last_poll_time":"0001-01-01T00:00:00Z"}},"Sales":{"database_id":5,"name":"Sales",)"
      R"("data_size_kb":1024,"log_size_kb":512,"compatibility_level":150,"user_access_desc":"MULTI_USER",)"
      R"("is_read_only":true,"state_desc":"ONLINE","recovery_model_desc":"FULL",)"
      R"("collation":"Latin1_General_CI_AS","create_date":"2020-09-13T12:26:40Z","host":"AG1",)"
      R"("last_backup":"2023-11-03T08:26:40Z","last_backup_device":"d:\\full.bak",)"
      R"("last_backup_instance":"SQL01","last_log_backup":"2023-11-14T19:26:40Z",)"
      R"("last_log_backup_device":"d:\\log.trn","last_log_backup_instance":"SQL02","backup_alert":true,)"
      R"("is_mirrored":true,"mirroring":{"map_key":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b",)"
      R"("server_name":"SQL01","url":"/server/x","database_name":"Sales","is_mirrored":true,)"
      R"("is_principal":true,"mirror_guid":"guid","mirror_state":4,"mirror_state_desc":"Synchronized",)"
      R"("mirror_role":1,"mirror_role_desc":"Principal","mirror_safety":-1,"mirror_safety_desc":"Off",)"
      R"("mirror_partner":"TCP://b:5022","mirror_witness":"TCP://w:5022","mirror_witness_state":1,)"
      R"("mirror_witness_state_desc":"Connected","mirror_send_queue":7,"mirror_redo_queue":9,)"
      R"("priority":2,"last_poll_time":"2023-11-14T22:13:20Z"}}},)"
      R"("metrics":{"sql":{"accumulating":true,"v_2":[{"event_time":"2023-11-14T22:13:20Z",)"
      R"("value":6100,"aggregate_value":1006100,"delta_duration":61700000000,"polled_value":true,)"
      R"("value_per_second":100}]}},"snapshots":[{"Name":"Sales_snap","Source":"Sales",)"
      R"("Created":"2022-04-15T05:20:00Z","Size":4096}],"product_level":"RTM",)"
      R"("product_update_level":"CU16","product_version":"15.0.4153.1",)"
      R"x("version_string":"SQL Server 2019","product_edition":"Developer Edition (64-bit)",)x"
      R"("major_version":15,"edition_id":-2117995310,"installed":"2017-07-14T02:40:00Z","ple":300,)"
      R"("sql_per_second":42,"sort_priority":999999,"database_count":2,"data_size_kb":1024,)"
      R"("log_size_kb":512,"database_state_summary":"2 Online","disk_io":{)"
      R"("capture_time":"2023-11-14T22:13:20Z","sample_ms":1,"reads":2,"read_bytes":3,"read_stall":4,)"
      R"("writes":5,"write_bytes":6,"write_stall":7,"stall_ms":8},"disk_io_delta":{)"
      R"("capture_time":"2023-11-14T22:13:20Z","sample_ms":60000},"backup_row_count":12,)"
      R"("backup_message":"Backups haven't polled yet","backups":{"Sales":{"database_name":"Sales",)"
      R"("full_start":"2023-11-03T08:26:40Z","full_physical_device":"d:\\full.bak"}},)"
      R"("last_backup_poll":"2023-11-14T22:13:20Z"})";
  const SqlServer s = filledRecord();
  EXPECT_EQ(s.toJson(), expected);
  EXPECT_EQ(s.toJson().find("secret"), std::string::npos);
  EXPECT_EQ(s.toJsonIndent().find("secret"), std::string::npos);
}

TEST_F(UtcZone, EmptyRecordWritesOnlyAlwaysFields) {
  // An empty record still writes its times, the CPU ring and both disk records. The ring's buffer
  // is null here because nothing was enqueued, where the filled record has a list of slots.
  EXPECT_EQ(SqlServer{}.toJson(),
            R"({"poll_start":"0001-01-01T00:00:00Z","last_poll_time":"0001-01-01T00:00:00Z",)"
            R"("last_big_poll":"0001-01-01T00:00:00Z","last_poll_fail":"0001-01-01T00:00:00Z",)"
            R"("start_time":"0001-01-01T00:00:00Z","current_time":"0001-01-01T00:00:00Z",)"
            R"("cpu_usage":{"buffer":null,"head":0,"tail":0},"installed":"0001-01-01T00:00:00Z",)"
            R"("disk_io":{"capture_time":"0001-01-01T00:00:00Z"},)"
            R"("disk_io_delta":{"capture_time":"0001-01-01T00:00:00Z"},)"
            R"("last_backup_poll":"0001-01-01T00:00:00Z"})");
}

TEST_F(UtcZone, JsonRoundTripEqualFieldByField) {
  SqlServer s = filledRecord();
  // The compact and the indented text must both read back to the same record, so white space may
  // not matter to the reader.
  for (const std::string& text : {s.toJson(), s.toJsonIndent()}) {
    auto back = SqlServer::fromJson(text);
    ASSERT_TRUE(back) << back.error().text();
    // Never written, so never read back.
    EXPECT_TRUE(back->ConnectionString.empty());
    EXPECT_EQ(back->Waits.Len(), 0);
    // The wanted record is the source minus the two fields that are not serialised. Without
    // clearing them the comparison below would fail on a correct reader.
    SqlServer expect = s;
    expect.ConnectionString.clear();
    expect.Waits = WaitRing{};
    EXPECT_TRUE(*back == expect);
    // Writing the record again must give the same bytes, which also catches a difference that the
    // equality operator might not look at.
    EXPECT_EQ(back->toJson(), s.toJson());
    EXPECT_EQ(back->CPUUsage.head(), 0);
    // Compared exactly, not within a tolerance: the short text "1.2" has to convert back to the
    // very same float.
    EXPECT_EQ(back->CoresUsedOther, 1.2f);
    EXPECT_EQ(back->Databases.at("Sales").Mirroring.MirrorSafety, -1);
  }
  EXPECT_NE(s.toJsonIndent().find("{\n    \"map_key\": "), std::string::npos);
}

TEST(SqlServerJson, ReadingIgnoresUnknownKeysAndCase) {
  // The connection string is offered under a plausible key and must still be ignored, so a
  // hand-edited cache text cannot set it. Mixed-case keys do reach their fields.
  auto s = SqlServer::fromJson(
      R"({"-":1,"unknown":{"x":[1]},"MAP_KEY":"k","Friendly_Name":"F","connectionstring":"x",)"
      R"("cpu_count":4})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->MapKey, "k");
  EXPECT_EQ(s->FriendlyName, "F");
  EXPECT_EQ(s->CpuCount, 4);
  EXPECT_TRUE(s->ConnectionString.empty());
  // A known key with a value of the wrong type fails the whole read; it is not skipped the way an
  // unknown key is.
  EXPECT_FALSE(SqlServer::fromJson(R"({"cpu_count":"four"})"));
  EXPECT_FALSE(SqlServer::fromJson("not json"));
}

TEST(SqlServerHelpers, NamesAndLinks) {
  struct Case {
    std::string friendly, serverName, fqdn, mapKey, slugOverride;
    std::string display, slug, slugURL;
  };
  // The slug prefers SlugOverride as it stands, then FriendlyName in lower case, then FQDN.
  // ServerName affects only the display name: "Srv" with "fq" gives the slug "fq". From an FQDN
  // the host is cut at its first dot and one instance name is kept, so "SQL01.CORP\\Prod" gives
  // "sql01/prod". An IP address or a host with a port falls back to the map key. SlugURL also
  // cleans the path, turning "Fixed/../x" into "/s/x".
  const Case cases[] = {
      {"", "", "", "ABC-Key", "", "ABC-Key", "abc-key", "/s/abc-key"},
      {"", "", "SQL01.CORP\\Prod", "K", "", "SQL01.CORP\\Prod", "sql01/prod", "/s/sql01/prod"},
      {"", "", "10.1.2.3", "KEY", "", "10.1.2.3", "key", "/s/key"},
      {"", "", "host:1433", "KEY", "", "host:1433", "key", "/s/key"},
      {"", "", "Sql02", "KEY", "", "Sql02", "sql02", "/s/sql02"},
      {"", "", "h\\i\\j", "KEY", "", "h\\i\\j", "h/i", "/s/h/i"},
      {"", "Srv", "fq", "k", "", "Srv", "fq", "/s/fq"},
      {"My Name", "Srv", "fq", "k", "", "My Name", "my name", "/s/my name"},
      {"F", "", "", "k", "Fixed/../x", "F", "Fixed/../x", "/s/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fqdn + "|" + c.friendly);
    SqlServer s;
    s.FriendlyName = c.friendly;
    s.ServerName = c.serverName;
    s.FQDN = c.fqdn;
    s.MapKey = c.mapKey;
    s.SlugOverride = c.slugOverride;
    EXPECT_EQ(s.DisplayName(), c.display);
    EXPECT_EQ(s.Slug(), c.slug);
    EXPECT_EQ(s.SlugURL(), c.slugURL);
  }
  SqlServer s;
  s.MapKey = "1B4E28BA-2FA1";
  EXPECT_EQ(s.URL(), "/server/1b4e28ba-2fa1");
  s.Tags = {"a", "b"};
  EXPECT_EQ(s.TagString(), "a, b");
  EXPECT_EQ(SqlServer{}.TagString(), "");
}

TEST(SqlServerHelpers, VersionsAndErrors) {
  struct V {
    std::string in, name;
  };
  // The minor number matters for 10.50, which is 2008 R2. A version without a product year in its
  // name shows its first two parts, as 16.0.1000.6 does, and an empty text reads "Unknown".
  for (const auto& v : std::vector<V>{{"15.0.4153.1", "SQL Server 2019"},
                                      {"9.00.5000.00", "SQL Server 2005"},
                                      {"8.00.2039", "SQL Server 2000"},
                                      {"7.0", "SQL Server 7.0"},
                                      {"", "SQL Server Unknown"},
                                      {"10.50.6000.34", "SQL Server 2008 R2"},
                                      {"16.0.1000.6", "SQL Server 16.0"}}) {
    EXPECT_EQ(ProductVersionString(v.in), v.name) << v.in;
  }
  SqlServer s;
  s.ProductVersion = "15.0.4153.1";
  EXPECT_EQ(s.Semver(), "15.0.4153");
  // With fewer than three parts the version comes back whole, with no padding.
  s.ProductVersion = "15.0";
  EXPECT_EQ(s.Semver(), "15.0");

  struct E {
    std::string err;
    int len;
    std::string want;
  };
  // Bracketed driver names and the "SQLDriverConnect: " prefix are removed, but the prefix stays
  // when nothing follows it. The length limits the kept text, not the result: ten letters cut at 4
  // give "abcd...", seven characters, while a text of exactly 4 is untouched. A bracket pair that
  // spans a line break is not removed.
  for (const auto& e : std::vector<E>{
           {"[Microsoft][ODBC Driver 17 for SQL Server]SQLDriverConnect: Login timeout expired", 45,
            "Login timeout expired"},
           {"[a]SQLDriverConnect: ", 45, "SQLDriverConnect: "},
           {"abcdefghij", 4, "abcd..."},
           {"abcd", 4, "abcd"},
           {"[open\n] x [y]z", 100, "[open\n] x z"},
       }) {
    s.LastPollError = e.err;
    EXPECT_EQ(s.LastPollErrorClean(e.len), e.want) << e.err;
  }
  // Relies on the error left in the record by the last case of the loop above; clearing it then
  // gives the empty class.
  EXPECT_EQ(s.GetTableCssClass(), "alert alert-danger");
  s.LastPollError.clear();
  EXPECT_EQ(s.GetTableCssClass(), "");
}

TEST(SqlServerHelpers, MemoryAndCores) {
  SqlServer s;
  // With no memory figures the cap is 0, and the percentage must be 0 instead of a division by
  // zero.
  EXPECT_EQ(s.MemoryPercent(), 0);
  s.PhysicalMemoryKB = 1000;
  s.SqlServerMemoryKB = 500;
  EXPECT_EQ(s.MemoryPercent(), 0);  // MaxMemoryKB 0 -> cap 0
  s.MaxMemoryKB = 800;
  EXPECT_EQ(s.MemoryCap(), 800);
  // The cap is the smaller of 800 and 1000, so 500 / 800 is 62.5 percent and reads as 62.
  EXPECT_EQ(s.MemoryPercent(), 62);
  EXPECT_TRUE(s.MaxMemorySet());
  // This value means "no limit", so the cap falls back to the physical 1000 KB and the same 500 KB
  // become 50 percent.
  s.MaxMemoryKB = 2'199'023'254'528;
  EXPECT_FALSE(s.MaxMemorySet());
  EXPECT_EQ(s.MemoryPercent(), 50);

  // No samples have been enqueued yet, so the average has nothing to divide by and both helpers
  // must return zeros.
  EXPECT_EQ(s.PeakCoresUsed(), std::make_pair(0.0f, 0.0f));
  EXPECT_EQ(s.AverageCoresUsed(), std::make_pair(0.0f, 0.0f));
  s.CpuCount = 8;
  s.CPUUsage.Enqueue(cpuring::CPU{Time::fromUnix(1), 25, 15});
  s.CPUUsage.Enqueue(cpuring::CPU{Time::fromUnix(2), 75, 5});
  // The two peaks are found independently and may come from different samples: 75% of 8 cores is 6
  // from the second, 15% of 8 is 1.2 from the first. The averages are 50% and 10%, which make 4
  // and 0.8 cores.
  EXPECT_EQ(s.PeakCoresUsed(), std::make_pair(6.0f, 1.2f));
  EXPECT_EQ(s.AverageCoresUsed(), std::make_pair(4.0f, 0.8f));
}

TEST(SqlServerHelpers, SizesAndDurations) {
  struct K {
    int64_t kb;
    std::string want;
  };
  // The unit changes only at a full 1024: 1023 KB stays in KB, 1048576 KB is exactly 1.0 GB. From
  // 10 of a unit up the decimal is dropped.
  for (const auto& k : std::vector<K>{{0, "0 B"},
                                      {1, "1.0 KB"},
                                      {1536, "1.5 MB"},
                                      {10240, "10 MB"},
                                      {1048576, "1.0 GB"},
                                      {1023, "1023 KB"}}) {
    EXPECT_EQ(KBToString(k.kb), k.want) << k.kb;
  }
  EXPECT_EQ(humanateBytes(9, 1024, {"B", "KB"}), "9 B");
  EXPECT_EQ(humanateBytes(10, 1024, {"B", "KB"}), "10 B");
  EXPECT_EQ(humanateBytes(1000, 1000, {"B", "kB"}), "1.0 kB");
  // Halves round to the even neighbour, as "%.0f" does; 9.95 rounds up to 10.
  for (const auto& k : std::vector<std::pair<uint64_t, std::string>>{{10752, "10 KB"},
                                                                     {11776, "12 KB"},
                                                                     {10188, "9.9 KB"},
                                                                     {10189, "10 KB"},
                                                                     {UINT64_MAX, "16 EB"}}) {
    // 10752 / 1024 is 10.5 and goes to the even 10, 11776 / 1024 is 11.5 and goes to 12. 10188
    // gives 9.949 and keeps its decimal as 9.9, while 10189 gives 9.9502, rounds to 10 and loses
    // it. The largest value stops at EB, the last unit in the list.
    EXPECT_EQ(humanateBytes(k.first, 1024, {"B", "KB", "MB", "GB", "TB", "PB", "EB"}), k.second)
        << k.first;
  }

  const Time now = Time::fromUnix(1'700'000'000);
  struct D {
    Duration ago;
    std::string want;
  };
  // Seconds and minutes are kept up to 99, hours up to 72, and the rest is cut, not rounded: 100
  // minutes read "1h", 73 hours "3d". A time slightly ahead, here 4 minutes, still counts as
  // "now"; 30 minutes ahead is "invalid".
  for (const auto& d : std::vector<D>{{seconds(100), "1m"},
                                      {seconds(99), "99s"},
                                      {hours(73), "3d"},
                                      {-minutes(30), "invalid"},
                                      {-minutes(4), "now"},
                                      {std::chrono::milliseconds(999), "now"},
                                      {minutes(100), "1h"},
                                      {minutes(99), "99m"},
                                      {hours(72), "72h"}}) {
    // The age is subtracted from `now`, so a negative age puts the time in the future.
    EXPECT_EQ(durationToShortString(now.add(-d.ago), now), d.want) << d.want;
  }
  EXPECT_EQ(durationToShortString(Time{}, now), "never");

  struct S {
    int64_t s;
    std::string want;
  };
  // The limits differ from durationToShortString: 300 seconds still read "300s" and the next
  // second turns to "5m". Exactly 72 hours stay in hours, one second more gives "3d".
  for (const auto& c : std::vector<S>{{259201, "3d"},
                                      {259200, "72h"},
                                      {10801, "3h"},
                                      {301, "5m"},
                                      {300, "300s"},
                                      {-5, "Invalid(-5)"}}) {
    EXPECT_EQ(secondsToShortString(c.s), c.want);
  }
  EXPECT_EQ(millisecondsToShortString(999), "999ms");
  // From seconds upward the result matches secondsToShortString: 301000 ms are 301 s, hence "5m".
  EXPECT_EQ(millisecondsToShortString(301000), "5m");

  struct C {
    Duration d;
    std::string want;
  };
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Below a second the unit shrinks to ms, µs or ns; above it, smaller units are kept even when
  // zero, as in "1h0m0s". The fraction loses trailing zeros: 123250 ms are 2 minutes and 3.25
  // seconds.
  for (const auto& c : std::vector<C>{{Duration{0}, "0s"},
                                      {milliseconds(1500), "1.5s"},
                                      {milliseconds(123250), "2m3.25s"},
                                      {hours(1), "1h0m0s"},
                                      {milliseconds(350), "350ms"},
                                      {nanoseconds(12500), "12.5µs"},
                                      {nanoseconds(999), "999ns"},
                                      {-milliseconds(1500), "-1.5s"},
                                      {nanoseconds(1'000'000'001), "1.000000001s"}}) {
    EXPECT_EQ(durationString(c.d), c.want);
  }
}

TEST(SqlServerHelpers, RelativeTimes) {
  const Time now = Time::fromUnix(1'700'000'000);
  const auto day = hours(24);
  struct R {
    Duration ago;
    std::string want;
  };
  // Counts are mostly cut down, so 90 minutes are "1 hour". The cases fit months of 30 days and
  // years of 360: 90 days are 3 months and 3600 days are 10 years. However, 600 days, about 1.67
  // such years, already read as 2 years.
  for (const auto& r : std::vector<R>{{Duration{0}, "now"},
                                      {std::chrono::milliseconds(1500), "1 second ago"},
                                      {seconds(45), "45 seconds ago"},
                                      {seconds(90), "1 minute ago"},
                                      {minutes(5), "5 minutes ago"},
                                      {minutes(90), "1 hour ago"},
                                      {hours(5), "5 hours ago"},
                                      {hours(30), "1 day ago"},
                                      {3 * day, "3 days ago"},
                                      {10 * day, "1 week ago"},
                                      {21 * day, "3 weeks ago"},
                                      {45 * day, "1 month ago"},
                                      {90 * day, "3 months ago"},
                                      {400 * day, "1 year ago"},
                                      {600 * day, "2 years ago"},
                                      {3600 * day, "10 years ago"},
                                      {14000 * day, "a long while ago"},
                                      {-minutes(5), "5 minutes from now"}}) {
    EXPECT_EQ(humanizeTimeAt(now.add(-r.ago), now), r.want);
  }
  SqlServer s;
  EXPECT_EQ(s.LastPollTimeString(), "never");
  EXPECT_EQ(s.UpTimeString(), "uknown");
  // 100 hours lie past the 72-hour limit, so the uptime switches to whole days: 100 / 24 is cut to
  // 4.
  s.StartTime = now.add(-hours(100));
  s.CurrentTime = now;
  EXPECT_EQ(s.UpTimeString(), "4d");
}

TEST(SqlServerHelpers, LastMetric) {
  SqlServer s;
  EXPECT_EQ(s.GetLastMetric("sql").error().text(), "Invalid metric");
  EXPECT_EQ(s.GetLastSqlPerSecond(), 0);
  // A counter that exists but has no samples gives a different error from a name that is absent.
  s.Metrics["sql"] = Metric{};
  EXPECT_EQ(s.GetLastMetric("sql").error().text(), "GetLastMetric: No metric found");
  // Value and aggregate are 0 here, so the number returned can only come from the per-second
  // field.
  s.Metrics["sql"].V2.Enqueue(
      metricvaluering::MetricValue{Time::fromUnix(1), 0, 0, Duration{0}, true, 1'234'567});
  EXPECT_EQ(s.GetLastSqlPerSecond(), 1'234'567);
  EXPECT_EQ(s.GetLastSqlPerSecondString(), "1,234,567");
}

TEST(StopQueue, OneSlot) {
  StopQueue q;
  EXPECT_FALSE(q.tryReceive());
  EXPECT_TRUE(q.send());
  // The refused signal is not queued behind the first: after waitFor takes one, the second wait
  // times out.
  EXPECT_FALSE(q.send());  // full, but never blocks
  EXPECT_TRUE(q.pending());
  // A zero wait still takes a signal that is already there. It also shows that pending() left the
  // signal in place.
  EXPECT_TRUE(q.waitFor(Duration{0}));
  EXPECT_FALSE(q.waitFor(std::chrono::milliseconds(1)));
}

TEST(SqlServerWrapper, CloneIsDeep) {
  SqlServerWrapper w(filledRecord());
  SqlServer copy = w.CloneSqlServer();
  {
    // Fields of the record are written under the exclusive lock, as the wrapper requires. The
    // inner block releases it before the copy is examined.
    std::unique_lock lock(w.RWMutex);
    // Seventy samples are more than the ring has slots, so the first slot is overwritten. If the
    // copy shared storage with the wrapper, its sample with SQL 25 would be gone.
    for (int i = 0; i < 70; ++i) w.CPUUsage.Enqueue(cpuring::CPU{Time::fromUnix(i), i, 0});
    w.Metrics["sql"].V2.Enqueue(metricvaluering::MetricValue{});
    w.Databases["Sales"].Name = "changed";
    w.Tags.push_back("new");
    w.Waits.Enqueue(Waits{});
  }
  EXPECT_EQ(copy.CPUUsage.Len(), 1);
  EXPECT_EQ(copy.CPUUsage.Values()[0]->SQL, 25);
  EXPECT_EQ(copy.Metrics["sql"].V2.Len(), 1);
  EXPECT_EQ(copy.Databases["Sales"].Name, "Sales");
  EXPECT_EQ(copy.Tags.size(), 2u);
  EXPECT_EQ(copy.Waits.Len(), 1);
}

// The summary copy carries every field of the full copy but the histories;
// each counter keeps its newest sample, so the newest-value helpers answer
// as on the full record.
TEST(SqlServerWrapper, SummaryLeavesOutTheHistories) {
  SqlServer filled = filledRecord();
  // Overruns the histories so that the newest sample is not in the first slot; the last pass, i =
  // 70, stores 1070 per second, which the summary must report.
  for (int i = 1; i <= 70; ++i) {
    filled.CPUUsage.Enqueue(cpuring::CPU{Time::fromUnix(i), i % 100, 0});
    filled.Metrics["sql"].V2.Enqueue(
        metricvaluering::MetricValue{Time::fromUnix(i), i, i, seconds(1), true, 1000 + i});
    filled.Waits.Enqueue(Waits{});
  }
  // A counter without samples must stay in the summary under its name, with an empty ring, and not
  // be dropped.
  filled.Metrics["empty"] = Metric{};
  SqlServerWrapper w(filled);
  SqlServer summary = w.CloneSummary();

  EXPECT_EQ(summary.GetLastSqlPerSecond(), 1070);
  EXPECT_EQ(summary.GetLastSqlPerSecondString(), filled.GetLastSqlPerSecondString());
  // Checked before the loop because operator[] there would quietly insert a missing counter.
  ASSERT_EQ(summary.Metrics.size(), filled.Metrics.size());
  for (const auto& [name, m] : filled.Metrics) {
    SCOPED_TRACE(name);
    const Metric& got = summary.Metrics[name];
    EXPECT_EQ(got.Accumulating, m.Accumulating);
    EXPECT_EQ(got.V2.Len(), m.V2.Len() == 0 ? 0 : 1);
    // The pointer is null for the counter without samples, so only the length is compared in that
    // case.
    if (auto last = m.V2.GetLastValue()) {
      ASSERT_TRUE(got.V2.GetLastValue());
      EXPECT_EQ(*got.V2.GetLastValue(), *last);
    }
  }
  EXPECT_EQ(summary.CPUUsage.Len(), 0);
  EXPECT_EQ(summary.Waits.Len(), 0);
  EXPECT_TRUE(summary.Databases.empty());
  EXPECT_TRUE(summary.Snapshots.empty());
  EXPECT_TRUE(summary.Backups.empty());

  // Everything else as in the full copy.
  SqlServer want = w.CloneSqlServer();
  // Empties in the full copy what the summary leaves out, so that one comparison covers the
  // remaining fields. Since filledRecord() gives them values, a field forgotten by CloneSummary()
  // shows up here.
  want.CPUUsage = cpuring::Ring{};
  want.Waits = WaitRing{};
  want.Databases.clear();
  want.Snapshots.clear();
  want.Backups.clear();
  want.Metrics.clear();
  // The counters were compared one by one above and differ in length by design, so they are
  // removed from both sides.
  summary.Metrics.clear();
  EXPECT_TRUE(summary == want);
}

// Size texts written digit by digit read exactly as the printf forms
// ("%.1f" below 10, "%.0f" from 10) of the rounded value, across units.
TEST(SqlServerHelpers, SizeTextsReadAsPrintfForms) {
  const std::vector<std::string> units = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  auto reference = [&](uint64_t bytes) {
    if (bytes < 10) return fmt::format("{} B", bytes);
    size_t e = 0;
    double scale = 1;
    // The bound on `e` keeps the last unit for larger values and prevents an index past the list.
    while (e + 1 < units.size() && static_cast<double>(bytes) >= scale * 1024) {
      scale *= 1024;
      ++e;
    }
    // Adding 0.5 before the floor rounds tenths half up: 10189 bytes give 99.502 tenths, plus 0.5
    // is 100.002, so 10.0. Only the later "%.0f" form rounds halves to even.
    const double val = std::floor(static_cast<double>(bytes) / scale * 10 + 0.5) / 10;
    return val < 10 ? fmt::format("{:.1f} {}", val, units[e])
                    : fmt::format("{:.0f} {}", val, units[e]);
  };
  std::vector<uint64_t> values;
  for (uint64_t b = 0; b < 300000; b += 7) values.push_back(b);
  for (int unit = 0; unit <= 6; ++unit) {
    const uint64_t scale = uint64_t{1} << (10 * unit);
    for (uint64_t tenths = 95; tenths <= 10245; tenths += 10) {  // every x.5 and its neighbours
      // Stops before the product below can overflow 64 bits. For unit 6 the quotient is 15, so the
      // loop ends at once and exabytes get no ties here.
      if (tenths > UINT64_MAX / scale) break;
      // Multiplying first keeps the value exact where it can be: for KB, 105 * 1024 / 10 is 10752,
      // or 10.5 KB. The smallest result is 9, so the neighbour one below cannot wrap around.
      const uint64_t tie = tenths * scale / 10;
      values.insert(values.end(), {tie - 1, tie, tie + 1});
    }
  }
  // Runs 1, 4, 13, 40 and so on across the whole range of sizes. The limit of a third keeps b * 3
  // + 1 within 64 bits, so the largest value has to be added separately.
  for (uint64_t b = 1; b < UINT64_MAX / 3; b = b * 3 + 1) values.push_back(b);
  values.push_back(UINT64_MAX);
  // Stops at the first mismatch and prints the byte count, since one wrong rule could otherwise
  // produce thousands of failures.
  for (uint64_t b : values) ASSERT_EQ(humanateBytes(b, 1024, units), reference(b)) << b;
}

}  // namespace
}  // namespace tolvane
