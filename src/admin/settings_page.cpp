/*
 * Serves the settings form and applies what is posted to it. Each request starts from a fresh page
 * that is filled with the shared context, then the save permission, then the stored configuration.
 * A POST goes on through the permission, origin and field checks, and the first one that fails
 * renders the page with an error message and ends the request. Accepted values are put on the page
 * as they pass, but the poll pool, the stored settings and the shared configuration are touched
 * only after the last check.
 */
#include <fmt/format.h>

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

struct SettingsPageData : Context {
  int64_t Pollers = 0;
  int64_t Port = 0;
  std::string SecurityPolicy;
  int64_t BackupHours = 0;
  int64_t LogBackupMinutes = 0;
  std::string HomePageURL;
  std::string AdminDomainGroup;
};

// The record is registered on the first render and reused by later ones; call_once makes
// concurrent first requests wait until it is complete. A new page field needs its own entry here
// to be known by name.
void render(ResponseWriter& w, const SettingsPageData& page) {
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
        .field("AdminDomainGroup", &SettingsPageData::AdminDomainGroup);
  });
  renderFSDynamic(w, "settings", page);
}

void show(SettingsPageData& page, const settings::AppConfig& c) {
  page.Pollers = c.PollWorkers;
  page.Port = c.Port;
  page.SecurityPolicy = c.SecurityPolicy;
  page.BackupHours = c.BackupAlertHours;
  page.LogBackupMinutes = c.LogBackupAlertMinutes;
  page.HomePageURL = c.HomePageURL;
  page.AdminDomainGroup = c.AdminDomainGroup;
}

// A base-10 integer with an optional sign and nothing else.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars does not accept a leading plus, so it is cut off first: "+15" is read as 15.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || (s.front() != '-' && (s.front() < '0' || s.front() > '9'))) return false;
  if (s.front() == '-' && (s.size() < 2 || s[1] < '0' || s[1] > '9')) return false;
  // Parsing stops at the first character that does not fit, so "12x" gives 12 with end at the x
  // and fails the comparison below. A number beyond int64_t fails through ec. Since out may
  // already have been written, callers must not use it after false.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Returns a view into the caller's text, so that text must outlive the result. The casts are
// needed because isspace is undefined for negative char values.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void settingsPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  SettingsPageData page;
  static_cast<Context&>(page) = getContext("Settings");
  page.MessageClass = "bg-success";
  // Ends a request: callers return its void result, so nothing after the failed check runs. With
  // port 9000 accepted and backupHours "x", the form comes back with 9000 and the stored hours.
  auto danger = [&](std::string message) {
    page.Message = std::move(message);
    page.MessageClass = "bg-danger";
    render(w, page);
  };

  auto canSave = settings::CanSave(r);
  page.EnableSave = canSave.value_or(false);
  // This exit comes before the configuration is read, so the form shows the struct's zeros and
  // empty texts.
  if (!canSave) return danger("can save error: " + canSave.error().text());

  settings::AppConfig cfg;
  auto read = settings::ReadConfig(cfg);
  show(page, cfg);
  if (!read) return danger("readconfig error: " + read.error().text());
  if (r.method != "POST") return render(w, page);

  if (!page.EnableSave) {
    const std::string refused = "settings: post but can't save";
    GLOBAL_RINGLOG.Enqueue(refused);
    return danger(refused);
  }
  if (auto st = settings::checkSameOrigin(r); !st) {
    GLOBAL_RINGLOG.Enqueue("settings: " + st.error().text());
    // The status has to be set before danger renders the body.
    w.writeHeader(403);
    return danger(st.error().text());
  }
  auto form = parseForm(r);
  if (!form) return danger("parse form error: " + form.error().text());

  int64_t port = 0;
  const std::string portText = form->postValue("port");
  if (!parseInt(portText, port)) return danger("non-numeric port: " + portText);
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
  // Only the page gets the count here. The pool waits for the policy check below, so an invalid
  // policy leaves its size alone.
  page.Pollers = pollers;

  const std::string policy = form->value("securityPolicy");
  if (policy != settings::kSecurityPolicyOpen && policy != settings::kSecurityPolicyLocalhost) {
    return danger("Invalid security policy");
  }
  cfg.SecurityPolicy = page.SecurityPolicy = policy;

  cfg.AdminDomainGroup = page.AdminDomainGroup =
      std::string(trimBlanks(form->postValue("adminGroup")));

  cfg.PollWorkers = pollers;
  globalPool.Resize(static_cast<int>(pollers));

  if (auto st = cfg.Save(); !st) {
    page.Message = st.error().text();
    page.MessageClass = "bg-danger";
  } else {
    page.Message = "Settings saved";
    page.MessageClass = "bg-success";
  }
  {
    // The inner block releases the lock before the page is rendered.
    std::unique_lock lock(globalConfig.mu);
    globalConfig.config.HomePageURL = home;
  }
  page.AppConfig.HomePageURL = home;
  render(w, page);
}

}  // namespace tolvane::admin
