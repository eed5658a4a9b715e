#pragma once
// The web server: its start-up sequence, the route table, the two file
// routes, and the small helpers handlers share (JSON errors, the address of
// the charting scripts).
//
// Page handlers that live in higher layers (the administration pages) are
// plugged into the route table by name with registerPageHandler before the
// server starts; a route whose handler has not been provided answers with
// the error page "Not built yet". The table, its order and the router
// behaviours stay the same either way.
//
// Thread safety: registerPageHandler before launchWebServer/newRouter;
// everything else may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "web/http.h"
#include "web/router.h"

namespace tolvane {

// Starts the web server and serves until the process ends: logs "Launching
// Web Server...", reads the settings (port), builds the router, logs where
// the site can be viewed and listens on all interfaces. A failure to read
// the settings, to find the executable's folder or to listen is logged as
// fatal and ends the process. Runs on the caller's thread.
void launchWebServer();

// Supplies the handler of a named route-table entry ("loginPage",
// "settingsPage", ...). Unknown names are ignored with a log line.
void registerPageHandler(std::string_view name, Handler handler);

// Adds a route beyond the page table (pages that are not part of the
// table, such as the alerts pages); added after the table in order of
// registration. Same timing rule as registerPageHandler.
void registerExtraRoute(std::string_view method, std::string_view pattern, Handler handler);

// The router with the four behaviours, the file routes ("/highcharts/"
// from exeDir/highcharts, "/static/" from the embedded set or, with
// useLocalStatic, from "static/" in the working folder) and the route table
// in order, each route through wrapHTTPErrorHandling.
std::unique_ptr<Router> newRouter(const std::filesystem::path& exeDir, bool useLocalStatic);

// The check every state-changing request passes before its handler (any
// method but GET, HEAD and OPTIONS, and GET /logout): a refused request is
// answered 403 with the error page showing the check's text. Set by the
// administration layer; same timing rule as registerPageHandler. Without
// one, requests go straight to their handlers.
using StateChangeCheck = std::function<Status(const HttpRequest&)>;
void setStateChangeCheck(StateChangeCheck check);

// True for the requests whose handlers only copy from memory under short
// locks (the chart data endpoints): the listener runs them on its network
// thread.
bool runsInline(std::string_view target);

// Passes every call through unchanged.
Handler wrapHTTPErrorHandling(Handler handler);

// The "View the site ..." line for a port (with its trailing blank).
std::string viewSiteLine(int64_t port);

// Where a page loads a charting script from: "/highcharts/" + file when
// exeDir/highcharts/file exists, `fallback` when it does not, "" and the
// error when the check fails.
Result<std::string> getHighchartsURL(std::string_view file, std::string_view fallback);

// The two chart scripts: the charting library and its date adapter. A copy
// in the "highcharts" folder beside the executable takes precedence over the
// one embedded in the executable; pages never load them from another host.
inline constexpr std::string_view kChartCoreFile = "chart.umd.js";
inline constexpr std::string_view kChartCoreFallback = "/static/js/chart.umd.js";
inline constexpr std::string_view kChartAdapterFile = "chartjs-adapter-date-fns.bundle.min.js";
inline constexpr std::string_view kChartAdapterFallback =
    "/static/js/chartjs-adapter-date-fns.bundle.min.js";

// Writes `json` (already encoded with <, >, & escaped, e.g. by JsonWriter)
// followed by a newline with status `code` and the JSON content type.
void JSONError(ResponseWriter& w, std::string_view json, int code);

}  // namespace tolvane
