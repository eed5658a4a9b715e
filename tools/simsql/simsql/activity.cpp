/*
 * Makes up the activity of a simulated instance, either from a seed or from scenario JSON. The
 * generators draw their numbers through pick(), which hashes the seed with a key per value, so a
 * seed gives the same data again without stored state. Error records take one more step:
 * ringBuffer() dates them back from the clock and eventXml() turns them into XML.
 * readActivityScenario() fills the same record types from JSON and leaves absent views unset. A
 * new value needs a key not yet used with the seed, or it moves in step with an old one.
 */
#include "simsql/activity.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "simsql/scenario.h"

namespace tolvane::simsql {
namespace {

// Scrambles the bits so that neighbouring keys give unrelated numbers. Each step can be undone (an
// xor with a shifted copy, a product with an odd number modulo 2^64), so two inputs do not share
// an output; 0 stays 0.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// 0 .. n-1 from a seed and a key.
int64_t pick(uint64_t seed, uint64_t key, int64_t n) {
  // n must be above 0, as the modulo would divide by zero. Product and sum wrap as unsigned
  // numbers, and the modulo is unsigned too, so the result cannot be negative.
  return static_cast<int64_t>(mix(seed * 0x9e3779b97f4a7c15ULL + key) % static_cast<uint64_t>(n));
}

// Byte offsets of `stmt` inside the UTF-16 form of `batch`, as an instance
// reports them: start of the statement and start of its last character.
std::pair<int64_t, int64_t> offsetsOf(const std::string& batch, const std::string& stmt) {
  const size_t at = batch.find(stmt);
  // A statement that is not in the batch gets the range of the whole batch.
  if (at == std::string::npos) return {0, -1};
  auto units = [](std::string_view s) {
    int64_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if ((c & 0xC0) == 0x80) continue;
      n += c >= 0xF0 ? 2 : 1;  // a character above U+FFFF is a surrogate pair
    }
    return n;
  };
  const int64_t start = units(std::string_view(batch).substr(0, at));
  const int64_t len = units(stmt);
  // In batch1 below, 13 characters precede a statement of 62, which gives 26 and (13 + 62 - 1) * 2
  // = 148. The ü counts as one unit although it takes two bytes in UTF-8.
  return {start * 2, (start + len - 1) * 2};
}

// Makes a session with a request: both ids are equal, while an idle session leaves
// requestSessionId at 0. Waits, blocker and client names keep their defaults until the caller sets
// them.
SimSession request(int64_t id, int64_t startedAgo, std::string status, std::string command,
                   std::string batch, const std::string& stmt, std::string database) {
  SimSession s;
  s.sessionId = id;
  s.requestSessionId = id;
  s.startedSecondsAgo = startedAgo;
  s.status = std::move(status);
  s.command = std::move(command);
  // Must come before `batch` is moved away on the next line.
  auto [start, end] = offsetsOf(batch, stmt);
  s.batchText = std::move(batch);
  s.statementStartOffset = start;
  s.statementEndOffset = end;
  s.database = std::move(database);
  return s;
}

std::string cdata(std::string_view text) {
  // "]]>" cannot appear inside one CDATA section: split it as an instance does.
  std::string out = "<![CDATA[";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "]]>") {
      // The first section ends after the two brackets and the next one opens with the >, so
      // neither holds the full end mark and a parser joins them to the original text.
      out += "]]]]><![CDATA[>";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "]]>";
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string utcStamp(Time t) {
  using namespace std::chrono;
  // Floor also rounds times before 1970 down, so the remainder after taking off the day is never
  // negative.
  auto tp = floor<milliseconds>(t.sys());
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  hh_mm_ss hms{tp - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

// The lists in defaultXeSessions() fill this by position, so moving a field here silently swaps
// values there when the types agree.
struct XeError {
  int64_t number, severity, state;
  std::string message, sqlText, user, app, host;
  int64_t databaseId;
  int64_t secondsAgo;
  bool escapedMessage;  // message as escaped text instead of CDATA
};

std::string eventXml(const XeError& e, Time at) {
  // Inserts the value as it is: text must come through cdata() or xmlEscape() first.
  auto data = [](std::string_view name, std::string_view type, std::string value) {
    return fmt::format(
        "<data name=\"{}\"><type name=\"{}\" package=\"package0\"></type><value>{}</value></data>",
        name, type, value);
  };
  auto action = [](std::string_view name, std::string_view type, std::string value) {
    return fmt::format(
        "<action name=\"{}\" package=\"sqlserver\"><type name=\"{}\" "
        "package=\"package0\"></type><value>{}</value></action>",
        name, type, value);
  };
  std::string x = fmt::format(
      "<event name=\"error_reported\" package=\"sqlserver\" timestamp=\"{}\">", utcStamp(at));
  x += data("error_number", "int32", std::to_string(e.number));
  x += data("severity", "int32", std::to_string(e.severity));
  x += data("state", "int32", std::to_string(e.state));
  x += data("user_defined", "boolean", "false");
  x +=
      data("message", "unicode_string", e.escapedMessage ? xmlEscape(e.message) : cdata(e.message));
  x += action("sql_text", "unicode_string", cdata(e.sqlText));
  x += action("username", "unicode_string", cdata(e.user));
  x += action("database_id", "uint16", std::to_string(e.databaseId));
  x += action("client_app_name", "unicode_string", cdata(e.app));
  x += action("client_hostname", "unicode_string", cdata(e.host));
  return x + "</event>";
}

std::string ringBuffer(const std::vector<XeError>& errors, Time now) {
  // Both counts are the number of errors, and the memory figure grows with it: three errors give
  // 1024 * 4 = 4096. An empty list yields a document without events.
  std::string x = fmt::format(
      "<RingBufferTarget truncated=\"0\" processingTime=\"0\" totalEventsProcessed=\"{0}\" "
      "eventCount=\"{0}\" droppedCount=\"0\" memoryUsed=\"{1}\">",
      errors.size(), 1024 * (errors.size() + 1));
  for (const XeError& e : errors) x += eventXml(e, now.add(-std::chrono::seconds(e.secondsAgo)));
  return x + "</RingBufferTarget>";
}

}  // namespace

FileStatsRates defaultFileStatsRates(uint64_t seed) {
  FileStatsRates r;
  r.reads = 50 + pick(seed, 11, 400);
  // 8192 to 65536 bytes a read: 100 reads and a pick of 3 give 100 * (8192 + 24576) = 3276800.
  r.readBytes = r.reads * (8192 + 8192 * pick(seed, 12, 8));
  r.readStallMs = r.reads * (1 + pick(seed, 13, 6));
  r.writes = 20 + pick(seed, 14, 200);
  r.writeBytes = r.writes * (8192 + 4096 * pick(seed, 15, 4));
  r.writeStallMs = r.writes * (1 + pick(seed, 16, 3));
  return r;
}

// Session ids are fixed distances from one base, so they cannot collide. The ages are ranged so
// that a blocker is older than the session it blocks: at least 240 s for the head, then 95 to 154
// s and 40 to 79 s.
std::vector<SimSession> defaultSessions(uint64_t seed) {
  // 52 to 71. With 52 the chain is 52, 61, 66 and the background task gets 12; a base of 40 or
  // less would leave that task without a positive id.
  const int64_t base = 52 + pick(seed, 21, 20);
  std::vector<SimSession> out;

  // Head of the blocking chain: an open transaction, no request of its own.
  SimSession head;
  head.sessionId = base;
  head.startedSecondsAgo = 240 + pick(seed, 22, 300);
  head.status = "sleeping";
  head.database = "Sales";
  head.hostName = "APP01";
  head.programName = "BatchLoader";
  head.loginName = "SIMLAB\\batch_svc";
  out.push_back(head);

  std::string batch1 =
      "BEGIN TRAN;\r\nUPDATE dbo.Orders SET Status = N'Geprüft' WHERE OrderID = @id;\r\n"
      "EXEC dbo.usp_AuditOrder @id;\r\nCOMMIT;";
  SimSession blocked1 =
      request(base + 9, 95 + pick(seed, 23, 60), "suspended", "UPDATE", batch1,
              "UPDATE dbo.Orders SET Status = N'Geprüft' WHERE OrderID = @id;", "Sales");
  blocked1.blockingSessionId = base;
  blocked1.waitType = "LCK_M_X";
  // Slightly less than the age of the request, as if it ran a moment before it had to wait: 95 s
  // gives 95000 - 120 = 94880 ms.
  blocked1.waitTimeMs = blocked1.startedSecondsAgo * 1000 - 120;
  blocked1.waitResource = "KEY: 7:72057594043105280 (8194443284a0)";
  blocked1.hostName = "WEB02";
  blocked1.programName = "OrderService";
  blocked1.loginName = "orders_app";
  out.push_back(blocked1);

  std::string batch2 =
      "SELECT c.Name, o.Total FROM dbo.Orders o JOIN dbo.Customers c ON "
      "c.CustomerID = o.CustomerID WHERE o.OrderID = 42;";
  SimSession blocked2 =
      request(base + 14, 40 + pick(seed, 24, 40), "suspended", "SELECT", batch2, batch2, "Sales");
  // Replaces the exact end with the open one, so both forms occur in the data; the text covered is
  // the same.
  blocked2.statementEndOffset = -1;
  blocked2.blockingSessionId = base + 9;
  blocked2.waitType = "LCK_M_S";
  blocked2.waitTimeMs = blocked2.startedSecondsAgo * 1000 - 80;
  blocked2.waitResource = "KEY: 7:72057594043105280 (8194443284a0)";
  blocked2.hostName = "REPORTS01";
  blocked2.programName = "Microsoft SQL Server Management Studio - Query";
  blocked2.loginName = "SIMLAB\\analyst";
  out.push_back(blocked2);

  std::string batch3 =
      "BACKUP DATABASE [Sales] TO DISK = N'X:\\Backup\\Sales_full.bak' "
      "WITH COMPRESSION, CHECKSUM, STATS = 10;";
  SimSession backup = request(base + 21, 600 + pick(seed, 25, 900), "suspended", "BACKUP DATABASE",
                              batch3, batch3, "Sales");
  backup.statementStartOffset = 0;
  backup.statementEndOffset = 0;
  backup.percentComplete = 20 + pick(seed, 26, 70);
  backup.waitType = "BACKUPIO";
  backup.waitTimeMs = 3 + pick(seed, 27, 20);
  backup.hostName = "SQLAGENT";
  backup.programName = "SQLAgent - TSQL JobStep (Job 0x6A1B Nightly backup : Step 1)";
  backup.loginName = "SIMLAB\\sqlagent";
  out.push_back(backup);

  std::string batch4 =
      "-- Bericht für Müller & Söhne <Q4>\r\nDECLARE @from date = '2024-01-01';\r\n"
      "SELECT r.Region, SUM(l.Amount) AS Umsatz FROM dbo.OrderLines l JOIN dbo.Regions r ON "
      "r.RegionID = l.RegionID WHERE l.OrderDate >= @from GROUP BY r.Region OPTION (MAXDOP 8);";
  // This text must match batch4 exactly, or offsetsOf() falls back to the whole batch. It starts
  // 72 characters in, so the offset is 144; in UTF-8 it starts at byte 75, because of three
  // umlauts in the comment line.
  SimSession report = request(base + 30, 12 + pick(seed, 28, 30), "running", "SELECT", batch4,
                              "SELECT r.Region, SUM(l.Amount) AS Umsatz FROM dbo.OrderLines l "
                              "JOIN dbo.Regions r ON r.RegionID = l.RegionID WHERE l.OrderDate "
                              ">= @from GROUP BY r.Region OPTION (MAXDOP 8);",
                              "Reporting");
  report.waitType = "CXPACKET";
  report.waitTimeMs = 150 + pick(seed, 29, 900);
  report.waitResource = "exchangeEvent id=Pipe3b4c0e4 WaitType=e_waitPipeGetRow nodeId=3";
  report.hostName = "REPORTS01";
  report.programName = "Reporting Services";
  report.loginName = "SIMLAB\\ssrs_svc";
  out.push_back(report);

  // Not listed: a background task, a WAITFOR, and an idle session that blocks no one.
  SimSession bg = request(base - 40, 86400, "background", "TASK MANAGER", "", "", "master");
  out.push_back(bg);
  SimSession waitfor = request(base + 40, 30, "suspended", "WAITFOR", "WAITFOR DELAY '00:05';",
                               "WAITFOR DELAY '00:05';", "msdb");
  waitfor.waitType = "WAITFOR";
  out.push_back(waitfor);
  SimSession idle;
  idle.sessionId = base + 41;
  idle.startedSecondsAgo = 5;
  idle.status = "sleeping";
  idle.database = "master";
  idle.loginName = "monitor";
  out.push_back(idle);
  return out;
}

std::vector<SimXeSession> defaultXeSessions(const State& s) {
  const uint64_t seed = s.id.seed;
  std::vector<XeError> errors;
  const char* users[] = {"sa", "app_reader", "SIMLAB\\j.doe"};
  // 2 to 5. Up to 8 the keys 32 + i cannot run into 40 + i, nor the later groups into each other,
  // so the parts of an entry vary independently.
  const int logins = 2 + static_cast<int>(pick(seed, 31, 4));
  for (int i = 0; i < logins; ++i) {
    // Steps of 600 s with a spread of at most 499 s keep each login older than the one before: 120
    // to 619 s ago, then 720 to 1219 s.
    errors.push_back({18456, 14, 8,
                      fmt::format("Login failed for user '{}'. Reason: Password did not match "
                                  "that for the login provided. [CLIENT: 10.20.{}.{}]",
                                  users[i % 3], pick(seed, 32 + i, 250), pick(seed, 40 + i, 250)),
                      "", users[i % 3], "Microsoft SQL Server Management Studio",
                      fmt::format("WS{:03d}", pick(seed, 50 + i, 200)), 1,
                      120 + 600 * i + pick(seed, 60 + i, 500), false});
  }
  errors.push_back({208, 16, 1, "Invalid object name 'dbo.Ordres'.",
                    "SELECT * FROM dbo.Ordres WHERE OrderID < 10 AND Note <> N'x&y';", "orders_app",
                    "OrderService", "WEB02", 7, 300 + pick(seed, 70, 900), false});
  // The last field is true, so this message takes the xmlEscape() path and its & and angle
  // brackets become entities.
  errors.push_back({245, 16, 1,
                    "Conversion failed when converting the nvarchar value 'Müller & Söhne <GmbH>' "
                    "to data type int.",
                    "SELECT CAST(Name AS int) FROM dbo.Customers WHERE Name LIKE N'M%';",
                    "SIMLAB\\analyst", "Reporting Services", "REPORTS01", 7,
                    900 + pick(seed, 71, 900), true});
  // The message holds the end mark of a CDATA section, which makes cdata() split it.
  errors.push_back({50000, 16, 1, "Lieferung für Kunde 「東京」 abgelehnt: ]]> ist kein Wert",
                    "RAISERROR(N'...', 16, 1);", "orders_app", "OrderService", "WEB01", 7,
                    1500 + pick(seed, 72, 600), false});
  std::vector<XeError> permissions = {
      {229, 14, 5,
       "The SELECT permission was denied on the object 'Salaries', database 'HR', "
       "schema 'dbo'.",
       "SELECT * FROM dbo.Salaries;", "app_reader", "python-odbc", "BI03", 9,
       200 + pick(seed, 73, 800), false}};
  return {{"ErrorSession", ringBuffer(errors, s.now)},
          {"PermissionSession", ringBuffer(permissions, s.now)},
          {"tolvane_empty", "<RingBufferTarget truncated=\"0\" eventCount=\"0\" />"}};
}

std::vector<SimQueryStat> defaultQueryStats(uint64_t seed) {
  const char* objects[] = {"usp_GetCustomerOrderHistoryWithDetailsByRegion",
                           "usp_RecalculateLoyaltyPointsForAllActiveCustomers",
                           "",
                           "fn_Umsatz_für_Geschäftsjahr_und_Region_berechnen",
                           "usp_Nightly",
                           ""};
  const char* dbs[] = {"Sales", "Reporting", "Sales", "Reporting", "msdb", "HR"};
  std::vector<SimQueryStat> out;
  for (int i = 0; i < 24; ++i) {
    SimQueryStat q;
    q.database = dbs[i % 6];
    q.object = objects[i % 6];
    std::string cols;
    // One to nine columns, so statement lengths differ: i = 8 gives Column00 to Column08, i = 9
    // just Column00.
    for (int c = 0; c <= i % 9; ++c) cols += fmt::format("t.Column{:02d}, ", c);
    q.statement = fmt::format(
        "SELECT {}o.OrderID, o.Total, c.Name AS Kundenname_für_Rechnung FROM dbo.Orders o WITH "
        "(NOLOCK) JOIN dbo.Customers c ON c.CustomerID = o.CustomerID WHERE o.OrderDate >= "
        "DATEADD(DAY, -{}, GETDATE()) ORDER BY o.Total DESC",
        cols, 1 + i);
    if (i % 4 == 3)
      q.statement = fmt::format("UPDATE dbo.Stock SET Qty = Qty - 1 WHERE ID = {}", i);
    // The key groups are 100 apart and i stays below 24, so no two fields share a key.
    q.createdMinutesAgo = 30 + pick(seed, 100 + i, 2000);
    q.lastExecutionSecondsAgo = pick(seed, 200 + i, 3600);
    q.executionCount = 1 + pick(seed, 300 + i, 50000);
    q.avgWorkerTimeMs = pick(seed, 400 + i, 4000);
    q.avgLogicalReads = pick(seed, 500 + i, 2'000'000);
    out.push_back(std::move(q));
  }
  // The instance returns them ordered by the sum of the two ranks.
  std::vector<int64_t> cpuRank(out.size()), readRank(out.size());
  // A rank is the number of entries with a strictly higher value, so 0 is the highest and ties
  // share a rank: 900, 700, 700, 100 rank 0, 1, 1, 3.
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = 0; j < out.size(); ++j) {
      if (out[j].avgWorkerTimeMs > out[i].avgWorkerTimeMs) ++cpuRank[i];
      if (out[j].avgLogicalReads > out[i].avgLogicalReads) ++readRank[i];
    }
  }
  std::vector<SimQueryStat> kept;
  std::vector<std::pair<int64_t, size_t>> order;
  for (size_t i = 0; i < out.size(); ++i) {
    // An entry goes out when at least 20 others beat it on both measures. At most four of the 24
    // can be that low on one measure, so 20 or more remain.
    if (cpuRank[i] < 20 || readRank[i] < 20) order.emplace_back(cpuRank[i] + readRank[i], i);
  }
  // Stable, so equal sums keep the order of creation. Ranks 3 and 5 (sum 8) come before 2 and 9
  // (sum 11).
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, i] : order) kept.push_back(out[i]);
  return kept;
}

// Takes the first n names, so the first six tables are in each database. The database name goes
// into the keys, so the number of tables and their sizes can differ between databases.
std::vector<SimTable> defaultTables(uint64_t seed, const std::string& database) {
  uint64_t h = 1469598103934665603ULL;
  // Without the cast, bytes above 127, as in UTF-8 umlauts, would be negative where char is signed
  // and change the upper bits of h too.
  for (char c : database) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  const char* names[][2] = {{"dbo", "Customers"},  {"dbo", "Orders"},     {"dbo", "OrderLines"},
                            {"dbo", "Products"},   {"sales", "Regions"},  {"sales", "Targets"},
                            {"audit", "EventLog"}, {"dbo", "Stock"},      {"hr", "Employees"},
                            {"dbo", "Ärger"},      {"stage", "Import_1"}, {"dbo", "Settings"}};
  // 6 to 12, and 12 is the number of names: a larger range would read past the end of the array.
  const int64_t n = 6 + pick(seed, h, 7);
  std::vector<SimTable> out;
  for (int64_t i = 0; i < n; ++i) {
    SimTable t;
    t.schema = names[i][0];
    t.name = names[i][1];
    t.rows = pick(seed, h + 10 + i, 5'000'000);
    // 40 rows to 8 KB, plus one such page even for no rows: 100 rows give 8 * (1 + 2) = 24 KB.
    t.dataKB = 8 * (1 + t.rows / 40);
    t.indexKB = 8 * (1 + pick(seed, h + 30 + i, 20000));
    t.unusedKB = 8 * pick(seed, h + 50 + i, 500);
    t.reservedKB = t.dataKB + t.indexKB + t.unusedKB;
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------- JSON

namespace {

// When the key is absent, `out` keeps the default of its record. A value of the wrong type, null
// included, throws, and readActivityScenario() turns that into a failure.
template <typename T>
void getIf(const nlohmann::json& j, const char* key, T& out) {
  if (j.contains(key)) out = j.at(key).get<T>();
}

}  // namespace

Result<ActivityScenario> readActivityScenario(const nlohmann::json& j) {
  ActivityScenario a;
  try {
    if (!j.is_object()) return fail("not a JSON object");
    // Checked first because a loop over a single JSON value visits it once: "fail": "xe" would
    // otherwise pass as a list of one.
    for (const char* key : {"fail", "sessions", "xeSessions", "queryStats"}) {
      if (j.contains(key) && !j.at(key).is_array()) return fail(fmt::format("{}: not a list", key));
    }
    // items() on a list would hand out the positions 0, 1, 2 as database names.
    if (j.contains("tables") && !j.at("tables").is_object()) return fail("tables: not an object");
    if (j.contains("fail")) {
      for (const auto& v : j.at("fail")) a.failing.insert(v.get<std::string>());
    }
    getIf(j, "malformedXml", a.malformedXml);
    if (j.contains("fileStats")) {
      const auto& f = j.at("fileStats");
      // Starts from zeros, not from the generated rates: with just "reads": 7 the other five are
      // 0.
      FileStatsRates r;
      getIf(f, "reads", r.reads);
      getIf(f, "readBytes", r.readBytes);
      getIf(f, "readStallMs", r.readStallMs);
      getIf(f, "writes", r.writes);
      getIf(f, "writeBytes", r.writeBytes);
      getIf(f, "writeStallMs", r.writeStallMs);
      a.fileStats = r;
    }
    if (j.contains("sessions")) {
      // Set before the loop, so an empty list means no sessions, unlike an absent key, which
      // leaves the optional unset.
      a.sessions.emplace();
      for (const auto& v : j.at("sessions")) {
        SimSession s;
        getIf(v, "sessionId", s.sessionId);
        getIf(v, "requestSessionId", s.requestSessionId);
        getIf(v, "startedSecondsAgo", s.startedSecondsAgo);
        getIf(v, "status", s.status);
        getIf(v, "command", s.command);
        getIf(v, "batchText", s.batchText);
        getIf(v, "statementStartOffset", s.statementStartOffset);
        getIf(v, "statementEndOffset", s.statementEndOffset);
        getIf(v, "database", s.database);
        getIf(v, "blockingSessionId", s.blockingSessionId);
        getIf(v, "waitType", s.waitType);
        getIf(v, "waitTimeMs", s.waitTimeMs);
        getIf(v, "waitResource", s.waitResource);
        getIf(v, "hostName", s.hostName);
        getIf(v, "programName", s.programName);
        getIf(v, "loginName", s.loginName);
        getIf(v, "percentComplete", s.percentComplete);
        a.sessions->push_back(std::move(s));
      }
    }
    if (j.contains("xeSessions")) {
      a.xeSessions.emplace();
      for (const auto& v : j.at("xeSessions")) {
        SimXeSession s;
        getIf(v, "name", s.name);
        getIf(v, "targetData", s.targetData);
        a.xeSessions->push_back(std::move(s));
      }
    }
    if (j.contains("queryStats")) {
      a.queryStats.emplace();
      for (const auto& v : j.at("queryStats")) {
        SimQueryStat q;
        getIf(v, "database", q.database);
        getIf(v, "object", q.object);
        getIf(v, "statement", q.statement);
        getIf(v, "createdMinutesAgo", q.createdMinutesAgo);
        getIf(v, "lastExecutionSecondsAgo", q.lastExecutionSecondsAgo);
        getIf(v, "executionCount", q.executionCount);
        getIf(v, "avgWorkerTimeMs", q.avgWorkerTimeMs);
        getIf(v, "avgLogicalReads", q.avgLogicalReads);
        a.queryStats->push_back(std::move(q));
      }
    }
    if (j.contains("tables")) {
      for (const auto& [db, list] : j.at("tables").items()) {
        // Creates the entry even if the list is empty, so a database can be given without tables.
        auto& tables = a.tables[db];
        for (const auto& v : list) {
          SimTable t;
          getIf(v, "schema", t.schema);
          getIf(v, "name", t.name);
          getIf(v, "rows", t.rows);
          // Not worked out from the parts: a file that sets dataKB alone leaves the total at 0.
          getIf(v, "reservedKB", t.reservedKB);
          getIf(v, "dataKB", t.dataKB);
          getIf(v, "indexKB", t.indexKB);
          getIf(v, "unusedKB", t.unusedKB);
          tables.push_back(std::move(t));
        }
      }
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return a;
}

}  // namespace tolvane::simsql
