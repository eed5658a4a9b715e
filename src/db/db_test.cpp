/*
 * Drives the ODBC layer through the driver against a simulated SQL Server and checks both what
 * callers get back and what the server saw. A test that needs a server starts its own instance,
 * registers handlers that answer statements by their text, then opens a handle on the instance's
 * connection string. Handlers and faults have to be in place before the query they are meant for.
 * Counters on the handle and the instance show what a returned value cannot: whether a round trip
 * was saved or a connection reused. Faults stay on the instance until cleared, so a test that goes
 * on using it clears them first.
 */
#include "db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <initializer_list>
#include <thread>

#include "simsql/testing.h"

namespace tolvane::db {
namespace {

using simsql::Cell;
using simsql::Column;
using simsql::Reply;
using simsql::ResultSet;
using simsql::SqlType;
using simsql::testing::TestInstance;

// The instance answers this statement with no handler registered, so tests use it as a plain
// probe. Its columns scan into a string, a string and a Time.
constexpr std::string_view kName =
    "SELECT @@SERVERNAME AS [ServerName], DEFAULT_DOMAIN() AS [DomainName], StartTime = (SELECT "
    "create_date FROM sys.databases WHERE name = 'tempdb')";

// Success here says nothing about the server: open only checks that the text is non-empty, so a
// refused login or a dead instance shows at the first query.
std::shared_ptr<DB> openDB(const std::string& cs, Options o = {}) {
  auto db = DB::open(cs, o);
  EXPECT_TRUE(db.has_value());
  return *db;
}

// The same two rows are read twice, once with the long text column and once without it. The second
// read is compared with the first value by value, and only the first is checked against literals,
// so both ways of reading are held to the same expectations.
TEST(DB, ReadsEveryColumnTypeAndNulls) {
  TestInstance sql;
  // The non-ASCII characters come last, so a text cut short or joined wrongly shows at its end:
  // 5003 characters, which are 5006 bytes of UTF-8.
  const std::string longText = std::string(5001, 'x') + "é€";
  // The fraction is a whole number of 100 ns steps, the finest that DATETIME2 holds, so the value
  // can come back exactly.
  const Time at = Time::fromUnix(1709646330, 123456700);  // 2024-03-05T13:45:30.1234567Z
  // The bytes stand in the order of the printed form that is expected below, with no swapping
  // within the groups.
  const simsql::Guid guid = {0x6F, 0x96, 0x19, 0xFF, 0x8B, 0x86, 0xD0, 0x11,
                             0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF};
  auto allTypes = [&](const simsql::Call&) {
    ResultSet rs;
    rs.columns = {{"nv", SqlType::NVarChar, 50},
                  {"nvmax", SqlType::NVarChar, 0},
                  {"i", SqlType::Int, 0},
                  {"bi", SqlType::BigInt, 0},
                  {"si", SqlType::SmallInt, 0},
                  {"ti", SqlType::TinyInt, 0},
                  {"b", SqlType::Bit, 0},
                  {"f", SqlType::Float, 0},
                  {"dt", SqlType::DateTime, 0},
                  {"dt2", SqlType::DateTime2, 0},
                  {"dto", SqlType::DateTimeOffset, 0},
                  {"vb", SqlType::VarBinary, 64},
                  {"g", SqlType::UniqueIdentifier, 0},
                  {"dec", SqlType::Decimal, 4}};
    // Cells must follow the order of the columns above, 14 of each. The integers sit at or next to
    // the limits of their types; the BIGINT is one above the smallest, because the smallest cannot
    // be written as a plain negated literal.
    rs.rows.push_back({std::string("héllo €"), longText, int64_t{-2147483647},
                       int64_t{-9223372036854775807}, int64_t{-32768}, int64_t{255}, true, 3.25,
                       simsql::Timestamp{at, 0}, simsql::Timestamp{at, 0},
                       simsql::Timestamp{at, 120}, simsql::Bytes{0x00, 0x01, 0xfe, 0xff}, guid,
                       12345.6789});
    // Default-made cells are sent as NULL, one for each column, which gives every type a NULL to
    // read.
    rs.rows.push_back(std::vector<Cell>(rs.columns.size()));
    return Reply::table(std::move(rs));
  };
  sql->addHandler("select all_types", allTypes);
  // The same without the long column: read a block of rows at a time.
  sql->addHandler("select bound_types", [&](const simsql::Call& c) {
    Reply r = allTypes(c);
    ResultSet& rs = r.results.at(0);
    // The column and its cell in every row have to go together, or the later cells would fall
    // under the wrong types.
    rs.columns.erase(rs.columns.begin() + 1);
    for (auto& row : rs.rows) row.erase(row.begin() + 1);
    return r;
  });
  auto db = openDB(sql.connectionString());
  auto rows = db->query("SELECT all_types");
  ASSERT_TRUE(rows) << rows.error().text();
  auto bound = db->query("select bound_types");
  ASSERT_TRUE(bound) << bound.error().text();
  ASSERT_EQ(bound->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    for (size_t col = 0; col < (*bound)[i].size(); ++col) {
      SCOPED_TRACE(testing::Message() << "row " << i << " column " << col);
      // Without "nvmax" at index 1 the later columns move down by one: bound column 0 matches 0, 1
      // matches 2, and 12 matches 13.
      EXPECT_EQ((*bound)[i].value(col), (*rows)[i].value(col == 0 ? 0 : col + 1));
    }
  }
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->columns.at(1), "nvmax");
  const Row& r = (*rows)[0];
  EXPECT_EQ(*r.text(0), "héllo €");
  EXPECT_EQ(*r.text(1), longText);
  EXPECT_EQ(*r.int32(2), -2147483647);
  EXPECT_EQ(*r.int64(3), -9223372036854775807);
  EXPECT_EQ(*r.int64(4), -32768);
  EXPECT_EQ(*r.uint8(5), 255);
  EXPECT_TRUE(*r.boolean(6));
  EXPECT_DOUBLE_EQ(*r.float64(7), 3.25);
  // DATETIME keeps 1/300 s: 30.123 s.
  EXPECT_EQ(formatRFC3339Nano(*r.time(8), Zone::UTC), "2024-03-05T13:45:30.123Z");
  // All seven digits survive here. The DATETIME above has ticks of 1/300 s, so 0.1234567 s became
  // 37 ticks, about 0.1233 s, and was reported as .123.
  EXPECT_EQ(formatRFC3339Nano(*r.time(9), Zone::UTC), "2024-03-05T13:45:30.1234567Z");
  // DATETIMEOFFSET: the instant, whatever the offset.
  EXPECT_EQ(*r.time(10), at);
  EXPECT_EQ(*r.bytes(11), (Bytes{0x00, 0x01, 0xfe, 0xff}));
  EXPECT_EQ(*r.text(12), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  // DECIMAL arrives as text, so this read also covers parsing a numeric text into a double.
  EXPECT_DOUBLE_EQ(*r.float64(13), 12345.6789);
  EXPECT_FALSE(r.int64(0).has_value());  // text is not a number

  const Row& n = (*rows)[1];
  for (size_t i = 0; i < n.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(n.isNull(i));
    EXPECT_FALSE(n.text(i).has_value());
  }
  // The targets start with values, so an empty optional afterwards proves that reading NULL resets
  // it rather than leaving it alone.
  std::optional<std::string> s = "keep";
  std::optional<int64_t> i64 = 1;
  std::optional<Time> t = Time::now();
  // A target may appear twice because scan reads strictly left to right: s takes columns 0 and 1,
  // i64 takes columns 2 and 3.
  ASSERT_TRUE(n.scan(s, s, i64, i64));
  EXPECT_FALSE(s.has_value());
  EXPECT_FALSE(i64.has_value());
  ASSERT_TRUE(n.read(8, t));
  EXPECT_FALSE(t.has_value());
  std::string plain;
  // A plain string has no way to hold NULL, so the same column that gave nullopt above must now
  // fail, and the error must say why.
  auto st = n.scan(plain);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("NULL"), std::string::npos) << st.error().text();

  // Go-style scan on the first row.
  std::string nv;
  int32_t i32 = 0;
  int64_t bi = 0;
  // Four targets against 14 columns is allowed; scan fails only when there are fewer columns than
  // targets.
  ASSERT_TRUE(r.scan(nv, plain, i32, bi));
  EXPECT_EQ(nv, "héllo €");
  EXPECT_EQ(bi, -9223372036854775807);
}

// The handler returns the parameters it received as the row, so a value that comes back right was
// also sent right.
TEST(DB, ParametersTravelAsRpcAndComeBack) {
  TestInstance sql;
  sql->addHandler("select ? as a, ? as b, ? as c", [](const simsql::Call& c) {
    ResultSet rs;
    rs.columns = {
        {"a", SqlType::BigInt, 0}, {"b", SqlType::NVarChar, 100}, {"c", SqlType::NVarChar, 10}};
    // The resize keeps the row as wide as its three columns even if fewer parameters arrive; a
    // missing one would then read as NULL.
    std::vector<Cell> row = c.params;
    row.resize(3);
    rs.rows.push_back(row);
    return Reply::table(std::move(rs));
  });
  auto db = openDB(sql.connectionString());
  auto row = db->queryRow("select ? as a, ? as b, ? as c",
                          {int64_t{42}, std::string("Grüße"), std::monostate{}});
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(*row->int64(0), 42);
  EXPECT_EQ(*row->text(1), "Grüße");
  EXPECT_TRUE(row->isNull(2));
}

TEST(DB, QueryRowWithoutRowsIsErrNoRows) {
  TestInstance sql;
  sql->addHandler("select nothing", [](const simsql::Call&) {
    // The result has a column but no row, which is a successful query; only queryRow turns it into
    // an error.
    ResultSet rs;
    rs.columns = {{"x", SqlType::Int, 0}};
    return Reply::table(std::move(rs));
  });
  auto db = openDB(sql.connectionString());
  auto row = db->queryRow("select nothing");
  ASSERT_FALSE(row);
  // The error is wrapped, so it is matched with is() rather than by comparing texts.
  EXPECT_TRUE(row.error().is(ErrNoRows()));
}

TEST(DB, FailuresCarryTheDriverText) {
  TestInstance sql;
  sql->failStatement("select broken", 208, "Invalid object name 'dbo.broken'.");
  // The answer comes after 4 s and the query timeout below is 1 s, so the statement is cancelled
  // well before its reply. The handler still gives a valid answer, so a timeout that did not work
  // would show as a success.
  sql->setDelay(std::chrono::seconds(4), "select slow");
  sql->addHandler("select slow", [](const simsql::Call&) {
    return Reply::scalar({"x", SqlType::Int, 0}, int64_t{1});
  });
  Options quick;
  quick.queryTimeout = std::chrono::seconds(1);
  quick.loginTimeout = std::chrono::seconds(5);

  // Every string in want must occur somewhere in the error text. The parameters come last with a
  // default, so most cases can leave them out.
  struct Case {
    std::string name;
    std::string connectionString;
    std::string statement;
    std::vector<std::string> want;
    Params params = {};
  };
  const std::vector<Case> cases = {
      {"wrong password",
       simsql::testing::connectionString(sql.port(), sql.login(), "nope"),
       std::string(kName),
       {"SQLDriverConnect: [FreeTDS][SQL Server]Login failed for user 'sa'.", "18456"}},
      {"failing statement",
       sql.connectionString(),
       "select broken",
       {"SQLExecDirect: [FreeTDS][SQL Server]Invalid object name 'dbo.broken'.", "208"}},
      {"failing parameterised statement",
       sql.connectionString(),
       "select broken where x = ?",
       {"SQLExecDirect: [FreeTDS][SQL Server]Invalid object name 'dbo.broken'.", "208"},
       {int64_t{7}}},
      {"unknown statement",
       sql.connectionString(),
       "select 1 from nowhere",
       {"[FreeTDS][SQL Server]simsql: no handler for statement: select 1 from nowhere"}},
      {"query timeout",
       sql.connectionString(),
       "select slow",
       {"SQLExecDirect:", "Timeout expired"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle for each case means that each one logs in by itself, which the wrong password
    // case depends on.
    auto db = openDB(c.connectionString, quick);
    auto row = db->queryRow(c.statement, c.params);
    ASSERT_FALSE(row);
    for (const auto& w : c.want)
      EXPECT_NE(row.error().text().find(w), std::string::npos) << row.error().text();
    // PWD is the password keyword of an ODBC connection string, so finding it would mean that the
    // string had leaked into the error.
    EXPECT_EQ(row.error().text().find("PWD"), std::string::npos);
    EXPECT_EQ(row.error().text().find(sql.password()), std::string::npos);
  }

  // After the cancelled statement the same connection still answers.
  auto db = openDB(sql.connectionString(), quick);
  ASSERT_FALSE(db->queryRow("select slow"));
  auto name = db->queryRow(kName);
  ASSERT_TRUE(name) << name.error().text();
  // A count of 2 would mean that the timeout had cost the connection and not just the statement.
  EXPECT_EQ(db->connectCount(), 1);
}

// "select <name>" answers one row holding <name>, for each name.
void answerWithTheirNames(TestInstance& sql, std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    // The name is captured by copy because the handler outlives this call, while the strings of
    // the initializer list do not.
    sql->addHandler("select " + name, [name](const simsql::Call&) {
      return Reply::scalar({"x", SqlType::NVarChar, 0}, name);
    });
  }
}

// The proof lies in counting requests: a kept result adds nothing to the instance's counter, and a
// statement that really runs adds one.
TEST(DB, PrefetchedStatementsShareOneRoundTripAndKeepTheirOwnOutcome) {
  TestInstance sql;
  answerWithTheirNames(sql, {"a", "b"});
  sql->addHandler("update t set x = 1", [](const simsql::Call&) {
    Reply r;
    r.rowsAffected = 1;
    return r;
  });
  sql->failStatement("select broken", 208, "Invalid object name 'dbo.broken'.");
  auto db = openDB(sql.connectionString());
  // Connecting first keeps whatever the login costs out of the counts below.
  ASSERT_TRUE(db->queryRow("select a"));  // connected
  auto requests = [&] { return sql->requestsAnswered(); };
  // Folds success and failure into one string, so that a statement which fails unexpectedly shows
  // its error text in the failed comparison.
  auto textOf = [&](std::string_view stmt) -> std::string {
    auto row = db->queryRow(stmt);
    if (!row) return "error: " + row.error().text();
    return row->text(0).value_or("?");
  };

  // All answered from one batch.
  std::string_view three[] = {kName, "select a", "select b"};
  int64_t before = requests();
  db->prefetch(three);
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(textOf(kName), sql->scenario().state().id.serverName);
  EXPECT_EQ(textOf("select a"), "a");
  EXPECT_EQ(textOf("select b"), "b");
  // Still one request after three answers: all of them came from the kept results.
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(textOf("select b"), "b");  // used up: runs again
  EXPECT_EQ(requests(), before + 2);

  // A failure is the failing statement's own; what follows it runs alone.
  std::string_view failing[] = {"select a", "select broken", "select b"};
  before = requests();
  db->prefetch(failing);
  EXPECT_EQ(textOf("select a"), "a");
  EXPECT_NE(textOf("select broken").find("Invalid object name 'dbo.broken'. (42S02/208)"),
            std::string::npos);
  // The error was kept along with the first result, so asking for the broken statement sent
  // nothing. Only "select b", which follows the failure, needs a request of its own.
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(textOf("select b"), "b");
  EXPECT_EQ(requests(), before + 2);

  // Asked in any order, with other statements between; a change drops
  // what is kept.
  std::string_view two[] = {"select a", "select b"};
  db->prefetch(two);
  // Taken after the prefetch this time, so the batch is not counted. The probe was not part of the
  // batch and costs one request; "select b" costs none.
  before = requests();
  EXPECT_EQ(textOf(kName), sql->scenario().state().id.serverName);
  EXPECT_EQ(textOf("select b"), "b");
  EXPECT_EQ(requests(), before + 1);
  ASSERT_TRUE(db->exec("update t set x = 1"));
  // Taken again after the exec, so the one request counted next is "select a" running anew, its
  // kept result having been dropped.
  before = requests();
  EXPECT_EQ(textOf("select a"), "a");
  EXPECT_EQ(requests(), before + 1);
}

// Results are read a block of rows at a time: every row comes back in
// order across block boundaries, and a batch whose result set is empty or
// ends on a boundary still charges the next statement's error to that
// statement.
TEST(DB, BlockReadsKeepEveryRowAndEachStatementsOutcome) {
  TestInstance sql;
  answerWithTheirNames(sql, {"a"});
  sql->failStatement("select broken", 208, "Invalid object name 'dbo.broken'.");
  // Each id equals its row's position, so a lost, repeated or swapped row shows at once.
  auto rowsOf = [](int n) {
    ResultSet rs;
    rs.columns = {{"id", SqlType::BigInt, 0}};
    for (int i = 0; i < n; ++i) rs.rows.push_back({int64_t{i}});
    return rs;
  };
  // Around the size of a block of one-integer rows (256).
  const int counts[] = {0, 1, 255, 256, 257, 512, 1000};
  for (int n : counts) {
    sql->addHandler("select rows" + std::to_string(n),
                    [=](const simsql::Call&) { return Reply::table(rowsOf(n)); });
  }
  // Every seventh name is NULL, starting with row 0. In blocks of 256, for example, the first NULL
  // would be at offset 0 of the first block and offset 3 of the second (row 259), so a NULL mark
  // left over from the block before would be noticed.
  sql->addHandler("select texts", [](const simsql::Call&) {
    ResultSet rs;
    rs.columns = {{"id", SqlType::Int, 0}, {"name", SqlType::NVarChar, 20}};
    for (int i = 0; i < 1000; ++i)
      rs.rows.push_back({int64_t{i}, i % 7 == 0 ? Cell{} : Cell{"row é " + std::to_string(i)}});
    return Reply::table(std::move(rs));
  });
  auto db = openDB(sql.connectionString());

  auto texts = db->query("select texts");
  ASSERT_TRUE(texts) << texts.error().text();
  ASSERT_EQ(texts->size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    const Row& r = (*texts)[static_cast<size_t>(i)];
    // No row has the id -1, so a failed read cannot pass as a match.
    ASSERT_EQ(r.int64(0).value_or(-1), i);
    ASSERT_EQ(r.isNull(1), i % 7 == 0) << i;
    if (i % 7 != 0) {
      ASSERT_EQ(r.text(1).value_or("?"), "row é " + std::to_string(i));
    }
  }

  for (int n : counts) {
    SCOPED_TRACE(n);
    // The batch holds views into this string, so it needs a name and has to live as long as they
    // are used.
    const std::string stmt = "select rows" + std::to_string(n);
    std::string_view batch[] = {stmt, "select broken", "select a"};
    // The failing statement comes right after the rows. With 0, 256 or 512 rows the result ends
    // exactly where a block does, and the error found there must not be charged to the rows before
    // it.
    db->prefetch(batch);
    auto rows = db->query(stmt);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ((*rows)[static_cast<size_t>(i)].int64(0).value_or(-1), i);
    auto broken = db->query("select broken");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().text().find("dbo.broken"), std::string::npos);
    // This statement followed a failure, so nothing was kept for it and it runs on its own.
    auto a = db->queryRow("select a");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->text(0).value_or("?"), "a");
  }
}

// SET NOCOUNT ON lasts for the session, and the driver then skips an empty
// result set: a batch sent later on the same connection still gives every
// statement its own result.
TEST(DB, PrefetchKeepsEmptyResultsAfterTheSessionTurnedCountsOff) {
  TestInstance sql;
  answerWithTheirNames(sql, {"a", "c"});
  sql->addHandler("select none", [](const simsql::Call&) {
    ResultSet rs;
    rs.columns = {{"x", SqlType::NVarChar, 0}};
    return Reply::table(std::move(rs));
  });
  auto db = openDB(sql.connectionString());
  // This goes through the handle so that the setting sticks to its one idle connection, which the
  // prefetch then takes.
  ASSERT_TRUE(db->exec("SET NOCOUNT ON"));
  // The empty result stands in the middle on purpose: if it were skipped, the row "c" would be
  // matched to "select none" and nothing would be left for "select c".
  std::string_view three[] = {"select a", "select none", "select c"};
  db->prefetch(three);
  auto a = db->query("select a");
  auto none = db->query("select none");
  auto c = db->query("select c");
  ASSERT_TRUE(a && none && c);
  EXPECT_EQ(a->rows.size(), 1u);
  EXPECT_EQ(none->rows.size(), 0u) << "the next statement's rows were taken for this one's";
  ASSERT_EQ(c->rows.size(), 1u);
  EXPECT_EQ(c->rows[0].text(0).value_or("?"), "c");
}

TEST(DB, RefusedConnection) {
  TestInstance sql;
  ASSERT_TRUE(sql->setDown(true));
  Options o;
  o.loginTimeout = std::chrono::seconds(5);
  auto db = openDB(sql.connectionString(), o);
  auto row = db->queryRow(kName);
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().text().find("SQLDriverConnect: [FreeTDS][SQL Server]Unable to connect"),
            std::string::npos)
      << row.error().text();
  ASSERT_TRUE(sql->setDown(false));
  // The same handle is used again: a failed connect must leave nothing behind that blocks the next
  // attempt.
  auto again = db->queryRow(kName);
  EXPECT_TRUE(again) << again.error().text();
}

TEST(DB, LoginTimeoutEndsAHungLogin) {
  TestInstance sql;
  sql->setUnresponsive(true);
  Options o;
  o.loginTimeout = std::chrono::seconds(1);
  auto db = openDB(sql.connectionString(), o);
  auto row = db->queryRow(kName);
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().text().find("SQLDriverConnect:"), std::string::npos) << row.error().text();
  // HYT00 is the ODBC state for an expired timeout, which tells this failure from a refused
  // connection.
  EXPECT_NE(row.error().text().find("HYT00"), std::string::npos) << row.error().text();
  sql->clearFaults();
  auto again = db->queryRow(kName);
  EXPECT_TRUE(again) << again.error().text();
}

// Every call into the driver ends, whatever the instance does, and the
// handle works again once the instance answers.
TEST(DB, EveryDriverCallEndsWhenTheInstanceStalls) {
  TestInstance sql;
  // 2000 rows of 100 wide characters come to some 400,000 bytes, so the reply is long enough to be
  // cut among its rows.
  sql->addHandler("select cut", [](const simsql::Call&) {
    ResultSet rs;
    rs.columns = {{"n", SqlType::Int, 0}, {"text", SqlType::NVarChar, 4000}};
    for (int64_t i = 0; i < 2000; ++i) rs.rows.push_back({i, std::string(100, 'x')});
    Reply r;
    r.results.push_back(std::move(rs));
    return r;
  });
  Options o;
  // All three limits are lowered because a stall can strike the login, a request or a statement.
  // The default query timeout of 60 s would be as long as the guard below.
  o.loginTimeout = std::chrono::seconds(1);
  o.connectionTimeout = std::chrono::seconds(1);
  o.queryTimeout = std::chrono::seconds(1);

  struct Case {
    std::string name;
    std::function<void(simsql::Instance&)> fault;
    bool connectFirst;  // the fault strikes an open pooled connection
    std::string statement;
  };
  const std::vector<Case> cases = {
      {"accept and never answer", [](auto& i) { i.setUnresponsive(true); }, false,
       std::string(kName)},
      {"frozen before the connect", [](auto& i) { i.freezeFor(std::chrono::seconds(6)); }, false,
       std::string(kName)},
      {"frozen with an open connection", [](auto& i) { i.freezeFor(std::chrono::seconds(6)); },
       true, std::string(kName)},
      {"hang after login", [](auto& i) { i.setHangAfterLogin(true); }, false, std::string(kName)},
      {"hang after login on an open connection", [](auto& i) { i.setHangAfterLogin(true); }, true,
       std::string(kName)},
      {"reply cut in the middle of a result", [](auto& i) { i.cutReply("select cut"); }, false,
       "select cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = openDB(sql.connectionString(), o);
    if (c.connectFirst) {
      ASSERT_TRUE(db->queryRow(kName));
    }
    // The fault is set only after the optional first query, so that it meets a connection which is
    // already open.
    c.fault(sql.instance());
    // A guard against a hang (not a speed check): the call must come back.
    auto call = std::async(std::launch::async, [&] { return db->query(c.statement); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the driver call did not end";
    auto rows = call.get();
    EXPECT_FALSE(rows) << "a stalled instance answered";
    // The cases share one instance, so the fault must be gone before the handle is tried again and
    // before the next case connects.
    sql->clearFaults();
    auto again = db->queryRow(kName);
    EXPECT_TRUE(again) << again.error().text();
  }
}

// A call stuck in the driver, whose own timeouts are far off, returns as
// soon as its handle is given up: the socket under it is shut down. The
// connection is closed then, and the handle serves nothing more.
TEST(DB, AbandonBreaksAStuckCall) {
  TestInstance sql;
  Options o;
  // At 300 s none of the driver's limits can end the call within the 60 s guard, so a return in
  // that time is the work of abandon().
  o.loginTimeout = o.connectionTimeout = o.queryTimeout = std::chrono::seconds(300);
  struct Case {
    std::string name;
    std::function<void(simsql::Instance&)> fault;
    bool connectFirst;  // the call waits on an open connection, not its login
  };
  const std::vector<Case> cases = {
      {"the login waits", [](auto& i) { i.setUnresponsive(true); }, false},
      {"a statement waits after the login", [](auto& i) { i.setHangAfterLogin(true); }, true},
      {"a statement waits on a frozen instance",
       [](auto& i) { i.freezeFor(std::chrono::minutes(10)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = openDB(sql.connectionString(), o);
    if (c.connectFirst) {
      ASSERT_TRUE(db->queryRow(kName));
    }
    c.fault(sql.instance());
    auto call = std::async(std::launch::async, [&] { return db->query(kName); });
    // The wait gives the call time to get into the driver and shows that it is really stuck;
    // abandoning a call that had not started would prove nothing.
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "the stalled instance answered";
    db->abandon();
    // A guard against a hang, far below the driver's own timeouts.
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the call did not end";
    auto rows = call.get();
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().text().find("given up"), std::string::npos)
        << "the call never reached the driver: " << rows.error().text();
    // The fault is still on, so a handle that tried to connect or send would stall here instead of
    // failing at once.
    EXPECT_FALSE(db->queryRow(kName)) << "the handle was given up";
    sql->clearFaults();
    db.reset();
    // The instance may notice the closed socket a little later, so this polls for up to 30 s and
    // stops as soon as no connection is open.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         sql->connectionsOpen() > 0 && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sql->connectionsOpen(), 0) << "the connection was closed";
  }
}

// One connection runs statement after statement: each one sees only its own
// parameters and columns, whatever ran before it on the connection (with
// parameters, failed, returned a long value, changed the row count).
TEST(DB, StatementsOnOneConnectionDoNotLeakIntoEachOther) {
  TestInstance sql;
  sql->addHandler("select ? as a, ? as b", [](const simsql::Call& c) {
    ResultSet rs;
    rs.columns = {{"a", SqlType::BigInt, 0}, {"b", SqlType::NVarChar, 0}};
    std::vector<Cell> row = c.params;
    row.resize(2);
    rs.rows.push_back(row);
    return Reply::table(std::move(rs));
  });
  // Reports how many parameters reached the server, so one left bound by an earlier statement
  // would give a count other than 0.
  sql->addHandler("select params", [](const simsql::Call& c) {
    return Reply::scalar({"n", SqlType::Int, 0}, static_cast<int64_t>(c.params.size()));
  });
  const std::string longText(9000, 'y');
  sql->addHandler("select long", [&](const simsql::Call&) {
    return Reply::scalar({"t", SqlType::NVarChar, 0}, longText);
  });
  sql->addHandler("update t set x = 1", [](const simsql::Call&) {
    Reply r;
    r.rowsAffected = 2;
    return r;
  });
  sql->failStatement("select broken", 208, "Invalid object name 'dbo.broken'.");
  Options one;
  one.maxIdle = 1;
  auto db = openDB(sql.connectionString(), one);

  struct Step {
    std::string sql;
    Params params;
    std::string want;  // the first column as text, "rows:N" for exec, "error" for a failure
  };
  // The order is what is being tested: "select params" follows statements with parameters, one of
  // them failed, and the long text comes just before an update and a short row.
  const std::vector<Step> steps = {
      {"select ? as a, ? as b", {int64_t{1}, std::string("one")}, "1"},
      {"select params", {}, "0"},
      {"select ? as a, ? as b", {int64_t{2}, std::monostate{}}, "2"},
      {"select broken", {int64_t{5}}, "error"},
      {"select params", {}, "0"},
      {"select long", {}, longText},
      {"update t set x = 1", {}, "rows:2"},
      {"select ? as a, ? as b", {int64_t{3}, std::string("three")}, "3"},
      {"select params", {}, "0"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.sql);
    if (st.want.starts_with("rows:")) {
      auto n = db->exec(st.sql, st.params);
      ASSERT_TRUE(n) << n.error().text();
      // The number starts after the five characters of "rows:", so "rows:2" expects 2.
      EXPECT_EQ(*n, std::stoll(st.want.substr(5)));
      continue;
    }
    auto rows = db->query(st.sql, st.params);
    if (st.want == "error") {
      EXPECT_FALSE(rows);
      continue;
    }
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(*(*rows)[0].text(0), st.want);
    // Only the steps with two parameters echo a second column; a string must come back unchanged,
    // and a std::monostate as NULL.
    if (st.params.size() > 1) {
      if (auto* b = std::get_if<std::string>(&st.params[1]))
        EXPECT_EQ(*(*rows)[0].text(1), *b);
      else
        EXPECT_TRUE((*rows)[0].isNull(1));
    }
  }
  // This gives the steps their meaning: had the failure or anything else caused a reconnect, the
  // later ones would have run on a fresh connection.
  EXPECT_EQ(db->connectCount(), 1);
}

TEST(DB, ExpiredLifetimeReconnectsAndPoolReuses) {
  TestInstance sql;
  auto db = openDB(sql.connectionString());
  ASSERT_TRUE(db->queryRow(kName));
  ASSERT_TRUE(db->queryRow(kName));
  EXPECT_EQ(db->connectCount(), 1);

  db->setConnMaxLifetime(std::chrono::milliseconds(50));
  // The sleep is 10 ms longer than the lifetime, so the idle connection is too old when the next
  // query wants it and is replaced.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(db->queryRow(kName));
  EXPECT_EQ(db->connectCount(), 2);
  EXPECT_EQ(sql->connectionsAccepted(), 2);
}

TEST(DB, RestartAndRenameAreVisibleThroughAPooledConnection) {
  TestInstance sql;
  auto db = openDB(sql.connectionString());
  auto before = db->queryRow(kName);
  ASSERT_TRUE(before) << before.error().text();
  std::string name;
  std::string domain;
  Time start;
  ASSERT_TRUE(before->scan(name, domain, start));
  EXPECT_EQ(name, "SIMSQL01");

  // The handle is not told of the restart. The next query must replace the dropped connection by
  // itself and succeed, which makes the count of connections 2.
  sql->restart();  // also drops the pooled connection
  sql->rename("SIMSQL99");
  auto after = db->queryRow(kName);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(*after->text(0), "SIMSQL99");
  EXPECT_TRUE(after->time(2)->after(start));
  EXPECT_EQ(db->connectCount(), 2);
}

// Six threads can outnumber the two idle connections kept by default, so some may be closed and
// others made. How many depends on timing, which is why the number of connections is not checked.
TEST(DB, ConcurrentQueriesShareOneHandle) {
  TestInstance sql;
  auto db = openDB(sql.connectionString());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto row = db->queryRow(kName);
        if (!row || *row->text(0) != "SIMSQL01") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Exactly 90 statements: none was lost, and none was sent twice.
  EXPECT_EQ(sql->statementsAnswered(), 6 * 15);
}

TEST(DB, ExecReportsRowCount) {
  TestInstance sql;
  // The reply carries a row count and no result set, so the 3 can only come from the affected
  // rows.
  sql->addHandler("update t set x = 1", [](const simsql::Call&) {
    Reply r;
    r.rowsAffected = 3;
    return r;
  });
  auto db = openDB(sql.connectionString());
  auto n = db->exec("update t set x = 1");
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 3);
}

TEST(DB, OpenChecksTheTextsButDoesNotConnect) {
  EXPECT_FALSE(DB::open(""));
  auto other = DB::openDriver("mssql", "Driver={SQL Server};Server=x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "db.open: unknown driver type \"mssql\"");
  // Nothing listens on port 1, yet opening succeeds: connections are lazy.
  auto lazy = DB::openDriver("odbc", simsql::testing::connectionString(1, "sa", "x"));
  ASSERT_TRUE(lazy);
  // The count confirms that no connection was made, not merely that a failed attempt went
  // unreported.
  EXPECT_EQ((*lazy)->connectCount(), 0);
}

}  // namespace
}  // namespace tolvane::db
