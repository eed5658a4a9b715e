/*
 * Builds the fleet pages: handlers gather copies of server records and the published tag map, fill
 * a context and hand it to the renderer with a template name. The home page alone goes through a
 * shared answer; the others are made anew for each request. getTotal folds a list of copies into
 * one line of sums for the home, tag, tag summary and infographic pages. The tag summary and
 * dashboard records have extra fields, so both paths register those records before rendering.
 */
#include "web/pages.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "fleet/no_answer.h"
#include "fleet/server_list.h"
#include "fleet/tags.h"
#include "util/log.h"
#include "web/shared_answer.h"
#include "web/tmpl/value.h"
#include "web/webserver.h"

namespace tolvane {

// A machine with 8 CPUs that hosts two instances gives Count 2, MachineCount 1 and CPUCount 8.
// When several records share an instance or machine key, the first in the list supplies the
// figures, so list order decides where they differ.
TotalLine getTotal(const SqlServerArray& list) {
  TotalLine t;
  std::set<std::string> instances;
  std::set<std::string> machines;
  for (const SqlServer& s : list) {
    if (s.Domain.empty() || s.PhysicalName.empty() || s.ServerName.empty()) continue;
    if (instances.insert(s.Domain + "\\" + s.ServerName).second) {
      t.Count++;
      t.DataSizeKB += s.DataSizeKB;
      t.LogSizeKB += s.LogSizeKB;
      t.SQLServerMemoryKB += s.SqlServerMemoryKB;
      t.Databases += s.DatabaseCount;
      t.CoreUsageFactor += s.LastSQLCPU;
      t.CoresUsedSQL += s.CoresUsedSQL;
      t.SQLPerSecond += s.GetLastSqlPerSecond();
      t.DiskIO.Add(s.DiskIODelta);
    }
    if (machines.insert(s.Domain + "\\" + s.PhysicalName).second) {
      t.MachineCount++;
      t.CPUCount += s.CpuCount;
      t.PhysicalMemoryKB += s.PhysicalMemoryKB;
      t.CoresUsedOther += s.CoresUsedOther;
      // The cap cannot exceed the memory the machine has: a limit of 64 GB on a 32 GB machine
      // counts as 32 GB.
      t.MemoryCapKB += std::min(s.MaxMemoryKB, s.PhysicalMemoryKB);
    }
  }
  return t;
}

namespace {

// The home page is the same for every caller (the fleet, the tags, the
// settings, the alert count and the clock; nothing from the request or the
// session), and browsers reload it every 10 seconds: one rendering serves
// every request within a second of it, and those that arrive while it is
// being made.
SharedAnswers& sharedPages() {
  static SharedAnswers answers(std::chrono::seconds(1));
  return answers;
}

}  // namespace

void renderHomePage(ResponseWriter& w) {
  // The fleet pages fill the context themselves: one copy of the list
  // serves both the rows and the error banner. They show only the newest
  // values, so the copies leave the histories out.
  Context c;
  c.Title = "Tolvane";
  c.Servers = servers.CloneAllSummaries();
  // Runs before the banner and the totals are made, so that whatever it changes in the copies
  // shows in both as well as in the rows.
  showNoAnswer(c.Servers, Time::now());
  c.ErrorList = serverErrorList(c.Servers);
  c.TagList = globalTagList.getTags();
  c.AppConfig = getGlobalConfig();
  c.TotalLine = getTotal(c.Servers);
  renderFS(w, "index", c);
}

void Home(ResponseWriter& w, const HttpRequest& r, const Params&) {
  sharedPages().serve("/", r, w, renderHomePage);
}

void forgetSharedPages() { sharedPages().forget(); }

void tagPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  const std::string key = lowerASCII(ps.ByName("tag"));
  const auto tags = globalTagList.getTags();
  auto it = tags->find(key);
  if (it == tags->end()) {
    renderErrorPage("Invalid Tag", "Tag Not Found: " + key, w);
    return;
  }
  Context c = getContext(key + " - Tolvane");
  // Replaces the map getContext took with the one the key was found in, as a newer map may have
  // been published in between.
  c.TagList = tags;
  for (const auto& [mapKey, carried] : it->second.Servers) {
    auto [copy, found] = servers.CloneOneSummary(mapKey);
    if (found) c.Servers.push_back(std::move(copy));
  }
  showNoAnswer(c.Servers, Time::now());
  c.TotalLine = getTotal(c.Servers);
  c.SelectedTag = key;
  renderFS(w, "index", c);
}

namespace {

// The value type is written with its full path because inside this struct plain TotalLine would
// name the member inherited from Context.
struct TagSummaryPage : Context {
  std::map<std::string, ::tolvane::TotalLine> Tags;
};

struct DashboardPage : Context {
  std::vector<SqlServer> S2;
  std::string HighchartURL;
  std::string HighchartExportingURL;
};

void tagSummary(ResponseWriter& w, bool isGenerated, std::string_view title) {
  registerFleetPageRecords();
  TagSummaryPage page;
  static_cast<Context&>(page) = getContext(title);
  page.Tags = getTagLines(isGenerated);
  renderFSDynamic(w, "tagsummary", page);
}

}  // namespace

void registerFleetPageRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerTemplateRecords();
    tmpl::Record<TagSummaryPage>("TagSummaryPage")
        .inherit<Context>()
        .field("Tags", &TagSummaryPage::Tags);
    tmpl::Record<DashboardPage>("DashboardPage")
        .inherit<Context>()
        .field("S2", &DashboardPage::S2)
        .field("HighchartURL", &DashboardPage::HighchartURL)
        .field("HighchartExportingURL", &DashboardPage::HighchartExportingURL);
  });
}

// Each tag is totalled by itself, so a server carrying two of the chosen tags counts in both
// lines, and the lines do not add up to a fleet total. A tag with no server found in the list
// still gets a line, with zeros.
std::map<std::string, TotalLine> getTagLines(bool isGenerated) {
  std::map<std::string, TotalLine> out;
  const auto tags = globalTagList.getTags();
  for (const auto& [key, t] : *tags) {
    if (t.IsGenerated != isGenerated) continue;
    SqlServerArray copies;
    copies.reserve(t.Servers.size());
    for (const auto& [mapKey, carried] : t.Servers) {
      auto [copy, found] = servers.CloneOneSummary(mapKey);
      if (found) copies.push_back(std::move(copy));
    }
    out[key] = getTotal(copies);
  }
  return out;
}

void userTagPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  tagSummary(w, false, "User Tags - Tolvane");
}

void systemTagPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  tagSummary(w, true, "Generated Tags - Tolvane");
}

void infoGraphicPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  Context c;
  c.Title = "Summary - Tolvane";
  const SqlServerArray all = servers.CloneAllSummaries();
  c.ErrorList = serverErrorList(all);
  c.TagList = globalTagList.getTags();
  c.AppConfig = getGlobalConfig();
  c.TotalLine = getTotal(all);
  renderFS(w, "infographic", c);
}

std::vector<std::string> dashboardKeys(std::string_view param) {
  constexpr size_t kMax = 3;
  std::vector<std::string> keys;
  if (param == "/") {
    const auto tags = globalTagList.getTags();
    // The tag wins as soon as it exists: with no servers in it the choice is empty, and the sorted
    // keys are not tried.
    if (auto it = tags->find("dashboard"); it != tags->end()) {
      for (const auto& [mapKey, carried] : it->second.Servers) {
        if (keys.size() == kMax) break;
        keys.push_back(mapKey);
      }
      return keys;
    }
    const std::vector<std::string> sorted = servers.sortedKeys();
    keys.assign(sorted.begin(), sorted.begin() + static_cast<long>(std::min(kMax, sorted.size())));
    return keys;
  }
  // Empty segments are skipped and reading stops at the third key: "/a//b/c/d" gives a, b and c.
  // After the last segment pos is one past the size, which ends the loop. Keys are neither checked
  // against the server list nor made unique here.
  size_t pos = 0;
  while (pos <= param.size() && keys.size() < kMax) {
    size_t end = param.find('/', pos);
    if (end == std::string_view::npos) end = param.size();
    if (end > pos) keys.emplace_back(param.substr(pos, end - pos));
    pos = end + 1;
  }
  return keys;
}

ChartScripts chartScriptURLs() {
  ChartScripts out;
  auto core = getHighchartsURL(kChartCoreFile, kChartCoreFallback);
  if (core) {
    out.core = *core;
  } else {
    WinLogln("getHighchartsURL: " + core.error().text());
  }
  auto adapter = getHighchartsURL(kChartAdapterFile, kChartAdapterFallback);
  if (adapter) {
    out.adapter = *adapter;
  } else {
    WinLogln("getHighchartsURL: " + adapter.error().text());
  }
  return out;
}

// Keys are cut to three before they are looked up, so an unknown one uses up a place: for
// "/x/a/b/c" with no server x, only a and b are shown. They appear sorted by display name,
// whatever their order in the path.
void dashboardPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  registerFleetPageRecords();
  DashboardPage page;
  static_cast<Context&>(page) = getContext("Dashboard");
  for (const std::string& key : dashboardKeys(ps.ByName("servers"))) {
    // Takes the full copy, not the summary the other pages use, since summaries leave out the
    // histories.
    auto [copy, found] = servers.CloneOne(key);
    if (found) page.S2.push_back(std::move(copy));
  }
  std::sort(page.S2.begin(), page.S2.end(), [](const SqlServer& a, const SqlServer& b) {
    return a.DisplayName() < b.DisplayName();
  });
  const ChartScripts scripts = chartScriptURLs();
  page.HighchartURL = scripts.core;
  page.HighchartExportingURL = scripts.adapter;
  renderFSDynamic(w, "dashboard", page);
}

}  // namespace tolvane
