/*
 * Tests the simulated server from the outside in: the statement fingerprint, the monitor's queries
 * through a real database connection, the raw protocol, a large fleet and the built executable.
 * The query texts at the top are sent to a TestInstance through DB, and the answers are compared
 * with the configured identity. Time-dependent checks move the instance's simulated clock instead
 * of waiting. The parameter tests skip the network and pass hand-built bytes to the request
 * parser.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <set>

#include "db/db.h"
#include "simsql/instance.h"
#include "simsql/registry.h"
#include "simsql/tds.h"
#include "simsql/testing.h"

namespace tolvane::simsql {
namespace {

using db::DB;
using testing::TestInstance;

constexpr std::string_view kGetName =
    "SELECT @@SERVERNAME AS [ServerName], DEFAULT_DOMAIN() AS [DomainName], StartTime = (SELECT "
    "create_date FROM sys.databases WHERE name = 'tempdb')";
constexpr std::string_view kServerInfo = R"(select cpu_count
      ,CAST(SERVERPROPERTY('ProductLevel') AS NVARCHAR(128)) AS ProductLevel
      ,CAST(SERVERPROPERTY('ProductVersion') AS NVARCHAR(128)) AS ProductVersion
      ,CAST(SERVERPROPERTY('Edition') AS NVARCHAR(128)) AS ProductEdition
      ,CurrentTime = GETDATE()
      ,CAST(SERVERPROPERTY('ComputerNamePhysicalNetBIOS') AS NVARCHAR(128)) AS PhysicalName
      ,CAST(COALESCE(SERVERPROPERTY('EditionID'), 0) AS BIGINT) AS EditionID
      ,CAST(COALESCE(SERVERPROPERTY('ProductUpdateLevel'), '') AS NVARCHAR(128)) AS ProductUpdateLevel
    from sys.dm_os_sys_info)";
// Takes the 60 newest ring buffer records, then returns them oldest first, within a window of 65
// minutes. The time column is text ending in Z, which is why the test parses it instead of reading
// a time value.
constexpr std::string_view kCpu = R"(
SET NOCOUNT ON;
declare @ts_now bigint
select @ts_now = ms_ticks from sys.dm_os_sys_info
select event_utc_string = CONVERT(NVARCHAR(100), DATEADD(second, DATEDIFF(second, GETDATE(), GETUTCDATE()), dateadd (ms, (y.[timestamp] -@ts_now), GETDATE())), 126) + 'Z'
    ,ticks = timestamp
    ,SQLProcessUtilization
    ,100 - SystemIdle - SQLProcessUtilization as OtherProcessUtilization
from (
    select
        record.value('(./Record/@id)[1]', 'int') as record_id,
        record.value('(./Record/SchedulerMonitorEvent/SystemHealth/SystemIdle)[1]', 'int') as SystemIdle,
        record.value('(./Record/SchedulerMonitorEvent/SystemHealth/ProcessUtilization)[1]', 'int') as SQLProcessUtilization,
        [timestamp]
    from (
        select TOP 60 timestamp, convert(xml, record) as record
        from sys.dm_os_ring_buffers
        where ring_buffer_type = N'RING_BUFFER_SCHEDULER_MONITOR'
        and record like '%<SystemHealth>%'
        ORDER BY [timestamp] DESC
    ) as x
) as y
where dateadd (ms, (y.[timestamp] -@ts_now), GETDATE()) > DATEADD(MINUTE, -65, GETDATE())
order by [timestamp] asc)";
constexpr std::string_view kBatches =
    "SELECT [cntr_value] FROM sys.dm_os_performance_counters WHERE [counter_name] = 'Batch "
    "Requests/sec'";
constexpr std::string_view kBytesRead =
    "select SUM(num_of_bytes_read) from sys.dm_io_virtual_file_stats(NULL, NULL)";
constexpr std::string_view kBytesWritten =
    "select SUM(num_of_bytes_written) from sys.dm_io_virtual_file_stats(NULL, NULL)";
constexpr std::string_view kPle =
    "SELECT [cntr_value] FROM sys.dm_os_performance_counters WHERE [counter_name] = 'Page life "
    "expectancy' and instance_name = ''";
constexpr std::string_view kWaits =
    "select wait_type, wait_time_ms from sys.dm_os_wait_stats where wait_time_ms > 0;";
constexpr std::string_view kPhysical = "select total_physical_memory_kb from sys.dm_os_sys_memory;";
constexpr std::string_view kInUse =
    "select physical_memory_in_use_kb from sys.dm_os_process_memory;";
constexpr std::string_view kMaxMemory =
    "SELECT CAST(value_in_use AS BIGINT) AS max_memory FROM sys.configurations WHERE [name] = "
    "'max server memory (MB)'";
// Pairs with the version test: a version 9 instance answers this statement, while the default
// instance refuses it.
constexpr std::string_view kPhysical9 =
    "SELECT physical_memory_in_bytes / 1024 FROM sys.dm_os_sys_info;";
constexpr std::string_view kTotal9 =
    "SELECT cntr_value FROM sys.dm_os_performance_counters WHERE counter_name IN ('Total Server "
    "Memory (KB)');";
constexpr std::string_view kInstalled =
    "SELECT TOP 1 CAST(COALESCE(create_date, '0001-01-01') AS DATETIME) AS installed FROM "
    "sys.server_principals WITH (NOLOCK) WHERE name = N'NT AUTHORITY\\SYSTEM' OR name = N'NT "
    "AUTHORITY\\NETWORK SERVICE' ORDER BY installed";

std::shared_ptr<DB> openDB(const std::string& cs) {
  auto db = DB::open(cs);
  EXPECT_TRUE(db.has_value());
  return *db;
}

// Uses EXPECT because ASSERT returns without a value and would not compile in a function returning
// int64_t. On failure it records the error and returns -1, so a caller that expects a positive
// figure fails as well.
int64_t scalar(DB& db, std::string_view sql) {
  auto row = db.queryRow(sql);
  EXPECT_TRUE(row) << sql << ": " << row.error().text();
  if (!row) return -1;
  auto v = row->int64(0);
  EXPECT_TRUE(v) << v.error().text();
  return v ? *v : -1;
}

TEST(Fingerprint, IgnoresLayoutCaseAndMarkers) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"SELECT  a,\n\tb FROM t;", "select a , b from t", true},
      {"select dateadd (ms, 1)", "SELECT DATEADD(ms,1)", true},
      {"select x from t where a = @P1 and b = @P2", "select x from t where a = ? and b = ?", true},
      {"select ? as a", "select @P1 as a", true},
      {"select a from t", "select b from t", false},
      {"select 'a b'", "select 'a  b'", true},  // white space is free, even in literals
      {"selecta from t", "select a from t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    // Compares the two fingerprints with each other rather than with a fixed text, so the exact
    // normal form can change as long as the same statements still match.
    EXPECT_EQ(Registry::fingerprint(c.a) == Registry::fingerprint(c.b), c.same);
  }
}

// The steps build on each other: the first readings of start time, counters and newest CPU record
// are the baselines for the checks after the clock advance and after the restart.
TEST(Monitor, AnswersIdentityCpuCounterAndWaitStatements) {
  InstanceConfig cfg;
  cfg.identity.cpuCount = 16;
  cfg.identity.serverName = "SQLPROD07";
  TestInstance sql(cfg);
  auto db = openDB(sql.connectionString());

  // The connection test of drivers and tools, in any layout.
  for (const char* one : {"select 1", "SELECT 1;", " Select  1 "}) {
    auto row = db->queryRow(one);
    ASSERT_TRUE(row) << one << ": " << row.error().text();
    EXPECT_EQ(*row->int64(0), 1) << one;
  }

  auto name = db->queryRow(kGetName);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name->text(0), "SQLPROD07");
  EXPECT_EQ(*name->text(1), "SIMLAB");
  // Kept for the end of the test, where the restarted instance must report a later start.
  Time start = *name->time(2);
  EXPECT_TRUE(start.before(Time::now()));

  auto info = db->queryRow(kServerInfo);
  ASSERT_TRUE(info) << info.error().text();
  int32_t cpus = 0;
  std::string level, version, edition, physical, update;
  Time current;
  int64_t editionId = 0;
  // The targets must follow the order of the select list in kServerInfo, as scan fills them by
  // position.
  ASSERT_TRUE(info->scan(cpus, level, version, edition, current, physical, editionId, update));
  EXPECT_EQ(cpus, 16);
  EXPECT_EQ(version, "16.0.4135.4");
  // No physical name is configured, so the Scenario constructor has copied the server name.
  EXPECT_EQ(physical, "SQLPROD07");
  EXPECT_NE(editionId, 0);
  // The count is in nanoseconds, so this allows one minute of difference. It relies on the default
  // UTC offset of 0, with which the instance's local time equals UTC.
  EXPECT_LT(std::abs(current.sub(Time::now()).count()), int64_t{60'000'000'000});

  EXPECT_EQ(scalar(*db, kPhysical), 33554432);
  int64_t inUse = scalar(*db, kInUse);
  EXPECT_GT(inUse, 0);
  // The bound is the default max server memory of 28672 MB in KB. The default uptime of three days
  // is long past the point where simulated memory reaches its cap, hence LE and not LT.
  EXPECT_LE(inUse, 28672 * 1024);
  EXPECT_EQ(scalar(*db, kMaxMemory), 28672);
  EXPECT_FALSE(db->queryRow(kPhysical9));  // not a version 9 instance
  auto installed = db->queryRow(kInstalled);
  ASSERT_TRUE(installed) << installed.error().text();
  // The default install date lies in 2023, and the instance started three days before the test
  // began.
  EXPECT_TRUE(installed->time(0)->before(start));

  auto cpu = db->query(kCpu);
  ASSERT_TRUE(cpu) << cpu.error().text();
  // Three days of uptime fill the ring buffer, so the statement's TOP 60 sets the count. The
  // oldest of the 60 records is less than 60 minutes old and so falls inside the 65-minute window.
  ASSERT_EQ(cpu->size(), 60u);
  Time previous;
  for (const auto& row : *cpu) {
    std::string at;
    int64_t ticks = 0;
    int32_t sqlPct = 0, otherPct = 0;
    ASSERT_TRUE(row.scan(at, ticks, sqlPct, otherPct));
    ASSERT_TRUE(at.ends_with("Z")) << at;
    auto t = parseRFC3339(at);
    ASSERT_TRUE(t) << at;
    // Strictly later than the row before, so this checks both the ascending order and that no
    // minute appears twice. The first row is compared with a default-constructed Time.
    EXPECT_TRUE(t->after(previous));
    EXPECT_TRUE(t->after(Time::now().add(-std::chrono::minutes(65))));
    previous = *t;
    EXPECT_GE(sqlPct, 0);
    EXPECT_GE(otherPct, 0);
    // The statement computes the other share as 100 - idle - sql, so the sum is 100 minus idle and
    // stays within 100 as long as idle is not negative.
    EXPECT_LE(sqlPct + otherPct, 100);
  }

  auto waits = db->query(kWaits);
  ASSERT_TRUE(waits) << waits.error().text();
  // The statement leaves out wait types with zero time, about one in six. The slowest of the rest
  // gathers 0.1 ms per second, roughly 25 seconds over three days, so none of them is missing
  // through rounding.
  EXPECT_GT(waits->size(), 200u);
  std::set<std::string> names;
  for (const auto& row : *waits) {
    names.insert(*row.text(0));
    EXPECT_GT(*row.int64(1), 0);
  }
  // The set drops duplicates, so equal sizes mean that no wait type was returned twice.
  EXPECT_EQ(names.size(), waits->size());

  // Counters grow with time; a new CPU record appears each minute.
  const int64_t batches = scalar(*db, kBatches), read = scalar(*db, kBytesRead),
                written = scalar(*db, kBytesWritten);
  // Checked for being positive and not for growth, because page life expectancy wobbles and may
  // fall between two readings.
  EXPECT_GT(scalar(*db, kPle), 0);
  // Two simulated minutes are enough for strict growth: even the lowest batch rate of 40 per
  // second adds over 4500 requests. They also bring two new CPU records.
  sql->scenario().advance(std::chrono::minutes(2));
  EXPECT_GT(scalar(*db, kBatches), batches);
  EXPECT_GT(scalar(*db, kBytesRead), read);
  EXPECT_GT(scalar(*db, kBytesWritten), written);
  auto cpu2 = db->query(kCpu);
  ASSERT_TRUE(cpu2) << cpu2.error().text();
  // Here previous still holds the last time from the first CPU query.
  EXPECT_TRUE(parseRFC3339(*(*cpu2).rows.back().text(0))->after(previous));

  // A restart starts the counters again and empties the CPU history.
  sql->restart();
  // The count is taken from the new start, seconds of activity against the three days behind the
  // baseline.
  EXPECT_LT(scalar(*db, kBatches), batches);
  auto cpu3 = db->query(kCpu);
  ASSERT_TRUE(cpu3) << cpu3.error().text();
  // The first record is due a full minute after the start, so this holds while the query runs
  // within a minute of the restart.
  EXPECT_TRUE(cpu3->empty());
  auto after = db->queryRow(kGetName);
  ASSERT_TRUE(after);
  // The restart time comes from the simulated clock, which is ahead of the original start by the
  // uptime plus the two minutes advanced.
  EXPECT_TRUE(after->time(2)->after(start));
}

TEST(Monitor, Version9InstanceAnswersTheOldMemoryStatements) {
  InstanceConfig cfg;
  // Changing the version string alone switches which memory statements are answered.
  cfg.identity.productVersion = "9.00.5000.00";
  TestInstance sql(cfg);
  auto db = openDB(sql.connectionString());
  // The statement divides bytes by 1024, so the expected value is the same default
  // physicalMemoryKB that newer versions return directly.
  EXPECT_EQ(scalar(*db, kPhysical9), 33554432);
  EXPECT_GT(scalar(*db, kTotal9), 0);
  auto row = db->queryRow(kPhysical);
  // ASSERT stops the test here if a row came back, because the next check reads the error, which
  // exists only on failure.
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().text().find("Invalid object name 'sys.dm_os_sys_memory'"),
            std::string::npos);
}

TEST(Protocol, LegacyLoginPacketClosesTheConnection) {
  auto inst = Instance::start({});
  ASSERT_TRUE(inst);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((*inst)->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The first eight bytes are the TDS packet header: type 2, the login from before TDS 7, status 1
  // for the last packet, then the length in big-endian order, 0x0010 = 16, matching the bytes
  // sent. The other eight bytes are filler payload.
  uint8_t packet[16] = {0x02, 0x01, 0x00, 0x10, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(::send(fd, packet, sizeof packet, 0), 16);
  uint8_t buf[64];
  // A result of 0 is an orderly close, while an answer would give a positive count. Closing a
  // socket with unread input resets the connection and makes recv return -1, so the server also
  // has to read the packet before it closes.
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed without an answer
  ::close(fd);
}

// A request whose GUID parameter is not 16 bytes long is refused, never read
// past its end.
TEST(Protocol, RpcGuidParameterOfTheWrongLengthIsRefused) {
  // Covers a value far too short, one byte too short and one byte too long.
  for (uint8_t len : {uint8_t{2}, uint8_t{15}, uint8_t{17}}) {
    SCOPED_TRACE(len);
    // ALL_HEADERS of its length field only, procedure id 10, no flags; one
    // unnamed input parameter of type GUID.
    std::vector<uint8_t> p = {4, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 0, 0, 0, 0x24, 16, len};
    // Exactly len bytes follow, so the length byte agrees with the data and the buffer ends with
    // the parameter. With 2 or 15 bytes, a parser that assumed 16 would run off the end.
    for (uint8_t i = 0; i < len; ++i) p.push_back(i);
    auto req = tds::parseRpc(p);
    ASSERT_FALSE(req);
    // Parameters are counted from 1 in the message, and the procedure call itself must have parsed
    // for the error to name one.
    EXPECT_NE(req.error().text().find("parameter 1"), std::string::npos) << req.error().text();
  }
  // The same request with the right length, which shows that the refusals above come from the
  // length and not from another part of the bytes.
  std::vector<uint8_t> ok = {4, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 0, 0, 0, 0x24, 16, 16};
  for (uint8_t i = 0; i < 16; ++i) ok.push_back(i);
  auto req = tds::parseRpc(ok);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->procId, 10);
  ASSERT_EQ(req->params.size(), 1u);
}

// Date and time parameters beyond what a time stamp holds, or with a time of
// day past midnight, and numbers longer than 8 bytes are refused (before, the
// conversions overflowed).
TEST(Protocol, RpcParametersOutOfRangeAreRefused) {
  struct Case {
    std::string name;
    std::vector<uint8_t> param;  // TYPE_INFO and value
    bool ok;
  };
  // Values are little-endian. The days 0x45 0x46 0x0B are 738885, which is 2024-01-01. Noon is
  // 0xA8C0 = 43200 seconds, and 0x15180 = 86400 is the first second count past the day. Five 0xFF
  // bytes at scale 7 make about 109951 seconds, also more than a day. For DATETIME, 0xB0EA = 45290
  // days after 1900 is 2024-01-01 again, and a day has 25920000 ticks of 1/300 s. The
  // smalldatetime case has 65535 minutes where a day has 1440.
  const Case cases[] = {
      // DATE: 3 bytes of days since 0001-01-01.
      {"date 2024-01-01", {0x28, 3, 0x45, 0x46, 0x0B}, true},
      {"date 9999-12-31", {0x28, 3, 0xDA, 0xB9, 0x37}, false},
      {"date 0001-01-01", {0x28, 3, 0, 0, 0}, false},
      // DATETIME2(0): 3 bytes of seconds, then the days.
      {"datetime2 noon", {0x2A, 0, 6, 0xC0, 0xA8, 0x00, 0x45, 0x46, 0x0B}, true},
      {"datetime2 past midnight", {0x2A, 0, 6, 0x80, 0x51, 0x01, 0x45, 0x46, 0x0B}, false},
      {"datetime2 scale 9", {0x2A, 9, 8, 0, 0, 0, 0, 0, 0x45, 0x46, 0x0B}, false},
      {"datetime2(7) most units",
       {0x2A, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x45, 0x46, 0x0B},
       false},
      // DATETIMEOFFSET(0) far in the future.
      {"datetimeoffset 9999", {0x2B, 0, 8, 0, 0, 0, 0xDA, 0xB9, 0x37, 0x3C, 0}, false},
      // DATETIMN: 8 bytes (days since 1900, 1/300 s) or 4 (days, minutes).
      {"datetime 2024", {0x6F, 8, 8, 0xEA, 0xB0, 0, 0, 0, 0, 0, 0}, true},
      {"datetime far days", {0x6F, 8, 8, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, false},
      {"datetime ticks past midnight",
       {0x6F, 8, 8, 0xEA, 0xB0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       false},
      {"smalldatetime minutes past midnight", {0x6F, 4, 4, 0xEA, 0xB0, 0xFF, 0xFF}, false},
      {"datetimn of 3 bytes", {0x6F, 8, 3, 1, 2, 3}, false},
      // A length byte beyond 8 for a fixed-size number (shifted past 64 bits before).
      {"intn of 9 bytes", {0x26, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"intn of 8 bytes", {0x26, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same request start as in the GUID test, up to the parameter's empty name and flags. Each
    // case then supplies the type and value, so the cases differ in nothing else.
    std::vector<uint8_t> p = {4, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 0, 0, 0};
    p.insert(p.end(), c.param.begin(), c.param.end());
    auto req = tds::parseRpc(p);
    // Checks the verdict alone; the parser's message is printed when a valid case is refused.
    EXPECT_EQ(req.has_value(), c.ok) << (req ? "" : req.error().text());
  }
}

TEST(Fleet, TwoHundredInstancesInOneProcess) {
  ASSERT_TRUE(testing::useFreeTds());
  InstanceConfig base;
  base.identity.serverName = "FLEET";
  auto fleet = Fleet::start(base, 200);
  ASSERT_TRUE(fleet) << fleet.error().text();
  auto& all = fleet->instances();
  ASSERT_EQ(all.size(), 200u);
  std::set<uint16_t> ports;
  for (auto& i : all) ports.insert(i->port());
  // A port used twice would collapse in the set and make it smaller than 200.
  EXPECT_EQ(ports.size(), 200u);
  // Samples the first, a middle and the last instance. Index 0 must answer as FLEET001 and index
  // 199 as FLEET200, which shows that each port leads to its own identity.
  for (size_t i : {size_t{0}, size_t{99}, size_t{199}}) {
    SCOPED_TRACE(i);
    auto db = openDB(testing::connectionString(all[i]->port(), base.login, base.password));
    auto row = db->queryRow(kGetName);
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(*row->text(0), fmt::format("FLEET{:03d}", i + 1));
  }
  fleet->stop();
}

TEST(Executable, PrintsListeningLinesAndStopsOnSigterm) {
  // The executable is built beside this test program.
  std::error_code ec;
  // Resolves the running test program through /proc, so the executable is found whatever the
  // working directory is; this needs Linux.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string path = (self.parent_path() / "simsql").string();
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child sends its standard output into the pipe and becomes the executable. If execl fails,
  // _exit ends it with 127 without running the test program's own exit handlers.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(path.c_str(), "simsql", "--port", "0", "--count", "2", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  // One read may return part of a line or several lines, so newlines are counted instead of reads.
  // Waiting for both lines makes sure the signal is sent after the program has announced its two
  // instances. The parent has closed its write end, so if the child dies early, read returns 0 and
  // the loop ends instead of hanging.
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A process killed by SIGTERM's default action would not count as exited, so this passes only if
  // the program handles the signal and returns 0. An exit code of 127 points to a failed execl.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(text.starts_with("listening 127.0.0.1:")) << text;
}

}  // namespace
}  // namespace tolvane::simsql
