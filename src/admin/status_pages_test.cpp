// The status pages over the route table: every route's title and key
// content, the polling rows, the newest 1000 log events, the information
// rows in name order with credentials masked.
#include "admin/status_pages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/test_support.h"
#include "fleet/server_list.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/write_errors.h"
#include "web/webserver.h"

namespace tolvane {
namespace {

using testing::ConfigSandbox;

bool has(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

// The bytes a memory text ("1.5 kB", "12 MB") stands for.
double bytesOf(const std::string& text) {
  // Splits at the first blank, so "1.5 kB" gives the number 1.5 and the unit "kB".
  const size_t blank = text.find(' ');
  const std::string unit = text.substr(blank + 1);
  double scale = 1;
  // The scale grows by 1000 for each unit passed, in step with the decimal units of memoryText:
  // "12 MB" matches at the third unit and gives 12 * 1000 * 1000.
  for (const char* u : {"B", "kB", "MB", "GB", "TB"}) {
    if (unit == u) return std::stod(text.substr(0, blank)) * scale;
    scale *= 1000;
  }
  // An unknown unit gives a negative size, which fails the caller's check for more than 0 instead
  // of passing as an empty figure.
  return -1;
}

size_t count(const std::string& body, std::string_view text) {
  size_t n = 0;
  // The search resumes one byte after each hit, so overlapping matches would count separately; the
  // row markers counted here cannot overlap themselves.
  for (size_t p = body.find(text); p != std::string::npos; p = body.find(text, p + 1)) ++n;
  return n;
}

// Sends requests through the real route table in process, without a socket. The server list, event
// ring, write error counters and configuration are process-wide and outlive a test, so tests
// either clean up after themselves or compare with values read beforehand.
class StatusPages : public ::testing::Test {
 protected:
  // Runs once for the suite, ahead of the first SetUp, so the routes are registered before any
  // router is made.
  static void SetUpTestSuite() { admin::registerStatusPages(); }
  void SetUp() override {
    ASSERT_TRUE(settings::ReadConfig());  // creates the settings file
    router_ = newRouter(box_.dir(), false);
  }
  void TearDown() override {
    // The fleet is shared by the tests; without this, PollingRowsAndEmptyFleet could find servers
    // left by an earlier test.
    std::unique_lock lock(servers.RWMutex);
    servers.Servers.clear();
  }
  static void add(SqlServer s) {
    auto w = std::make_shared<SqlServerWrapper>(std::move(s));
    std::unique_lock lock(servers.RWMutex);
    // The key is read from the wrapper because `s` has been moved from by now. Adding a second
    // server with the same MapKey replaces the first.
    servers.Servers[w->MapKey] = w;
  }
  ResponseWriter get(std::string path, std::vector<std::pair<std::string, std::string>> hdrs = {}) {
    HttpRequest r;
    r.method = "GET";
    r.path = std::move(path);
    // A loopback client without a session: this is what makes the information page answer "true"
    // for Can Save unless a test adds a forwarding header.
    r.remoteAddr = "127.0.0.1:40000";
    r.headers.add("Host", "mon:8143");
    for (auto& [k, v] : hdrs) r.headers.add(k, v);
    ResponseWriter w;
    router_->ServeHTTP(w, r);
    return w;
  }

  ConfigSandbox box_;
  std::unique_ptr<Router> router_;
};

TEST_F(StatusPages, EveryRouteAnswers) {
  SqlServer s;
  s.MapKey = "k1";
  s.FriendlyName = "Payroll";
  s.ServerName = "SQL01";
  s.Domain = "CORP";
  add(s);
  // Must be logged before /log is fetched, since the page is built from the ring at the time of
  // the request.
  WinLogln("status-page-marker");
  const struct {
    std::string path, title;
    std::vector<std::string> content;
  } cases[] = {
      {"/polling",
       "Tolvane - Polling",
       {"<meta http-equiv=\"refresh\" content=\"10\">", "<th>Polling Started</th>",
        "title=\"SQL01 (CORP)\"><a href=\"/server/k1\">Payroll</a>",
        "href=\"/settings/servers/edit/k1\" title=\"Edit server settings\""}},
      {"/log",
       "Log Events",
       {"<meta http-equiv=\"refresh\" content=\"60\">", "Filter: <input id=\"filter\"",
        "<th class=\"text-center\">Log Time</th><th>Log Message</th>", "status-page-marker"}},
      {"/info",
       "Information",
       {"<meta http-equiv=\"refresh\" content=\"60\">", "<th>Attribute</th><th>Value</th>",
        "<td>App: Git</td>", "<td>Net: Request-Host</td><td>mon:8143</td>",
        "<td>Net: Request-RemoteAddr</td><td>127.0.0.1:40000</td>",
        "<td>User: Can Save</td><td>true</td>", "<td>Service: Started</td>"}},
      {"/about",
       "About",
       {"<meta http-equiv=\"refresh\" content=\"60\">", "<h3>Application Properties</h3>",
        "A detailed status page is available at <a href=\"/info\">/info</a>",
        "<a href=\"/polling\">Polling Status Page</a> shows what is currently pooling",
        "<a href=\"/versions/csv\">SQL Server Versions</a> (CSV for Excel)",
        "<a href=\"/snapshots/json\">Database Snapshots</a> (JSON)",
        "<a href=\"/ag/json\">Availability Group Status</a> (JSON)",
        "<a href=\"/backups/json\">Missing Backups</a> (JSON)", "<td>Version</td>",
        "<td>Memory: Heap Alloc</td>", "(PID: "}},
  };
  // The checks in the loop are EXPECTs, so a broken page is reported by its path and the remaining
  // routes are still tested.
  for (const auto& c : cases) {
    ResponseWriter w = get(c.path);
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_TRUE(has(w.body(), "<title>" + c.title + "</title>")) << c.path;
    EXPECT_FALSE(has(w.body(), "not built yet")) << c.path;
    for (const auto& text : c.content) {
      EXPECT_TRUE(has(w.body(), text)) << c.path << " lacks: " << text << "\n" << w.body();
    }
  }
}

TEST_F(StatusPages, AboutMentionsTheProfilerSwitchOnlyWhenOn) {
  for (bool on : {false, true}) {
    {
      // The inner block releases the lock before the page is requested; a handler that takes the
      // same mutex on this thread would otherwise never get it.
      std::unique_lock lock(globalConfig.mu);
      globalConfig.config.EnableProfiler = on;
    }
    // Comparing with `on` tests both directions: the text must be missing for false and present
    // for true.
    EXPECT_EQ(has(get("/about").body(), "<code>enableProfiler</code>"), on) << on;
  }
  std::unique_lock lock(globalConfig.mu);
  // The configuration outlives the test, so the switch is put back for the tests that follow.
  globalConfig.config.EnableProfiler = false;
}

TEST_F(StatusPages, PollingRowsAndEmptyFleet) {
  ResponseWriter empty = get("/polling");
  EXPECT_TRUE(has(empty.body(),
                  "There aren't any servers to poll.  Let's <a "
                  "href=\"/settings/servers/add\">add a server</a>..."));
  EXPECT_EQ(count(empty.body(), "<tr class="), 0u);

  // One fixed `now` serves both the records and pollRows, which makes the ages exact: a start 42 s
  // earlier gives exactly 42 s.
  const Time now = Time::now();
  SqlServer busy;
  busy.MapKey = "busy";
  busy.ServerName = "SQL02";
  busy.IsPolling = true;
  busy.PollStart = now.add(-std::chrono::seconds(42));
  // A leftover duration of 1 s that the row must not show while the poll is running.
  busy.PollDuration = std::chrono::seconds(1);
  SqlServer failing;
  failing.MapKey = "bad";
  failing.FQDN = "db.example";
  failing.PollDuration = std::chrono::milliseconds(350);
  // The bracketed driver prefix is dropped before the text is cut: the 45 bytes counted from
  // "Login" end at "pass", and "..." follows them.
  failing.LastPollError =
      "[FreeTDS][SQL Server]Login failed for user 'monitor'. Reason: password "
      "did not match that for the login provided.";
  const std::vector<admin::poll> rows = admin::pollRows({busy, failing}, now);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].IsPolling);
  EXPECT_EQ(rows[0].PollDuration, std::chrono::seconds(42));  // the running poll's age
  EXPECT_EQ(rows[0].CSSClass, "alert alert-danger");
  EXPECT_EQ(rows[0].LastPollErrorClean, "no answer for 42 s") << "running longer than 20 s";
  EXPECT_EQ(rows[0].URL, "/server/busy");
  EXPECT_EQ(rows[1].PollDuration, std::chrono::milliseconds(350));
  EXPECT_EQ(rows[1].CSSClass, "alert alert-danger");
  EXPECT_EQ(rows[1].DisplayName, "db.example");
  EXPECT_EQ(rows[1].LastPollErrorClean, "Login failed for user 'monitor'. Reason: pass...");
  // A poll that has waited longer than two cycles shows as unanswered.
  SqlServer quiet = failing;
  // The copy still carries the login error of `failing`; being unanswered for 25 s must replace it
  // in both the full and the shortened text.
  quiet.IsPolling = true;
  quiet.PollStart = now.add(-std::chrono::seconds(25));
  const admin::poll row = admin::pollRows({quiet}, now).at(0);
  EXPECT_EQ(row.LastPollErrorClean, "no answer for 25 s");
  EXPECT_EQ(row.LastPollError, "no answer for 25 s");
  EXPECT_EQ(row.CSSClass, "alert alert-danger");

  add(busy);
  add(failing);
  const std::string body = get("/polling").body();
  EXPECT_EQ(count(body, "<tr class="), 2u);
  EXPECT_FALSE(has(body, "There aren't any servers to poll."));
  EXPECT_TRUE(has(body, "<tr class=\"alert alert-danger\">"));
  EXPECT_TRUE(has(body, "<td class=\"text-center\">true</td>"));
  // The cell holds the raw nanoseconds beside the readable text: 350 ms * 1,000,000 = 350000000.
  EXPECT_TRUE(has(body, "<td data-text=\"350000000\">350ms</td>"));
  // The quotes are escaped after the cut; if the entities counted towards the 45 bytes, the text
  // would end sooner.
  EXPECT_TRUE(has(body, "Login failed for user &#39;monitor&#39;. Reason: pass..."));
  // The page uses its own later clock, so the age may have passed 42 s; the prefix accepts
  // anything from 40 to 49 s.
  EXPECT_TRUE(has(body, "no answer for 4")) << "the busy server's poll, 42 s and more";
}

// Failed writes of the program's own files show above the list, by kind,
// with their count and the newest error; a kind without one shows nothing.
TEST_F(StatusPages, PollingShowsFailedFileWrites) {
  // Earlier failures in this process may already be counted, so the test expects one more than
  // this value rather than exactly 1.
  const uint64_t before = writeErrors(OwnFile::Waits).count;
  countWriteError(OwnFile::Waits, Error("write /c/waits_1.ndjson: No space left on device"));
  const std::string body = get("/polling").body();
  EXPECT_TRUE(has(body, "id=\"write-errors-waits\"")) << body;
  EXPECT_TRUE(has(body, "Writes of the wait event files failed " + std::to_string(before + 1)))
      << body;
  EXPECT_TRUE(has(body, ": write /c/waits_1.ndjson: No space left on device</div>"));
  // This test causes no cache failure, but another may have, so the box is expected exactly when
  // the counter is above zero.
  EXPECT_EQ(has(body, "id=\"write-errors-cache\""), writeErrors(OwnFile::Cache).count > 0);
}

TEST_F(StatusPages, LogShowsTheNewest1000NewestFirst) {
  // Events 0000 to 1004 make 1005, five more than the page shows, so 0005 is the oldest left and
  // 0004 the newest one dropped. The angle brackets also prove that messages are escaped.
  for (int i = 0; i < 1005; ++i) GLOBAL_RINGLOG.Enqueue(fmt::format("ring event <{:04}>", i));
  const std::string body = get("/log").body();
  EXPECT_EQ(count(body, "ring event &lt;"), 1000u);
  EXPECT_EQ(count(body, "<td class=\"text-center text-nowrap\""), 1000u);
  EXPECT_FALSE(has(body, "ring event &lt;0004&gt;"));
  const size_t newest = body.find("ring event &lt;1004&gt;");
  const size_t next = body.find("ring event &lt;1003&gt;");
  const size_t oldest = body.find("ring event &lt;0005&gt;");
  ASSERT_NE(newest, std::string::npos);
  ASSERT_NE(oldest, std::string::npos);
  // `next` needs no check of its own: if it were missing it would be npos, the largest value, and
  // the comparison with `oldest` would fail.
  EXPECT_LT(newest, next);
  EXPECT_LT(next, oldest);
}

TEST_F(StatusPages, InfoRowsInNameOrderWithCredentialsMasked) {
  const std::string secretCookie = "c2KxonG8MGTgm9Pon45bseRcpKQ";
  const std::string secretAuth = "dXNlcjpodW50ZXIy";
  // The forwarded address makes the client non-local although the connection comes from loopback.
  // The lower-case header name must come out as "Proxy-Authorization", and its value has no
  // scheme, so all of it is hidden.
  ResponseWriter w = get("/info", {{"X-Forwarded-For", "203.0.113.9"},
                                   {"Cookie", "tolvane-session=" + secretCookie + "; theme=dark"},
                                   {"Authorization", "Basic " + secretAuth},
                                   {"proxy-authorization", secretAuth},
                                   {"User-Agent", "probe/1.0"}});
  const std::string& body = w.body();
  // Searches the whole page, so a credential leaking into any other row fails too.
  EXPECT_FALSE(has(body, secretCookie));
  EXPECT_FALSE(has(body, secretAuth));
  EXPECT_FALSE(has(body, "dark"));
  for (const std::string row : {
           "<td>Net: X-Forwarded-For</td><td>203.0.113.9</td>",
           "<td>Net: IPFromRequest</td><td>203.0.113.9</td>",
           "<td>Request Header: Cookie</td><td>tolvane-session=(hidden); theme=(hidden)</td>",
           "<td>Request Header: Authorization</td><td>Basic (hidden)</td>",
           "<td>Request Header: Proxy-Authorization</td><td>(hidden)</td>",
           "<td>Request Header: User-Agent</td><td>probe/1.0</td>",
           // Not a local client, and the cookie does not verify.
           "<td>User: Can Save</td><td>getsession: ",
       }) {
    EXPECT_TRUE(has(body, row)) << row;
  }
  // A running process has memory in use in every figure, and each figure
  // is part of the next: allocated heap, allocated, heap from the system,
  // all from the system.
  double previous = 0;
  for (const std::string row : {"Service: Memory Allocated Heap", "Service: Memory Allocated",
                                "Service: Memory Sys Heap", "Service: Memory Sys"}) {
    // The closing tag is part of the pattern; without it "Service: Memory Allocated" would also
    // match the "Allocated Heap" row.
    const std::string cell = "<td>" + row + "</td><td>";
    ASSERT_TRUE(has(body, cell)) << row;
    const size_t at = body.find(cell) + cell.size();
    const double bytes = bytesOf(body.substr(at, body.find("</td>", at) - at));
    EXPECT_GT(bytes, 0) << row;
    // Equality is allowed because the page rounds the sizes, so two different figures can read the
    // same.
    EXPECT_GE(bytes, previous) << row;
    previous = bytes;
  }
  // The account as a line people read, not a record's dump.
  const std::string account = "<td>Service: Account Struct</td><td>";
  ASSERT_TRUE(has(body, account));
  const std::string line = body.substr(body.find(account) + account.size());
  EXPECT_NE(line.find(": uid " + std::to_string(::geteuid()) + ", gid "), std::string::npos)
      << line.substr(0, 80);
  // Cut at the end of the cell, because a brace elsewhere in the page is no fault of this row.
  EXPECT_EQ(line.substr(0, line.find("</td>")).find('{'), std::string::npos);
  // Rows come out in ascending order of their names.
  std::vector<std::string> names;
  for (size_t p = body.find("<tr><td>"); p != std::string::npos; p = body.find("<tr><td>", p + 1)) {
    // Skips the 8 characters of "<tr><td>", leaving the name up to its closing tag.
    const size_t start = p + 8;
    names.push_back(body.substr(start, body.find("</td>", start) - start));
  }
  // An ASSERT, since front() and names[1] below would be invalid on a list that is too short.
  ASSERT_GE(names.size(), 20u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(names.front(), "App: Build Date");
  EXPECT_EQ(names[1], "App: Git");
}

TEST(StatusPageTexts, MemoryStartedAndHeaderValues) {
  // Values sit on both sides of each change of format: whole bytes below 1000, one decimal below
  // 10 units, none above. 9949 rounds to 9.9, while 9950 rounds up to 10 and loses its decimal.
  const struct {
    uint64_t bytes;
    std::string text;
  } sizes[] = {{0, "0 B"},
               {9, "9 B"},
               {10, "10 B"},
               {999, "999 B"},
               {1000, "1.0 kB"},
               {1500, "1.5 kB"},
               {9949, "9.9 kB"},
               {9950, "10 kB"},
               {12'345'678, "12 MB"},
               {2'500'000'000, "2.5 GB"}};
  for (const auto& c : sizes) EXPECT_EQ(admin::memoryText(c.bytes), c.text) << c.bytes;

  setenv("TZ", "UTC", 1);
  // Makes the C library take up the new TZ, so the local time below does not depend on the
  // machine's zone.
  tzset();
  const Time start = Time::fromUnix(1136214245);  // Mon, 02 Jan 2006 15:04:05 UTC
  // 73 hours are 3 days and 1 hour; the short form keeps just the largest unit.
  EXPECT_EQ(admin::startedText(start, start.add(std::chrono::hours(73))),
            "2006-01-02 15:04:05 UTC (3d)");
  EXPECT_EQ(admin::startedText(start, start.add(std::chrono::seconds(30))),
            "2006-01-02 15:04:05 UTC (30s)");

  // Names match in any case. A cookie without "=" counts as a name, but an authorization without a
  // blank has no scheme to keep, so the whole value is hidden.
  const struct {
    std::string name, value, shown;
  } headers[] = {
      {"Cookie", "a=1; b=2", "a=(hidden); b=(hidden)"},
      {"cookie", "only", "only=(hidden)"},
      {"Authorization", "Bearer abc.def", "Bearer (hidden)"},
      {"AUTHORIZATION", "token", "(hidden)"},
      {"Proxy-Authorization", "Basic eHk=", "Basic (hidden)"},
      {"Accept", "text/html", "text/html"},
  };
  for (const auto& c : headers) {
    EXPECT_EQ(admin::shownHeaderValue(c.name, c.value), c.shown) << c.name << ": " << c.value;
  }
}

}  // namespace
}  // namespace tolvane
