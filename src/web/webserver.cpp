/*
 * Builds the site's router from a constant table of named routes and runs the HTTP server on it.
 * Other code first stores handlers, extra routes and a state-change check in one mutex-guarded
 * registry; newRouter then copies that registry, resolves each table name to a handler and wraps
 * the routes that change state. Since the router works from that copy, whatever is registered
 * later does not reach it. launchWebServer ties this together: settings, page records, router,
 * listener, then serving until the process ends.
 */
#include "web/webserver.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "config/settings.h"
#include "util/app_config.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/paths.h"
#include "web/chart_api.h"
#include "web/metrics.h"
#include "web/pages.h"
#include "web/render.h"
#include "web/reports.h"
#include "web/server.h"
#include "web/server_pages.h"
#include "web/static_files.h"

namespace tolvane {

namespace {

// One row of the route table. The views point at string literals, which live as long as the
// program, so rows can be constexpr and copied freely.
struct RouteEntry {
  std::string_view method;
  std::string_view pattern;
  // A lookup key, not a function: newRouter resolves it when the router is built. Several rows may
  // share one key, as "/ag" and "/ag/json" both do with "agPage", and then they get the same
  // handler.
  std::string_view handler;
  // Queries the monitored instance while the page is built: runs on the
  // bounded pool for slow handlers.
  bool slow = false;
};

// The route table, in registration order.
constexpr std::array<RouteEntry, 52> kRoutes{{
    {"GET", "/", "Home"},
    {"GET", "/infographic", "infoGraphicPage"},
    {"GET", "/tag/:tag", "tagPage"},
    {"GET", "/user-tags", "userTagPage"},
    {"GET", "/auto-tags", "systemTagPage"},
    {"GET", "/log", "logPage"},
    {"GET", "/info", "infoPage"},
    {"GET", "/about", "aboutPage"},
    {"GET", "/versions", "versionPage"},
    {"GET", "/versions/csv", "versionPageCSV"},
    {"GET", "/usage", "usagePage"},
    {"GET", "/usage/csv", "usagePageCSV"},
    {"GET", "/snapshots", "snapshotList"},
    {"GET", "/snapshots/json", "snapshotList"},
    {"GET", "/slugs", "slugsPage"},
    {"GET", "/server/:server", "serverPage", true},
    {"GET", "/server/:server/waits", "ServerWaitPage"},
    {"GET", "/server/:server/raw", "serverRawPage"},
    {"GET", "/server/:server/json", "serverJSONPage"},
    {"GET", "/server/:server/databases", "serverDatabasesPage"},
    {"GET", "/server/:server/databasesx/:dbid", "databasePage", true},
    {"GET", "/server/:server/qs", "serverQueryStats", true},
    {"GET", "/server/:server/xe", "serverXEPage", true},
    {"GET", "/api/cpu/:server", "ApiCpu"},
    {"GET", "/api/disk/:server", "ApiDisk"},
    {"GET", "/api/waits/:server", "APIServerWaits"},
    {"GET", "/dashboard/*servers", "dashboardPage"},
    {"GET", "/mirroring", "mirroredDatabasesPage"},
    {"GET", "/ag", "agPage"},
    {"GET", "/ag/json", "agPage"},
    {"GET", "/backups", "allBackupsPage"},
    {"GET", "/backups/json", "allBackupsPage"},
    {"GET", "/login", "loginPage"},
    {"POST", "/login", "loginPage"},
    {"GET", "/logout", "logoutPage"},
    {"GET", "/polling", "pollingPage"},
    {"GET", "/settings", "settingsPage"},
    {"POST", "/settings", "settingsPage"},
    {"GET", "/settings/credentials", "credentialListPage"},
    {"GET", "/settings/credentials/add", "credentialAddPage"},
    {"POST", "/settings/credentials/add", "credentialAddPage"},
    {"GET", "/settings/credentials/edit/:credential", "credentialEditPage"},
    {"POST", "/settings/credentials/edit/:credential", "credentialEditPage"},
    {"GET", "/settings/credentials/delete/:credential", "credentialDeletePage"},
    {"POST", "/settings/credentials/delete/:credential", "credentialDeletePage"},
    {"GET", "/settings/servers", "serverListPage"},
    {"GET", "/settings/servers/add", "serverAddPage"},
    {"POST", "/settings/servers/add", "serverAddPage"},
    {"GET", "/settings/servers/edit/:server", "serverEditPage"},
    {"POST", "/settings/servers/edit/:server", "serverEditPage"},
    {"GET", "/settings/servers/delete/:server", "serverDeletePage"},
    {"POST", "/settings/servers/delete/:server", "serverDeletePage"},
}};

// What has been registered so far; mu guards the other members. The transparent comparator
// std::less<> lets newRouter look up a string_view key without building a std::string.
struct HandlerRegistry {
  std::mutex mu;
  std::map<std::string, Handler, std::less<>> handlers;
  struct Extra {
    std::string method, pattern;
    Handler handler;
  };
  // A vector, so registration order is kept and duplicates are not filtered here.
  std::vector<Extra> extras;
  StateChangeCheck stateChangeCheck;
};

// The static is created on first call, and C++ makes that thread-safe, so registration also works
// from code that runs before main.
HandlerRegistry& registry() {
  static HandlerRegistry r;
  return r;
}

// The handlers this module provides itself.
Handler builtinHandler(std::string_view name) {
  // The names must match the handler column of kRoutes exactly, case included. A name missing here
  // yields an empty Handler, which newRouter tests for before falling back to the placeholder
  // page.
  if (name == "Home") return Home;
  if (name == "tagPage") return tagPage;
  if (name == "userTagPage") return userTagPage;
  if (name == "systemTagPage") return systemTagPage;
  if (name == "infoGraphicPage") return infoGraphicPage;
  if (name == "dashboardPage") return dashboardPage;
  if (name == "serverPage") return serverPage;
  if (name == "ServerWaitPage") return ServerWaitPage;
  if (name == "serverRawPage") return serverRawPage;
  if (name == "serverJSONPage") return serverJSONPage;
  if (name == "serverDatabasesPage") return serverDatabasesPage;
  if (name == "databasePage") return databasePage;
  if (name == "serverQueryStats") return serverQueryStats;
  if (name == "serverXEPage") return serverXEPage;
  if (name == "ApiCpu") return ApiCpu;
  if (name == "ApiDisk") return ApiDisk;
  if (name == "APIServerWaits") return APIServerWaits;
  if (name == "allBackupsPage") return allBackupsPage;
  if (name == "agPage") return agPage;
  if (name == "mirroredDatabasesPage") return mirroredDatabasesPage;
  if (name == "snapshotList") return snapshotList;
  if (name == "versionPage") return versionPage;
  if (name == "versionPageCSV") return versionPageCSV;
  if (name == "usagePage") return usagePage;
  if (name == "usagePageCSV") return usagePageCSV;
  return nullptr;
}

// The lambda keeps its own copy of the name, because it outlives this call and a captured view
// would depend on the caller's storage.
Handler notBuiltYet(std::string_view name) {
  return [name = std::string(name)](ResponseWriter& w, const HttpRequest&, const Params&) {
    renderErrorPage("Not built yet", "This page (" + name + ") is not built yet.", w);
  };
}

}  // namespace

void registerPageHandler(std::string_view name, Handler handler) {
  // A name is accepted only if some row of the table uses it; otherwise the handler would be
  // stored and never looked up. The table is constant, so this scan needs no lock.
  bool known = false;
  for (const auto& r : kRoutes) known = known || r.handler == name;
  if (!known) {
    spdlog::warn("registerPageHandler: no route uses {}", name);
    return;
  }
  std::lock_guard lock(registry().mu);
  // Registering the same name again replaces the earlier handler: the last one wins.
  registry().handlers[std::string(name)] = std::move(handler);
}

void registerExtraRoute(std::string_view method, std::string_view pattern, Handler handler) {
  std::lock_guard lock(registry().mu);
  registry().extras.push_back({std::string(method), std::string(pattern), std::move(handler)});
}

void setStateChangeCheck(StateChangeCheck check) {
  std::lock_guard lock(registry().mu);
  registry().stateChangeCheck = std::move(check);
}

namespace {

// Every route that changes state (any method but GET, HEAD and OPTIONS,
// and the logout route) passes the check before its handler.
Handler guarded(std::string_view method, std::string_view pattern, Handler handler,
                const StateChangeCheck& check) {
  // Decided from the registered method and pattern, not from the request's path. GET "/settings"
  // gives false and POST "/settings" gives true; GET "/logout" gives true because of its pattern,
  // although its method alone would not.
  const bool changesState =
      (method != "GET" && method != "HEAD" && method != "OPTIONS") || pattern == "/logout";
  // Chosen once, while the router is built: a route that needs no check gets its handler back
  // unwrapped and pays nothing per request. An empty check must be caught here, since calling an
  // empty std::function throws.
  if (!changesState || !check) return handler;
  return [handler = std::move(handler), check](ResponseWriter& w, const HttpRequest& r,
                                               const Params& ps) {
    // On refusal the wrapped handler never runs. The reason goes to the log with method and path,
    // and the 403 is set before the page is written, because an HTTP status precedes the body.
    if (auto st = check(r); !st) {
      GLOBAL_RINGLOG.Enqueue(fmt::format("{} {}: {}", r.method, r.path, st.error().text()));
      w.writeHeader(403);
      return renderErrorPage("Refused", st.error().text(), w);
    }
    handler(w, r, ps);
  };
}

}  // namespace

// The prefixes end in a slash and mirror the "/api/.../:server" rows of kRoutes: "/api/cpu/db1"
// matches, "/api/cpu" does not. Anything added here runs on the network thread, so a handler that
// blocks would hold up other connections.
bool runsInline(std::string_view target) {
  return target.starts_with("/api/cpu/") || target.starts_with("/api/disk/") ||
         target.starts_with("/api/waits/");
}

Handler wrapHTTPErrorHandling(Handler handler) {
  // Nothing to add: the handler itself, without a second call layer.
  return handler;
}

std::unique_ptr<Router> newRouter(const std::filesystem::path& exeDir, bool useLocalStatic) {
  auto router = std::make_unique<Router>();
  router->RedirectTrailingSlash = true;
  router->RedirectFixedPath = true;
  router->HandleMethodNotAllowed = true;
  router->HandleOPTIONS = true;

  // The file routes go straight to the router, without the registry or guarded.
  router->GET("/highcharts/*filepath", fileServer(diskFS(exeDir / "highcharts")));
  router->GET("/static/*filepath",
              fileServer(useLocalStatic ? localStaticFS("static") : embeddedFS()));

  // Local copies, taken under the lock in one step so that the three belong together. The lock is
  // released before the routes are built.
  std::map<std::string, Handler, std::less<>> provided;
  std::vector<HandlerRegistry::Extra> extras;
  StateChangeCheck check;
  {
    std::lock_guard lock(registry().mu);
    provided = registry().handlers;
    extras = registry().extras;
    check = registry().stateChangeCheck;
  }
  for (const auto& r : kRoutes) {
    Handler h;
    // A registered handler takes precedence over the built-in one of the same name. "loginPage"
    // has no built-in, so without a registration it ends at notBuiltYet.
    if (auto it = provided.find(r.handler); it != provided.end()) {
      h = it->second;
    } else if (Handler b = builtinHandler(r.handler)) {
      h = std::move(b);
    } else {
      h = notBuiltYet(r.handler);
    }
    router->Handle(r.method, r.pattern,
                   wrapHTTPErrorHandling(guarded(r.method, r.pattern, std::move(h), check)),
                   r.slow);
  }
  // Beyond the page table: the Prometheus endpoint.
  router->GET("/metrics", wrapHTTPErrorHandling(metrics::metricsPage));
  // Extra routes get the same state-change check as the table. The handlers are moved out of the
  // local copy, so the registry keeps its own and newRouter can be called again.
  for (auto& e : extras)
    router->Handle(
        e.method, e.pattern,
        wrapHTTPErrorHandling(guarded(e.method, e.pattern, std::move(e.handler), check)));
  return router;
}

std::string viewSiteLine(int64_t port) {
  if (port == 80) return "View the site at http://localhost ";
  return fmt::format("View the site on http://localhost:{} ", port);
}

void launchWebServer() {
  failure::Guard([] {
    WinLogln("Launching Web Server...");
    auto cfg = settings::ReadConfig();
    // The code below dereferences cfg, so it relies on logFatal not returning; the same holds for
    // dir.
    if (!cfg) {
      WinLogln("readconfig", cfg.error());
      logFatal(cfg.error().text());
    }
    const appConfig page = getGlobalConfig();
    if (page.EnableProfiler) {
      WinLogln("Profiler not available in this build (no runtime profiling view) ");
    }
    auto dir = exeDir();
    if (!dir) logFatal(dir.error().text());
    registerTemplateRecords();
    registerFleetPageRecords();
    registerServerPageRecords();
    std::unique_ptr<Router> router = newRouter(*dir, page.UseLocalStatic);

    // Kept at 64 bits for the range check before listening. The narrowed copy in opts cannot serve
    // for that: 70000 would become 4464 there and look valid.
    const int64_t port = cfg->Port;
    // Logged before listening, whether or not the listener then starts.
    WinLogln(viewSiteLine(port));

    HttpServerOptions opts;
    opts.port = static_cast<uint16_t>(port);
    opts.maxConnectionsPerClient = static_cast<int>(cfg->MaxConnectionsPerClient);
    opts.runInline = runsInline;
    // A plain pointer suffices for the callbacks: router is declared before server, so it is
    // destroyed after it.
    const Router* rt = router.get();
    opts.isSlow = [rt](std::string_view m, std::string_view p) { return rt->isSlow(m, p); };
    opts.takesBody = [rt](std::string_view m, std::string_view p) { return rt->takesBody(m, p); };
    HttpServer server(
        [rt](ResponseWriter& w, const HttpRequest& r) {
          rt->ServeHTTP(w, r);
          // Counted after the handler has run, because the response status is known only then.
          metrics::countRequest(r.path, w.status());
        },
        opts);
    // With a port outside 1 to 65535 listen() is not called, and the failure takes the same path
    // as a failed listen.
    Status st = (port < 1 || port > 65535)
                    ? Status(fail(fmt::format("listen tcp :{}: invalid port", port)))
                    : server.listen();
    if (!st) {
      WinLogln(st.error().text());
      logFatal("LaunchWebServer => " + st.error().text());
    }
    server.run();
    // Reached only if run() returns, which is treated as fatal too.
    logFatal("LaunchWebServer => server stopped");
  });
}

Result<std::string> getHighchartsURL(std::string_view file, std::string_view fallback) {
  auto dir = exeDir();
  if (!dir) return fail(dir.error());
  // The file looked up here is the one newRouter serves under "/highcharts/", provided both use
  // the same executable folder.
  const std::filesystem::path p = *dir / "highcharts" / std::string(file);
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return "/highcharts/" + std::string(file);
  // ENOTDIR covers a "highcharts" that exists but is not a folder; it counts as absent. Other
  // failures, such as denied access, are returned as errors instead of being hidden by the
  // fallback.
  if (errno == ENOENT || errno == ENOTDIR) return std::string(fallback);
  return fail(fmt::format("stat {}: {}", p.string(), std::strerror(errno)));
}

void JSONError(ResponseWriter& w, std::string_view json, int code) {
  httpWriteError(w, "application/json; charset=utf-8", json, code);
}

}  // namespace tolvane
