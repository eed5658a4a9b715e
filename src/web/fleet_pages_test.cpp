// The tag summaries, the infographic and the dashboard's choice of servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fleet/server_list.h"
#include "fleet/tags.h"
#include "util/paths.h"
#include "web/pages.h"
#include "web/render.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// The names a poll would fill in all derive from name, so "A" becomes instance SQL-A on machine
// HOST-A. Servers with different names therefore sit on different machines unless a test changes
// PhysicalName.
SqlServer polled(std::string key, std::string name, std::vector<std::string> tags = {}) {
  SqlServer s;
  s.MapKey = std::move(key);
  s.FriendlyName = name;
  s.Domain = "CORP";
  s.ServerName = "SQL-" + name;
  s.PhysicalName = "HOST-" + name;
  s.Tags = std::move(tags);
  return s;
}

// The tests share the global server list: they add servers, then call publish, because add touches
// neither the sorted keys nor the tags. TearDown empties the list for the next test, and tests
// also call it themselves to start over halfway.
class FleetPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    registerFleetPageRecords();
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tolvane_fleet_pages_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    setExeDirForTest(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void add(SqlServer s) {
    auto w = std::make_shared<SqlServerWrapper>(std::move(s));
    std::unique_lock lock(servers.RWMutex);
    servers.Servers[w->MapKey] = w;
  }
  // Publishes the list: sorted keys and tags.
  void publish() {
    servers.SortKeys();
    servers.mapTags();
  }
  void TearDown() override {
    std::unique_lock lock(servers.RWMutex);
    servers.Servers.clear();
    servers.SortedKeys.clear();
    // The lock is released before mapTags, which publish also calls without holding it.
    lock.unlock();
    servers.mapTags();
  }
  static std::string get(const Handler& h, std::string_view param = "") {
    ResponseWriter w;
    HttpRequest r;
    Params ps;
    // The handler is called directly, not through the router, so the wildcard's value is passed in
    // by hand, leading slash included.
    ps.push("servers", std::string(param));
    h(w, r, ps);
    EXPECT_EQ(w.status(), 200);
    return w.body();
  }
  static inline fs::path dir_;
};

TEST_F(FleetPages, DashboardChoosesAtMostThreeServers) {
  for (const char* k : {"k1", "k2", "k3", "k4", "k5"}) add(polled(k, std::string("Name ") + k));
  publish();
  // No "dashboard" tag: the first three of the sorted keys.
  EXPECT_EQ(dashboardKeys("/"), (std::vector<std::string>{"k1", "k2", "k3"}));
  // None of these keys is in the list: dashboardKeys takes the first three as they stand and
  // leaves unknown ones to the page.
  EXPECT_EQ(dashboardKeys("/x/y/z/w"), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(dashboardKeys("//b///a/"), (std::vector<std::string>{"b", "a"}));

  TearDown();
  add(polled("a", "Zulu"));
  add(polled("b", "Alpha"));
  add(polled("c", "Mike", {"Dashboard"}));
  add(polled("d", "Echo", {"dashboard"}));
  publish();
  // The tag matches in either case, and the two tagged servers are not filled up to three with a
  // and b. The order is that of the keys; by name, Echo (d) would precede Mike (c).
  EXPECT_EQ(dashboardKeys("/"), (std::vector<std::string>{"c", "d"}));

  // Chosen keys, unknown ones skipped, shown sorted by display name.
  const std::string page = get(dashboardPage, "/a/missing/b");
  EXPECT_NE(page.find("<title>Dashboard</title>"), std::string::npos);
  // The path names a (Zulu) before b (Alpha), so Alpha coming first shows that the page sorts the
  // chosen servers itself.
  const size_t alpha = page.find(">Alpha</a>"), zulu = page.find(">Zulu</a>");
  ASSERT_NE(alpha, std::string::npos);
  ASSERT_NE(zulu, std::string::npos);
  EXPECT_LT(alpha, zulu);
  // The number in an element id is the server's position on the page, counted after the unknown
  // key is dropped: Alpha is 0, Zulu is 1 and there is no 2.
  EXPECT_NE(page.find("id=\"a0cpu\""), std::string::npos);
  EXPECT_NE(page.find("id=\"a1wait\""), std::string::npos);
  EXPECT_EQ(page.find("id=\"a2cpu\""), std::string::npos);
  // The first argument is the server's key and the second the chart's element id. Zulu has key "a"
  // and position 1; the id's leading a is a fixed prefix, as Alpha's a0cpu shows.
  EXPECT_NE(page.find("GenerateDiskChart(\"a\", \"a1disk\")"), std::string::npos) << page;
  // The embedded chart scripts; nothing from another host.
  EXPECT_NE(page.find("src=\"/static/js/chart.umd.js\""), std::string::npos);
  EXPECT_NE(page.find("src=\"/static/js/chartjs-adapter-date-fns.bundle.min.js\""),
            std::string::npos);
  EXPECT_EQ(page.find("src=\"http"), std::string::npos);
  EXPECT_EQ(page.find("href=\"http"), std::string::npos);

  // The "dashboard" tag's servers.
  const std::string tagged = get(dashboardPage, "/");
  EXPECT_NE(tagged.find(">Echo</a>"), std::string::npos);
  EXPECT_NE(tagged.find(">Mike</a>"), std::string::npos);
  EXPECT_EQ(tagged.find(">Zulu</a>"), std::string::npos);
}

TEST_F(FleetPages, TagSummariesTotalEachTag) {
  EXPECT_NE(get(userTagPage).find("There doesn't seem to be anything to show here."),
            std::string::npos);

  // "Prod" here and "prod" on b must end up in one line; the second tag holds markup to exercise
  // the page's escaping.
  SqlServer a = polled("a", "A", {"Prod", "<b>x</b>"});
  a.DataSizeKB = 1024;
  a.CpuCount = 4;
  SqlServer b = polled("b", "B", {"prod"});
  b.DataSizeKB = 2048;
  b.CpuCount = 8;
  SqlServer never;  // in the tag, but adds nothing to the totals
  never.MapKey = "n";
  never.Tags = {"prod"};
  add(a);
  add(b);
  add(never);
  publish();

  const auto user = getTagLines(false);
  ASSERT_EQ(user.size(), 2u);
  // Two of the three servers with this tag count: 1024 + 2048 = 3072 KB, shown as 3.0 MB on the
  // page, and 4 + 8 = 12 cores.
  EXPECT_EQ(user.at("prod").Count, 2);
  EXPECT_EQ(user.at("prod").DataSizeKB, 3072);
  EXPECT_EQ(user.at("prod").CPUCount, 12);
  EXPECT_EQ(user.at("<b>x</b>").Count, 1);
  const auto generated = getTagLines(true);
  EXPECT_EQ(generated.at("domain-corp").Count, 2);
  EXPECT_EQ(generated.count("prod"), 0u);

  const std::string page = get(userTagPage);
  EXPECT_NE(page.find("<title>User Tags - Tolvane</title>"), std::string::npos);
  EXPECT_NE(page.find("<td><a href=\"/tag/prod\">prod</a></td>"), std::string::npos);
  EXPECT_NE(page.find("3.0 MB"), std::string::npos);
  EXPECT_NE(page.find("12 cores"), std::string::npos);
  EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  const std::string system = get(systemTagPage);
  EXPECT_NE(system.find("<title>Generated Tags - Tolvane</title>"), std::string::npos);
  // (the tag menu of the layout lists every tag; the table only its kind)
  EXPECT_NE(system.find("<td><a href=\"/tag/domain-corp\">"), std::string::npos);
  EXPECT_EQ(system.find("<td><a href=\"/tag/prod\">"), std::string::npos);
}

// The CPU figure weighs each engine's CPU by its cores (the cores in use
// over all cores), as the poll's CoresUsedSQL holds them.
TEST_F(FleetPages, InfographicShowsFleetTotals) {
  struct Engine {
    std::string name, machine;
    int cpu, cores;
  };
  struct Case {
    std::string name;
    std::vector<Engine> engines;
    std::string cpu, instances, cores;
  };
  // In the first case 50% of 4 cores is 2 and 30% of 8 is 2.4, so 4.4 of 12 cores give 36.7%, not
  // the plain average of 40%. In the second the shared machine's 8 cores count once: 6.4 of 8 is
  // 80.0%. The empty fleet must show 0.0% although there are no cores to divide by.
  const Case cases[] = {
      {"two machines", {{"A", "A", 50, 4}, {"B", "B", 30, 8}}, "36.7%", "2", "12"},
      {"two instances on one machine", {{"A", "M", 50, 8}, {"B", "M", 30, 8}}, "80.0%", "2", "8"},
      {"an idle fleet", {{"A", "A", 0, 4}}, "0.0%", "1", "4"},
      {"nothing polled yet", {}, "0.0%", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's servers, which would otherwise add to this case's totals.
    TearDown();
    for (const auto& e : c.engines) {
      SqlServer s = polled(e.name, e.name);
      s.PhysicalName = "HOST-" + e.machine;
      s.LastSQLCPU = e.cpu;
      s.CpuCount = e.cores;
      s.CoresUsedSQL = static_cast<float>(e.cpu) * static_cast<float>(e.cores) / 100.0f;
      add(s);
    }
    publish();
    const std::string page = get(infoGraphicPage);
    EXPECT_NE(page.find("<title>Summary - Tolvane</title>"), std::string::npos);
    // Matches the value together with its label; the ">" in front keeps "2" from matching the end
    // of "12".
    auto figure = [&](const std::string& value, const std::string& label) {
      return page.find(">" + value + "</div><div class=\"figure-label\">" + label + "</div>");
    };
    EXPECT_NE(figure(c.cpu, "CPU"), std::string::npos) << page;
    EXPECT_NE(figure(c.instances, "Instance(s)"), std::string::npos);
    EXPECT_NE(figure(c.cores, "Core(s)"), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvane
