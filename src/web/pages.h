#pragma once
// The fleet pages: the home page (every server with the fleet totals), the
// same page filtered by a tag, the two tag summaries, the infographic and the
// dashboard. Handlers copy the records they show and render from the copies;
// no lock is held while rendering.

#include <map>
#include <string>
#include <vector>

#include "fleet/sql_server.h"
#include "web/http.h"
#include "web/render.h"

namespace tolvane {

using SqlServerArray = std::vector<SqlServer>;

// Fleet totals over server copies: servers never polled successfully are
// skipped; an instance (Domain\ServerName) counts once, and so does a
// machine (Domain\PhysicalName).
TotalLine getTotal(const SqlServerArray& list);

// Totals per tag key over the tags whose generated flag is `isGenerated`.
std::map<std::string, TotalLine> getTagLines(bool isGenerated);

// The dashboard's choice of at most three map keys from the rest of its
// path ("/" alone: the "dashboard" tag, else the first sorted keys).
std::vector<std::string> dashboardKeys(std::string_view serversParam);

// The addresses of the two chart scripts (the library and its date
// adapter): a copy in the "highcharts" folder beside the executable when
// present, else the embedded one. A failed check is logged and gives "".
struct ChartScripts {
  std::string core;
  std::string adapter;
};
ChartScripts chartScriptURLs();

// Registers the records of the tag summary and dashboard pages.
void registerFleetPageRecords();

// GET / (one rendering is shared by the requests within a second of it).
void Home(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// Renders the home page afresh, without the shared answer (benchmarks).
void renderHomePage(ResponseWriter& w);
// Drops the shared home page, so that the next request renders afresh
// (after a change that must show at once, and between tests).
void forgetSharedPages();
// GET /tag/:tag
void tagPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET /user-tags and /auto-tags
void userTagPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void systemTagPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET /infographic
void infoGraphicPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET /dashboard/*servers
void dashboardPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

}  // namespace tolvane
