/*
 * Serves the admin login and logout pages, with the form parsing and attempt throttling they rely
 * on. A login POST passes through parseForm, ad::ParseName and LoginThrottle::admit before
 * ad::Validate sees the password. admit counts the attempt as a failure in advance and succeeded
 * removes that count once the password is accepted, so the two calls belong together. For an
 * administrator the session is started on the server first and written to the cookie second. The
 * throttle is shared by the whole process behind a mutex, while page and form data belong to one
 * request.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "admin/access.h"
#include "admin/ad/ad.h"
#include "admin/admin.h"
#include "config/settings.h"
#include "util/log.h"
#include "web/render.h"
#include "web/tmpl/value.h"
#include "web/webserver.h"

namespace tolvane::admin {

namespace {

struct LoginPageData : Context {
  std::string Error;
  std::string SetUp;  // why directory login cannot be used yet
  std::vector<std::string> DirectoryDomains;
  ad::User User;
  bool LoggedIn = false;
};

// Requests may render at the same time, so call_once makes the registration happen a single time.
// The shared records go in first because LoginPage inherits the Context fields.
void registerLoginRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerTemplateRecords();
    tmpl::Record<ad::User>("User")
        .field("Account", &ad::User::Account)
        .field("Name", &ad::User::Name)
        .field("Admin", &ad::User::Admin);
    tmpl::Record<LoginPageData>("LoginPage")
        .inherit<Context>()
        .field("Error", &LoginPageData::Error)
        .field("SetUp", &LoginPageData::SetUp)
        .field("DirectoryDomains", &LoginPageData::DirectoryDomains)
        .field("User", &LoginPageData::User)
        .field("LoggedIn", &LoginPageData::LoggedIn);
  });
}

// Returns -1 for a character that is not a hex digit, which lets the caller test for a negative
// number.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one key or value of a form: '+' becomes a space and %XX one byte. For "%2F" the digits
// are 2 and 15, and 2 * 16 + 15 = 47 is '/'.
Result<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // The bounds test comes before the reads, so an escape cut off at the end, such as "%4",
      // yields -1 and is reported as an error.
      int hi = i + 2 < s.size() ? hexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at '&' and at the first '=' before decoding, so an escaped %26 or %3D stays inside its
// value. "a=1&&b" gives a the value "1" and b an empty one; repeated keys keep their values in
// order. On an error, out may already hold the pairs before the bad one.
Status parseQuery(std::string_view text,
                  std::map<std::string, std::vector<std::string>, std::less<>>& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = formUnescape(pair.substr(0, eq));
    if (!key) return fail(key.error());
    auto value = formUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!value) return fail(value.error());
    out[*key].push_back(std::move(*value));
  }
  return {};
}

// The account name as a log shows it: quoted, control characters escaped.
std::string quotedName(std::string_view s) {
  // The replace handler matters because a name can hold invalid UTF-8, on which dump would throw
  // by default.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void render(ResponseWriter& w, const LoginPageData& page) {
  registerLoginRecords();
  renderFSDynamic(w, "login-get", page);
}

// Ends a session on the server and deletes its cookie; false (with the
// page's error set) when either fails.
bool endSession(ResponseWriter& w, const HttpRequest& r, const settings::Session& session,
                LoginPageData& page) {
  // The server side goes first: if it fails, the cookie is left as it was and the user can try
  // again.
  if (auto st = settings::endSession(session); !st) {
    page.Error = wrap("session.end", st.error()).text();
    GLOBAL_RINGLOG.Enqueue(page.Error);
    return false;
  }
  settings::Session gone = session;
  // A negative age is what marks the cookie for deletion. The session is passed as const, so the
  // change is made on a copy.
  gone.MaxAge = -1;
  if (auto st = settings::saveSession(r, w, gone); !st) {
    page.Error = wrap("session.save", st.error()).text();
    GLOBAL_RINGLOG.Enqueue(page.Error);
    return false;
  }
  return true;
}

}  // namespace

// Looks at the body's fields alone. A missing key and an empty value both give "".
std::string Form::postValue(std::string_view key) const {
  auto it = post.find(key);
  return it == post.end() || it->second.empty() ? "" : it->second.front();
}

// Looks at body and query together; for a key present in both, the body's value wins because
// parseForm puts it first.
std::string Form::value(std::string_view key) const {
  auto it = all.find(key);
  return it == all.end() || it->second.empty() ? "" : it->second.front();
}

// Reads the body for POST, PUT and PATCH, and the query for every method. With a=1 in the body and
// a=2 in the query, post holds 1 for a, and all holds 1 then 2.
Result<Form> parseForm(const HttpRequest& r) {
  Form f;
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string type = lower(r.headers.get("Content-Type"));
    // Cuts off parameters: "application/x-www-form-urlencoded ; charset=utf-8" loses the part from
    // ';' on, then the trailing space.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    // A body without a type is refused by the next test, while an empty body without a type is
    // accepted as an empty form.
    if (type.empty() && !r.body.empty()) type = "application/octet-stream";
    if (!type.empty() && type != "application/x-www-form-urlencoded") {
      return fail("request Content-Type isn't application/x-www-form-urlencoded");
    }
    if (auto st = parseQuery(r.body, f.post); !st) return fail(st.error());
  }
  f.all = f.post;
  std::map<std::string, std::vector<std::string>, std::less<>> query;
  if (auto st = parseQuery(r.rawQuery, query); !st) return fail(st.error());
  for (auto& [k, vs] : query) {
    auto& dst = f.all[k];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  return f;
}

int64_t LoginThrottle::waitSeconds(const std::string& key, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  return waitLocked(key, now);
}

// The caller must hold mu_; admit relies on this to check and count under one lock. The delay
// doubles with each failure from kFreeFailures on: 1 second at the limit, 2 at one more, 4 at two
// more, up to kMaxDelay.
int64_t LoginThrottle::waitLocked(const std::string& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.failures < kFreeFailures) return 0;
  // The limit of 20 keeps the shift below in range however many failures are counted.
  const int over = std::min(it->second.failures - kFreeFailures, 20);
  const auto delay =
      std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << over), kMaxDelay);
  const auto until = it->second.last + delay;
  if (now >= until) return 0;
  // Rounds up, so 0.3 seconds left is reported as 1 and never as 0, which would mean that no wait
  // is needed.
  return std::chrono::ceil<std::chrono::seconds>(until - now).count();
}

// Returns 0 when the attempt may go ahead, or the longest wait among the keys. A refused attempt
// changes no entry, so it does not lengthen the delay. An admitted one is counted under the same
// lock, before its outcome is known, so parallel attempts cannot all pass on the same old count.
int64_t LoginThrottle::admit(const std::vector<std::string>& keys, Clock::time_point now) {
  std::lock_guard lock(mu_);
  int64_t wait = 0;
  for (const auto& key : keys) wait = std::max(wait, waitLocked(key, now));
  if (wait > 0) return wait;
  forgetOld(now);
  for (const auto& key : keys) {
    Entry& e = entries_[key];
    e.failures = std::min(e.failures + 1, 1000);
    e.last = now;
  }
  return 0;
}

void LoginThrottle::succeeded(const std::vector<std::string>& keys) {
  std::lock_guard lock(mu_);
  for (const auto& key : keys) entries_.erase(key);
}

// Needs mu_ held. Below 5000 entries it does nothing; from there on it drops those idle for over
// 24 hours, and at 10000 or more it also removes the oldest until 9999 remain. admit calls it
// before adding its keys.
void LoginThrottle::forgetOld(Clock::time_point now) {
  // Bounded: old entries go first; an address flood cannot grow the table
  // without limit.
  constexpr size_t kMaxEntries = 10000;
  if (entries_.size() < kMaxEntries / 2) return;
  std::erase_if(entries_,
                [&](const auto& kv) { return now - kv.second.last > std::chrono::hours(24); });
  while (entries_.size() >= kMaxEntries) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    entries_.erase(oldest);
  }
}

// The counts live in this one object in memory, so they are shared by all requests and start empty
// when the program does.
LoginThrottle& loginThrottle() {
  static LoginThrottle t;
  return t;
}

void loginPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  LoginPageData page;
  // Assigns just the Context part; the login fields keep their initial values.
  static_cast<Context&>(page) = getContext("Login");
  if (auto token = settings::formToken(r, w)) page.FormToken = std::move(*token);

  auto cfg = settings::ReadConfig();
  if (!cfg) {
    page.Error = wrap("settings.readconfig", cfg.error()).text();
    GLOBAL_RINGLOG.Enqueue(page.Error);
    return render(w, page);
  }
  page.DirectoryDomains = cfg->DirectoryDomains;
  if (cfg->DirectoryDomains.empty()) page.SetUp = std::string(ad::kNoDomainsText);

  auto session = settings::GetSession(r);
  if (!session) {
    page.Error = wrap("getsession", session.error()).text();
    GLOBAL_RINGLOG.Enqueue(page.Error);
    return render(w, page);
  }
  // Filled in before the method is looked at, so error pages after a POST show the current user
  // too.
  if (!session->IsNew) {
    page.LoggedIn = true;
    page.User.Account = session->text("account");
    page.User.Name = session->text("name");
    page.User.Admin = session->flag("admin");
  }
  if (r.method != "POST") return render(w, page);

  auto form = parseForm(r);
  if (!form) {
    page.Error = wrap("error parsing form", form.error()).text();
    GLOBAL_RINGLOG.Enqueue(page.Error);
    return render(w, page);
  }

  if (form->value("submit") == "logout") {
    if (!endSession(w, r, *session, page)) return render(w, page);
    return httpRedirect(w, r, "/login", 302);
  }

  const std::string userName = form->value("userName");
  std::string user, domain;
  // A malformed name returns here, before the throttle, and is not counted as an attempt.
  if (auto st = ad::ParseName(userName, user, domain); !st) {
    page.Error = wrap("ad.parsename", st.error()).text();
    return render(w, page);
  }

  // Guessing is slowed per client address and per account at an address,
  // so that a stranger elsewhere cannot lock an administrator out.
  const std::string client = settings::IPFromRequest(r, cfg->ProxyHeader).value_or(r.remoteAddr);
  const std::vector<std::string> keys = {"address:" + client,
                                         "account:" + lower(userName) + "|" + client};
  // Must come before ad::Validate: a refused attempt then never reaches the directory.
  if (const int64_t wait = loginThrottle().admit(keys, LoginThrottle::Clock::now()); wait > 0) {
    page.Error = fmt::format("too many failed logins: try again in {} seconds", wait);
    WinLogln("login refused for", quotedName(userName), "from", client + ":", "too many failures");
    return render(w, page);
  }

  auto u =
      ad::Validate(userName, form->value("password"), cfg->AdminDomainGroup, cfg->DirectoryDomains);
  if (!u) {
    WinLogln("login failed for", quotedName(userName), "from", client + ":", u.error());
    page.Error = wrap("ad.userhasgroup", u.error()).text();
    return render(w, page);
  }
  // Takes back the count made by admit. This happens before the group check, so a correct password
  // counts as a success even for a user who is not an administrator.
  loginThrottle().succeeded(keys);

  if (!u->Admin) {
    page.Error = "User is NOT in group: " + cfg->AdminDomainGroup;
    return render(w, page);
  }
  // A fresh session: a cookie issued before this login ends with it.
  if (!session->IsNew) (void)settings::endSession(*session);
  settings::Session s;
  s.MaxAge = settings::kSessionMaxAge.count();
  s.Values["account"] = u->Account;
  s.Values["name"] = u->Name;
  s.Values["admin"] = true;
  // The cookie is written only when the server has recorded the session; if either step fails, the
  // page shows the error instead of redirecting.
  Status saved = settings::startSession(s);
  if (saved) saved = settings::saveSession(r, w, s);
  if (!saved) {
    page.Error = wrap("session.save", saved.error()).text();
    return render(w, page);
  }
  WinLogln("login:", quotedName(u->Account), "from", client, "logged in as administrator");
  // Redirecting after the POST means that reloading the page does not send the password again.
  httpRedirect(w, r, "/login", 302);
}

// Redirects to the login page whatever happens; failures go to the ring log, and page serves only
// to carry the error text out of endSession.
void logoutPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  auto session = settings::GetSession(r);
  if (!session) {
    GLOBAL_RINGLOG.Enqueue(wrap("logout: getsession", session.error()).text());
    return httpRedirect(w, r, "/login", 302);
  }
  LoginPageData page;
  if (!session->IsNew && !endSession(w, r, *session, page)) {
    GLOBAL_RINGLOG.Enqueue("logout: " + page.Error);
  }
  httpRedirect(w, r, "/login", 302);
}

void registerAdminPages() {
  registerPageHandler("loginPage", loginPage);
  registerPageHandler("logoutPage", logoutPage);
  registerPageHandler("settingsPage", settingsPage);
  setStateChangeCheck(settings::checkStateChange);
}

}  // namespace tolvane::admin
