#pragma once
// The monitored-server administration pages: the server list and the slugs
// list, and the add, edit and delete forms. Every change is written to the
// connections file first and then handed to the live server list, so polling
// follows at once. Reading is open to everyone; saving needs
// settings::CanSave, and every form post has first passed
// settings::checkStateChange (registerAdminPages puts it before every
// state-changing route). A stored password is never placed in a page;
// a stored custom connection string only reaches a caller who may save, and
// then with its password masked.
//
// Handlers keep no state and are thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "config/connections.h"
#include "fleet/server_list.h"
#include "util/error.h"
#include "web/http.h"

namespace tolvane::admin {

// The shared alert-box classes of the administration pages.
inline constexpr std::string_view MessageClassDanger = "bg-danger";
inline constexpr std::string_view MessageClassWarning = "bg-warning";
inline constexpr std::string_view MessageClassSuccess = "bg-success";

// The server form; every field is text.
struct ServerPage {
  std::string FQDN;              // "fqdn"
  std::string FriendlyName;      // "friendlyName"
  std::string Connection;        // "connection": trusted, credential, userpass, custom
  std::string CredentialKey;     // "credentialKey"
  std::string Login;             // "Login"
  std::string Password;          // "Password"
  std::string ConnectionString;  // "ConnectionString"
  std::string Tags;              // "Tags"

  // The first failing check: FQDN (unless custom), credential, login,
  // connection string.
  Status Validate() const;
};

// Decodes posted fields into `out`, matching names without regard to letter
// case. An unknown name fails with "schema: invalid path \"name\"" (several:
// one of them and "(and N other error[s])").
Status decodeServerForm(const std::vector<std::pair<std::string, std::string>>& fields,
                        ServerPage& out);

// Splits an url-encoded body into its fields in order. Fails on a body that
// is not application/x-www-form-urlencoded.
Result<std::vector<std::pair<std::string, std::string>>> postedFields(const HttpRequest& r);

// Unicode case folding of UTF-8 text: names that differ only in letter case
// fold to the same text.
std::string foldCaseUtf8(std::string_view s);

// The form's connection type of a stored entry.
Result<std::string> getAuth(const settings::SQLServer& entry);

// The tags of a form's text: split at ",", trimmed, inner blanks as "-",
// empty parts dropped, order and letter case kept.
std::vector<std::string> tagList(std::string_view text);

// GET /settings/servers and GET /slugs
void serverListPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void slugsPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
// GET and POST /settings/servers/add, /edit/:server, /delete/:server
void serverAddPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void serverEditPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void serverDeletePage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

// Plugs the handlers above into the web server's route table; call once
// before the web server starts.
void registerServerPages();

// How long a successful add or edit waits before it redirects (tests set 0).
void setSaveWaitForTest(int milliseconds);
// Replaces the poll starter of newly added servers (empty: the real one).
void setPollStarterForTest(PollStarter starter);

}  // namespace tolvane::admin
