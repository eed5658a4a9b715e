/*
 * Answers the HTML pages that list, add, edit and delete the SQL Server entries to be polled. The
 * list pages join the stored connections with the live server list, while the form pages run a
 * chain of checks in which a failed one ends by rendering the same template with a message. A
 * valid post changes the connections file first and the live list second, then redirects to the
 * list. A posted body is decoded in two stages: postedFields splits and unescapes it, and
 * decodeServerForm assigns the fields by name. Page objects are local to a request; the save delay
 * and the poll starter are shared between requests and therefore atomic or locked.
 */
#include "admin/servers.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "admin/access.h"
#include "alert/service.h"
#include "config/corvex/corvex.h"
#include "fleet/poll.h"
#include "fleet/server_list.h"
#include "util/log.h"
#include "web/pages.h"
#include "web/render.h"
#include "web/tmpl/value.h"
#include "web/webserver.h"

namespace tolvane::admin {

namespace {

// Atomic because request threads read it while setSaveWaitForTest may store a new value. Zero or
// less skips the wait.
std::atomic<int> saveWaitMs{400};

// Guards the callable held by pollStarter(), which one thread may replace while another copies it.
std::mutex starterMu;
// Hands out a reference to the stored callable, so callers must hold starterMu for as long as they
// use it.
PollStarter& pollStarter() {
  static PollStarter starter = startPollTask;
  return starter;
}
// Returns a copy made under the lock, so the caller can use it after the lock is released even if
// the starter is replaced meanwhile.
PollStarter currentStarter() {
  std::lock_guard lock(starterMu);
  return pollStarter();
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One row of the two list pages.
struct pageRow {
  std::string Key;
  std::string FQDN;
  std::string FriendlyName;
  std::vector<std::string> Tags;
  // How the server is logged in to, as one short text chosen by rows().
  std::string ConnectionDescription;
  std::string CredentialKey;
  std::string Version;
  std::string LinkName;
  // This field and those below it come from the live entry and stay empty for a server that is
  // stored but not in the live list.
  std::string Domain;
  std::string ServerName;
  std::string ProductEdition;
  std::string ProductVersion;
  std::string ProductLevel;
  std::string ProductVersionString;
  Time LastPollTime;
  std::string LastPollError;
  std::string LastPollErrorClean;
  std::string SlugOverride;
  // Empty unless the last poll left an error.
  std::string CSSTableClass;
  std::string URL;
  std::string SlugURL;
};

// The credential as shown: key and name only (the password never leaves).
struct credentialChoice {
  std::string CredentialKey;
  std::string Name;
};

// Derives from Context so that the template sees the shared page fields next to these two lists.
struct listPage : Context {
  std::vector<pageRow> Servers;
  std::vector<credentialChoice> Credentials;
};

struct formPage : Context {
  std::vector<credentialChoice> Credentials;
  ServerPage FormValues;
  // Set by loadEntry from the route; stays empty on the add page.
  std::string ServerKey;
  // Stays false until the early checks have passed, so a page that stops early shows its message
  // without a form.
  bool ShowForm = false;
};

void registerRecords() {
  static std::once_flag once;
  // Page requests can run at the same time; call_once lets one of them register the records and
  // makes the others wait until that is done.
  std::call_once(once, [] {
    registerTemplateRecords();
    // The strings are the names that templates look up. Renaming a member is harmless to them,
    // changing a string is not.
    tmpl::Record<pageRow>("pageRow")
        .field("Key", &pageRow::Key)
        .field("FQDN", &pageRow::FQDN)
        .field("FriendlyName", &pageRow::FriendlyName)
        .field("Tags", &pageRow::Tags)
        .field("ConnectionDescription", &pageRow::ConnectionDescription)
        .field("CredentialKey", &pageRow::CredentialKey)
        .field("Version", &pageRow::Version)
        .field("LinkName", &pageRow::LinkName)
        .field("Domain", &pageRow::Domain)
        .field("ServerName", &pageRow::ServerName)
        .field("ProductEdition", &pageRow::ProductEdition)
        .field("ProductVersion", &pageRow::ProductVersion)
        .field("ProductLevel", &pageRow::ProductLevel)
        .field("ProductVersionString", &pageRow::ProductVersionString)
        .field("LastPollTime", &pageRow::LastPollTime)
        .field("LastPollError", &pageRow::LastPollError)
        .field("LastPollErrorClean", &pageRow::LastPollErrorClean)
        .field("SlugOverride", &pageRow::SlugOverride)
        .field("CSSTableClass", &pageRow::CSSTableClass)
        .field("URL", &pageRow::URL)
        .field("SlugURL", &pageRow::SlugURL);
    tmpl::Record<credentialChoice>("credentialChoice")
        .field("CredentialKey", &credentialChoice::CredentialKey)
        .field("Name", &credentialChoice::Name);
    // Password has no field in this record, so a template cannot print it even when the page
    // object holds a posted one.
    tmpl::Record<ServerPage>("ServerPageForm")
        .field("FQDN", &ServerPage::FQDN)
        .field("FriendlyName", &ServerPage::FriendlyName)
        .field("Connection", &ServerPage::Connection)
        .field("CredentialKey", &ServerPage::CredentialKey)
        .field("Login", &ServerPage::Login)
        .field("ConnectionString", &ServerPage::ConnectionString)
        .field("Tags", &ServerPage::Tags);
    tmpl::Record<listPage>("serverListPage")
        .inherit<Context>()
        .field("Servers", &listPage::Servers)
        .field("Credentials", &listPage::Credentials);
    tmpl::Record<formPage>("serverFormPage")
        .inherit<Context>()
        .field("Credentials", &formPage::Credentials)
        .field("FormValues", &formPage::FormValues)
        .field("ServerKey", &formPage::ServerKey)
        .field("ShowForm", &formPage::ShowForm);
  });
}

std::vector<credentialChoice> choices(const settings::Connections& c) {
  std::vector<credentialChoice> out;
  for (const auto& [key, cred] : c.SQLCredentials) out.push_back({key, cred.Name});
  return out;
}

// A page carries one message: a later call replaces the text and class set earlier.
void danger(Context& page, std::string message) {
  page.Message = std::move(message);
  page.MessageClass = std::string(MessageClassDanger);
}

void render(ResponseWriter& w, std::string_view name, const formPage& page) {
  registerRecords();
  renderFSDynamic(w, name, page);
}

// Last step of a successful change. Add and edit pass wait as true, delete passes false.
void redirectAfterSave(ResponseWriter& w, const HttpRequest& r, bool wait) {
  // The home page shows the changed list at once, not a shared copy, and
  // the alerts name the entries that are there now (an alert of a deleted
  // duplicate entry moves to the one left).
  forgetSharedPages();
  // running() may return null, in which case there is nothing to poke.
  if (auto* alerts = alert::running()) alerts->poke();
  if (wait) {
    // Blocks the thread of this request, by default for at least 400 ms, before the redirect is
    // written.
    if (int ms = saveWaitMs.load(); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  // Status 303 makes the browser fetch the list with GET, so reloading the result does not post
  // the form again.
  httpRedirect(w, r, "/settings/servers", 303);
}

// Any method other than an exact "POST" is treated as a plain view of the page.
bool isPost(const HttpRequest& r) { return r.method == "POST"; }

// Reads and decodes the posted form into `out`; false (with the message set)
// on failure.
bool readForm(const HttpRequest& r, formPage& page, ServerPage& out) {
  auto fields = postedFields(r);
  if (!fields) {
    danger(page, fmt::format("parse form error: {}", fields.error().text()));
    return false;
  }
  // On failure `out` can already hold the known fields. Callers rely on this to show the typed
  // values again next to the message.
  if (auto st = decodeServerForm(*fields, out); !st) {
    danger(page, fmt::format("parse decode error: {}", st.error().text()));
    return false;
  }
  return true;
}

// Whether another configured server than `except` has this friendly name.
bool friendlyNameTaken(const settings::Connections& c, const std::string& name,
                       const std::string& except) {
  // Entries without a friendly name never clash, so several servers may leave it empty.
  if (name.empty()) return false;
  const std::string want = foldCaseUtf8(name);
  for (const auto& [key, s] : c.SQLServers) {
    // Skipping `except` lets an entry keep its own name or change only its letter case. With a
    // stored "prod", a new "Prod" folds to the same text and is taken.
    if (key != except && foldCaseUtf8(s.FriendlyName) == want) return true;
  }
  return false;
}

// Counterpart of tagList for the form: {"prod-usa", "dev"} becomes "prod-usa, dev", which tagList
// splits back into the same two tags.
std::string joinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// Builds one row per stored server and adds the live data where it exists. A server known only to
// the live list gets no row.
std::vector<pageRow> rows(const settings::Connections& c) {
  std::vector<pageRow> out;
  for (const auto& [key, s] : c.SQLServers) {
    pageRow row;
    row.Key = key;
    row.FQDN = s.FQDN;
    row.FriendlyName = s.FriendlyName;
    row.Tags = s.Tags;
    row.LinkName = s.LinkName();
    // Tested in the same order as in getAuth, so the list names the login method that the edit
    // form will select.
    if (s.TrustedConnection) {
      row.ConnectionDescription = "Trusted";
    } else if (!s.CredentialKey.empty()) {
      // A key that no longer matches a stored credential shows as "Cred: Unknown" and does not
      // fail the page.
      auto it = c.SQLCredentials.find(s.CredentialKey);
      row.ConnectionDescription =
          fmt::format("Cred: {}", it == c.SQLCredentials.end() ? "Unknown" : it->second.Name);
    } else if (!s.Login.empty()) {
      row.ConnectionDescription = fmt::format("SQL Login: {}", s.Login);
    } else if (!s.CustomConnectionString.empty()) {
      row.ConnectionDescription = "Conn String";
    } else {
      row.ConnectionDescription = "Unknown";
    }
    // A stored server can be absent here, for instance after adding it to polling failed. Its row
    // then shows the stored columns only.
    if (auto [live, ok] = servers.CloneOne(key); ok) {
      row.Domain = live.Domain;
      row.ServerName = live.ServerName;
      row.ProductEdition = live.ProductEdition;
      row.ProductVersion = live.ProductVersion;
      row.ProductLevel = live.ProductLevel;
      row.LastPollTime = live.LastPollTime;
      row.LastPollError = live.LastPollError;
      row.SlugOverride = live.SlugOverride;
      row.ProductVersionString = live.ProductVersionString(live.ProductVersion);
      row.LastPollErrorClean = live.LastPollErrorClean(45);
      if (!live.LastPollError.empty()) row.CSSTableClass = "alert alert-danger";
      row.URL = live.URL();
      row.SlugURL = live.SlugURL();
    }
    out.push_back(std::move(row));
  }
  return out;
}

void listAny(ResponseWriter& w, std::string_view title, std::string_view templateName) {
  listPage page;
  // Assigns only the Context part of the page and leaves the derived fields as they are; the form
  // pages do the same.
  static_cast<Context&>(page) = getContext(title);
  auto c = settings::ReadConnections();
  // Stays empty when reading fails, so the page still renders, with the error message above empty
  // lists.
  settings::Connections conns;
  if (!c) {
    danger(page, c.error().text());
    WinLogln(c.error().text());
  } else {
    conns = std::move(*c);
  }
  page.Servers = rows(conns);
  page.Credentials = choices(conns);
  registerRecords();
  renderFSDynamic(w, templateName, page);
}

// Steps shared by edit and delete up to the stored entry with plain secrets.
// Returns false (message set) when the page stops early.
bool loadEntry(const HttpRequest& r, const Params& ps, formPage& page, settings::Connections& conns,
               settings::SQLServer& entry) {
  page.ServerKey = ps.ByName("server");
  auto key = settings::parseUUID(page.ServerKey);
  // Besides being parseable, the key must have the length of the parsed result, so a longer or
  // shorter spelling of the same id is refused.
  if (!key || page.ServerKey.size() != key->size()) {
    danger(page, "server key isn't uuid");
    return false;
  }
  // From here on the parsed spelling is used, which matters because later code compares keys as
  // plain text.
  page.ServerKey = *key;
  auto can = settings::CanSave(r);
  // An error counts as not allowed, so saving stays disabled on the page that reports it.
  page.EnableSave = can.value_or(false);
  if (!can) {
    danger(page, fmt::format("can save error: {}", can.error().text()));
    return false;
  }
  auto c = settings::ReadConnections();
  if (!c) {
    danger(page, fmt::format("error reading connection:  {}\n", c.error().text()));
    return false;
  }
  // Kept for the caller: the edit page searches the same snapshot for a clashing friendly name.
  conns = std::move(*c);
  page.Credentials = choices(conns);
  auto got = settings::GetSQLServer(page.ServerKey);
  if (!got) {
    // An unknown key gets its own text, so a deleted server is told apart from a failure to read
    // it.
    if (got.error().is(settings::ErrNotFound())) {
      danger(page, fmt::format("Server '{}' doesn't exist", page.ServerKey));
    } else {
      danger(page, fmt::format("error getting server: {}", got.error().text()));
    }
    return false;
  }
  entry = std::move(*got);
  return true;
}

// Fills the form from a stored entry (never its password) and hides a custom
// connection string from a caller who may not save. False on a stored entry
// with no way to log in.
bool fillForm(const HttpRequest& r, formPage& page, const settings::SQLServer& entry) {
  // A reference, so every assignment below lands in the page itself.
  ServerPage& f = page.FormValues;
  f.FQDN = entry.FQDN;
  f.FriendlyName = entry.FriendlyName;
  f.Tags = joinTags(entry.Tags);
  f.CredentialKey = entry.CredentialKey;
  f.Login = entry.Login;
  // Shown with its password masked; posting the masked text back keeps the
  // stored string.
  f.ConnectionString = corvex::MaskPasswords(entry.CustomConnectionString);
  auto auth = getAuth(entry);
  if (!auth) {
    // Wipes what was filled in above, since `f` refers to the page's own form values.
    f = ServerPage{};
    danger(page, "Invalid connection configuration");
    return false;
  }
  f.Connection = *auth;
  if (!page.EnableSave) {
    // Drops even the masked text, because the rest of a connection string still names the server
    // and the login.
    f.ConnectionString.clear();
    // Only a view gets the hint. A post without the right to save is answered by the caller with
    // its own message.
    if (!isPost(r)) {
      if (!entry.Password.empty()) {
        page.Message = "The password is hidden";
      } else if (!entry.CustomConnectionString.empty()) {
        page.Message = "The connection string is hidden";
      }
      if (!page.Message.empty()) page.MessageClass = std::string(MessageClassWarning);
    }
  }
  return true;
}

}  // namespace

// Uses full case folding, which goes beyond lowercasing: "Straße" and "STRASSE" both become
// "strasse". Malformed UTF-8 is turned into replacement characters rather than reported.
std::string foldCaseUtf8(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

// The checks run in order and the first failure is returned. An unknown connection type passes
// when FQDN is set; the add and edit pages refuse it in their last branch.
Status ServerPage::Validate() const {
  // A custom connection string names its server itself, so FQDN may be empty for that type.
  if (FQDN.empty() && Connection != "custom") {
    return fail("FQDN is required for Trusted and SQL Logins");
  }
  if (Connection == "credential" && CredentialKey.empty())
    return fail("Please choose a credential");
  // An empty password passes here because the edit page takes it to mean that the stored one is
  // kept.
  if (Connection == "userpass" && Login.empty()) {
    return fail("Please enter a login name and password");
  }
  if (Connection == "custom" && ConnectionString.empty()) {
    return fail("Please enter a connection string");
  }
  return {};
}

Status decodeServerForm(const std::vector<std::pair<std::string, std::string>>& fields,
                        ServerPage& out) {
  // Maps each form name to the member it fills. The keys must be lower case, since the posted name
  // is lowered before the lookup.
  static const std::map<std::string, std::string ServerPage::*> byName = {
      {"fqdn", &ServerPage::FQDN},
      {"friendlyname", &ServerPage::FriendlyName},
      {"connection", &ServerPage::Connection},
      {"credentialkey", &ServerPage::CredentialKey},
      {"login", &ServerPage::Login},
      {"password", &ServerPage::Password},
      {"connectionstring", &ServerPage::ConnectionString},
      {"tags", &ServerPage::Tags},
  };
  std::vector<std::string> unknown;
  // Keyed by the name as posted, so a repeated unknown name counts once: "x=1&x=2" gives one
  // error.
  std::map<std::string, bool> seen;
  for (const auto& [name, value] : fields) {
    if (name == settings::FormTokenField) continue;  // checked before the page runs
    auto it = byName.find(lowerAscii(name));
    if (it == byName.end()) {
      if (!seen[name]) unknown.push_back(name);
      seen[name] = true;
      continue;
    }
    // When a known name comes more than once the last value wins: "fqdn=a&FQDN=b" leaves "b".
    out.*(it->second) = value;
  }
  if (unknown.empty()) return {};
  std::string text = fmt::format("schema: invalid path \"{}\"", unknown.front());
  // The first unknown name is spelled out and the rest are counted: with x, y and z unknown the
  // text names x and adds "(and 2 other errors)".
  if (unknown.size() == 2) text += " (and 1 other error)";
  if (unknown.size() > 2) text += fmt::format(" (and {} other errors)", unknown.size() - 1);
  return fail(text);
}

Result<std::vector<std::pair<std::string, std::string>>> postedFields(const HttpRequest& r) {
  std::string type = lowerAscii(r.headers.get("Content-Type"));
  // Cuts off parameters such as a charset. Without a ";" find returns npos and substr keeps the
  // whole text.
  type = std::string(trimBlanks(type.substr(0, type.find(';'))));
  // An empty type is accepted and the body is read as a form.
  if (!type.empty() && type != "application/x-www-form-urlencoded") {
    return fail("request Content-Type isn't application/x-www-form-urlencoded");
  }
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view body = r.body;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    // The npos test ends the loop: npos + 1 wraps to 0, which would hand back the same body
    // forever.
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    // Skips empty parts, as in "a=1&&b=2" or after a trailing "&".
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    // A part without "=" is a name with an empty value. Only the first "=" separates, so a value
    // may contain more of them.
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    for (std::string_view piece : {k, v}) {
      for (size_t i = 0; i < piece.size(); ++i) {
        if (piece[i] != '%') continue;
        // Both digits must lie inside this piece. "%4" at the end fails on the length, "%zz" on
        // the digits, and the message quotes up to three characters from the "%" on.
        if (i + 2 >= piece.size() || !std::isxdigit(static_cast<unsigned char>(piece[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(piece[i + 2]))) {
          return fail(fmt::format("invalid URL escape \"{}\"", piece.substr(i, 3)));
        }
      }
    }
    // Unescaping comes after the split, so an escaped "&" or "=" stays part of the name or value.
    out.emplace_back(queryUnescape(k), queryUnescape(v));
  }
  return out;
}

// The order decides when several login fields are set, which is why the edit page clears those of
// the methods not chosen.
Result<std::string> getAuth(const settings::SQLServer& entry) {
  if (entry.TrustedConnection) return std::string("trusted");
  if (!entry.CredentialKey.empty()) return std::string("credential");
  if (!entry.Login.empty()) return std::string("userpass");
  if (!entry.CustomConnectionString.empty()) return std::string("custom");
  return fail("Invalid authorization configuration");
}

// Traced on " prod usa , ,dev": the parts trim to "prod usa", "" and "dev", and the result is
// "prod-usa" and "dev".
std::vector<std::string> tagList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = text.find(',');
    std::string t(trimBlanks(text.substr(0, comma)));
    for (char& ch : t) {
      // Replaces space by space, so two inner spaces become two dashes. Trimming ran first, so
      // blanks at the ends leave none.
      if (ch == ' ') ch = '-';
    }
    if (!t.empty()) out.push_back(std::move(t));
    // Must come before remove_prefix: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void serverListPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  listAny(w, "SQL Servers", "settings-server-list");
}

void slugsPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  listAny(w, "Slugs", "slugs");
}

// A GET shows an empty form. A POST passes through the right to save, decoding, the name check and
// Validate before anything is written.
void serverAddPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  formPage page;
  static_cast<Context&>(page) = getContext("SQL Server - Add");
  page.FormToken = settings::formToken(r, w).value_or("");
  constexpr std::string_view tmpl = "settings-server-add";
  // Preselects a type on a fresh form only; a post brings its own.
  if (!isPost(r)) page.FormValues.Connection = "trusted";
  auto can = settings::CanSave(r);
  page.EnableSave = can.value_or(false);
  if (!can) {
    danger(page, fmt::format("can save error: {}", can.error().text()));
    return render(w, tmpl, page);
  }
  auto c = settings::ReadConnections();
  if (!c) {
    danger(page, fmt::format("error reading connection:  {}\n", c.error().text()));
    return render(w, tmpl, page);
  }
  page.Credentials = choices(*c);
  // Set before the post is read, so a refused post shows the form again with the typed values.
  page.ShowForm = true;
  if (!isPost(r)) return render(w, tmpl, page);
  if (!page.EnableSave) {
    const std::string text = "server (add): post but can't save";
    GLOBAL_RINGLOG.Enqueue(text);
    danger(page, text);
    return render(w, tmpl, page);
  }
  if (!readForm(r, page, page.FormValues)) return render(w, tmpl, page);
  const ServerPage& f = page.FormValues;
  if (friendlyNameTaken(*c, f.FriendlyName, "")) {
    danger(page, fmt::format("A SQL Server named '{}' already exists", f.FriendlyName));
    return render(w, tmpl, page);
  }
  if (auto st = f.Validate(); !st) {
    danger(page, st.error().text());
    return render(w, tmpl, page);
  }
  // Only the fields of the chosen type are copied. Text left in the boxes of another type is not
  // stored.
  settings::SQLServer entry;
  entry.FQDN = f.FQDN;
  entry.FriendlyName = f.FriendlyName;
  entry.Tags = tagList(f.Tags);
  if (f.Connection == "custom") {
    entry.CustomConnectionString = f.ConnectionString;
  } else if (f.Connection == "trusted") {
    entry.TrustedConnection = true;
  } else if (f.Connection == "userpass") {
    entry.Login = f.Login;
    entry.Password = f.Password;
  } else if (f.Connection == "credential") {
    entry.CredentialKey = f.CredentialKey;
  } else {
    danger(page, fmt::format("Invalid conenction type: {}", f.Connection));
    return render(w, tmpl, page);
  }
  // Writes the file and yields the new key, which the live list needs in the next step.
  auto key = settings::AddSQLServer(entry);
  if (!key) {
    danger(page, fmt::format("error saving server: {}", key.error().text()));
    return render(w, tmpl, page);
  }
  entry.ServerKey = *key;
  // The entry is already stored at this point, so a failure here leaves it in the file although
  // the page reports an error.
  if (auto st = servers.AddFromSettings(*key, entry, currentStarter()); !st) {
    danger(page, fmt::format("error adding to polling: {}", st.error().text()));
    return render(w, tmpl, page);
  }
  redirectAfterSave(w, r, true);
}

// Changes a stored entry. The form is first filled from the stored values and, on a post,
// overwritten with the typed ones.
void serverEditPage(ResponseWriter& w, const HttpRequest& r, const Params& ps) {
  formPage page;
  static_cast<Context&>(page) = getContext("SQL Server - Edit");
  page.FormToken = settings::formToken(r, w).value_or("");
  constexpr std::string_view tmpl = "settings-server-edit";
  settings::Connections conns;
  settings::SQLServer entry;
  if (!loadEntry(r, ps, page, conns, entry)) return render(w, tmpl, page);
  auto can = settings::CanSave(r);
  page.EnableSave = can.value_or(false);
  if (!can) {
    danger(page, fmt::format("can save error: {}", can.error().text()));
    return render(w, tmpl, page);
  }
  if (!fillForm(r, page, entry)) return render(w, tmpl, page);
  page.ShowForm = true;
  if (!isPost(r)) return render(w, tmpl, page);
  if (!page.EnableSave) {
    danger(page, "Save not allowed");
    return render(w, tmpl, page);
  }
  // The posted password is used only for the change below; the page never
  // shows it back.
  ServerPage posted;
  const bool decoded = readForm(r, page, posted);
  // `f` is the copy that may be shown and `posted` alone keeps the password. Showing `posted`
  // instead would put the password into the page object.
  ServerPage f = posted;
  f.Password.clear();
  if (!decoded) {
    page.FormValues = f;
    return render(w, tmpl, page);
  }
  page.FormValues = f;
  if (auto st = f.Validate(); !st) {
    danger(page, st.error().text());
    return render(w, tmpl, page);
  }
  // Uses the snapshot from loadEntry and leaves out the entry's own key.
  if (friendlyNameTaken(conns, f.FriendlyName, page.ServerKey)) {
    danger(page, fmt::format("A SQL Server named '{}' already exists", f.FriendlyName));
    return render(w, tmpl, page);
  }
  // A stored password goes only to the peer it was typed for: a new
  // address or login needs it typed again, and an edited connection string
  // must spell its password out.
  if (f.Connection == "userpass" && !entry.Password.empty() && posted.Password.empty() &&
      (!equalFold(f.FQDN, entry.FQDN) || f.Login != entry.Login)) {
    // The address is compared without regard to letter case, the login exactly. The rule applies
    // only while a password is stored and the box was left empty.
    danger(page, "enter the password again for the new address");
    return render(w, tmpl, page);
  }
  // True when the text came back exactly as fillForm showed it, for example with "PWD=*****"
  // unchanged.
  const bool keepsConnectionString =
      !entry.CustomConnectionString.empty() &&
      f.ConnectionString == corvex::MaskPasswords(entry.CustomConnectionString);
  if (f.Connection == "custom" && !keepsConnectionString &&
      f.ConnectionString.find(corvex::kPasswordMask) != std::string::npos) {
    // Without this stop the mask itself would be stored as the password.
    danger(page, "enter the password of the changed connection string again in place of " +
                     std::string(corvex::kPasswordMask));
    return render(w, tmpl, page);
  }
  // The changes go onto the stored entry rather than a new one, so what the form does not cover
  // keeps its value.
  entry.FQDN = f.FQDN;
  entry.FriendlyName = f.FriendlyName;
  entry.Tags = tagList(f.Tags);
  // Each branch clears the fields of the other login methods. A leftover one could outrank the
  // choice, since getAuth returns the first that is set.
  if (f.Connection == "custom") {
    entry.TrustedConnection = false;
    entry.CredentialKey.clear();
    entry.Login.clear();
    entry.Password.clear();
    if (!keepsConnectionString) entry.CustomConnectionString = f.ConnectionString;
  } else if (f.Connection == "trusted") {
    entry.TrustedConnection = true;
    entry.CredentialKey.clear();
    entry.Login.clear();
    entry.Password.clear();
    entry.CustomConnectionString.clear();
  } else if (f.Connection == "userpass") {
    entry.TrustedConnection = false;
    entry.CredentialKey.clear();
    entry.CustomConnectionString.clear();
    entry.Login = f.Login;
    // An empty box keeps the stored password; the check above has made sure that address and login
    // are still the same.
    if (!posted.Password.empty()) entry.Password = posted.Password;
  } else if (f.Connection == "credential") {
    entry.TrustedConnection = false;
    entry.CredentialKey = f.CredentialKey;
    entry.Login.clear();
    entry.Password.clear();
    entry.CustomConnectionString.clear();
  } else {
    danger(page, "Invalid authentication (server edit page)");
    return render(w, tmpl, page);
  }
  // Copied before SaveSQLServer receives the entry, so the live list gets the plain secrets
  // whatever the save does to its argument.
  settings::SQLServer plain = entry;
  if (auto st = settings::SaveSQLServer(page.ServerKey, entry); !st) {
    danger(page, fmt::format("save error: {}", st.error().text()));
    return render(w, tmpl, page);
  }
  // The file already holds the new values here, so an error means that only the live list was not
  // updated.
  if (auto st = servers.UpdateFromSettings(page.ServerKey, plain); !st) {
    danger(page, fmt::format("error updating to polling: {}", st.error().text()));
    return render(w, tmpl, page);
  }
  redirectAfterSave(w, r, true);
}

// A GET shows the entry for confirmation. A POST deletes by the key from the route and reads no
// form fields.
void serverDeletePage(ResponseWriter& w, const HttpRequest& r, const Params& ps) {
  formPage page;
  static_cast<Context&>(page) = getContext("SQL Server - Delete");
  page.FormToken = settings::formToken(r, w).value_or("");
  constexpr std::string_view tmpl = "settings-server-delete";
  settings::Connections conns;
  settings::SQLServer entry;
  if (!loadEntry(r, ps, page, conns, entry)) return render(w, tmpl, page);
  if (!fillForm(r, page, entry)) return render(w, tmpl, page);
  page.ShowForm = true;
  if (!isPost(r)) return render(w, tmpl, page);
  if (!page.EnableSave) {
    danger(page, "Save not allowed");
    return render(w, tmpl, page);
  }
  // The file goes first: if that fails, the live list is untouched and polling goes on.
  if (auto st = settings::DeleteSQLServer(page.ServerKey); !st) {
    danger(page, fmt::format("Delete error: {}", st.error().text()));
    return render(w, tmpl, page);
  }
  // Fails for a key that is not in the live list, by which time the stored entry is already gone.
  if (auto st = servers.Delete(page.ServerKey); !st) {
    danger(page, fmt::format("error deleting from polling: {}", st.error().text()));
    return render(w, tmpl, page);
  }
  redirectAfterSave(w, r, false);
}

// The strings are the names under which the route table finds the handlers, so both sides must
// change together.
void registerServerPages() {
  registerPageHandler("serverListPage", serverListPage);
  registerPageHandler("slugsPage", slugsPage);
  registerPageHandler("serverAddPage", serverAddPage);
  registerPageHandler("serverEditPage", serverEditPage);
  registerPageHandler("serverDeletePage", serverDeletePage);
}

void setSaveWaitForTest(int milliseconds) { saveWaitMs.store(milliseconds); }

void setPollStarterForTest(PollStarter starter) {
  std::lock_guard lock(starterMu);
  // An empty starter restores startPollTask, so the stored callable is not left empty.
  pollStarter() = starter ? std::move(starter) : PollStarter(startPollTask);
}

}  // namespace tolvane::admin
