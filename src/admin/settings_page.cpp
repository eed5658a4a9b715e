/*
 * Serves the settings form and handles its post: the stored configuration is read, shown, overlaid
 * with the posted fields and saved. settingsPage fills a single page record step by step, and each
 * way out renders that record, so values accepted before an error stay visible beside the message.
 * Nothing is saved until the posted fields have passed their checks. The small helpers turn text
 * into numbers and name lists, and lists back into text.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "admin/access.h"
#include "admin/admin.h"
#include "config/settings.h"
#include "fleet/poll.h"
#include "util/app_config.h"
#include "util/log.h"
#include "web/render.h"
#include "web/tmpl/value.h"

namespace tolvane::admin {

namespace {

// What the template can read besides the Context fields. A new member also needs its own field
// line in render.
struct SettingsPageData : Context {
  int64_t Pollers = 0;
  int64_t Port = 0;
  std::string SecurityPolicy;
  int64_t BackupHours = 0;
  int64_t LogBackupMinutes = 0;
  std::string HomePageURL;
  std::string AdminDomainGroup;
  std::string DirectoryDomains;  // as typed: names separated by commas or blanks
  std::string PublicNames;
  std::string ProxyHeader;
};

void render(ResponseWriter& w, const SettingsPageData& page) {
  // The registration is shared by the whole process, so call_once runs it for the first page only,
  // even when several requests arrive together.
  static std::once_flag once;
  std::call_once(once, [] {
    registerTemplateRecords();
    tmpl::Record<SettingsPageData>("SettingsPage")
        .inherit<Context>()
        .field("Pollers", &SettingsPageData::Pollers)
        .field("Port", &SettingsPageData::Port)
        .field("SecurityPolicy", &SettingsPageData::SecurityPolicy)
        .field("BackupHours", &SettingsPageData::BackupHours)
        .field("LogBackupMinutes", &SettingsPageData::LogBackupMinutes)
        .field("HomePageURL", &SettingsPageData::HomePageURL)
        .field("AdminDomainGroup", &SettingsPageData::AdminDomainGroup)
        .field("DirectoryDomains", &SettingsPageData::DirectoryDomains)
        .field("PublicNames", &SettingsPageData::PublicNames)
        .field("ProxyHeader", &SettingsPageData::ProxyHeader);
  });
  renderFSDynamic(w, "settings", page);
}

// The result can be fed to splitNames again, since comma and blank are both separators there: a
// stored list shown in the form and posted unchanged gives the same names.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Host names separated by commas or blanks, in lower case; false (with the
// offending name) when one is not a host name.
bool splitNames(std::string_view text, std::vector<std::string>& out, std::string& bad) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of(", \t\r\n", i);
    // When no separator is left, npos as the length takes the rest of the text.
    std::string name(text.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? text.size() : end + 1;
    // Separators in a row leave empty pieces, which are skipped: "A.example,, b.example" gives
    // a.example and b.example.
    if (name.empty()) continue;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // One trailing dot is dropped, so "db.example." and "db.example" count as the same name.
    if (name.ends_with('.')) name.pop_back();
    if (!settings::isHostName(name)) {
      // On this way out the list holds just the names before the bad one, so a caller must not
      // save it.
      bad = name;
      return false;
    }
    // Compared after lower-casing and dot removal, so a repeated name keeps its first place and
    // later ones are dropped.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return true;
}

void show(SettingsPageData& page, const settings::AppConfig& c) {
  page.Pollers = c.PollWorkers;
  page.Port = c.Port;
  page.SecurityPolicy = c.SecurityPolicy;
  page.BackupHours = c.BackupAlertHours;
  page.LogBackupMinutes = c.LogBackupAlertMinutes;
  page.HomePageURL = c.HomePageURL;
  page.AdminDomainGroup = c.AdminDomainGroup;
  page.DirectoryDomains = joinNames(c.DirectoryDomains);
  page.PublicNames = joinNames(c.PublicNames);
  page.ProxyHeader = c.ProxyHeader;
}

// A base-10 integer with an optional sign and nothing else.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars does not accept a leading plus, so it is taken off here.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || (s.front() != '-' && (s.front() < '0' || s.front() > '9'))) return false;
  if (s.front() == '-' && (s.size() < 2 || s[1] < '0' || s[1] > '9')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: the error code catches numbers too large for int64_t, and the end
  // pointer catches trailing text, so "80x" is refused although 80 was read.
  return ec == std::errc() && end == s.data() + s.size();
}

// The result is a view into the caller's characters, so it must be copied before that text goes
// away. Text made of blanks alone gives an empty view.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void settingsPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  SettingsPageData page;
  // Replaces the whole Context part, so it has to come before the token and message fields are
  // set.
  static_cast<Context&>(page) = getContext("Settings");
  page.FormToken = settings::formToken(r, w).value_or("");
  page.MessageClass = "bg-success";
  // Ends the request with an error: it renders the page as filled so far, and callers return right
  // after it.
  auto danger = [&](std::string message) {
    page.Message = std::move(message);
    page.MessageClass = "bg-danger";
    render(w, page);
  };

  auto canSave = settings::CanSave(r);
  page.EnableSave = canSave.value_or(false);
  if (!canSave) return danger("can save error: " + canSave.error().text());

  settings::AppConfig cfg;
  auto read = settings::ReadConfig(cfg);
  // Filled in before the read is checked, so the error page too shows whatever cfg holds.
  show(page, cfg);
  if (!read) return danger("readconfig error: " + read.error().text());
  // Any method other than POST just shows the stored values.
  if (r.method != "POST") return render(w, page);

  // A post can arrive without the form having offered a save button, so the right to save is
  // enforced here as well.
  if (!page.EnableSave) {
    const std::string refused = "settings: post but can't save";
    GLOBAL_RINGLOG.Enqueue(refused);
    return danger(refused);
  }
  auto form = parseForm(r);
  if (!form) return danger("parse form error: " + form.error().text());

  int64_t port = 0;
  const std::string portText = form->postValue("port");
  if (!parseInt(portText, port)) return danger("non-numeric port: " + portText);
  // The number is checked before it is assigned, so an error page shows the stored port and not
  // the refused one. The other numeric fields work the same way.
  if (port < 1 || port > 65535) return danger("port should be 1 to 65535");
  cfg.Port = page.Port = port;

  std::string home(trimBlanks(form->postValue("homePage")));
  if (home.empty()) home = "/";
  cfg.HomePageURL = page.HomePageURL = home;

  int64_t hours = 0;
  const std::string hoursText = form->postValue("backupHours");
  if (!parseInt(hoursText, hours)) return danger("non-numeric backupHours: " + hoursText);
  if (hours < 0) return danger("Please enter a positive number of hours");
  cfg.BackupAlertHours = page.BackupHours = hours;

  int64_t minutes = 0;
  const std::string minutesText = form->postValue("logMinutes");
  if (!parseInt(minutesText, minutes)) return danger("non-numeric logMinutes: " + minutesText);
  if (minutes < 0) return danger("Please enter a positive number of minutes");
  cfg.LogBackupAlertMinutes = page.LogBackupMinutes = minutes;

  int64_t pollers = 0;
  if (!parseInt(form->value("pollWorkers"), pollers)) {
    return danger("non-numeric pollers: " + form->postValue("pollWorkers"));
  }
  if (pollers < 0 || pollers > 1000) return danger("Pollers should be between 0 and 1000");
  // Only the page takes the number here; cfg and the pool get it once the remaining fields have
  // passed.
  page.Pollers = pollers;

  const std::string policy = form->value("securityPolicy");
  if (policy != settings::kSecurityPolicyOpen && policy != settings::kSecurityPolicyLocalhost) {
    return danger("Invalid security policy");
  }
  cfg.SecurityPolicy = page.SecurityPolicy = policy;

  cfg.AdminDomainGroup = page.AdminDomainGroup =
      std::string(trimBlanks(form->postValue("adminGroup")));

  // A field the post leaves out keeps its stored value.
  std::string bad;
  if (form->post.contains("directoryDomains")) {
    // The raw text goes to the page first, so a refused list comes back as typed. An accepted one
    // is then replaced by its normal form: "A.example b.example" is shown as "a.example,
    // b.example".
    page.DirectoryDomains = form->postValue("directoryDomains");
    if (!splitNames(page.DirectoryDomains, cfg.DirectoryDomains, bad)) {
      return danger("Directory Domains: \"" + bad + "\" is not a domain name");
    }
    page.DirectoryDomains = joinNames(cfg.DirectoryDomains);
  }
  if (form->post.contains("publicNames")) {
    page.PublicNames = form->postValue("publicNames");
    if (!splitNames(page.PublicNames, cfg.PublicNames, bad)) {
      return danger("Public Names: \"" + bad + "\" is not a host name");
    }
    page.PublicNames = joinNames(cfg.PublicNames);
  }
  if (form->post.contains("proxyHeader")) {
    const std::string proxy = form->postValue("proxyHeader");
    // Empty is a valid choice and is stored as such; any other value must equal one of the two
    // constants exactly.
    if (!proxy.empty() && proxy != settings::kProxyHeaderForwardedFor &&
        proxy != settings::kProxyHeaderRealIp) {
      return danger("Invalid proxy header");
    }
    cfg.ProxyHeader = page.ProxyHeader = proxy;
  }

  cfg.PollWorkers = pollers;
  // The range check above keeps the number within 0 to 1000, so the cast to int loses nothing.
  globalPool.Resize(static_cast<int>(pollers));

  if (auto st = cfg.Save(); !st) {
    page.Message = st.error().text();
    page.MessageClass = "bg-danger";
  } else {
    page.Message = "Settings saved";
    page.MessageClass = "bg-success";
  }
  {
    // The in-memory configuration is shared between requests, so it is changed under the exclusive
    // lock, which the inner block releases before the page is rendered.
    std::unique_lock lock(globalConfig.mu);
    globalConfig.config.HomePageURL = home;
  }
  // The page's context was made before this change, so its own copy of the address is updated as
  // well.
  page.AppConfig.HomePageURL = home;
  render(w, page);
}

}  // namespace tolvane::admin
