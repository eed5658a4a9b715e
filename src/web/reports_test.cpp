// The fleet reports and their JSON and CSV twins over a small fixture fleet.
#include "web/reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "collect/hadr/hadr.h"
#include "fleet/server_list.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"
#include "web/csv.h"
#include "web/webserver.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

Time utc(int64_t unix) { return Time::fromUnix(unix); }
constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z
constexpr int64_t kHour = 3600;

// A database whose full backup is fullAgeHours older than kNow. The log size is a quarter of the
// data size in whole numbers, so 10 KB gives 2. LastLogBackup is not set, so it reads as never
// taken unless a test fills it in.
Database db(std::string name, bool alert, int64_t fullAgeHours, int64_t sizeKB) {
  Database d;
  d.Name = std::move(name);
  d.BackupAlert = alert;
  d.LastBackup = utc(kNow - fullAgeHours * kHour);
  d.DataSizeKB = sizeKB;
  d.LogSizeKB = sizeKB / 4;
  d.RecoveryModelDesc = "FULL";
  return d;
}

// Runs the handlers directly, without a web server, against the process-wide server list and a
// temporary directory that stands in for the executable's. Each test starts with no ignore file
// and leaves an empty server list behind.
class Reports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Fixes the time zone, so that the dates expected in the output do not depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("tolvane_reports_" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "config");
    // Points getIgnoredBackups at this directory, where it looks for config/ignoredBackups.txt.
    setExeDirForTest(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  // Removing a file that does not exist is no error, so this also works before the first test.
  void SetUp() override { fs::remove(dir_ / "config" / "ignoredBackups.txt"); }
  void TearDown() override {
    // The list is shared by the whole process, so it is changed under the same lock the fixture
    // uses for adding.
    std::unique_lock lock(servers.RWMutex);
    servers.Servers.clear();
  }
  // Stores the server under its MapKey. Adding one with a key already present replaces the earlier
  // record, which a test below uses to change a server.
  static void add(SqlServer s) {
    auto w = std::make_shared<SqlServerWrapper>(std::move(s));
    std::unique_lock lock(servers.RWMutex);
    servers.Servers[w->MapKey] = w;
  }
  static void ignoreFile(std::string_view text) {
    // Replaces the previous content. The temporary stream closes at the end of the statement, so
    // the text is on disk before the next read.
    std::ofstream(dir_ / "config" / "ignoredBackups.txt") << text;
  }
  // The fixture fleet: two instances, one with a formula-looking edition
  // and a comma in its name, one never polled for its install date.
  static void fleet() {
    SqlServer a;
    a.MapKey = "a";
    a.Domain = "PROD";
    a.ServerName = "SQL1";
    a.CurrentTime = utc(kNow);
    a.VersionString = "SQL Server 2019";
    a.ProductLevel = "RTM";
    a.ProductUpdateLevel = "CU18";
    a.ProductVersion = "15.0.4261.1";
    a.ProductEdition = "Developer Edition (64-bit)";
    // 400 days before 2023-11-14 is 2022-10-10, the date expected in the CSV.
    a.Installed = utc(kNow - 400 * 24 * kHour);
    a.CpuCount = 8;
    // The extra 1000 KB is less than one megabyte and must vanish in the memory_mb column, leaving
    // 16384.
    a.PhysicalMemoryKB = 16 * 1024 * 1024 + 1000;
    // An exact tie at one decimal, which prints as 1.2.
    a.CoresUsedSQL = 1.25f;
    a.CoresUsedOther = 0.5f;
    a.Databases["db1"] = db("db1", true, 40, 1000);
    a.Databases["db2"] = db("db2", true, 50, 3000);
    a.Databases["ok"] = db("ok", false, 1, 10);
    a.Snapshots.push_back(Snapshot{"db1_snap", "db1", utc(kNow - kHour), 65536});
    add(a);

    SqlServer b;
    b.MapKey = "b";
    b.Domain = "DEV";
    // The comma and the quotes exercise the escaping in both CSV and JSON. Installed and
    // CurrentTime stay unset, so the zero time shows up in the expected output too.
    b.ServerName = "SQL,\"2\"";
    b.ProductEdition = "=HYPERLINK(\"x\")";
    b.CpuCount = 2;
    b.LastPollError = "login failed";
    b.Databases["x"] = db("x", true, 100, 10);
    add(b);
  }
  // Sends one request straight to a handler and returns the body. The status and the whole
  // response are copied out only when the caller asks for them.
  static std::string call(const Handler& h, std::string path, int* code = nullptr,
                          ResponseWriter* out = nullptr) {
    ResponseWriter w;
    HttpRequest r;
    r.method = "GET";
    r.path = std::move(path);
    // A type that differs from every expected answer, so a handler that echoed it back would fail
    // the header checks.
    r.headers.set("Content-Type", "text/html");
    Params ps;
    h(w, r, ps);
    if (code) *code = w.status();
    if (out) *out = w;
    return w.body();
  }
  static inline fs::path dir_;
};

// A field starting with =, @, a tab or a carriage return gets an apostrophe, so a spreadsheet
// shows it as text. A leading + or - gets one only if the field is not a plain number: -1.5 stays,
// -1-2 does not. Quoting comes after that, so the apostrophe ends up inside the quotes.
TEST(CsvWriter, QuotesAndNeutralisesFields) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"=1+2", "'=1+2"},
      {"+1", "+1"},
      {"-1", "-1"},
      {"-1.5", "-1.5"},
      {"-.5e-3", "-.5e-3"},
      {"-1-2", "'-1-2"},
      {"-", "'-"},
      {"-1e", "'-1e"},
      {"+A1", "'+A1"},
      {"\tcmd", "'\tcmd"},
      {"\r=1", "\"'\r=1\""},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CsvWriter::field(c.in), c.out) << c.in;
  CsvWriter w;
  w.writeRecord({"a", "b"});
  w.writeRecord({""});
  // Every record ends in CRLF, and a record with a single empty field is just an empty line.
  EXPECT_EQ(w.str(), "a,b\r\n\r\n");
}

// Checks the writer against an independent reader. It needs python3 on the path. The fields must
// come back as written, apart from the added apostrophes, and the line break within a field must
// survive.
TEST(CsvWriter, RoundTripsThroughPythonCsv) {
  const std::vector<std::string> rec = {
      "SQL,1", "a \"quoted\" name", "line\nbreak", "=cmd|' /C calc'!A0", "-2", "-x", "plain"};
  CsvWriter w;
  w.writeRecord(rec);
  const fs::path p = fs::temp_directory_path() / ("tolvane_csv_" + std::to_string(::getpid()));
  // Binary mode keeps the CRLF line ends as the writer produced them.
  std::ofstream(p, std::ios::binary) << w.str();
  const std::string cmd =
      "python3 -c \"import csv,sys,json; r=list(csv.reader(open(sys.argv[1],newline='')));"
      "print(json.dumps(r))\" " +
      p.string();
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string got;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) got.append(buf, n);
  // A non-zero status means Python could not be started or failed, which makes the comparison
  // below pointless.
  ASSERT_EQ(::pclose(f), 0);
  fs::remove(p);
  EXPECT_EQ(got,
            "[[\"SQL,1\", \"a \\\"quoted\\\" name\", \"line\\nbreak\", \"'=cmd|' /C calc'!A0\", "
            "\"-2\", \"'-x\", \"plain\"]]\n");
}

// Compares whole downloads, so a change in column order, rounding, quoting or line ends shows up.
// The second server has no version data, which checks that empty columns keep their place.
TEST_F(Reports, CsvDownloadsMatchBytes) {
  fleet();
  ResponseWriter w;
  EXPECT_EQ(call(versionPageCSV, "/versions/csv", nullptr, &w),
            "instance,domain,version,level,update,build,edition,installed,cores,memory_mb\r\n"
            "SQL1,PROD,SQL Server 2019,RTM,CU18,15.0.4261.1,Developer Edition (64-bit),"
            "2022-10-10,8,16384\r\n"
            "\"SQL,\"\"2\"\"\",DEV,,,,,\"'=HYPERLINK(\"\"x\"\")\",0001-01-01,2,0\r\n");
  EXPECT_EQ(w.header().get("Content-Disposition"), "attachment; filename=sql_server_versions.csv");
  EXPECT_EQ(w.header().get("Content-Type"), "text/csv; charset=utf-8");

  EXPECT_EQ(call(usagePageCSV, "/usage/csv", nullptr, &w),
            "instance,domain,version,level,update,build,edition,installed,cores,memory_mb,"
            "cores_sql_last,cores_sql_avg,cores_sql_peak,cores_other_last,cores_other_avg,"
            "cores_other_peak\r\n"
            "SQL1,PROD,SQL Server 2019,RTM,CU18,15.0.4261.1,Developer Edition (64-bit),"
            "2022-10-10,8,16384,1.2,0.0,0.0,0.5,0.0,0.0\r\n"
            "\"SQL,\"\"2\"\"\",DEV,,,,,\"'=HYPERLINK(\"\"x\"\")\",0001-01-01,2,0,"
            "0.0,0.0,0.0,0.0,0.0,0.0\r\n");
  EXPECT_EQ(w.header().get("Content-Disposition"), "attachment; filename=sql_server_usage.csv");
  EXPECT_EQ(w.header().get("Content-Type"), "text/csv; charset=utf-8");
}

TEST_F(Reports, BackupSummaryAndIgnoreFile) {
  fleet();
  ResponseWriter w;
  // Two alerted databases of SQL1 (40 and 50 hours): Count 2, the older
  // backup; "ok" carries no alert.
  EXPECT_EQ(call(allBackupsPage, "/backups/json", nullptr, &w),
            "[{\"Domain\":\"DEV\",\"ServerName\":\"SQL,\\\"2\\\"\",\"Count\":1,\"DataSizeKB\":10,"
            "\"LogSizeKB\":2,\"OldestBackup\":\"2023-11-10T18:13:20Z\","
            "\"OldestLogBackup\":\"0001-01-01T00:00:00Z\",\"ServerMapKey\":\"b\","
            "\"CurrentTime\":\"0001-01-01T00:00:00Z\"},"
            "{\"Domain\":\"PROD\",\"ServerName\":\"SQL1\",\"Count\":2,\"DataSizeKB\":4000,"
            "\"LogSizeKB\":1000,\"OldestBackup\":\"2023-11-12T20:13:20Z\","
            "\"OldestLogBackup\":\"0001-01-01T00:00:00Z\",\"ServerMapKey\":\"a\","
            "\"CurrentTime\":\"2023-11-14T22:13:20Z\"}]");
  // The instances come in key order, DEV before PROD. For SQL1 the log sizes 250 and 750 add up to
  // 1000.
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");

  // Case-insensitive two-field form removes the whole instance; a four-field
  // record is logged and has no effect; a three-field one removes one db.
  ignoreFile("# comment\n  prod , sql1\nDEV,a,b,c\n\ndev, SQL1, db1\n");
  backupReport rep = buildBackupReport();
  EXPECT_EQ(rep.InstanceSummary.size(), 1u);
  EXPECT_EQ(rep.InstanceSummary.count("DEV\\SQL,\"2\""), 1u);
  // Entries are listed in file order with blanks trimmed. The comment and the empty line leave no
  // trace, while the malformed entry is still shown.
  EXPECT_EQ(rep.IgnoredBackups,
            (std::vector<std::string>{"prod, sql1", "DEV, a, b, c", "dev, SQL1, db1"}));
  bool logged = false;
  // The log is kept for the whole process and holds other messages as well, so the test searches
  // it for the entry.
  for (const auto& e : GLOBAL_RINGLOG.NewestValues()) {
    logged = logged || e.Message.find("Invalid 'Ignored Database Entry' in file: [DEV a b c]") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged);

  ignoreFile("PROD,SQL1,DB2\n");
  rep = buildBackupReport();
  // The fixture names are lower case, but the database keys are upper case.
  EXPECT_EQ(rep.DatabaseAlerts.count("PROD\\SQL1\\DB1"), 1u);
  EXPECT_EQ(rep.DatabaseAlerts.count("PROD\\SQL1\\DB2"), 0u);
  // The summary is built after the ignore step, so one of the two databases is left in the count.
  EXPECT_EQ(rep.InstanceSummary.at("PROD\\SQL1").Count, 1);

  // A byte-order mark is not part of the first entry.
  ignoreFile("\xEF\xBB\xBFPROD,SQL1,DB2\n");
  EXPECT_EQ(buildBackupReport().DatabaseAlerts.count("PROD\\SQL1\\DB2"), 0u);

  // A broken file leaves every alert in place, and is logged once however
  // often it is read.
  auto count = [](std::string_view text) {
    int n = 0;
    for (const auto& e : GLOBAL_RINGLOG.NewestValues())
      n += e.Message.find(text) != std::string::npos;
    return n;
  };
  ignoreFile("PROD,\"SQL1\n");
  // db1 and db2 of SQL1 plus x on the DEV instance: nothing is suppressed when the file cannot be
  // parsed.
  EXPECT_EQ(buildBackupReport().DatabaseAlerts.size(), 3u);
  for (int i = 0; i < 3; ++i) (void)getIgnoredBackups();
  // The file has been read four times by now, once for the report and three times in the loop,
  // with the same text and write time.
  EXPECT_EQ(count("Error reading ignoredBackups: record on line 1"), 1);

  // A failed backup poll shows only the instance alert.
  {
    auto [copy, found] = servers.CloneOne("a");
    ASSERT_TRUE(found);
    copy.BackupMessage = "query failed";
    // The copy still has MapKey "a", so this replaces the stored SQL1 record.
    add(copy);
  }
  ignoreFile("");
  rep = buildBackupReport();
  EXPECT_EQ(rep.InstanceAlerts.at("PROD\\SQL1"), "SQL1 (PROD): query failed");
  // The two databases of SQL1 disappear behind the instance alert, and only x on the DEV instance
  // is left.
  EXPECT_EQ(rep.DatabaseAlerts.size(), 1u);

  int code = 0;
  const std::string page = call(allBackupsPage, "/backups", &code);
  EXPECT_EQ(code, 200);
  EXPECT_NE(page.find("<title>Backup Issues - Tolvane</title>"), std::string::npos);
  EXPECT_NE(page.find("SQL1 (PROD): query failed"), std::string::npos);
  EXPECT_NE(page.find("Missing Database Backups"), std::string::npos);
}

// A backup that was never taken reads "never" and sorts as the oldest, on
// the database's row and in its instance's oldest-backup cell; a database
// in simple recovery takes no log backups. The JSON keeps the zero time.
TEST_F(Reports, NeverBackedUpReadsNever) {
  // Always carries an alert. The two flags say whether a full and a log backup exist, so each
  // database below can lack exactly the one under test.
  auto database = [](std::string name, std::string recovery, bool full, bool log) {
    Database d = db(name, true, 40, 100);
    d.RecoveryModelDesc = std::move(recovery);
    if (!full) d.LastBackup = Time();
    if (log) d.LastLogBackup = utc(kNow - 2 * kHour);
    return d;
  };
  SqlServer a;
  a.MapKey = "a";
  a.Domain = "PROD";
  a.ServerName = "SQLA";
  a.CurrentTime = utc(kNow);
  a.Databases["nofull"] = database("nofull", "FULL", false, true);
  a.Databases["simple"] = database("simple", "SIMPLE", true, false);
  a.Databases["nolog"] = database("nolog", "BULK_LOGGED", true, false);
  add(a);
  // Copied from a, so everything not set below, including the domain and clock, is the same. Its
  // only database uses simple recovery.
  SqlServer b = a;
  b.MapKey = "b";
  b.ServerName = "SQLB";
  b.Databases.clear();
  b.Databases["simple"] = database("simple", "SIMPLE", true, false);
  add(b);

  const std::string page = call(allBackupsPage, "/backups");
  // The row (from its first cell that names it) up to its end.
  auto row = [&](const std::string& start) {
    const size_t at = page.find(start);
    if (at == std::string::npos) return std::string("(no row)");
    return page.substr(at, page.find("</tr>", at) - at);
  };
  auto nevers = [](const std::string& text) {
    int n = 0;
    // The sort value in data-text is part of the match, so a cell that shows "never" but sorts
    // differently is not counted.
    const std::string cell = "<td class=\"backup-never\" data-text=\"9999y\">never</td>";
    for (size_t at = text.find(cell); at != std::string::npos; at = text.find(cell, at + 1)) ++n;
    return n;
  };
  const struct {
    std::string row;
    int never;
  } cases[] = {
      {"/server/a/databases\">SQLA</a></td>\n      <td>3</td>", 2},  // the instance: full, log
      {"/server/b/databases\">SQLB</a></td>\n      <td>1</td>", 0},
      {"<td>nofull</td>", 1},
      {"<td>nolog</td>", 1},
      {"<td>simple</td>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // Needed besides the count: a row that is not found contains no "never" cells, so the cases
    // expecting 0 would pass without it.
    EXPECT_NE(page.find(c.row), std::string::npos) << page;
    EXPECT_EQ(nevers(row(c.row)), c.never) << row(c.row);
  }
  const backupReport rep = buildBackupReport();
  EXPECT_TRUE(rep.InstanceSummary.at("PROD\\SQLA").FullNever);
  EXPECT_TRUE(rep.InstanceSummary.at("PROD\\SQLA").LogNever);
  EXPECT_FALSE(rep.InstanceSummary.at("PROD\\SQLB").LogNever);
  EXPECT_NE(call(allBackupsPage, "/backups/json").find("\"OldestBackup\":\"0001-01-01T00:00:00Z\""),
            std::string::npos);
}

TEST_F(Reports, AvailabilityGroupsAndSnapshots) {
  ResponseWriter w;
  // The table is process-wide: the empty case holds when this test runs in
  // its own process (as ctest runs it).
  if (hadr::availabilityGroups().entries().empty()) {
    EXPECT_EQ(call(agPage, "/ag/json", nullptr, &w), "[]");
    EXPECT_EQ(w.header().get("Content-Type"), "application/json");
    EXPECT_NE(call(agPage, "/ag").find("No Availability Groups found."), std::string::npos);
  }

  hadr::AG ag;
  ag.Name = "AG1";
  ag.GUID = "g-reports";
  ag.PrimaryReplica = "SQL1";
  ag.State = "ONLINE";
  ag.Health = "HEALTHY";
  ag.PollTime = utc(kNow);  // older than the healthy window: alert
  hadr::Replica r1;
  r1.Name = "SQL1";
  r1.SendQueue = 100;
  r1.RedoQueue = 5;
  hadr::Replica r2 = r1;
  r2.Name = "SQL2";
  ag.Replicas = {r1, r2};
  // The groups are stored under their GUID, the same key the pages list them by.
  hadr::availabilityGroups().store({{ag.GUID, ag}});
  // Searches for one object and not the whole array, since the table may hold groups from
  // elsewhere in the process. The queues are the sums of both replicas, 100 + 100 and 5 + 5. The
  // stale poll time makes the group unhealthy even though its stored health text says HEALTHY.
  EXPECT_NE(call(agPage, "/ag/json")
                .find("{\"name\":\"AG1\",\"guid\":\"g-reports\",\"is_healthy\":false,\"health\":"
                      "\"HEALTHY\","
                      "\"state\":\"ONLINE\",\"primary_replica\":\"SQL1\",\"send_queue_kb\":200,"
                      "\"redo_queue_kb\":10,\"poll_time\":\"2023-11-14T22:13:20Z\","
                      "\"html_class\":\"danger\"}"),
            std::string::npos);
  const std::string page = call(agPage, "/ag");
  EXPECT_NE(page.find("<tr class=\"danger\">"), std::string::npos) << page;
  // The summary links to the group's details by its GUID.
  EXPECT_NE(page.find("href=\"#g-reports\""), std::string::npos);

  fleet();
  // Only the first fixture server has a snapshot, so the list has one entry. Its URL is built from
  // the server's map key.
  EXPECT_EQ(call(snapshotList, "/snapshots/json", nullptr, &w),
            "[{\"URL\":\"/server/a/databases\",\"ServerName\":\"SQL1\",\"Domain\":\"PROD\","
            "\"Name\":\"db1_snap\",\"Source\":\"db1\",\"Size\":65536,"
            "\"Created\":\"2023-11-14T21:13:20Z\"}]");
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");
}

// Covers the pages that the other tests do not render as HTML. Each must answer 200 with its own
// title and one text typical of its content; on the version and usage pages that is the link to
// the CSV download. The fixture has no mirroring, so that page must show its empty message.
TEST_F(Reports, HtmlPagesRender) {
  fleet();
  const struct {
    Handler h;
    std::string path, title, text;
  } cases[] = {
      {snapshotList, "/snapshots", "Snapshots - Tolvane", "db1_snap"},
      {versionPage, "/versions", "Versions - Tolvane", "href=\"/versions/csv\""},
      {usagePage, "/usage", "Usage - Tolvane", "href=\"/usage/csv\""},
      {mirroredDatabasesPage, "/mirroring", "Mirrored Databases - Tolvane",
       "No mirrored databases found"},
  };
  for (const auto& c : cases) {
    int code = 0;
    const std::string page = call(c.h, c.path, &code);
    EXPECT_EQ(code, 200) << c.path;
    EXPECT_NE(page.find("<title>" + c.title + "</title>"), std::string::npos) << c.path;
    EXPECT_NE(page.find(c.text), std::string::npos) << c.path << page;
  }
}

}  // namespace
}  // namespace tolvane
