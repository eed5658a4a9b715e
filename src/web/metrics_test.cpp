/*
 * Tests the Prometheus endpoint from single escaped values up to a request sent through the
 * router. Three builders make a healthy, a failing and a never polled server; figuresOf turns each
 * into plain figures, render writes them out, and the result is compared byte for byte with one
 * literal text. The figures are dated by the fixed time kNow, so the ages and rates in that text
 * stay constant. The request counters, the poll timings, the availability group table and the
 * server list outlive a single test, so the tests compare differences, set the state they need
 * first or empty it afterwards.
 */
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "collect/hadr/hadr.h"
#include "fleet/poll.h"
#include "fleet/server_list.h"
#include "web/router.h"
#include "web/webserver.h"

namespace tolvane::metrics {
namespace {

using std::chrono::seconds;

// A label value stands between double quotes in the output and a HELP text does not, so the quote
// is the one character that the two functions treat differently.
TEST(Metrics, LabelValuesAndHelpTextsAreEscaped) {
  struct Case {
    std::string in, label, help;
  };
  // Invalid bytes are replaced one by one: the cut sequence E2 82 becomes two U+FFFD (EF BF BD
  // twice), not one. Valid multi-byte characters pass through unchanged.
  const std::vector<Case> cases = {
      {"plain", "plain", "plain"},
      {"HOST\\INST", "HOST\\\\INST", "HOST\\\\INST"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"Z\xC3\xBCrich \xE2\x82\xAC", "Z\xC3\xBCrich \xE2\x82\xAC", "Z\xC3\xBCrich \xE2\x82\xAC"},
      // Bytes that are not UTF-8 would make the whole scrape fail.
      {"a\xFFz", "a\xEF\xBF\xBDz", "a\xEF\xBF\xBDz"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeLabelValue(c.in), c.label);
    EXPECT_EQ(escapeHelp(c.in), c.help);
  }
  // The first label goes into an empty list and gets no comma, the second gets one in front. The
  // quote in A"B also shows that appendLabel escapes the value itself, so callers must pass it
  // raw.
  std::string labels;
  appendLabel(labels, "server", "k");
  appendLabel(labels, "instance_name", "A\"B");
  EXPECT_EQ(labels, "server=\"k\",instance_name=\"A\\\"B\"");
}

TEST(Metrics, SampleValues) {
  struct Case {
    double v;
    std::string text;
  };
  // Whole numbers must not slip into exponent form at ordinary sizes: 34359738368 (32 GiB) keeps
  // its digits. 1e300 is whole too, but far beyond a 64-bit integer, so it takes the shortest
  // exponent form. 0.1 must not show its binary rounding error.
  const std::vector<Case> cases = {
      {0, "0"},
      {-2, "-2"},
      {1e6, "1000000"},
      {34359738368.0, "34359738368"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.025, "0.025"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatValue(c.v), c.text);
  }
}

TEST(Metrics, RouteClasses) {
  struct Case {
    std::string path, cls;
  };
  // A prefix counts only as a whole path segment, so "/staticky" is a page while
  // "/static/css/tolvane.css" is static. For exports the last segment decides: "/server/abc" is a
  // page and "/server/abc/json" an export.
  const std::vector<Case> cases = {
      {"/", "page"},
      {"/server/abc", "page"},
      {"/dashboard/", "page"},
      {"/staticky", "page"},
      {"/static/css/tolvane.css", "static"},
      {"/highcharts/highcharts.js", "static"},
      {"/api/cpu/abc", "api"},
      {"/server/abc/json", "export"},
      {"/versions/csv", "export"},
      {"/backups/json", "export"},
      {"/settings", "admin"},
      {"/settings/servers/edit/abc", "admin"},
      {"/login", "admin"},
      {"/logout", "admin"},
      {"/metrics", "metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(routeClass(c.path), c.cls);
  }

  // Looks up one counter in the list of non-zero counts. A pair that was never counted has no
  // entry there, so it reads as 0.
  auto count = [](std::string_view cls, int status) {
    for (const auto& r : requestCounts()) {
      if (r.routeClass == cls && r.status == status) return r.count;
    }
    // The type is spelled out because both return statements of the lambda must deduce the same
    // type; a plain 0 would be an int and not compile.
    return uint64_t{0};
  };
  // The counters belong to the process and cannot be assumed to start at zero here, so the checks
  // below compare against these starting values.
  const uint64_t pages = count("page", 200), missing = count("static", 404);
  countRequest("/", 200);
  countRequest("/tag/x", 200);
  countRequest("/static/nope.css", 404);
  countRequest("/", 0);  // no status: not counted
  // Both "/" and "/tag/x" fall into the class "page", hence two more.
  EXPECT_EQ(count("page", 200), pages + 2);
  EXPECT_EQ(count("static", 404), missing + 1);
  EXPECT_EQ(count("page", 0), 0u);
}

// ---------------------------------------------------------------------------
// The whole answer for a small fleet: one healthy server with every figure,
// one that fails now, one never polled.

const Time kNow = Time::fromUnix(1700003600);

// Fills one metric's ring in the order given, so samples must be listed oldest first for the last
// one to count as the newest. The metric is created on first use of its name.
void addMetric(SqlServer& s, const std::string& name, bool accumulating,
               const std::vector<metricvaluering::MetricValue>& samples) {
  s.Metrics[name].Accumulating = accumulating;
  for (const auto& v : samples) s.Metrics[name].V2.Enqueue(v);
}

// Builds the server that has nearly every figure. The inputs are in the units of the polls (KB,
// milliseconds, percent) and chosen so that a missed conversion shows in expectedText. A change to
// a value here needs the matching change there.
std::shared_ptr<SqlServerWrapper> healthy() {
  SqlServer s;
  s.MapKey = "0a1b2c3d-0000-4000-8000-000000000001";
  s.ServerName = "SQL01";
  s.Domain = "CORP";
  s.Tags = {"prod", "eu \"west\""};
  // The second argument is nanoseconds: half a second, which must survive as 1700003590.5 in the
  // text.
  s.LastPollTime = Time::fromUnix(1700003590, 500'000'000);
  s.PollDuration = std::chrono::milliseconds(1250);
  s.StartTime = Time::fromUnix(1699990000);
  s.ProductVersion = "16.0.4135.4";
  s.ProductEdition = "Developer Edition (64-bit)";
  s.ProductLevel = "RTM";
  s.ProductUpdateLevel = "CU15";
  s.CpuCount = 8;
  // The sample holds 25 percent for the engine and 5 for the rest, and the two fields below agree
  // with it (30 in total, 25 of it the engine). The text expects the ratios 0.25 and 0.05.
  s.CPUUsage.Enqueue(cpuring::CPU{kNow.add(-seconds(60)), 25, 5});
  s.LastCpu = 30;
  s.LastSQLCPU = 25;
  // KB become bytes by a factor of 1024: 33554432 gives 34359738368, 1048576 gives 1073741824 and
  // 29360128 gives 30064771072.
  s.PhysicalMemoryKB = 33554432;
  s.SqlServerMemoryKB = 1048576;
  s.MaxMemoryKB = 29360128;
  const Time before = kNow.add(-seconds(60));
  // The counter rises from 1000000 to 1007200 within 60 seconds: 7200 requests, or 120 per second.
  addMetric(s, "sql", true,
            {{.EventTime = before, .AggregateValue = 1000000, .PolledValue = true},
             {.EventTime = kNow,
              .Value = 7200,
              .AggregateValue = 1007200,
              .PolledValue = true,
              .ValuePerSecond = 120}});
  // Not accumulating, so the value 3000 is reported as it stands and needs no earlier sample.
  addMetric(s, "ple", false, {{.EventTime = kNow, .Value = 3000, .PolledValue = true}});
  // A counter that stood still: a rate of 0.
  addMetric(s, "bytesread", true,
            {{.EventTime = before, .AggregateValue = 5000, .PolledValue = true},
             {.EventTime = kNow, .AggregateValue = 5000, .PolledValue = true}});
  // The first sample after a start has no rate: left out.
  addMetric(s, "byteswritten", true,
            {{.EventTime = kNow, .AggregateValue = 9000, .PolledValue = true}});
  // The interval is 60 seconds, so 600 reads give 10 per second and 120 writes give 2. A read
  // stall of 1500 ms over 60000 ms is 0.025 seconds per second. The write stall is not set and
  // must still appear, as 0.
  s.DiskIODelta.SampleMS = 60000;
  s.DiskIODelta.Reads = 600;
  s.DiskIODelta.Writes = 120;
  s.DiskIODelta.ReadStall = 1500;
  Waits snap;
  snap.EventTime = kNow.add(-seconds(60));
  // The groups are set in the reverse of the order the text expects, where "Disk IO" comes before
  // "Lock". The expected values divide by 60000: 30000 becomes 0.5 and 6000 becomes 0.1.
  snap.WaitSummary.set("Lock", 30000);
  snap.WaitSummary.set("Disk IO", 6000);
  s.Waits.Enqueue(std::move(snap));
  s.DatabaseCount = 2;
  // The totals match the two databases below: 4096 + 2048 KB of data are 6291456 bytes, and 1024 +
  // 512 KB of log are 1572864.
  s.DataSizeKB = 6144;
  s.LogSizeKB = 1536;
  Database master;
  master.Name = "master";
  master.DataSizeKB = 4096;
  master.LogSizeKB = 1024;
  // One hour before kNow, so the age is 3600. No log backup is set for master, and the text must
  // then have no type="log" sample for it instead of an age of 0.
  master.LastBackup = kNow.add(-seconds(3600));
  s.Databases["master"] = master;
  Database sales;
  // The quote in the name checks that database labels are escaped as well.
  sales.Name = "sales\"db";
  sales.DataSizeKB = 2048;
  sales.LogSizeKB = 512;
  // An age of 90000 seconds for the full backup and 300 for the log backup, told apart in the text
  // by the type label. The alert flag is set by hand, as no backup poll runs here.
  sales.LastBackup = kNow.add(-seconds(90000));
  sales.LastLogBackup = kNow.add(-seconds(300));
  sales.BackupAlert = true;
  s.Databases["sales\"db"] = sales;
  auto w = std::make_shared<SqlServerWrapper>(std::move(s));
  w->PollCount = 7;
  w->PollErrorCount = 2;
  // Without this, figuresOf would hide the alert of the second database, since these tests pass no
  // hold.
  w->BackupsPolled = true;
  return w;
}

// Builds a server that answered once and fails now. The stored error makes it count as down, while
// the time of its last poll and its memory figures are still shown. It has no start time, version
// or CPU data, so those families must have no sample for it.
std::shared_ptr<SqlServerWrapper> failing() {
  SqlServer s;
  s.MapKey = "0a1b2c3d-0000-4000-8000-000000000002";
  s.ServerName = "HOST2\\INST";
  s.Domain = "CORP";
  s.LastPollTime = Time::fromUnix(1699990000);
  s.LastPollError = "Login timeout expired";
  // A poll is running although the last one failed: polling is 1 while up is 0.
  s.IsPolling = true;
  s.PhysicalMemoryKB = 8388608;
  s.SqlServerMemoryKB = 4194304;
  s.MaxMemoryKB = kNoMaxMemoryKB;  // no limit: no max series
  // The instance's counters were reset: no rate for that interval.
  addMetric(s, "sql", true,
            {{.EventTime = kNow.add(-seconds(60)), .AggregateValue = 5000, .PolledValue = true},
             {.EventTime = kNow, .AggregateValue = 100, .PolledValue = true}});
  Waits old;  // older than the wait history: not shown
  old.EventTime = kNow.add(-std::chrono::hours(2));
  // A non-zero time, so that the snapshot would show up as an extra wait sample if its age were
  // not checked.
  old.WaitSummary.set("Lock", 100);
  s.Waits.Enqueue(std::move(old));
  auto w = std::make_shared<SqlServerWrapper>(std::move(s));
  w->PollCount = 3;
  w->PollErrorCount = 3;
  return w;
}

// Builds a server known only by its key. The text still expects it to be listed with zeros for up,
// polling, poll duration, both poll counters and backups polled; the time of the last poll is left
// out, as 0 would read as 1970.
std::shared_ptr<SqlServerWrapper> fresh() {
  SqlServer s;
  s.MapKey = "0a1b2c3d-0000-4000-8000-000000000003";
  return std::make_shared<SqlServerWrapper>(std::move(s));
}

// The rendered labels of healthy(), which the endpoint test also uses to find that server's line.
constexpr std::string_view kA =
    "server=\"0a1b2c3d-0000-4000-8000-000000000001\",instance_name=\"SQL01\",domain=\"CORP\"";
// Four backslashes in this literal are two in the text, which is the single backslash of
// HOST2\INST after escaping.
constexpr std::string_view kB =
    "server=\"0a1b2c3d-0000-4000-8000-000000000002\",instance_name=\"HOST2\\\\INST\",domain="
    "\"CORP\"";
// Labels without a value are written as empty strings, not dropped, so every server's series
// carries the same label names.
constexpr std::string_view kC =
    "server=\"0a1b2c3d-0000-4000-8000-000000000003\",instance_name=\"\",domain=\"\"";

// The exact text for the fleet below, including the order of families, the order of servers within
// a family and the final line feed. A family without samples keeps its HELP and TYPE lines, as the
// written bytes do. The raw strings need the delimiter "m" because the edition label contains a
// closing parenthesis followed by a quote, which would end a plain raw string.
std::string expectedText() {
  // Copied into strings because a string_view cannot be joined to a literal with +.
  const std::string a(kA), b(kB), c(kC);
  return R"m(# HELP tolvane_servers Servers in the monitored list.
# TYPE tolvane_servers gauge
tolvane_servers 3
# HELP tolvane_polls_running Polls of a server in progress right now.
# TYPE tolvane_polls_running gauge
tolvane_polls_running 1
# HELP tolvane_config_ok 1 when the configuration file was last read as it is and last saved; 0 when the program fell back to its last good copy or defaults, or cannot save it.
# TYPE tolvane_config_ok gauge
tolvane_config_ok{file="settings.json"} 1
tolvane_config_ok{file="connections.json"} 0
# HELP tolvane_process_cpu_seconds_total CPU time used by the monitor process.
# TYPE tolvane_process_cpu_seconds_total counter
tolvane_process_cpu_seconds_total 12.5
# HELP tolvane_process_resident_memory_bytes Resident memory of the monitor process.
# TYPE tolvane_process_resident_memory_bytes gauge
tolvane_process_resident_memory_bytes 104857600
# HELP tolvane_http_requests_total Requests answered by the monitor's web server, by route class and status code.
# TYPE tolvane_http_requests_total counter
tolvane_http_requests_total{class="page",code="200"} 5
tolvane_http_requests_total{class="static",code="404"} 1
# HELP tolvane_write_errors_total Failed writes of the monitor's own files, by kind: a server's cache file (cache), the wait event files (waits).
# TYPE tolvane_write_errors_total counter
tolvane_write_errors_total{file="cache"} 2
tolvane_write_errors_total{file="waits"} 0
# HELP tolvane_server_up 1 when the last poll of the server succeeded and no poll has gone unanswered for longer than two cycles; 0 when it failed, no answer comes or none has finished yet.
# TYPE tolvane_server_up gauge
tolvane_server_up{)m" +
         a + R"m(} 1
tolvane_server_up{)m" +
         b + R"m(} 0
tolvane_server_up{)m" +
         c + R"m(} 0
# HELP tolvane_server_polling 1 while a poll of the server is running.
# TYPE tolvane_server_polling gauge
tolvane_server_polling{)m" +
         a + R"m(} 0
tolvane_server_polling{)m" +
         b + R"m(} 1
tolvane_server_polling{)m" +
         c + R"m(} 0
# HELP tolvane_server_last_poll_timestamp_seconds Time of the last successful query step (Unix seconds).
# TYPE tolvane_server_last_poll_timestamp_seconds gauge
tolvane_server_last_poll_timestamp_seconds{)m" +
         a + R"m(} 1700003590.5
tolvane_server_last_poll_timestamp_seconds{)m" +
         b + R"m(} 1699990000
# HELP tolvane_server_last_poll_duration_seconds Length of the last finished poll.
# TYPE tolvane_server_last_poll_duration_seconds gauge
tolvane_server_last_poll_duration_seconds{)m" +
         a + R"m(} 1.25
tolvane_server_last_poll_duration_seconds{)m" +
         b + R"m(} 0
tolvane_server_last_poll_duration_seconds{)m" +
         c + R"m(} 0
# HELP tolvane_server_polls_total Polls finished since the monitor started.
# TYPE tolvane_server_polls_total counter
tolvane_server_polls_total{)m" +
         a + R"m(} 7
tolvane_server_polls_total{)m" +
         b + R"m(} 3
tolvane_server_polls_total{)m" +
         c + R"m(} 0
# HELP tolvane_server_poll_errors_total Polls that failed since the monitor started.
# TYPE tolvane_server_poll_errors_total counter
tolvane_server_poll_errors_total{)m" +
         a + R"m(} 2
tolvane_server_poll_errors_total{)m" +
         b + R"m(} 3
tolvane_server_poll_errors_total{)m" +
         c + R"m(} 0
# HELP tolvane_server_start_time_seconds Last start of the instance (Unix seconds).
# TYPE tolvane_server_start_time_seconds gauge
tolvane_server_start_time_seconds{)m" +
         a + R"m(} 1699990000
# HELP tolvane_server_version_info Edition, version and update level of the instance.
# TYPE tolvane_server_version_info gauge
tolvane_server_version_info{)m" +
         a +
         R"m(,edition="Developer Edition (64-bit)",version="16.0.4135.4",level="RTM",update_level="CU15"} 1
# HELP tolvane_server_tag_info A user tag of the server.
# TYPE tolvane_server_tag_info gauge
tolvane_server_tag_info{server="0a1b2c3d-0000-4000-8000-000000000001",tag="prod"} 1
tolvane_server_tag_info{server="0a1b2c3d-0000-4000-8000-000000000001",tag="eu \"west\""} 1
# HELP tolvane_server_cpus Logical CPUs of the instance's host.
# TYPE tolvane_server_cpus gauge
tolvane_server_cpus{)m" +
         a + R"m(} 8
# HELP tolvane_server_cpu_usage_ratio Share of the host's CPU in use at the newest sample, by the engine (sql) and by everything else (other).
# TYPE tolvane_server_cpu_usage_ratio gauge
tolvane_server_cpu_usage_ratio{)m" +
         a + R"m(,process="sql"} 0.25
tolvane_server_cpu_usage_ratio{)m" +
         a + R"m(,process="other"} 0.05
# HELP tolvane_server_memory_bytes Memory in use by the engine.
# TYPE tolvane_server_memory_bytes gauge
tolvane_server_memory_bytes{)m" +
         a + R"m(} 1073741824
tolvane_server_memory_bytes{)m" +
         b + R"m(} 4294967296
# HELP tolvane_server_physical_memory_bytes Memory of the instance's host.
# TYPE tolvane_server_physical_memory_bytes gauge
tolvane_server_physical_memory_bytes{)m" +
         a + R"m(} 34359738368
tolvane_server_physical_memory_bytes{)m" +
         b + R"m(} 8589934592
# HELP tolvane_server_max_memory_bytes Configured maximum server memory; absent when no limit is set.
# TYPE tolvane_server_max_memory_bytes gauge
tolvane_server_max_memory_bytes{)m" +
         a + R"m(} 30064771072
# HELP tolvane_server_batch_requests_per_second Batch requests per second over the last interval.
# TYPE tolvane_server_batch_requests_per_second gauge
tolvane_server_batch_requests_per_second{)m" +
         a + R"m(} 120
# HELP tolvane_server_page_life_expectancy_seconds Page life expectancy of the buffer pool.
# TYPE tolvane_server_page_life_expectancy_seconds gauge
tolvane_server_page_life_expectancy_seconds{)m" +
         a + R"m(} 3000
# HELP tolvane_server_disk_read_bytes_per_second Bytes read from all database files per second over the last interval.
# TYPE tolvane_server_disk_read_bytes_per_second gauge
tolvane_server_disk_read_bytes_per_second{)m" +
         a + R"m(} 0
# HELP tolvane_server_disk_written_bytes_per_second Bytes written to all database files per second over the last interval.
# TYPE tolvane_server_disk_written_bytes_per_second gauge
# HELP tolvane_server_disk_reads_per_second Reads from all database files per second over the last interval.
# TYPE tolvane_server_disk_reads_per_second gauge
tolvane_server_disk_reads_per_second{)m" +
         a + R"m(} 10
# HELP tolvane_server_disk_writes_per_second Writes to all database files per second over the last interval.
# TYPE tolvane_server_disk_writes_per_second gauge
tolvane_server_disk_writes_per_second{)m" +
         a + R"m(} 2
# HELP tolvane_server_disk_read_stall_seconds_per_second Time spent waiting for reads per second over the last interval.
# TYPE tolvane_server_disk_read_stall_seconds_per_second gauge
tolvane_server_disk_read_stall_seconds_per_second{)m" +
         a + R"m(} 0.025
# HELP tolvane_server_disk_write_stall_seconds_per_second Time spent waiting for writes per second over the last interval.
# TYPE tolvane_server_disk_write_stall_seconds_per_second gauge
tolvane_server_disk_write_stall_seconds_per_second{)m" +
         a + R"m(} 0
# HELP tolvane_server_wait_seconds_per_second Time spent waiting per second, by wait group, over the interval of the newest wait snapshot.
# TYPE tolvane_server_wait_seconds_per_second gauge
tolvane_server_wait_seconds_per_second{)m" +
         a + R"m(,group="Disk IO"} 0.1
tolvane_server_wait_seconds_per_second{)m" +
         a + R"m(,group="Lock"} 0.5
# HELP tolvane_server_databases Databases of the instance.
# TYPE tolvane_server_databases gauge
tolvane_server_databases{)m" +
         a + R"m(} 2
# HELP tolvane_server_data_size_bytes Total size of the data files.
# TYPE tolvane_server_data_size_bytes gauge
tolvane_server_data_size_bytes{)m" +
         a + R"m(} 6291456
# HELP tolvane_server_log_size_bytes Total size of the log files.
# TYPE tolvane_server_log_size_bytes gauge
tolvane_server_log_size_bytes{)m" +
         a + R"m(} 1572864
# HELP tolvane_database_data_size_bytes Size of the database's data files.
# TYPE tolvane_database_data_size_bytes gauge
tolvane_database_data_size_bytes{)m" +
         a + R"m(,database="master"} 4194304
tolvane_database_data_size_bytes{)m" +
         a + R"m(,database="sales\"db"} 2097152
# HELP tolvane_database_log_size_bytes Size of the database's log files.
# TYPE tolvane_database_log_size_bytes gauge
tolvane_database_log_size_bytes{)m" +
         a + R"m(,database="master"} 1048576
tolvane_database_log_size_bytes{)m" +
         a + R"m(,database="sales\"db"} 524288
# HELP tolvane_server_backups_polled 1 once the monitor has read the instance's backup history since it started; until then its databases report no backup alert.
# TYPE tolvane_server_backups_polled gauge
tolvane_server_backups_polled{)m" +
         a + R"m(} 1
tolvane_server_backups_polled{)m" +
         b + R"m(} 0
tolvane_server_backups_polled{)m" +
         c + R"m(} 0
# HELP tolvane_database_backup_age_seconds Age of the database's last backup by type (full, log); absent when never backed up.
# TYPE tolvane_database_backup_age_seconds gauge
tolvane_database_backup_age_seconds{)m" +
         a + R"m(,database="master",type="full"} 3600
tolvane_database_backup_age_seconds{)m" +
         a + R"m(,database="sales\"db",type="full"} 90000
tolvane_database_backup_age_seconds{)m" +
         a + R"m(,database="sales\"db",type="log"} 300
# HELP tolvane_database_backup_alert 1 when the database's backups are overdue, otherwise 0.
# TYPE tolvane_database_backup_alert gauge
tolvane_database_backup_alert{)m" +
         a + R"m(,database="master"} 0
tolvane_database_backup_alert{)m" +
         a + R"m(,database="sales\"db"} 1
# HELP tolvane_ag_healthy 1 when the group's primary reported it healthy within the last five minutes.
# TYPE tolvane_ag_healthy gauge
tolvane_ag_healthy{ag="Sales AG",ag_id="g-1",primary_replica="HOST1"} 1
tolvane_ag_healthy{ag="Stale",ag_id="g-2",primary_replica="HOST3"} 0
# HELP tolvane_ag_level Class of the group: 0 normal, 1 warning, 2 alert (unhealthy, or a queue over the thresholds of the settings).
# TYPE tolvane_ag_level gauge
tolvane_ag_level{ag="Sales AG",ag_id="g-1",primary_replica="HOST1"} 1
tolvane_ag_level{ag="Stale",ag_id="g-2",primary_replica="HOST3"} 2
# HELP tolvane_ag_replica_healthy 1 when the replica is connected and healthy.
# TYPE tolvane_ag_replica_healthy gauge
tolvane_ag_replica_healthy{ag="Sales AG",ag_id="g-1",replica="HOST1"} 1
tolvane_ag_replica_healthy{ag="Sales AG",ag_id="g-1",replica="HOST2"} 0
# HELP tolvane_ag_replica_send_queue_bytes Log not yet sent to the replica.
# TYPE tolvane_ag_replica_send_queue_bytes gauge
tolvane_ag_replica_send_queue_bytes{ag="Sales AG",ag_id="g-1",replica="HOST1"} 0
tolvane_ag_replica_send_queue_bytes{ag="Sales AG",ag_id="g-1",replica="HOST2"} 2097152
# HELP tolvane_ag_replica_redo_queue_bytes Log not yet redone on the replica.
# TYPE tolvane_ag_replica_redo_queue_bytes gauge
tolvane_ag_replica_redo_queue_bytes{ag="Sales AG",ag_id="g-1",replica="HOST1"} 0
tolvane_ag_replica_redo_queue_bytes{ag="Sales AG",ag_id="g-1",replica="HOST2"} 3145728
)m";
}

TEST(Metrics, TheWholeAnswerForASmallFleet) {
  std::vector<ServerFigures> fs;
  // The holders are temporary; figuresOf returns its own copies, so the figures remain usable
  // after the loop.
  for (const auto& w : {healthy(), failing(), fresh()}) fs.push_back(figuresOf(*w, kNow));
  // Filled by hand instead of from the running process, whose CPU time and memory would differ on
  // each run.
  MonitorFigures m;
  m.servers = 3;
  m.pollsRunning = 1;
  m.cpuSeconds = 12.5;
  m.residentBytes = 104857600;
  m.requests = {{"page", 200, 5}, {"static", 404, 1}};
  m.configFiles = {{"settings.json", true}, {"connections.json", false}};
  // A kind without failures must still be written, with the value 0.
  m.writeErrors = {{"cache", 2}, {"waits", 0}};
  // A group with a queue over the warning threshold, and one whose last
  // healthy report is too old (alert).
  hadr::AG sales;
  sales.Name = "Sales AG";
  sales.GUID = "g-1";
  sales.PrimaryReplica = "HOST1";
  sales.isHealthy = true;
  sales.PollTime = kNow.add(-seconds(60));
  sales.Replicas.resize(2);
  sales.Replicas[0].Name = "HOST1";
  sales.Replicas[0].IsHealthy = true;
  sales.Replicas[1].Name = "HOST2";
  // Queues are given in KB: 2048 becomes 2097152 bytes and 3072 becomes 3145728. The redo queue of
  // 3 MB is over the warning limit of 2 MB and below the alert limit of 10 MB, so the group gets
  // level 1. This replica is not marked healthy and reports 0, yet the group itself stays healthy.
  sales.Replicas[1].SendQueue = 2048;
  sales.Replicas[1].RedoQueue = 3072;
  hadr::AG stale;
  stale.Name = "Stale";
  stale.GUID = "g-2";
  stale.PrimaryReplica = "HOST3";
  stale.isHealthy = true;
  // Ten minutes old, past the five minutes a report counts. The group is marked healthy but must
  // come out as 0 with level 2. It has no replicas and so adds no replica samples.
  stale.PollTime = kNow.add(-seconds(600));
  // agFigures takes no groups as an argument and reads this table, so it must be filled before the
  // call.
  hadr::availabilityGroups().store({{"g-1", sales}, {"g-2", stale}});
  const std::string got = render(fs, m, agFigures(2, 10, kNow));
  const std::string want = expectedText();
  EXPECT_EQ(got, want);
  // Line by line as well, so that a mismatch names the first line that differs.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  // i is the first differing position. The search starts one before it, so that a difference at a
  // line feed still picks the line which that feed ends.
  const size_t from = got.rfind('\n', i == 0 ? 0 : i - 1);
  const size_t start = from == std::string::npos ? 0 : from + 1;
  // Both texts are equal before i, so the same start is valid in each. If no line feed follows,
  // find returns npos and substr stops at the end of the text.
  EXPECT_EQ(got.substr(start, got.find('\n', i) - start),
            want.substr(start, want.find('\n', i) - start));
}

// A server whose running poll has waited longer than two cycles for the
// instance is down at once, however its last poll ended.
TEST(Metrics, AServerThatDoesNotAnswerIsDown) {
  // Sets the timings back to their defaults, since the limit of two cycles depends on them and the
  // ages below are chosen for the defaults.
  pollTimings() = PollTimings{};
  const std::pair<int, int64_t> cases[] = {{5, 1}, {25, 0}};  // poll age (s), up
  for (const auto& [age, up] : cases) {
    SCOPED_TRACE(age);
    auto w = healthy();
    w->IsPolling = true;
    w->PollStart = kNow.add(-seconds(age));
    // The last finished poll was 10 seconds before this one started and left no error, so only the
    // waiting time of the running poll can turn the server down.
    w->LastPollTime = w->PollStart.add(-seconds(10));
    EXPECT_EQ(figuresOf(*w, kNow).up, up == 1);
  }
}

// The endpoint reads through holders' read locks only: it answers while
// another reader holds a server's lock, and it serves the list the program
// keeps, with the exposition content type.
TEST(Metrics, EndpointAnswersWhileAServerIsReadLocked) {
  auto a = healthy();
  {
    // The map and the key order change together under the write lock. The block ends before the
    // request, because a scrape that reads the list would otherwise wait for this lock forever.
    std::unique_lock lock(servers.RWMutex);
    servers.Servers[a->MapKey] = a;
    servers.SortedKeys = {a->MapKey};
  }
  std::mutex mu;
  std::condition_variable cv;
  bool locked = false, done = false;
  // Holds the server's read lock until the main thread sets done. Waiting on cv releases mu only,
  // so the server stays read-locked throughout the request.
  std::thread reader([&] {
    std::shared_lock hold(a->RWMutex);
    std::unique_lock l(mu);
    locked = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });
  });
  {
    std::unique_lock l(mu);
    // Without this wait the request could finish before the reader has its lock, and the test
    // would prove nothing. The flag also covers a notification sent before the wait began.
    cv.wait(l, [&] { return locked; });
  }
  auto router = newRouter(std::filesystem::temp_directory_path(), false);
  HttpRequest req;
  req.method = "GET";
  req.path = "/metrics";
  ResponseWriter w;
  // The reader lets go only after this call returns. A handler that asked for the server's write
  // lock would therefore show up as a hang, not as a failed check.
  router->ServeHTTP(w, req);
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  // The thread refers to local variables by reference and must be joined before any of them goes
  // away.
  reader.join();

  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& body = w.body();
  EXPECT_TRUE(body.starts_with("# HELP tolvane_servers ")) << body.substr(0, 200);
  EXPECT_TRUE(body.ends_with("\n"));
  // The line feed in front keeps the search from matching the HELP and TYPE lines, and the one
  // behind keeps 1 from matching 10.
  EXPECT_NE(body.find("\ntolvane_servers 1\n"), std::string::npos);
  EXPECT_NE(body.find("\ntolvane_server_up{" + std::string(kA) + "} 1\n"), std::string::npos);
  // The process figures change from run to run, so only the presence of their lines is checked.
  EXPECT_NE(body.find("\ntolvane_process_resident_memory_bytes "), std::string::npos);
  EXPECT_NE(body.find("\ntolvane_process_cpu_seconds_total "), std::string::npos);
  for (const char* file : {"cache", "waits"})
    EXPECT_NE(body.find("\ntolvane_write_errors_total{file=\"" + std::string(file) + "\"} "),
              std::string::npos)
        << file;

  // Empties the shared list again so that later tests do not find this server in it.
  std::unique_lock lock(servers.RWMutex);
  servers.Servers.clear();
  servers.SortedKeys.clear();
}

// A database's backup alert shows once the monitor has read the instance's
// backups since it started, and not while its backup polling is disabled.
TEST(Metrics, BackupAlertsShowOnceTheBackupsAreRead) {
  struct Case {
    bool polled;
    const char* message;
    bool alert;
  };
  // The alert flag of the second database is set in all three cases, so the outcome depends on the
  // other two values alone: unread backups hide it, and so does a message although the backups
  // were read.
  const Case cases[] = {
      {false, "", false}, {true, "", true}, {true, "Too many backup history rows found", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.polled ? "read" : "unread") + ", message \"" + c.message + "\"");
    auto w = healthy();
    w->BackupsPolled = c.polled;
    w->BackupMessage = c.message;
    const ServerFigures f = figuresOf(*w, kNow);
    // The series for read backups follows its own flag: in the third case it stays true while the
    // alert is hidden.
    EXPECT_EQ(f.backupsPolled, c.polled);
    // Stops the test here on a wrong count, as the next lines index into the list. Entry 0 is
    // master and entry 1 the database with the alert.
    ASSERT_EQ(f.databases.size(), 2u);
    EXPECT_FALSE(f.databases[0].backupAlert) << "master is in time";
    EXPECT_EQ(f.databases[1].backupAlert, c.alert);
  }
}

}  // namespace
}  // namespace tolvane::metrics
