// The server pages over HTTP: the error answers, titles, the raw and JSON
// forms, and the on-demand views against a simulated instance.
#include "web/server_pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "collect/wait_mapping.h"
#include "db/db.h"
#include "fleet/server_list.h"
#include "simsql/activity.h"
#include "simsql/testing.h"
#include "util/app_config.h"
#include "util/paths.h"
#include "util/time.h"
#include "web/server.h"
#include "web/template_funcs.h"
#include "web/webserver.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using std::chrono::seconds;

// The parts of an answer that the checks look at, copied out of the Beast response so that they
// outlive it.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Sends one blocking GET over a new connection and reads the complete answer. The Beast and Asio
// calls used here have no error_code argument, so a refused connection or a broken answer throws
// and fails the test. There is no time limit, so a server that never answers would hang the
// caller.
Reply get(uint16_t port, const std::string& target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // 11 is Beast's notation for HTTP/1.1. The request carries no Accept-Encoding field, so it does
  // not ask for gzip and the tests can search the body as text.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
          res.body()};
}

// Returns the text of the first title element exactly as sent: entities are not decoded, so an
// apostrophe written as &#39; has to be expected in that form. The pattern stops at "<", so a
// title holding a raw "<" does not match and gives "(no title)".
std::string titleOf(const std::string& html) {
  std::smatch m;
  if (std::regex_search(html, m, std::regex("<title>([^<]*)</title>"))) return m[1];
  return "(no title)";
}

// Runs one HTTP server per test suite and talks to it over loopback. The router, the port and the
// global server list are shared by the suite's tests, so each test adds the servers it needs and
// TearDown empties the list again. A derived fixture is a suite of its own and goes through the
// suite setup again.
class ServerPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This runs once more for the suite of the derived fixture in the same process, so it relies
    // on the registration being idempotent.
    registerServerPageRecords();
    // The process id keeps test processes running at the same time out of each other's directory,
    // which matters because the teardown removes it whole.
    exeDir_ = fs::temp_directory_path() / ("tolvane_server_pages_" + std::to_string(::getpid()));
    fs::create_directories(exeDir_);
    setExeDirForTest(exeDir_);
    {
      // The inner block releases the configuration lock before the router and the server are
      // built.
      std::unique_lock lock(globalConfig.mu);
      globalConfig.config.HomePageURL = "/";
      globalConfig.config.UseLocalStatic = false;
    }
    // The router has to exist before the server starts, because the handler dereferences router_
    // on each request. release() hands ownership to the static pointer, which TearDownTestSuite
    // deletes.
    router_ = newRouter(exeDir_, false).release();
    // Port 0 lets the system choose a free port, so the real number is known only after listen()
    // and is read back into port_ below. The handler needs no capture because router_ is static.
    server_ =
        new HttpServer([](ResponseWriter& w, const HttpRequest& r) { router_->ServeHTTP(w, r); },
                       HttpServerOptions{.port = 0, .loopbackOnly = true});
    ASSERT_TRUE(server_->listen());
    server_->start();
    port_ = server_->port();
  }
  static void TearDownTestSuite() {
    // The server goes before the router: its handler calls through router_, which must stay valid
    // for as long as a request can still run.
    delete server_;
    delete router_;
    fs::remove_all(exeDir_);
  }
  // Empties the map and the key list together under the write lock, so that they agree and the
  // next test starts without servers.
  void TearDown() override {
    std::unique_lock lock(servers.RWMutex);
    servers.Servers.clear();
    servers.SortedKeys.clear();
  }
  // Lists a server under its own MapKey, replacing an entry with the same key. SortedKeys is not
  // updated, so these tests reach a server by its key. The returned wrapper is the listed object
  // itself, which lets a caller attach a database handle afterwards.
  static std::shared_ptr<SqlServerWrapper> add(SqlServer s) {
    auto w = std::make_shared<SqlServerWrapper>(std::move(s));
    std::unique_lock lock(servers.RWMutex);
    servers.Servers[w->MapKey] = w;
    return w;
  }
  static Reply fetch(const std::string& target) { return get(port_, target); }

  static inline fs::path exeDir_;
  static inline Router* router_ = nullptr;
  static inline HttpServer* server_ = nullptr;
  static inline uint16_t port_ = 0;
};

// A small record with one database, "Sales". FriendlyName stays empty, so titles fall back to
// "SQL01" unless a test sets it, and LastPollError stays empty, so the record does not count as
// failing.
SqlServer polled(std::string key) {
  SqlServer s;
  s.MapKey = std::move(key);
  s.ServerName = "SQL01";
  s.Domain = "CORP";
  Database d;
  d.Name = "Sales";
  s.Databases["Sales"] = d;
  return s;
}

TEST_F(ServerPagesTest, ErrorAnswers) {
  // A listed server without a database handle: every on-demand read fails.
  add(polled("k1"));
  struct Case {
    std::string path;
    int status;
    std::string title;    // of the HTML page; empty for JSON
    std::string message;  // in the body (HTML-escaped form)
  };
  // Three stages of failure are covered. "nosuch" is not in the list; "Nope" fails at the database
  // lookup of a listed server; "Sales" and the other k1 pages pass the lookups and fail at the
  // read, since k1 has no handle. The pages report these errors in the body and still answer 200.
  const std::vector<Case> cases = {
      {"/server/nosuch", 200, "Invalid Server", "Server Not Found: nosuch"},
      {"/server/nosuch/waits", 200, "Invalid Server", "Server Not Found: nosuch"},
      {"/server/nosuch/databases", 200, "Invalid Server", "Server Not Found: nosuch"},
      {"/server/nosuch/qs", 200, "Invalid Server", "Server Not Found: nosuch"},
      {"/server/nosuch/xe", 200, "Invalid Server", "Server Not Found: nosuch"},
      {"/server/nosuch/databasesx/Sales", 200, "Invalid Database", "Server Not Found: nosuch"},
      {"/server/k1/databasesx/Nope", 200, "Invalid Database",
       "Not Found: Server: k1  Database: Nope"},
      {"/server/nosuch/raw", 200, "Server Not Found - Tolvane", "JSON Size: 0 B ( 0 B GZIP )"},
      {"/server/k1", 200, "SQL01 - Tolvane",
       "The active sessions could not be read: no database handle"},
      {"/server/k1/databasesx/Sales", 200, "Error Querying Tables", "Error querying tables"},
      {"/server/k1/qs", 200, "SQL01 - Query Stats - Tolvane",
       "The query statistics could not be read: no database handle"},
      {"/server/k1/xe", 200, "SQL01 - Tolvane", "No events found or the session doesn't exist."},
  };
  // The trace names the path in a failure message, since the same expectations run for each row of
  // the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = fetch(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(titleOf(r.body), c.title);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body.substr(0, 4000);
  }
  // The query statistics and events pages still show their (empty) tables.
  EXPECT_NE(fetch("/server/k1/qs").body.find("<table id=\"querystats\""), std::string::npos);

  // The JSON form reports an unknown server through the status, unlike the pages above, and its
  // body is still valid JSON: a quoted string and a newline.
  Reply json = fetch("/server/nosuch/json");
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.body, "\"not found\"\n");
  EXPECT_NE(json.contentType.find("application/json"), std::string::npos);
}

// A server whose polls fail keeps its pages: the tabs (with Waits), the
// edit link and the charts of the history held, the error at the top and
// the figures dated by the last poll that answered; the databases page
// links each database to its table sizes.
TEST_F(ServerPagesTest, AnUnreachableServerKeepsItsPages) {
  // A fixed moment, so the expected date can be built with formatDateTime, and the check does not
  // depend on the time zone or on when the test runs.
  const Time answered = Time::fromUnix(1799005881);
  SqlServer down = polled("k2");
  down.LastPollError = "connection refused";
  down.LastPollTime = answered;
  // A space and a slash in a name must be percent-encoded in the link: "a b/c" becomes
  // "a%20b%2Fc". A bare slash would split the name into two path segments.
  Database odd;
  odd.Name = "a b/c";
  down.Databases[odd.Name] = odd;
  add(down);
  // k3 has an error but no LastPollTime, the case of a server that has not answered yet. Its page
  // must say so instead of printing a date.
  SqlServer never = polled("k3");
  never.LastPollError = "login failed";
  add(never);

  const std::string page = fetch("/server/k2").body;
  for (const std::string& want : std::vector<std::string>{
           "<b>The last poll failed:</b> connection refused",
           "as of the last poll that answered, " + formatDateTime(answered),
           "href=\"/settings/servers/edit/k2\"", "id=\"cpuChartDiv\"", "id=\"diskChartDiv\"",
           "id=\"waitChartDiv\"", "The active sessions could not be read"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  EXPECT_NE(fetch("/server/k3").body.find("No poll has answered since the start"),
            std::string::npos);

  // Pairs each page with the tab that must be marked active on it. The loops below look for all
  // five links on all five pages, 25 combinations.
  const struct {
    std::string path, active;
  } tabs[] = {{"/server/k2", "Activity"},
              {"/server/k2/waits", "Waits"},
              {"/server/k2/databases", "Databases"},
              {"/server/k2/qs", "Query Stats"},
              {"/server/k2/xe", "Extended Events"}};
  for (const auto& t : tabs) {
    SCOPED_TRACE(t.path);
    const std::string body = fetch(t.path).body;
    for (const auto& [suffix, name] :
         std::vector<std::pair<std::string, std::string>>{{"", "Activity"},
                                                          {"/waits", "Waits"},
                                                          {"/databases", "Databases"},
                                                          {"/qs", "Query Stats"},
                                                          {"/xe", "Extended Events"}}) {
      const std::string link = "<a href=\"/server/k2" + suffix + "\">" + name + "</a>";
      const std::string active = "<li role=\"presentation\" class=\"active\">" + link;
      EXPECT_NE(body.find(link), std::string::npos) << link;
      // Comparing the two booleans checks both directions: the page's own tab must carry the
      // active class and the other four must not.
      EXPECT_EQ(body.find(active) != std::string::npos, name == t.active) << name;
    }
  }
  const std::string dbs = fetch("/server/k2/databases").body;
  EXPECT_NE(dbs.find("<a href=\"/server/k2/databasesx/Sales\""), std::string::npos);
  EXPECT_NE(dbs.find("<a href=\"/server/k2/databasesx/a%20b%2Fc\""), std::string::npos) << dbs;
}

TEST_F(ServerPagesTest, TitlesAreEscapedOnce) {
  struct Case {
    std::string friendly;
    std::string server;
    std::string title;  // as the browser shows it
  };
  // These cases call serverPageTitle directly, so the expected titles are unescaped. They cover
  // both names, either one alone, and neither, where the " - Tolvane" suffix must not be left
  // dangling.
  const std::vector<Case> cases = {
      {"Payroll", "SQL01", "Payroll (SQL01) - Tolvane"},
      {"", "SQL01", "SQL01 - Tolvane"},
      {"Payroll", "", "Payroll - Tolvane"},
      {"", "", "Tolvane"},
  };
  for (const Case& c : cases) {
    SqlServer s;
    s.FriendlyName = c.friendly;
    s.ServerName = c.server;
    EXPECT_EQ(serverPageTitle(s), c.title);
  }
  SqlServer s = polled("k2");
  // The name holds characters that HTML escapes. Escaped once, "&" gives "&amp;"; escaping the
  // result again would give "&amp;amp;", which is what the check for its absence catches.
  s.FriendlyName = "R&D <west>";
  add(std::move(s));
  Reply raw = fetch("/server/k2/raw");
  // The raw and databases pages build their titles from the server name even when a friendly name
  // is set, and the waits page uses the map key.
  EXPECT_EQ(titleOf(raw.body), "SQL01 - Tolvane");
  EXPECT_NE(raw.body.find("<h3>R&amp;D &lt;west&gt; - Raw Data Structure</h3>"), std::string::npos);
  EXPECT_EQ(raw.body.find("&amp;amp;"), std::string::npos);
  EXPECT_EQ(titleOf(fetch("/server/k2/databases").body), "SQL01 - Databases - Tolvane");
  EXPECT_EQ(titleOf(fetch("/server/k2/waits").body), "k2");
}

TEST_F(ServerPagesTest, RawAndJsonLeaveOutTheConnectionString) {
  SqlServer s = polled("k3");
  // The checks below look for a piece of the beginning and a piece of the end of this string, so a
  // part of it appearing on its own would be noticed too.
  s.ConnectionString = "Driver={SQL Server};Server=h;UID=sa;PWD=Sekr3t-pw";
  s.VersionString = "Microsoft SQL Server 2019";
  add(std::move(s));
  Reply json = fetch("/server/k3/json");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.contentType, "application/json");
  EXPECT_NE(json.body.find("\"map_key\":\"k3\""), std::string::npos);
  Reply raw = fetch("/server/k3/raw");
  for (const Reply* r : {&json, &raw}) {
    EXPECT_EQ(r->body.find("Sekr3t"), std::string::npos);
    EXPECT_EQ(r->body.find("Driver="), std::string::npos);
  }
  // Sizes: the indented form is larger than the compact one, and each
  // compresses to less than itself.
  const SqlServer copy = servers.CloneOne("k3").first;
  const int64_t indented = static_cast<int64_t>(copy.toJsonIndent().size());
  const int64_t compact = static_cast<int64_t>(copy.toJson().size());
  EXPECT_GT(indented, compact);
  // Both figures on the raw page describe the indented form, so the gzip size is taken from that
  // text and not from the compact one.
  auto z = gzipLength(copy.toJsonIndent());
  ASSERT_TRUE(z);
  EXPECT_LT(*z, indented);
  EXPECT_NE(raw.body.find("JSON Size: " + bytesToString(static_cast<uint64_t>(indented)) + " ( " +
                          bytesToString(static_cast<uint64_t>(*z)) + " GZIP )"),
            std::string::npos);
  EXPECT_NE(raw.body.find("    &#34;map_key&#34;: &#34;k3&#34;"), std::string::npos);
}

TEST(WaitList, SumsTheLastHourOfDeltas) {
  // The mappings are global, so they are set back to the base set here. Entries left by another
  // test could otherwise change the groups and exclusions expected below.
  WAIT_MAPPINGS.reset();
  WAIT_MAPPINGS.setBaseWaitMapping();
  const Time now = Time::now();
  WaitRing ring;
  // Adds one snapshot taken the given number of minutes before now. The calls below go from oldest
  // to newest, the order in which a ring would be filled by polling.
  auto snap = [&](int minutesAgo, std::vector<std::pair<std::string, int64_t>> deltas) {
    struct Waits w;
    w.EventTime = now.add(-std::chrono::minutes(minutesAgo));
    for (auto& [name, d] : deltas) {
      struct Wait x;
      x.Wait = WaitName(name);
      x.WaitTimeDelta = d;
      w.Waits.set(x);
    }
    ring.Enqueue(std::move(w));
  };
  // Only snapshots of the last 61 minutes count, so this one, 70 minutes old, contributes nothing.
  // LCK_M_X therefore sums to 10 + 0 + 5 = 15, without the 1000, and OLD_ONLY does not appear at
  // all.
  snap(70, {{"OLD_ONLY", 100}, {"LCK_M_X", 1000}});
  snap(30, {{"LCK_M_X", 10}, {"SLEEP_TASK", 7}});
  snap(20, {{"LCK_M_X", 0}, {"MY_OWN_WAIT", 3}});
  snap(10, {{"LCK_M_X", 5}});
  const auto list = waitListOf(ring, now);
  EXPECT_FALSE(list.contains("OLD_ONLY"));
  ASSERT_TRUE(list.contains("LCK_M_X"));
  EXPECT_EQ(list.at("LCK_M_X").Duration, 15);
  EXPECT_EQ(list.at("LCK_M_X").MappedTo, "Lock");
  EXPECT_FALSE(list.at("LCK_M_X").Excluded);
  // An excluded wait type stays in the list and is flagged, so the page can still show it. An
  // unmapped one, checked next, has an empty group and is not excluded.
  EXPECT_TRUE(list.at("SLEEP_TASK").Excluded);
  EXPECT_EQ(list.at("MY_OWN_WAIT").MappedTo, "");
  EXPECT_FALSE(list.at("MY_OWN_WAIT").Excluded);
}

// ---- against a simulated instance

class ServerPagesSimTest : public ServerPagesTest {
 protected:
  // Lists the server first and attaches the handle afterwards, under the wrapper's own lock,
  // because the server is already visible to handler threads by then. The second database has a
  // name with characters that are special in T-SQL quoting, used by the table sizes check.
  void SetUp() override {
    auto db = db::DB::open(sql_.connectionString());
    ASSERT_TRUE(db) << db.error().text();
    SqlServer s = polled("sim");
    s.FriendlyName = "Sim One";
    Database odd;
    odd.Name = "Odd]Name'x";
    s.Databases[odd.Name] = odd;
    w_ = add(std::move(s));
    std::unique_lock lock(w_->RWMutex);
    w_->DB = *db;
  }
  // Replaces what the simulated instance answers to the activity queries. Call it before the fetch
  // that should see the new data.
  void scenario(simsql::ActivityScenario a) {
    sql_->scenario().setActivity(std::make_shared<const simsql::ActivityScenario>(std::move(a)));
  }
  // gtest builds a new fixture for each test, so faults and scenarios set on the instance do not
  // carry over. Being declared before w_, the instance is destroyed after that reference to the
  // wrapper.
  simsql::testing::TestInstance sql_;
  std::shared_ptr<SqlServerWrapper> w_;
};

TEST_F(ServerPagesSimTest, ServerPageShowsTheBlockingChain) {
  Reply r = fetch("/server/sim");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(titleOf(r.body), "Sim One (SQL01) - Tolvane");
  for (const char* id : {"cpuChartDiv", "diskChartDiv", "waitChartDiv"})
    EXPECT_NE(r.body.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  // The simulated chain: an idle head blocker, a session blocked by it and
  // one blocked by that one.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(r.body, m, std::regex("<tr class=\"head-blocker\" data-spid=\"(\\d+)\">")));
  const std::string head = m[1];
  // "[\s\S]*?" is used because "." does not match line breaks in this regex grammar. It is lazy,
  // so it stops at the first blocked-by cell after the row's start.
  std::regex blockedRow(
      "<tr class=\"blocked\" data-spid=\"(\\d+)\">[\\s\\S]*?<td class=\"blocked-by\">(\\d+)</td>");
  std::map<std::string, std::string> blockedBy;
  for (auto it = std::sregex_iterator(r.body.begin(), r.body.end(), blockedRow);
       it != std::sregex_iterator(); ++it)
    blockedBy[(*it)[1]] = (*it)[2];
  ASSERT_EQ(blockedBy.size(), 2u);
  // Tells a chain from two sessions blocked by the same head. With head 60, the pairs 61 by 60 and
  // 62 by 61 give fromHead 1, and 62 passes because 61 is itself a blocked session. The pairs 61
  // by 60 and 62 by 60 would give 2 and fail.
  int fromHead = 0;
  for (const auto& [spid, by] : blockedBy) {
    if (by == head)
      fromHead++;
    else
      EXPECT_TRUE(blockedBy.contains(by)) << spid << " blocked by " << by;
  }
  EXPECT_EQ(fromHead, 1);
  EXPECT_NE(r.body.find("SET Status = N&#39;Geprüft&#39;"), std::string::npos);
}

// Views of one server within a second share one sessions query: eight at
// once cost the instance what one view costs, and a view after the second
// reads again.
TEST_F(ServerPagesSimTest, ConcurrentViewsShareOneSessionsQuery) {
  // The cost of one view is measured and not written as a constant, so the test holds if the page
  // changes the number of requests it makes.
  int64_t before = sql_->requestsAnswered();
  ASSERT_EQ(titleOf(fetch("/server/sim").body), "Sim One (SQL01) - Tolvane");
  const int64_t oneView = sql_->requestsAnswered() - before;
  ASSERT_GT(oneView, 0);

  // Waits out the second in which sessions are shared, so the eight views cannot be served from
  // the view just made.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The slow answer keeps the first read running while the other views arrive, so they really
  // overlap. Without it the reads might follow one another and the test would prove less.
  sql_->setDelay(std::chrono::milliseconds(500));
  before = sql_->requestsAnswered();
  std::vector<std::future<Reply>> views;
  for (int i = 0; i < 8; ++i)
    views.push_back(std::async(std::launch::async, [] { return fetch("/server/sim"); }));
  for (auto& v : views) {
    const Reply r = v.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<tr class=\"head-blocker\""), std::string::npos);
  }
  sql_->clearFaults();
  EXPECT_EQ(sql_->requestsAnswered() - before, oneView);

  // Past the sharing time again, a single view must cost a full read. This shows that the result
  // is not kept for longer than intended.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  before = sql_->requestsAnswered();
  ASSERT_EQ(fetch("/server/sim").status, 200);
  EXPECT_EQ(sql_->requestsAnswered() - before, oneView);
}

TEST_F(ServerPagesSimTest, FailedAndStuckReadsAnswerPromptly) {
  simsql::ActivityScenario a;
  // Makes these two reads fail while the instance goes on answering, which is a different path
  // from the silent instance further down.
  a.failing = {"sessions", "queryStats"};
  scenario(a);
  // The page stays, its sessions' error in their place.
  Reply r = fetch("/server/sim");
  EXPECT_NE(r.body.find("id=\"cpuChartDiv\""), std::string::npos);
  EXPECT_NE(r.body.find("The active sessions could not be read: "), std::string::npos);
  Reply qs = fetch("/server/sim/qs");
  EXPECT_NE(qs.body.find("class=\"text-danger read-notice\""), std::string::npos);
  // The notice comes without statement rows, so a failed read is not shown together with figures.
  EXPECT_EQ(qs.body.find("<td class=\"text-toggle-box statement\">"), std::string::npos);

  // An instance that stops answering: the page gives up at the reader's limit.
  const Duration saved = activity::limits().sessions;
  activity::limits().sessions = seconds(2);
  sql_->setUnresponsive(true);
  const auto start = std::chrono::steady_clock::now();
  r = fetch("/server/sim");
  const auto took = std::chrono::steady_clock::now() - start;
  sql_->setUnresponsive(false);
  activity::limits().sessions = saved;
  EXPECT_NE(r.body.find("id=\"cpuChartDiv\""), std::string::npos);
  EXPECT_NE(r.body.find("no answer within"), std::string::npos) << r.body.substr(0, 3000);
  // The limit is 2 seconds; the wide margin up to 10 allows for a loaded machine while still
  // catching a page that waits far past its limit.
  EXPECT_LT(took, seconds(10));
}

// One instance stops answering while three servers are listed: its server
// page gives up its sessions at the reader's limit, and the other servers'
// pages (on the slow-page pool like it, and the plain pages) are answered
// while that request is still waiting. Served with the program's own
// routing of slow pages.
TEST_F(ServerPagesTest, FrozenInstanceDelaysOnlyItsOwnPage) {
  // Three separate instances, so silencing the first cannot affect the reads of the other two.
  simsql::testing::TestInstance sims[3];
  const char* keys[] = {"frozen", "calm1", "calm2"};
  for (int i = 0; i < 3; ++i) {
    auto db = db::DB::open(sims[i].connectionString());
    ASSERT_TRUE(db) << db.error().text();
    auto w = add(polled(keys[i]));
    std::unique_lock lock(w->RWMutex);
    w->DB = *db;
  }
  // The fixture's server is built without isSlow, so this test starts its own. It uses the same
  // router both to serve requests and to decide which ones are slow.
  HttpServerOptions o{.port = 0, .loopbackOnly = true};
  o.isSlow = [](std::string_view m, std::string_view p) { return router_->isSlow(m, p); };
  HttpServer http([](ResponseWriter& w, const HttpRequest& r) { router_->ServeHTTP(w, r); }, o);
  ASSERT_TRUE(http.listen());
  http.start();
  const uint16_t port = http.port();

  const Duration saved = activity::limits().sessions;
  // Must be longer than the six other fetches take together. With a shorter limit the frozen page
  // could finish first, and the check that it is still waiting would fail although nothing was
  // delayed.
  activity::limits().sessions = seconds(6);
  sims[0]->setUnresponsive(true);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Runs on its own thread because get() blocks. The time is taken inside the task, so it measures
  // when the answer arrived and not when the test collected it.
  auto frozen = std::async(std::launch::async, [&] {
    Reply r = get(port, "/server/frozen");
    return std::pair(r, Clock::now() - start);
  });
  // Mixes pages that read from the instance with the databases page, which renders the held
  // record, so both kinds of request are tried while the slow one waits.
  const std::vector<std::string> others = {"/server/calm1",           "/server/calm2",
                                           "/server/calm1/databases", "/server/calm2/qs",
                                           "/server/calm1",           "/server/calm2/xe"};
  std::vector<double> otherMs;
  for (const std::string& target : others) {
    SCOPED_TRACE(target);
    const auto t0 = Clock::now();
    Reply r = get(port, target);
    otherMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("could not be read"), std::string::npos) << r.body.substr(0, 3000);
  }
  // Every other page was answered while the frozen one still waits.
  EXPECT_EQ(frozen.wait_for(seconds(0)), std::future_status::timeout);
  // get() waits for the page to give up. The instance is made responsive only afterwards, since an
  // earlier change could let the read succeed and remove the error expected below.
  auto [r, took] = frozen.get();
  sims[0]->setUnresponsive(false);
  activity::limits().sessions = saved;
  EXPECT_NE(r.body.find("The active sessions could not be read: "), std::string::npos);
  EXPECT_NE(r.body.find("no answer within 6s"), std::string::npos) << r.body.substr(0, 3000);
  // The timings are printed for information and are not checked, so a slow machine does not fail
  // the test here.
  std::printf("frozen page: %.0f ms; other pages:",
              std::chrono::duration<double, std::milli>(took).count());
  for (double ms : otherMs) std::printf(" %.1f", ms);
  std::printf(" ms\n");
}

TEST_F(ServerPagesSimTest, HostileTextIsRenderedInert) {
  simsql::ActivityScenario a;
  simsql::SimQueryStat q;
  q.database = "Sales";
  // Markup is placed in the object name as well as in the statement, because both come from the
  // instance and both end up in the page.
  q.object = "dbo.<script>alert(1)</script>";
  q.statement = "SELECT '\"&\"' AS x -- <script>alert(2)</script> Grüße";
  q.executionCount = 3;
  a.queryStats = std::vector<simsql::SimQueryStat>{q};
  a.tables["Odd]Name'x"] = {{"dbo", "T<b>1", 12345, 80, 40, 16, 24}};
  scenario(a);
  Reply qs = fetch("/server/sim/qs");
  ASSERT_EQ(qs.status, 200);
  // Searches for the tag together with "alert", since a bare script tag could belong to the page
  // itself.
  EXPECT_EQ(qs.body.find("<script>alert"), std::string::npos);
  EXPECT_NE(qs.body.find("&lt;script&gt;alert(2)&lt;/script&gt; Grüße"), std::string::npos);
  EXPECT_NE(qs.body.find("&#39;&#34;&amp;&#34;&#39;"), std::string::npos);

  // A database name with "]" and "'" reaches the instance as a name.
  Reply db = fetch("/server/sim/databasesx/Odd%5DName'x");
  ASSERT_EQ(db.status, 200);
  EXPECT_EQ(titleOf(db.body), "Odd]Name&#39;x - SQL01");
  // The cell carries the number twice: plain in data-text and with a thousands separator as the
  // visible text, so 12345 is shown as 12,345.
  EXPECT_NE(db.body.find("<td>dbo.T&lt;b&gt;1</td><td data-text=\"12345\">12,345</td>"),
            std::string::npos)
      << db.body.substr(0, 6000);
}

}  // namespace
}  // namespace tolvane
