#pragma once
// The status pages that show how the monitor itself is doing: what is being
// polled (/polling), the application event ring (/log), process, network and
// request details (/info) and version, start time and memory (/about).
//
// They live beside the access code because the information page shows the
// client address and save permission as the access policy decides them.
// Handlers only read copies (server records, event ring, page configuration)
// and are thread-safe. registerStatusPages plugs them into the route table;
// call it once before the web server starts.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/sql_server.h"
#include "util/time.h"
#include "web/http.h"

namespace tolvane::admin {

// One row of the polling page.
struct poll {
  std::string MapKey;
  std::string URL;
  std::string DisplayName;
  std::string Domain;
  std::string ServerName;
  std::string CSSClass;  // "alert alert-danger" when the last poll failed or no answer comes
  bool IsPolling = false;
  Time PollStart;
  Duration PollDuration{0};  // while polling: the running poll's age at `now`
  Time LastPollTime;
  std::string LastPollError;
  std::string LastPollErrorClean;  // shortened to 45 bytes
};

// The polling page rows of server copies at `now`, in the copies' order; a
// server whose poll has gone unanswered too long (fleet/no_answer.h) shows
// "no answer for N s" as its error.
std::vector<poll> pollRows(const std::vector<SqlServer>& copies, Time now);

// Memory sizes in decimal units: "9 B", "1.5 kB", "12 MB".
std::string memoryText(uint64_t bytes);
// "2006-01-02 15:04:05 MST (3d)": the local time of `start` and the
// short duration from it to `now`.
std::string startedText(Time start, Time now);
// A request header's value as the information page shows it: the values of
// Cookie and of the authorization headers are replaced by "(hidden)" (for a
// cookie its name stays; for an authorization its scheme).
std::string shownHeaderValue(std::string_view name, std::string_view value);

// The rows of the information page for request `r`, by name.
std::map<std::string, std::string> infoValues(const HttpRequest& r);
// The rows of the about page, by name.
std::map<std::string, std::string> aboutValues();

void pollingPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void logPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void infoPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void aboutPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

void registerStatusPages();

}  // namespace tolvane::admin
