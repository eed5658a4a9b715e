#pragma once
// Page rendering: the common page context every page record begins with,
// the error banner, and the renderers that run the layout `base` around one
// page template from the web file set.
//
// A page whose data is more than the context derives from Context and
// registers its record for templates once, before the first render:
//
//   struct ServerPage : Context { std::vector<Session> Sessions; };
//   tmpl::Record<ServerPage>("ServerPage").inherit<Context>()
//       .field("Sessions", &ServerPage::Sessions);
//   ...
//   renderFSDynamic(w, "server", page);
//
// (call registerTemplateRecords() before registering a derived record so
// that Context's own fields exist to inherit). The parsed layout + page set
// of each template name is kept and reused while both file texts stay the
// same; any number of requests render at once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/sql_server.h"
#include "fleet/tags.h"
#include "util/app_config.h"
#include "util/time.h"
#include "web/http.h"
#include "web/tmpl/value.h"

namespace tolvane {

// One entry of the error banner.
struct PollError {
  std::string FriendlyName;
  std::string InstanceName;
  std::string Error;     // shown, shortened
  std::string ErrorRaw;  // the tooltip
  Time LastPollTime;
};

// Fleet totals (computed by getTotal, web/pages.h).
struct TotalLine {
  int64_t Count = 0;
  int64_t MachineCount = 0;
  int64_t DataSizeKB = 0;
  int64_t LogSizeKB = 0;
  diskio::VirtualFileStats DiskIO;
  int64_t SQLPerSecond = 0;
  int64_t SQLServerMemoryKB = 0;
  int64_t PhysicalMemoryKB = 0;
  int64_t MemoryCapKB = 0;
  int CPUCount = 0;
  int Databases = 0;
  int CoreUsageFactor = 0;
  float CoresUsedSQL = 0;
  float CoresUsedOther = 0;

  // The engines' share of the fleet's cores in percent: the cores they use
  // over all cores (each server's CPU weighted by its core count); 0
  // without cores.
  double SQLCPUPercent() const {
    return CPUCount > 0 ? 100.0 * static_cast<double>(CoresUsedSQL) / CPUCount : 0;
  }
};

// The common page context.
struct Context {
  std::string Title;
  std::vector<SqlServer> Servers;
  std::optional<SqlServer> OneServer;
  std::map<std::string, PollError> ErrorList;
  std::shared_ptr<const tagMap> TagList;  // the published tag map (never changed)
  std::string SelectedTag;
  appConfig AppConfig;
  ::tolvane::TotalLine TotalLine;
  std::string Message;
  std::string MessageClass;
  bool EnableSave = false;
  // The anti-forgery token a page's saving forms carry (settings::formToken).
  std::string FormToken;
};

// Registers Context, PollError, TotalLine, SqlServer and the records they
// hold with the template engine. Idempotent and thread-safe.
void registerTemplateRecords();

// Title, ErrorList, TagList and AppConfig filled; everything else empty.
Context getContext(std::string_view title);

// The error banner: servers whose last poll failed, and availability
// groups in trouble, by key in ascending order.
std::map<std::string, PollError> getServerErrorList();
// The banner from copies of the whole server list already taken.
std::map<std::string, PollError> serverErrorList(const std::vector<SqlServer>& copies);

// Renders layout + page template `templateName` for a page record bound
// with tmpl::ref, status 200. A page that cannot be prepared or executed
// sends none of its output: the answer is 500 with the error page.
void renderValue(ResponseWriter& w, std::string_view templateName, const tmpl::Value& record);

// Renders a page whose record is a plain Context.
void renderFS(ResponseWriter& w, std::string_view templateName, const Context& ctx);

// Renders a page whose record derives from Context.
template <class Page>
void renderFSDynamic(ResponseWriter& w, std::string_view templateName, const Page& page) {
  renderValue(w, templateName, tmpl::ref(page));
}

// The error page: the common context for `title` plus `message`, status 200.
void renderErrorPage(std::string_view title, std::string_view message, ResponseWriter& w);

}  // namespace tolvane
