/*
 * Checks the mapping functions on hand-written texts, then the readers against a simulated SQL
 * Server instance reached over ODBC. The Readers fixture starts an instance and opens a handle for
 * each test; a test installs a scenario, a handler or a delay and then calls a reader, so whatever
 * shapes the answer has to be set before the call. The mapping tests need no instance and run
 * through tables of cases, with the case name added to failure messages. The last test leaves
 * statements running on purpose and waits for them before the fixture is torn down.
 */
#include "collect/activity/activity.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "collect/activity/statements.h"
#include "db/db.h"
#include "simsql/activity.h"
#include "simsql/testing.h"

namespace tolvane::activity {
namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds one event data element. The value goes in unescaped, so it must not hold markup
// characters. The type is the same for every value, which does no harm because eventsOf does not
// look at it.
std::string data(std::string_view name, std::string_view value) {
  return "<data name=\"" + std::string(name) + "\"><type name=\"int32\" package=\"package0\"/>" +
         "<value>" + std::string(value) + "</value></data>";
}

TEST(XEMapping, ErrorNumberAndFields) {
  struct Case {
    const char* name;
    std::string body;  // the event's children
    int64_t errorNumber, severity, state;
  };
  // The first two cases hold the same pair in both orders, since a plain last-one-wins rule would
  // pass one and fail the other. "not numbers" shows that unreadable values become 0 and do not
  // fail the document.
  const Case cases[] = {
      {"error_number 0 then error", data("error_number", "0") + data("error", "18456"), 18456, 0,
       0},
      {"error then error_number 0", data("error", "18456") + data("error_number", "0"), 18456, 0,
       0},
      {"error_number alone", data("error_number", "208") + data("severity", "16"), 208, 16, 0},
      {"not numbers", data("error", "x") + data("severity", "high") + data("state", "?"), 0, 0, 0},
      {"state", data("state", "8") + data("severity", "14"), 0, 14, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseRingBuffer(
        "<RingBufferTarget eventCount=\"1\"><event name=\"error_reported\" "
        "timestamp=\"2024-03-05T10:00:00.123Z\">" +
        c.body + "</event></RingBufferTarget>");
    // A fatal check, because the lines below dereference doc.
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->EventCount, 1);
    auto events = eventsOf(*doc);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].EventName, "error_reported");
    // The expected time comes from the same parser, so this shows that the value is carried
    // through to the event, not that the parser is right.
    EXPECT_EQ(events[0].TimeStamp, *parseRFC3339("2024-03-05T10:00:00.123Z"));
    EXPECT_EQ(events[0].ErrorNumber, c.errorNumber);
    EXPECT_EQ(events[0].Severity, c.severity);
    EXPECT_EQ(events[0].State, c.state);
  }
}

TEST(XEMapping, TextsActionsAndDocumentOrder) {
  // A CDATA section cannot contain "]]>", so the message splits it: the first section ends with
  // "]]" and the second begins with the closing bracket. The second event has the earlier time but
  // must stay second. The text child and the session_id action are there to be ignored.
  const std::string xml =
      "<?xml version=\"1.0\"?><RingBufferTarget truncated=\"0\">"
      "<event name=\"error_reported\" timestamp=\"2024-03-05T10:05:00Z\">"
      "<data name=\"message\"><type name=\"unicode_string\"/>"
      "<value><![CDATA[Bad <tag> & ]]]]><![CDATA[> Müller 東京]]></value></data>"
      "<data name=\"category\"><value>4</value><text>SECURITY</text></data>"
      "<action name=\"sql_text\"><value>SELECT 1 WHERE a &lt; b &amp;&amp; c</value></action>"
      "<action name=\"username\"><value>SIMLAB\\j.doe</value></action>"
      "<action name=\"database_id\"><value>7</value></action>"
      "<action name=\"client_app_name\"><value>OrderService</value></action>"
      "<action name=\"client_hostname\"><value>WEB02</value></action>"
      "<action name=\"session_id\"><value>55</value></action>"
      "</event>"
      "<event name=\"second\" timestamp=\"2024-03-05T09:55:00Z\">"
      "<action name=\"database_id\"><value>master</value></action></event>"
      "</RingBufferTarget>";
  auto doc = parseRingBuffer(xml);
  ASSERT_TRUE(doc) << doc.error().text();
  // The root has another attribute but no count, so the default shows through.
  EXPECT_EQ(doc->EventCount, -2);  // no eventCount attribute
  ASSERT_EQ(doc->Events.size(), 2u);
  EXPECT_EQ(doc->Events[0].DataValues[0].Type.Name, "unicode_string");
  auto events = eventsOf(*doc);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "Bad <tag> & ]]> Müller 東京");
  // The parser has already decoded the entities, so the text compares as plain SQL.
  EXPECT_EQ(events[0].SQLText, "SELECT 1 WHERE a < b && c");
  EXPECT_EQ(events[0].UserName, "SIMLAB\\j.doe");
  EXPECT_EQ(events[0].DatabaseID, 7);
  EXPECT_EQ(events[0].AppName, "OrderService");
  EXPECT_EQ(events[0].HostName, "WEB02");
  EXPECT_EQ(events[1].EventName, "second");
  // The action holds "master", which is not a number.
  EXPECT_EQ(events[1].DatabaseID, 0);
  EXPECT_TRUE(events[1].UTCTime.isZero());
}

TEST(XEMapping, BadDocuments) {
  struct Case {
    const char* name;
    std::string xml;
    const char* want;  // part of the error text
  };
  // The first three cases fail inside the XML parser, so only the "xml: " prefix is checked. The
  // other three are well-formed and fail in parseRingBuffer's own checks on the root name, the
  // count and the timestamp, whose messages name the part at fault.
  const Case cases[] = {
      {"truncated", "<RingBufferTarget eventCount=\"2\"><event name=\"e\"><data>", "xml: "},
      {"mismatched end tag", "<RingBufferTarget><event></data></RingBufferTarget>", "xml: "},
      {"empty", "", "xml: "},
      {"other root", "<Other/>", "<RingBufferTarget>"},
      {"bad eventCount", "<RingBufferTarget eventCount=\"many\"/>", "eventCount"},
      {"bad timestamp", "<RingBufferTarget><event timestamp=\"yesterday\"/></RingBufferTarget>",
       "timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseRingBuffer(c.xml);
    // Fatal as well: error() may be used only when there is no value.
    ASSERT_FALSE(doc);
    EXPECT_NE(doc.error().text().find(c.want), std::string::npos) << doc.error().text();
  }
}

TEST(ShortTexts, CutOnCharacterBoundary) {
  const std::string a200(200, 'a');
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string wantShort;
  };
  // In "euro across the cut" the character fills bytes 199 to 201, so a limit of 200 must fall
  // back to 199 bytes. In "euro ends at the cut" it fills 197 to 199 and is kept. The 4-byte
  // character starts at byte 30, so a limit of 32 steps back twice, to 30.
  const Case cases[] = {
      {"exactly 200 bytes", a200, 200, ""},
      {"201 bytes", a200 + "b", 200, a200},
      {"euro across the cut", std::string(199, 'a') + euro + "tail", 200, std::string(199, 'a')},
      {"euro ends at the cut", std::string(197, 'a') + euro + "tail", 200,
       std::string(197, 'a') + euro},
      {"4-byte character across the cut", std::string(30, 'o') + "\xF0\x9F\x98\x80" + "x", 32,
       std::string(30, 'o')},
      {"object of 33 bytes", std::string(33, 'o'), 32, std::string(32, 'o')},
      {"empty", "", 32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shortForm(c.text, c.max), c.wantShort);
    // shortForm is empty for a text that fits, while leftUtf8 returns that text whole, so the cut
    // is checked separately: within the limit and a prefix of the input.
    const std::string cut = leftUtf8(c.text, c.max);
    EXPECT_LE(cut.size(), c.max);
    EXPECT_TRUE(c.text.starts_with(cut));
  }
}

TEST(TableSizes, BatchQuotesTheName) {
  // The fixed opening takes 21 characters and the USE part with the start of the query 15, which
  // makes 36.
  EXPECT_EQ(tableSizeBatch("Sales").substr(0, 36), "EXEC sp_executesql N'USE [Sales]; SE");
  // The name holds both special characters. With "]" doubled it remains one bracketed name, and
  // with the quote doubled it remains inside the literal, so the DROP text is only part of a name.
  const std::string b = tableSizeBatch("x]'; DROP TABLE t; --");
  EXPECT_EQ(b.substr(0, 50), "EXEC sp_executesql N'USE [x]]''; DROP TABLE t; --]");
  // The literal ends only at the very end: every quote inside is doubled.
  const std::string inner = b.substr(21, b.size() - 21 - 2);
  // inner is the batch without its 21-character opening and the closing quote and semicolon. Each
  // quote must be followed by a second one, and the extra step skips that partner; a run of three
  // quotes would therefore fail at the third.
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\'') {
      ASSERT_LT(i + 1, inner.size());
      EXPECT_EQ(inner[i + 1], '\'') << i;
      ++i;
    }
  }
  EXPECT_TRUE(b.ends_with("';"));
}

// ---- against a simulated instance over ODBC

class Readers : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use db_ without
  // checking it.
  void SetUp() override {
    auto db = db::DB::open(sql_.connectionString());
    ASSERT_TRUE(db);
    db_ = *db;
  }
  // Replaces the whole scenario with an immutable copy. Later changes to the caller's object have
  // no effect until it is passed in again.
  void setActivity(simsql::ActivityScenario a) {
    sql_->scenario().setActivity(std::make_shared<const simsql::ActivityScenario>(std::move(a)));
  }

  // Declared before db_, so it is destroyed after it, and the fixture's handle is released while
  // the instance still exists.
  simsql::testing::TestInstance sql_;
  std::shared_ptr<db::DB> db_;
};

TEST_F(Readers, ActiveSessionsWithBlockingChain) {
  simsql::ActivityScenario a;
  // "é" and "𝄞" are one and two UTF-16 units: the offsets count bytes of UTF-16.
  const std::string batch = "-- é𝄞\nSELECT 1;\nUPDATE t SET v = N'ü' WHERE id = 1;\nSELECT 2;";
  // The head of the chain has no request of its own. It is expected in the list only because
  // session 60 names it as its blocker.
  simsql::SimSession head;
  head.sessionId = 51;
  head.startedSecondsAgo = 300;
  head.status = "sleeping";
  head.database = "Sales";
  head.loginName = "batch";
  head.hostName = "APP01";
  head.programName = "Loader";
  simsql::SimSession blocked;
  blocked.sessionId = 60;
  blocked.requestSessionId = 60;
  blocked.startedSecondsAgo = 90;
  blocked.status = "suspended";
  blocked.command = "UPDATE";
  blocked.batchText = batch;
  // "-- é𝄞\n" is 7 UTF-16 units, "SELECT 1;\n" 10 more: the UPDATE starts at unit 17.
  blocked.statementStartOffset = 17 * 2;
  // The end offset points at the last unit of the statement, not past it. The UPDATE has 35 units,
  // so the range runs from byte 34 to byte 102, and (102 - 34) / 2 + 1 gives 35 again.
  blocked.statementEndOffset = (17 + 35 - 1) * 2;
  blocked.database = "Sales";
  blocked.blockingSessionId = 51;
  blocked.waitType = "LCK_M_X";
  blocked.waitTimeMs = 89'000;
  blocked.waitResource = "KEY: 7:1 (ab)";
  simsql::SimSession backup;
  backup.sessionId = 70;
  backup.requestSessionId = 70;
  backup.startedSecondsAgo = 1200;
  backup.status = "suspended";
  backup.command = "BACKUP DATABASE";
  backup.batchText = "BACKUP DATABASE x TO DISK = 'y'";
  // In SQL Server -1 means that the statement runs to the end of the batch, so the full text is
  // expected below.
  backup.statementEndOffset = -1;
  backup.percentComplete = 42;
  simsql::SimSession idle;  // blocks no one: not listed
  idle.sessionId = 80;
  idle.status = "sleeping";
  a.sessions = std::vector<simsql::SimSession>{head, blocked, backup, idle};
  setActivity(a);

  auto list = readActiveSessions(db_, seconds(10));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  // The start ages are 1200, 300 and 90 seconds, which gives the order 70, 51, 60.
  const ActiveSession& b = (*list)[0];  // oldest start first
  EXPECT_EQ(b.SessionSessionID, 70);
  EXPECT_EQ(b.PercentComplete, 42);
  EXPECT_EQ(b.StatementText, "BACKUP DATABASE x TO DISK = 'y'");
  const ActiveSession& h = (*list)[1];
  EXPECT_EQ(h.SessionSessionID, 51);
  EXPECT_EQ(h.RequestSessionID, 0);
  // The session started 300 seconds ago, but without a request there is no run time and no
  // statement text.
  EXPECT_EQ(h.RunTimeSeconds, 0);
  EXPECT_EQ(h.StatementText, "");
  EXPECT_EQ(h.LoginName, "batch");
  EXPECT_EQ(h.HostName, "APP01");
  EXPECT_EQ(h.AppName, "Loader");
  EXPECT_EQ(h.Database, "Sales");
  const ActiveSession& s = (*list)[2];
  EXPECT_EQ(s.SessionSessionID, 60);
  EXPECT_EQ(s.RequestSessionID, 60);
  EXPECT_EQ(s.BlockingSessionID, 51);
  EXPECT_EQ(s.StatementText, "UPDATE t SET v = N'ü' WHERE id = 1;");
  EXPECT_EQ(s.WaitType, "LCK_M_X");
  EXPECT_EQ(s.WaitTime, 89'000);
  EXPECT_EQ(s.WaitResource, "KEY: 7:1 (ab)");
  EXPECT_EQ(s.Status, "suspended");
  EXPECT_EQ(s.Command, "UPDATE");
  // Time passes between building the scenario and reading it, hence the tolerance of two seconds.
  // The next check divides nanoseconds by 1e9 to compare in seconds too.
  EXPECT_NEAR(static_cast<double>(s.RunTimeSeconds), 90, 2);
  EXPECT_NEAR(static_cast<double>(since(s.StartTime).count()) / 1e9, 90, 2);
}

// Sets no scenario, so it runs on the data the simulated instance offers by itself. Most checks
// are therefore lower bounds and not exact counts.
TEST_F(Readers, DefaultDataShowsBlockingErrorsAndPlans) {
  auto sessions = readActiveSessions(db_, seconds(10));
  ASSERT_TRUE(sessions) << sessions.error().text();
  int heads = 0, blocked = 0;
  for (const auto& s : *sessions) {
    // The comparisons add 0 or 1, so these are counts.
    heads += s.RequestSessionID == 0;
    blocked += s.BlockingSessionID != 0;
    // Waiting and background sessions must not reach the list. The mapping code has no filter for
    // them, so this tests the statement.
    EXPECT_NE(s.WaitType, "WAITFOR");
    EXPECT_NE(s.Command, "TASK MANAGER");
  }
  EXPECT_EQ(heads, 1);
  EXPECT_GE(blocked, 2);

  auto events = readXESessions(db_, seconds(10));
  ASSERT_TRUE(events) << events.error().text();
  int logins = 0, sev16 = 0;
  bool hostile = false;
  for (const auto& e : *events) {
    logins += e.ErrorNumber == 18456;
    sev16 += e.Severity == 16;
    // Looks for a message with non-ASCII letters, an ampersand and angle brackets, which must come
    // through the XML and ODBC unchanged.
    hostile = hostile || e.Message.find("Müller & Söhne <GmbH>") != std::string::npos;
  }
  EXPECT_GE(logins, 2);
  EXPECT_GE(sev16, 2);
  EXPECT_TRUE(hostile);

  auto stats = readQueryStats(db_, seconds(10));
  ASSERT_FALSE(stats.err) << stats.err->text();
  ASSERT_FALSE(stats.rows.empty());
  bool longStatement = false, longObject = false;
  for (const auto& q : stats.rows) {
    // A short form is filled only for a text over its limit, so this proves that the data holds a
    // statement above 200 bytes; the next line does the same for an object name above 32.
    longStatement = longStatement || !q.StatementShort.empty();
    longObject = longObject || !q.ObjectShort.empty();
  }
  EXPECT_TRUE(longStatement);
  EXPECT_TRUE(longObject);
}

TEST_F(Readers, EventsFromSessionsInRowOrder) {
  simsql::ActivityScenario a;
  auto doc = [](std::string_view msg, std::string_view ts) {
    return "<RingBufferTarget eventCount=\"1\"><event name=\"error_reported\" timestamp=\"" +
           std::string(ts) + "\">" + data("error_number", "0") + data("error", "18456") +
           "<data name=\"message\"><value><![CDATA[" + std::string(msg) +
           "]]></value></data></event></RingBufferTarget>";
  };
  // The middle session must be left out by the query. The last one has the earliest event, so the
  // expected order shows that events follow the rows and are not sorted by time.
  a.xeSessions = std::vector<simsql::SimXeSession>{
      {"tolvane_a", doc("first <&> ü", "2024-03-05T10:00:00Z")},
      {"SomeoneElse", doc("not ours", "2024-03-05T10:01:00Z")},
      {"PermissionSession", doc("second", "2024-03-05T09:00:00Z")}};
  setActivity(a);
  auto events = readXESessions(db_, seconds(10));
  ASSERT_TRUE(events) << events.error().text();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Message, "first <&> ü");
  EXPECT_EQ((*events)[0].ErrorNumber, 18456);
  EXPECT_EQ((*events)[1].Message, "second");

  // The scenario object is changed and installed again. A document that does not parse must fail
  // the whole read with the parser's error, not just lose one session's events.
  a.malformedXml = true;
  setActivity(a);
  auto bad = readXESessions(db_, seconds(10));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("xml: ")) << bad.error().text();
}

TEST_F(Readers, QueryStatsAndTableSizes) {
  simsql::ActivityScenario a;
  // The two bytes of the accented letter are numbers 199 and 200 counted from zero, so the limit
  // of 200 falls inside it and the short form keeps only the 199 letters before it.
  const std::string longStmt = std::string(199, 's') + "é" + " tail";
  a.queryStats = std::vector<simsql::SimQueryStat>{
      {"Sales", "usp_a_procedure_name_longer_than_32", longStmt, 60, 5, 1234, 250, 90'000},
      {"", "", "SELECT 1", 10, 1, 60, 1, 2}};
  simsql::SimTable t{"dbo", "Orders", 1'000'000, 90'000, 70'000, 15'000, 5'000};
  // The table is stored under a name with both a bracket and a quote. The reader finds it only if
  // the quoting in tableSizeBatch yields exactly this name again on the other side.
  a.tables["we]i'rd"] = {t};
  setActivity(a);

  auto stats = readQueryStats(db_, seconds(10));
  ASSERT_FALSE(stats.err) << stats.err->text();
  ASSERT_EQ(stats.rows.size(), 2u);
  const queryStats& q = stats.rows[0];
  EXPECT_EQ(q.Database, "Sales");
  EXPECT_EQ(q.Statement, longStmt);
  EXPECT_EQ(q.StatementShort, std::string(199, 's'));
  // The name has 35 bytes, and the first 32 are kept.
  EXPECT_EQ(q.ObjectShort, "usp_a_procedure_name_longer_than");
  EXPECT_EQ(q.ExecutionCount, 1234);
  EXPECT_EQ(q.AvgWorkerTime, 250);
  EXPECT_EQ(q.AvgLogicalReads, 90'000);
  // Nanoseconds divided by 60e9 are minutes: the plan was created 60 minutes ago, give or take
  // one.
  EXPECT_NEAR(static_cast<double>(since(q.CreationTime).count()) / 60e9, 60, 1);
  // The second row has an 8-byte statement and an empty object name, so neither needs a short
  // form.
  EXPECT_TRUE(stats.rows[1].StatementShort.empty());
  EXPECT_TRUE(stats.rows[1].ObjectShort.empty());

  auto tables = readTableSizes(db_, "we]i'rd", seconds(10));
  ASSERT_FALSE(tables.err) << tables.err->text();
  ASSERT_EQ(tables.tables.size(), 1u);
  EXPECT_EQ(tables.tables[0].Schema, "dbo");
  EXPECT_EQ(tables.tables[0].Name, "Orders");
  EXPECT_EQ(tables.tables[0].Rows, 1'000'000);
  EXPECT_EQ(tables.tables[0].ReservedKB, 90'000);
  EXPECT_EQ(tables.tables[0].DataKB, 70'000);
  EXPECT_EQ(tables.tables[0].IndexKB, 15'000);
  EXPECT_EQ(tables.tables[0].UnusedKB, 5'000);
  // The scenario defines no tables for this name.
  auto other = readTableSizes(db_, "Sales", seconds(10));
  ASSERT_FALSE(other.err) << other.err->text();
  EXPECT_GE(other.tables.size(), 6u);  // generated
}

TEST_F(Readers, BadRowsKeepWhatWasRead) {
  using simsql::Column;
  using simsql::SqlType;
  // Replaces the instance's answer to this one statement. The number columns are declared as text
  // so that a value which is not a number can be sent at all.
  sql_->addHandler(kQueryStatsQuery, [](const simsql::Call&) {
    simsql::ResultSet rs;
    for (const char* c : {"database_name", "object_name", "statement"})
      rs.columns.push_back(Column{c, SqlType::NVarChar, 0});
    for (const char* c : {"creation_time", "last_execution_time"})
      rs.columns.push_back(Column{c, SqlType::DateTime, 0});
    for (const char* c : {"execution_count", "avg_worker_time", "avg_logical_reads"})
      rs.columns.push_back(Column{c, SqlType::NVarChar, 20});
    const simsql::Timestamp at{Time::now(), 0};
    rs.rows.push_back({std::string("db"), std::string("o"), std::string("SELECT 1"), at, at,
                       std::string("5"), std::string("6"), std::string("7")});
    // The sixth column cannot be read as an integer. The row before it is good and must survive.
    rs.rows.push_back({std::string("db"), std::string("o"), std::string("SELECT 2"), at, at,
                       std::string("many"), std::string("6"), std::string("7")});
    return simsql::Reply::table(std::move(rs));
  });
  auto stats = readQueryStats(db_, seconds(10));
  ASSERT_TRUE(stats.err);
  // The statement itself succeeded; only a row was bad.
  EXPECT_FALSE(stats.queryFailed);
  ASSERT_EQ(stats.rows.size(), 1u);
  EXPECT_EQ(stats.rows[0].ExecutionCount, 5);

  // The handler is registered under the full batch text, so it must be built with the same
  // database name as the read below. Three columns are enough, because the scan stops at the
  // third, "lots".
  sql_->addHandler(tableSizeBatch("Sales"), [](const simsql::Call&) {
    simsql::ResultSet rs;
    rs.columns = {Column{"schema_name", SqlType::NVarChar, 128},
                  Column{"object_name", SqlType::NVarChar, 128},
                  Column{"row_count", SqlType::NVarChar, 20}};
    rs.rows.push_back({std::string("dbo"), std::string("T"), std::string("lots")});
    return simsql::Reply::table(std::move(rs));
  });
  auto tables = readTableSizes(db_, "Sales", seconds(10));
  ASSERT_TRUE(tables.err);
  EXPECT_TRUE(tables.scanFailed);
  // Contrast with the statistics above: the table list is emptied when a row fails.
  EXPECT_TRUE(tables.tables.empty());
}

TEST_F(Readers, FailuresAndTimeLimits) {
  simsql::ActivityScenario a;
  // Makes the statements behind the four readers fail, so each reader's way of reporting a failed
  // query can be checked.
  a.failing = {"sessions", "xe", "queryStats", "tables"};
  setActivity(a);
  auto sessions = readActiveSessions(db_, seconds(10));
  ASSERT_FALSE(sessions);
  EXPECT_NE(sessions.error().text().find("permission"), std::string::npos);
  EXPECT_FALSE(readXESessions(db_, seconds(10)));
  auto stats = readQueryStats(db_, seconds(10));
  ASSERT_TRUE(stats.err);
  EXPECT_TRUE(stats.queryFailed);
  EXPECT_TRUE(stats.rows.empty());
  auto tables = readTableSizes(db_, "Sales", seconds(10));
  ASSERT_TRUE(tables.err);
  // False here means that the query failed, not a row.
  EXPECT_FALSE(tables.scanFailed);
  // Goes back to an empty scenario, so that the checks below meet only the delay and not the
  // failures.
  setActivity({});

  // A stuck instance: the reader gives up at its limit.
  sql_->setDelay(seconds(3), "dm_exec_");
  const auto start = std::chrono::steady_clock::now();
  // The limit is a tenth of the 3-second delay. An elapsed time under 2 seconds proves that the
  // reader did not wait for the statement, with room for a slow machine.
  auto slow = readActiveSessions(db_, milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "active sessions: no answer within 300ms");
  EXPECT_LT(took, seconds(2));
  // A limit of whole seconds, to cover the other form of the time-out text: "1s" and not "1000ms".
  auto slowStats = readQueryStats(db_, seconds(1));
  ASSERT_TRUE(slowStats.err);
  EXPECT_EQ(slowStats.err->text(), "query statistics: no answer within 1s");
  // The last delayed read began at least one second ago, so the three seconds of sleep below
  // outlast what is left of its delay.
  sql_->clearFaults();
  // Let the abandoned statements finish before the instance goes away.
  std::this_thread::sleep_for(seconds(3));
}

}  // namespace
}  // namespace tolvane::activity
