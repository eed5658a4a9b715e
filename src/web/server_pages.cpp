/*
 * Answers the requests for pages about one monitored server. Each handler takes the key from the
 * route's "server" parameter, looks it up in the shared list and works on a private copy of that
 * server's state; sessions, table sizes, query statistics and extended events are also read
 * through the live wrapper. The results go into a page record built on Context, which
 * renderFSDynamic turns into HTML by template name. Templates reach the fields through records
 * registered once per process, so every handler that renders a template calls
 * registerServerPageRecords first. The JSON handler renders none and writes its body directly.
 */
#include "web/server_pages.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "collect/wait_mapping.h"
#include "fleet/activity.h"
#include "fleet/server_list.h"
#include "util/log.h"
#include "web/pages.h"
#include "web/shared_answer.h"
#include "web/tmpl/value.h"
#include "web/webserver.h"

namespace tolvane {

namespace {

// One line of the active sessions table: the session plus where it stands
// in a blocking chain.
struct sessionLine : activity::ActiveSession {
  bool HeadBlocker = false;    // blocks others and is not blocked itself
  int64_t BlockedCount = 0;    // sessions waiting on this one
  std::string StatementShort;  // empty when the statement is short
  std::string StartTimeText;   // relative start time
};

// Either Sessions is filled or SessionsNotice is set, never both. When both are empty, the read
// worked and found no sessions.
struct ServerPageRecord : Context {
  std::vector<sessionLine> Sessions;
  std::string SessionsNotice;  // one line when the sessions could not be read
  std::string HighchartURL;
  std::string HighchartExportingURL;
};

// WaitList is keyed by wait name. RawJSON holds only the server's waits, not the whole server, and
// stays empty when they could not be turned into JSON.
struct T1 : Context {
  std::map<std::string, WaitDisplay> WaitList;
  SortedMapInt64 WaitGroupList;
  std::string RawJSON;
};

// JSONLength and CompressedLength measure the indented text in RawJSON; the pair ending in 2
// measures the compact form, which is not kept in the record. All four are byte counts.
struct RawPage : Context {
  std::string RawJSON;
  int64_t JSONLength = 0;
  int64_t CompressedLength = 0;
  int64_t JSONLength2 = 0;
  int64_t CompressedLength2 = 0;
};

struct DatabasesPage : Context {
  std::map<std::string, ::tolvane::Database> Databases;
  std::vector<Snapshot> Snapshots;
};

// The member has the same name as its type, hence the leading :: that names the type from the
// global scope.
struct DatabasePage : Context {
  ::tolvane::Database Database;
  std::vector<activity::TableSize> Tables;
};

// Rows and Notice can both be present, since the handler takes over whatever rows the read
// returned even when it reports an error.
struct QueryStatsPage : Context {
  std::vector<activity::queryStats> QueryStats;
  std::string Notice;  // one line when the statistics could not be read
};

struct XEPage : Context {
  std::vector<activity::xEvent> Events;
  std::string Notice;
};

// Replaces the whole Context part of the page, OneServer included. It must therefore run before
// OneServer is assigned, or the server would be wiped from the page again; the fields the page
// type adds itself are untouched.
template <class Page>
void setContext(Page& page, std::string_view title) {
  static_cast<Context&>(page) = getContext(title);
}

// Marks head blockers and counts the sessions each one blocks.
std::vector<sessionLine> sessionLines(std::vector<activity::ActiveSession> list) {
  // Maps a blocker's session id to the number of sessions waiting directly on it. With 52 waiting
  // on 51 and 53 waiting on 52, the map is {51: 1, 52: 1}: 51 becomes a head blocker, 52 does not
  // because it waits itself, and 53 gets neither mark. A blocker that is not in the list is
  // counted here but has no line to show it on.
  std::map<int64_t, int64_t> blocked;
  for (const auto& s : list) {
    if (s.BlockingSessionID != 0) blocked[s.BlockingSessionID]++;
  }
  std::vector<sessionLine> out;
  out.reserve(list.size());
  // A second pass is needed because a blocker may come earlier in the list than the sessions it
  // blocks, so the counts must be complete before the first line is built.
  for (auto& s : list) {
    sessionLine l;
    // Moves the session into the base part of the line. From here on the fields must be read from
    // l, as s has been emptied.
    static_cast<activity::ActiveSession&>(l) = std::move(s);
    if (auto it = blocked.find(l.SessionSessionID); it != blocked.end()) {
      l.BlockedCount = it->second;
      l.HeadBlocker = l.BlockingSessionID == 0;
    }
    l.StatementShort = activity::shortForm(l.StatementText, activity::kStatementShortBytes);
    l.StartTimeText = StartTimeString(l);
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// Adds up, per wait name, the positive deltas of the snapshots the ring returns for now. Deltas of
// 100, 0 and 50 for one name give a Duration of 150; a name whose deltas are all zero or negative
// does not appear at all.
std::map<std::string, WaitDisplay> waitListOf(const WaitRing& ring, Time now) {
  // One copy serves the whole loop, so all names are judged by the same mappings even if the table
  // is changed meanwhile.
  const auto mappings = WAIT_MAPPINGS.copy();
  std::map<std::string, WaitDisplay> out;
  for (const auto& snap : ring.ValuesAt(now)) {
    // The ring can hand back empty slots; they add nothing to the sums.
    if (!snap) continue;
    for (const struct Wait& wt : snap->Waits) {
      if (wt.WaitTimeDelta <= 0) continue;
      const std::string& name = wt.Wait.str();
      auto it = out.find(name);
      if (it != out.end()) {
        it->second.Duration += wt.WaitTimeDelta;
        continue;
      }
      WaitDisplay d;
      d.Wait = name;
      d.Duration = wt.WaitTimeDelta;
      // The mapping is looked up only when a name is first met, as later deltas change nothing but
      // Duration. A name without a mapping keeps the defaults of WaitDisplay and is still listed.
      if (auto m = mappings.find(name); m != mappings.end()) {
        d.MappedTo = m->second.MappedTo;
        d.Excluded = m->second.Excluded;
      }
      out.emplace(name, std::move(d));
    }
  }
  return out;
}

// The suffix is dropped along with an empty name, so the title never starts with a dash: "db1" and
// " - Tolvane" give "db1 - Tolvane", while an empty name gives plain "Tolvane".
std::string titleOrDefault(std::string_view name, std::string_view suffix) {
  if (name.empty()) return "Tolvane";
  return std::string(name) + std::string(suffix);
}

// With the friendly name "Sales" and the server name "SQL01" the title is "Sales (SQL01) -
// Tolvane". If one of them is empty the other stands alone without brackets, and with both empty
// titleOrDefault supplies the default.
std::string serverPageTitle(const SqlServer& s) {
  std::string t = s.FriendlyName;
  if (!s.ServerName.empty()) t = t.empty() ? s.ServerName : t + " (" + s.ServerName + ")";
  return titleOrDefault(t, " - Tolvane");
}

// Compresses the text in memory only to learn its size; the compressed bytes are thrown away. The
// length includes the gzip header and trailer, so even an empty text gives a result above zero.
Result<int64_t> gzipLength(std::string_view text) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("gzip: init failed");
  // deflateBound has to be asked after deflateInit2, because its answer depends on the chosen
  // settings and wrapper. A buffer of at least that size lets a single deflate call with Z_FINISH
  // complete, so no output loop is needed.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  // zlib declares its input pointer without const by default, but deflate only reads from it, so
  // the cast does not lead to a write into text.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // The total is taken before deflateEnd, which releases the stream's state. The stream is ended
  // before rc is examined, so the failure path frees it too.
  const int64_t n = static_cast<int64_t>(zs.total_out);
  deflateEnd(&zs);
  // Z_STREAM_END is the one result that means all input was consumed and the trailer written. Z_OK
  // would mean that the output space ran out, and the count would then be too small.
  if (rc != Z_STREAM_END) return fail(fmt::format("gzip: deflate returned {}", rc));
  return n;
}

// Handlers run on many threads at once, and call_once makes late callers wait until the first has
// finished, so none renders with half the records in place. After the first time the call costs
// next to nothing. A field added to a page struct must be added here as well before a template can
// use it.
void registerServerPageRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Comes first because the page records below inherit Context, which is not registered in this
    // function itself.
    registerTemplateRecords();
    using activity::ActiveSession;
    tmpl::Record<ActiveSession>("ActiveSession")
        .field("SessionSessionID", &ActiveSession::SessionSessionID)
        .field("RequestSessionID", &ActiveSession::RequestSessionID)
        .field("StartTime", &ActiveSession::StartTime)
        .field("RunTimeSeconds", &ActiveSession::RunTimeSeconds)
        .field("Status", &ActiveSession::Status)
        .field("StatementText", &ActiveSession::StatementText)
        .field("Database", &ActiveSession::Database)
        .field("BlockingSessionID", &ActiveSession::BlockingSessionID)
        .field("WaitType", &ActiveSession::WaitType)
        .field("WaitTime", &ActiveSession::WaitTime)
        .field("WaitResource", &ActiveSession::WaitResource)
        .field("HostName", &ActiveSession::HostName)
        .field("AppName", &ActiveSession::AppName)
        .field("LoginName", &ActiveSession::LoginName)
        .field("RunTimeText", &ActiveSession::RunTimeText)
        .field("PercentComplete", &ActiveSession::PercentComplete)
        .field("Command", &ActiveSession::Command);
    // Inherits the fields of ActiveSession, registered just above, so a template reads a line's
    // own session fields and the added blocking fields in the same way.
    tmpl::Record<sessionLine>("sessionLine")
        .inherit<ActiveSession>()
        .field("HeadBlocker", &sessionLine::HeadBlocker)
        .field("BlockedCount", &sessionLine::BlockedCount)
        .field("StatementShort", &sessionLine::StatementShort)
        .field("StartTimeText", &sessionLine::StartTimeText);
    tmpl::Record<ServerPageRecord>("ServerPage")
        .inherit<Context>()
        .field("Sessions", &ServerPageRecord::Sessions)
        .field("SessionsNotice", &ServerPageRecord::SessionsNotice)
        .field("HighchartURL", &ServerPageRecord::HighchartURL)
        .field("HighchartExportingURL", &ServerPageRecord::HighchartExportingURL);

    tmpl::Record<WaitDisplay>("WaitDisplay")
        .field("Wait", &WaitDisplay::Wait)
        .field("Duration", &WaitDisplay::Duration)
        .field("MappedTo", &WaitDisplay::MappedTo)
        .field("Excluded", &WaitDisplay::Excluded);
    tmpl::Record<SortedMapInt64>("SortedMapInt64")
        .field("BaseMap", &SortedMapInt64::BaseMap)
        .field("SortedKeys", &SortedMapInt64::SortedKeys);
    tmpl::Record<T1>("T1")
        .inherit<Context>()
        .field("WaitList", &T1::WaitList)
        .field("WaitGroupList", &T1::WaitGroupList)
        .field("RawJSON", &T1::RawJSON);

    tmpl::Record<RawPage>("RawPage")
        .inherit<Context>()
        .field("RawJSON", &RawPage::RawJSON)
        .field("JSONLength", &RawPage::JSONLength)
        .field("CompressedLength", &RawPage::CompressedLength)
        .field("JSONLength2", &RawPage::JSONLength2)
        .field("CompressedLength2", &RawPage::CompressedLength2);

    tmpl::Record<DatabasesPage>("DatabasesPage")
        .inherit<Context>()
        .field("Databases", &DatabasesPage::Databases)
        .field("Snapshots", &DatabasesPage::Snapshots);

    using activity::TableSize;
    // The names given to templates differ from the members here: ReservedKB is exposed as
    // "Reserved", and likewise for Data, Index and Unused. Renaming a member is harmless to the
    // templates, renaming the string is not.
    tmpl::Record<TableSize>("table")
        .field("Schema", &TableSize::Schema)
        .field("Name", &TableSize::Name)
        .field("Rows", &TableSize::Rows)
        .field("Reserved", &TableSize::ReservedKB)
        .field("Data", &TableSize::DataKB)
        .field("Index", &TableSize::IndexKB)
        .field("Unused", &TableSize::UnusedKB);
    tmpl::Record<DatabasePage>("DatabasePage")
        .inherit<Context>()
        .field("Database", &DatabasePage::Database)
        .field("Tables", &DatabasePage::Tables);

    using activity::queryStats;
    tmpl::Record<queryStats>("queryStats")
        .field("Database", &queryStats::Database)
        .field("Object", &queryStats::Object)
        .field("ObjectShort", &queryStats::ObjectShort)
        .field("StatementShort", &queryStats::StatementShort)
        .field("Statement", &queryStats::Statement)
        .field("CreationTime", &queryStats::CreationTime)
        .field("LastExecutionTime", &queryStats::LastExecutionTime)
        .field("ExecutionCount", &queryStats::ExecutionCount)
        .field("AvgWorkerTime", &queryStats::AvgWorkerTime)
        .field("AvgLogicalReads", &queryStats::AvgLogicalReads);
    tmpl::Record<QueryStatsPage>("QueryStatsPage")
        .inherit<Context>()
        .field("QueryStats", &QueryStatsPage::QueryStats)
        .field("Notice", &QueryStatsPage::Notice);

    using activity::xEvent;
    tmpl::Record<xEvent>("xEvent")
        .field("EventName", &xEvent::EventName)
        .field("ErrorNumber", &xEvent::ErrorNumber)
        .field("TimeStamp", &xEvent::TimeStamp)
        .field("UTCTime", &xEvent::UTCTime)
        .field("Message", &xEvent::Message)
        .field("Severity", &xEvent::Severity)
        .field("State", &xEvent::State)
        .field("HostName", &xEvent::HostName)
        .field("AppName", &xEvent::AppName)
        .field("UserName", &xEvent::UserName)
        .field("SQLText", &xEvent::SQLText)
        .field("DatabaseID", &xEvent::DatabaseID);
    tmpl::Record<XEPage>("XEPage")
        .inherit<Context>()
        .field("Events", &XEPage::Events)
        .field("Notice", &XEPage::Notice);
  });
}

namespace {

// Views of one server within a second of each other (several people on the
// page, a browser's reloads, a burst of requests) share one sessions query:
// the instance sees at most about one a second however many look.
Result<std::vector<activity::ActiveSession>> sharedActiveSessions(
    const std::shared_ptr<SqlServerWrapper>& w) {
  // Being a static local, the cache is shared by all requests and created on the first call.
  // Entries are kept apart by the wrapper passed as key. The function returns its result by value,
  // so a caller may move the sessions out.
  static SharedReads<std::vector<activity::ActiveSession>> reads(std::chrono::seconds(1));
  return reads.get(w, [&] { return GetActiveSessions(*w); });
}

}  // namespace

// Combines the stored copy of the server with a live but shared read of its sessions. Only an
// unknown key ends in the error page; a failed read becomes a notice on the normal page.
void serverPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  registerServerPageRecords();
  const std::string key(ps.ByName("server"));
  // The wrapper is a shared pointer, so it stays valid for the sessions query even if the server
  // leaves the list in the meantime.
  auto [wrapper, found] = servers.GetWrapper(key);
  if (!found) {
    renderErrorPage("Invalid Server", "Server Not Found: " + key, w);
    return;
  }
  ServerPageRecord page;
  SqlServer copy = wrapper->CloneSqlServer();
  // An instance that does not answer still has its page: the figures and
  // charts of the history held, the sessions' error in their place.
  auto sessions = sharedActiveSessions(wrapper);
  if (sessions) {
    page.Sessions = sessionLines(std::move(*sessions));
  } else {
    spdlog::error("GetActiveSessions: {}", sessions.error().text());
    page.SessionsNotice = "The active sessions could not be read: " + sessions.error().text();
  }
  const ChartScripts scripts = chartScriptURLs();
  // The title is read from copy, so this has to happen before copy is moved into the page on the
  // next line.
  setContext(page, serverPageTitle(copy));
  page.OneServer = std::move(copy);
  page.HighchartURL = scripts.core;
  page.HighchartExportingURL = scripts.adapter;
  renderFSDynamic(w, "server", page);
}

// Shows the waits from the copied history alone, without querying the instance. Unlike its
// neighbours it uses the route key as the title, which is why the context can be set before the
// lookup.
void ServerWaitPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  registerServerPageRecords();
  const std::string key(ps.ByName("server"));
  T1 page;
  setContext(page, key);
  auto [copy, found] = servers.CloneOne(key);
  if (!found) {
    renderErrorPage("Invalid Server", "Server Not Found: " + key, w);
    return;
  }
  // A failure here costs the page only its raw JSON; the wait list and the groups are still built
  // and shown.
  if (auto raw = copy.Waits.MarshalJSONIndent()) {
    page.RawJSON = std::move(*raw);
  } else {
    WinLogln("serverrawpage: jsonmarshal:", raw.error());
  }
  // Both the list and the groups are computed for this single moment, so they describe the same
  // stretch of history.
  const Time now = Time::now();
  page.WaitList = waitListOf(copy.Waits, now);
  if (auto groups = copy.Waits.GetTopGroupsAt(now)) page.WaitGroupList = std::move(*groups);
  page.OneServer = std::move(copy);
  renderFSDynamic(w, "serverwaits", page);
}

// Shows the server's state as indented JSON together with the plain and gzipped sizes of both the
// indented and the compact form. For an unknown key it renders the same template with an empty
// server instead of the general error page.
void serverRawPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  registerServerPageRecords();
  const std::string key(ps.ByName("server"));
  RawPage page;
  auto [wrapper, found] = servers.GetWrapper(key);
  if (!found) {
    setContext(page, "Server Not Found - Tolvane");
    page.OneServer = SqlServer{};
    renderFSDynamic(w, "serverraw", page);
    return;
  }
  SqlServer copy = wrapper->CloneSqlServer();
  setContext(page, titleOrDefault(copy.ServerName, " - Tolvane"));
  page.RawJSON = copy.toJsonIndent();
  // The compact text is only measured, to compare with the indented one; it is also the form that
  // serverJSONPage sends.
  const std::string compact = copy.toJson();
  page.JSONLength = static_cast<int64_t>(page.RawJSON.size());
  page.JSONLength2 = static_cast<int64_t>(compact.size());
  auto z1 = gzipLength(page.RawJSON);
  if (!z1) {
    WinLogln("Compress JSON:", z1.error());
    return;
  }
  auto z2 = gzipLength(compact);
  if (!z2) {
    WinLogln("Compress JSON2:", z2.error());
    return;
  }
  page.CompressedLength = *z1;
  page.CompressedLength2 = *z2;
  page.OneServer = std::move(copy);
  renderFSDynamic(w, "serverraw", page);
}

void serverJSONPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  const std::string key(ps.ByName("server"));
  auto [wrapper, found] = servers.GetWrapper(key);
  if (!found) {
    // The message carries its own quotes, which makes it a valid JSON string.
    JSONError(w, "\"not found\"", 404);
    return;
  }
  const std::string body = wrapper->CloneSqlServer().toJson();
  // The header has to be set before writeHeader, since the status and headers go out ahead of the
  // body.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

void serverDatabasesPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  registerServerPageRecords();
  const std::string key(ps.ByName("server"));
  auto [copy, found] = servers.CloneOne(key);
  if (!found) {
    renderErrorPage("Invalid Server", "Server Not Found: " + key, w);
    return;
  }
  DatabasesPage page;
  setContext(page, titleOrDefault(copy.ServerName, " - Databases - Tolvane"));
  // Databases and Snapshots are copied rather than moved, so that OneServer still holds them when
  // the template reads it.
  page.Databases = copy.Databases;
  page.Snapshots = copy.Snapshots;
  page.OneServer = std::move(copy);
  renderFSDynamic(w, "databases", page);
}

// Looks the database up by its key in the copied state first, then reads its table sizes live. An
// unknown dbid is therefore refused without a query to the instance.
void databasePage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  registerServerPageRecords();
  const std::string key(ps.ByName("server"));
  const std::string dbid(ps.ByName("dbid"));
  auto [wrapper, found] = servers.GetWrapper(key);
  if (!found) {
    renderErrorPage("Invalid Database", "Server Not Found: " + key, w);
    return;
  }
  SqlServer copy = wrapper->CloneSqlServer();
  auto it = copy.Databases.find(dbid);
  if (it == copy.Databases.end()) {
    renderErrorPage("Invalid Database", "Not Found: Server: " + key + "  Database: " + dbid, w);
    return;
  }
  // The query gets the name stored for that entry, not the text from the route.
  activity::TableSizesRead read = getTableSizes(*wrapper, it->second.Name);
  // The visitor sees a short message that tells a failed scan from a failed query; the full error
  // text goes to the log only.
  if (read.err) {
    renderErrorPage("Error Querying Tables",
                    read.scanFailed ? "Scan Error" : "Error querying tables", w);
    WinLogln(read.err->text());
    return;
  }
  DatabasePage page;
  setContext(page, fmt::format("{} - {}", it->second.Name, copy.ServerName));
  // The iterator points into copy, so the title and this field are taken from it before copy is
  // moved away below.
  page.Database = it->second;
  page.Tables = std::move(read.tables);
  page.OneServer = std::move(copy);
  renderFSDynamic(w, "database", page);
}

void serverQueryStats(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  registerServerPageRecords();
  const std::string key(ps.ByName("server"));
  auto [copy, found] = servers.CloneOne(key);
  auto [wrapper, listed] = servers.GetWrapper(key);
  // The copy and the wrapper come from two separate lookups, and the server may be removed between
  // them, so both must have succeeded.
  if (!found || !listed) {
    renderErrorPage("Invalid Server", "Server Not Found: " + key, w);
    return;
  }
  QueryStatsPage page;
  setContext(page, titleOrDefault(copy.ServerName, " - Query Stats - Tolvane"));
  activity::QueryStatsRead read = getQueryStats(*wrapper);  // logs its own failure
  if (read.err) page.Notice = "The query statistics could not be read: " + read.err->text();
  page.QueryStats = std::move(read.rows);
  page.OneServer = std::move(copy);
  renderFSDynamic(w, "queryStats", page);
}

void serverXEPage(ResponseWriter& w, const HttpRequest&, const Params& ps) {
  registerServerPageRecords();
  const std::string key(ps.ByName("server"));
  auto [wrapper, found] = servers.GetWrapper(key);
  if (!found) {
    renderErrorPage("Invalid Server", "Server Not Found: " + key, w);
    return;
  }
  SqlServer copy = wrapper->CloneSqlServer();
  XEPage page;
  setContext(page, titleOrDefault(copy.ServerName, " - Tolvane"));
  // These events are read anew for each view; the one-second sharing applies to the sessions query
  // alone.
  auto events = getXESessions(*wrapper);
  if (events) {
    page.Events = std::move(*events);
  } else {
    spdlog::error("getXESessions: {}", events.error().text());
    page.Notice = "The extended events could not be read: " + events.error().text();
  }
  // Puts the newest events first, and events with equal time stamps keep the order in which they
  // were read. After a failed read the list is empty and the sort does nothing.
  std::stable_sort(page.Events.begin(), page.Events.end(),
                   [](const activity::xEvent& a, const activity::xEvent& b) {
                     return a.TimeStamp > b.TimeStamp;
                   });
  page.OneServer = std::move(copy);
  renderFSDynamic(w, "xe", page);
}

}  // namespace tolvane
