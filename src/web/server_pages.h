#pragma once
// The pages of one monitored server: activity (charts and the sessions
// running now), waits, databases, one database's tables, query statistics,
// extended-event errors, and the raw record as a page and as JSON.
//
// Each handler copies the record it shows (server list and holder read
// locks) and renders the copy. Four views are read from the instance while
// the page is built (fleet/activity.h); each reader has its own time limit,
// so an instance that does not answer delays only its own page.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collect/activity/activity.h"
#include "collect/sortedmap.h"
#include "fleet/sql_server.h"
#include "web/http.h"
#include "web/render.h"

namespace tolvane {

// One line of the waits page.
struct WaitDisplay {
  std::string Wait;
  int64_t Duration = 0;  // ms
  std::string MappedTo;
  bool Excluded = false;
};

// The waits page's list: every wait type with a positive delta in the
// snapshots of the last 61 minutes (as of `now`), deltas summed, group and
// exclusion from WAIT_MAPPINGS (unmapped: no group, not excluded).
std::map<std::string, WaitDisplay> waitListOf(const WaitRing& ring, Time now);

// The server page's title: friendly name, "Friendly (Server)", the server
// name alone, each + " - Tolvane"; "Tolvane" when both are empty.
std::string serverPageTitle(const SqlServer& s);
// `name` + suffix, or "Tolvane" when `name` is empty.
std::string titleOrDefault(std::string_view name, std::string_view suffix);

// The size of `text` compressed with gzip at the default level.
Result<int64_t> gzipLength(std::string_view text);

// Registers the records of these pages. Idempotent.
void registerServerPageRecords();

void serverPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void ServerWaitPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void serverRawPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void serverJSONPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void serverDatabasesPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void databasePage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void serverQueryStats(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void serverXEPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

}  // namespace tolvane
