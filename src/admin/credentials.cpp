/*
 * Serves the pages that list, add, edit and delete the shared SQL Server logins kept in the
 * connections settings. Each form handler fills a page record, asks whether the caller may save,
 * and renders the form with a message at the first check that fails. A successful add or delete
 * redirects to the list, while a successful edit renders its own form again with the new values.
 * The connections are read anew for each request that needs them, and a stored credential is cut
 * down to key, name and login before it enters a page record. The template records are registered
 * once, on the first render.
 */
#include "admin/credentials.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "admin/access.h"
#include "admin/servers.h"
#include "config/connections.h"
#include "util/log.h"
#include "web/render.h"
#include "web/tmpl/value.h"
#include "web/webserver.h"

namespace tolvane::admin {

namespace {

// A credential as shown: never its password.
struct credentialRow {
  // Filled from Key(), the same text by which a server entry refers to its credential.
  std::string CredentialKey;
  std::string Name;
  std::string Login;
};

struct credentialListRecord : Context {
  std::vector<credentialRow> Credentials;  // ascending by key text
};

// Shared by the add, edit and delete pages. Add leaves its own three fields at their defaults, so
// a refused post gets no typed values back.
struct credentialFormRecord : Context {
  credentialRow Credential;
  // Taken from the request path and set even if no such credential exists, so that the message can
  // name it.
  std::string CredentialKey;
  // Turns true once the credential has been found; before that, edit and delete show their message
  // without a form.
  bool ShowForm = false;
};

// render calls this for each page, possibly from several threads at once. call_once runs the
// registration a single time and makes the other callers wait until it is done.
void registerRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerTemplateRecords();
    tmpl::Record<credentialRow>("credentialRow")
        .field("CredentialKey", &credentialRow::CredentialKey)
        .field("Name", &credentialRow::Name)
        .field("Login", &credentialRow::Login);
    tmpl::Record<credentialListRecord>("credentialListPage")
        .inherit<Context>()
        .field("Credentials", &credentialListRecord::Credentials);
    tmpl::Record<credentialFormRecord>("credentialFormPage")
        .inherit<Context>()
        .field("Credential", &credentialFormRecord::Credential)
        .field("CredentialKey", &credentialFormRecord::CredentialKey)
        .field("ShowForm", &credentialFormRecord::ShowForm);
  });
}

// Leaves the password behind. The braces fill credentialRow in declaration order, and as its
// members are all strings, reordering them would mix up the values without a compile error.
credentialRow shown(const settings::SQLCredential& c) { return {c.Key(), c.Name, c.Login}; }

void danger(Context& page, std::string message) {
  page.Message = std::move(message);
  page.MessageClass = std::string(MessageClassDanger);
}

// Shows an error and adds it to the event ring.
void dangerLogged(Context& page, std::string message) {
  // Has to come before the move below, after which message may no longer hold its text.
  GLOBAL_RINGLOG.Enqueue(message);
  danger(page, std::move(message));
}

// A template, so that the record's full type reaches the renderer and is not cut down to its
// Context part. Registration comes first because the page is read through its record.
template <typename Page>
void render(ResponseWriter& w, std::string_view name, const Page& page) {
  registerRecords();
  renderFSDynamic(w, name, page);
}

bool isPost(const HttpRequest& r) { return r.method == "POST"; }

// The three fields of a posted credential form (first value of each).
struct credentialForm {
  // A field missing from the post stays empty, so the handlers treat it like one left blank.
  std::string Name;
  std::string Login;
  std::string Password;
};

// Passes on the parse error if the body can't be decoded, as with "%zz". Names must match in exact
// case, and unknown fields are skipped.
Result<credentialForm> readCredentialForm(const HttpRequest& r) {
  auto fields = postedFields(r);
  if (!fields) return fail(fields.error());
  credentialForm out;
  // Flags rather than a test for empty text, so that an empty first value counts too: with login=
  // met before login=x, Login stays empty.
  bool name = false, login = false, password = false;
  for (const auto& [k, v] : *fields) {
    if (k == "credentialName" && !name) {
      out.Name = v;
      name = true;
    } else if (k == "login" && !login) {
      out.Login = v;
      login = true;
    } else if (k == "password" && !password) {
      out.Password = v;
      password = true;
    }
  }
  return out;
}

// Compares case-folded names, so "DBA Login" clashes with "dba login". It scans the whole map,
// which is keyed by credential key, and also finds the credential being edited; the edit page has
// to rule that out itself.
bool nameTaken(const settings::Connections& c, const std::string& name) {
  const std::string want = foldCaseUtf8(name);
  for (const auto& [key, cred] : c.SQLCredentials) {
    if (foldCaseUtf8(cred.Name) == want) return true;
  }
  return false;
}

}  // namespace

void credentialListPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  credentialListRecord page;
  static_cast<Context&>(page) = getContext("Credentials");
  auto c = settings::ReadConnections();
  if (!c) {
    danger(page, c.error().text());
    WinLogln(c.error().text());
  } else {
    for (const auto& [key, cred] : c->SQLCredentials) page.Credentials.push_back(shown(cred));
  }
  render(w, "settings-credentials-list", page);
}

void credentialAddPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  credentialFormRecord page;
  static_cast<Context&>(page) = getContext("Credentials - Add");
  page.FormToken = settings::formToken(r, w).value_or("");
  constexpr std::string_view tmpl = "settings-credentials-add";
  // Three outcomes: an error ends the request with a message, false still shows the form but with
  // saving disabled, and true lets a post go on.
  auto can = settings::CanSave(r);
  if (!can) {
    danger(page, fmt::format("can save error: {}", can.error().text()));
    page.EnableSave = false;
    return render(w, tmpl, page);
  }
  page.EnableSave = *can;
  if (!isPost(r)) return render(w, tmpl, page);
  // The disabled button binds only the browser. A post can arrive all the same, so the answer is
  // enforced here, before the form is parsed.
  if (!page.EnableSave) {
    dangerLogged(page, "credential: post but can't save");
    return render(w, tmpl, page);
  }
  auto form = readCredentialForm(r);
  if (!form) {
    dangerLogged(page, fmt::format("error parsing form: {}", form.error().text()));
    return render(w, tmpl, page);
  }
  auto c = settings::ReadConnections();
  if (!c) {
    dangerLogged(page, fmt::format("readConnections: {}", c.error().text()));
    return render(w, tmpl, page);
  }
  // Unlike on the edit page, the password is required, since there is no stored one to keep. Input
  // mistakes are shown but not added to the event ring.
  if (form->Name.empty() || form->Login.empty() || form->Password.empty()) {
    danger(page, "All fields must have a value");
    return render(w, tmpl, page);
  }
  if (nameTaken(*c, form->Name)) {
    danger(page, fmt::format("A credential named '{}' already exists", form->Name));
    return render(w, tmpl, page);
  }
  if (auto key = settings::AddSQLCredential(form->Name, form->Login, form->Password); !key) {
    danger(page, fmt::format("error saving settings: {}", key.error().text()));
    return render(w, tmpl, page);
  }
  // Status 303 makes the browser fetch the list with GET, so reloading that page does not post the
  // form again.
  httpRedirect(w, r, "/settings/credentials", 303);
}

void credentialEditPage(ResponseWriter& w, const HttpRequest& r, const Params& ps) {
  credentialFormRecord page;
  static_cast<Context&>(page) = getContext("Credentials - Edit");
  page.FormToken = settings::formToken(r, w).value_or("");
  constexpr std::string_view tmpl = "settings-credentials-edit";
  page.CredentialKey = ps.ByName("credential");
  auto can = settings::CanSave(r);
  page.EnableSave = can.value_or(false);
  if (!can) {
    danger(page, fmt::format("cansave: {}", can.error().text()));
    return render(w, tmpl, page);
  }
  auto c = settings::ReadConnections();
  if (!c) {
    dangerLogged(page, fmt::format("readConnections: {}", c.error().text()));
    return render(w, tmpl, page);
  }
  // Looked up before the method is tested, so GET and POST answer an unknown key alike.
  auto it = c->SQLCredentials.find(page.CredentialKey);
  if (it == c->SQLCredentials.end()) {
    danger(page, fmt::format("Credential '{}' doesn't exist", page.CredentialKey));
    return render(w, tmpl, page);
  }
  // Refers into the map held by c, so c must stay alive and unchanged until the last use of stored
  // below.
  const settings::SQLCredential& stored = it->second;
  page.Credential = shown(stored);
  page.ShowForm = true;
  if (!isPost(r)) return render(w, tmpl, page);
  if (!page.EnableSave) {
    dangerLogged(page, "credential: post but can't save");
    return render(w, tmpl, page);
  }
  auto form = readCredentialForm(r);
  if (!form) {
    dangerLogged(page, fmt::format("error parsing form: {}", form.error().text()));
    return render(w, tmpl, page);
  }
  if (form->Name.empty() || form->Login.empty()) {
    danger(page, "Name and Login must have values");
    return render(w, tmpl, page);
  }
  // A change of letter case alone is no clash with the credential itself.
  if (foldCaseUtf8(form->Name) != foldCaseUtf8(stored.Name) && nameTaken(*c, form->Name)) {
    danger(page, fmt::format("A credential named '{}' already exists", form->Name));
    return render(w, tmpl, page);
  }
  settings::SQLCredential changed;
  // The unchanged key makes the save replace this entry, and servers that refer to it keep their
  // link.
  changed.CredentialKey = stored.CredentialKey;
  changed.Name = form->Name;
  changed.Login = form->Login;
  changed.Password = form->Password;  // empty keeps the stored password
  if (auto st = settings::SaveSQLCredential(changed); !st) {
    danger(page, fmt::format("Error saving: {}", st.error().text()));
    return render(w, tmpl, page);
  }
  // This page is rendered again without a redirect, so the values set before the save are brought
  // up to date here. After a failed save it still shows the stored ones.
  page.Credential.Name = changed.Name;
  page.Credential.Login = changed.Login;
  page.Message = fmt::format("Credential '{}' saved", stored.Key());
  page.MessageClass = std::string(MessageClassSuccess);
  render(w, tmpl, page);
}

void credentialDeletePage(ResponseWriter& w, const HttpRequest& r, const Params& ps) {
  credentialFormRecord page;
  static_cast<Context&>(page) = getContext("Credentials - Edit");
  page.FormToken = settings::formToken(r, w).value_or("");
  constexpr std::string_view tmpl = "settings-credentials-delete";
  page.CredentialKey = ps.ByName("credential");
  auto can = settings::CanSave(r);
  if (!can) {
    danger(page, fmt::format("can save error: {}", can.error().text()));
    page.EnableSave = false;
    return render(w, tmpl, page);
  }
  page.EnableSave = *can;
  auto c = settings::ReadConnections();
  if (!c) {
    dangerLogged(page, fmt::format("readConnections: {}", c.error().text()));
    page.EnableSave = false;
    return render(w, tmpl, page);
  }
  auto it = c->SQLCredentials.find(page.CredentialKey);
  if (it == c->SQLCredentials.end()) {
    danger(page, fmt::format("Credential '{}' doesn't exist", page.CredentialKey));
    page.EnableSave = false;
    return render(w, tmpl, page);
  }
  page.Credential = shown(it->second);
  page.ShowForm = true;
  // Counted for GET as well, so the page can disable its button up front. Two servers with this
  // key give used = 2 and the text "used by 2 server(s)".
  int used = 0;
  for (const auto& [key, s] : c->SQLServers) {
    if (s.CredentialKey == it->second.Key()) ++used;
  }
  // Stands before the method test, so a post is turned away here too and does not delete a login
  // that servers still refer to.
  if (used > 0) {
    page.EnableSave = false;
    danger(page, fmt::format("This credential is used by {} server(s)", used));
    return render(w, tmpl, page);
  }
  if (!isPost(r)) return render(w, tmpl, page);
  if (!page.EnableSave) {
    dangerLogged(page, "credential (delete): post but can't save");
    return render(w, tmpl, page);
  }
  if (auto st = settings::DeleteSQLCredential(page.CredentialKey); !st) {
    danger(page, fmt::format("Delete error: {}", st.error().text()));
    return render(w, tmpl, page);
  }
  httpRedirect(w, r, "/settings/credentials", 303);
}

// The strings are the names under which the route table knows these handlers, so they have to
// agree with it.
void registerCredentialPages() {
  registerPageHandler("credentialListPage", credentialListPage);
  registerPageHandler("credentialAddPage", credentialAddPage);
  registerPageHandler("credentialEditPage", credentialEditPage);
  registerPageHandler("credentialDeletePage", credentialDeletePage);
}

}  // namespace tolvane::admin
