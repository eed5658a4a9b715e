/*
 * Serves two web pages: one lists current alerts, mutes and delivery state, the other edits the
 * alert configuration. Each request reads the configuration afresh, and a POST changes it in
 * memory, stores it with alert::saveConfig and then pokes the alert service if one runs. The
 * handlers copy configuration and service state into plain row structs of mostly preformatted
 * text, which the templates read by the names given in registerRecords. A POST has to pass
 * mayChange before its form is parsed, and every outcome, refused or not, ends in rendering the
 * same page with a message.
 */
#include "admin/alerts_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "admin/access.h"
#include "admin/admin.h"
#include "alert/service.h"
#include "fleet/server_list.h"
#include "util/log.h"
#include "web/render.h"
#include "web/tmpl/value.h"
#include "web/webserver.h"

namespace tolvane::admin {

namespace {

// One line of the alert tables, filled by rowOf; times are already text, so the template does no
// formatting.
struct AlertRow {
  std::string State;
  std::string Severity;
  std::string Rule;
  std::string Server;
  std::string ServerURL;
  std::string Object;
  std::string Summary;
  std::string Since;  // UTC text, sorts as text
  std::string Resolved;
  bool Muted = false;
};

// One configured mute as shown in the table, whether it still applies or has run out.
struct MuteRow {
  // Position in the configuration's Mutes list, the number the "unmute" action of alertsPage
  // expects in its "index" field.
  int64_t Index = 0;
  std::string What;
  std::string Until;
  std::string Comment;
  // False once the end time is reached. Such a mute can still be listed, because expired ones are
  // removed only when a change is saved.
  bool Active = false;
};

// Delivery state of one target. fillAlerts builds it with a positional brace list, so the order of
// these members matters: swapping two of the same type would compile and show the values under the
// wrong heading.
struct DeliveryRow {
  std::string Target;
  std::string LastAttempt;
  std::string LastSuccess;
  std::string LastError;
  int64_t Queued = 0;
  int64_t Sent = 0;
  int64_t Failed = 0;
  int64_t Dropped = 0;
};

// An entry of the mute target selection. Value is "server:" or "tag:" followed by the key or tag,
// which alertsPage takes apart again; Label is what the user reads. Also built by position.
struct Choice {
  std::string Value;
  std::string Label;
};

// Data of the alerts page. The parts taken from the service (Firing, Others, Delivery,
// ConfigError, LastEvaluation) stay empty when no service runs, while Mutes and Targets are filled
// regardless.
struct AlertsPageData : Context {
  std::vector<AlertRow> Firing;
  std::vector<AlertRow> Others;
  std::vector<MuteRow> Mutes;
  std::vector<DeliveryRow> Delivery;
  std::vector<Choice> Targets;
  // The configuration error the running service reports; an error from this request's own read
  // goes to Message instead.
  std::string ConfigError;
  std::string LastEvaluation;
  bool Running = false;
};

// One rule in the settings form. Numbers are held as text from numberText, in the units that
// applyForm reads back.
struct RuleRow {
  // Position of the rule in the configuration. applyForm looks for the fields of rule 2 under
  // names starting with "rule-2-".
  int64_t Index = 0;
  std::string Name;
  std::string Kind;
  std::string Help;
  bool Enabled = false;
  std::string Severity;
  std::string ForSeconds;
  std::string Threshold;
  std::string WaitGroup;
  // Tells the template whether WaitGroup applies; applyForm ignores a posted wait group for rules
  // of other kinds.
  bool IsWaitGroup = false;
  std::string Tags;
};

// Data of the settings form. The webhook secret and the mail password are represented by flags
// saying whether one is stored, so their values never reach the page.
struct AlertSettingsData : Context {
  bool Enabled = false;
  std::string EvaluationSeconds;
  std::string RepeatMinutes;
  std::vector<RuleRow> Rules;
  bool AMEnabled = false;
  std::string AMURL;
  bool HookEnabled = false;
  std::string HookURL;
  bool HookSecretSet = false;
  bool MailEnabled = false;
  std::string MailURL;
  bool MailStartTLS = false;
  std::string MailUser;
  bool MailPasswordSet = false;
  std::string MailFrom;
  std::string MailTo;
};

// Makes the structs known to the template engine under fixed names. Both handlers call it first,
// and call_once lets parallel requests do so while the registration runs a single time. A member
// added to one of the structs needs its own field line here before a template can use it.
void registerRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerTemplateRecords();
    using tmpl::Record;
    Record<AlertRow>("AlertRow")
        .field("State", &AlertRow::State)
        .field("Severity", &AlertRow::Severity)
        .field("Rule", &AlertRow::Rule)
        .field("Server", &AlertRow::Server)
        .field("ServerURL", &AlertRow::ServerURL)
        .field("Object", &AlertRow::Object)
        .field("Summary", &AlertRow::Summary)
        .field("Since", &AlertRow::Since)
        .field("Resolved", &AlertRow::Resolved)
        .field("Muted", &AlertRow::Muted);
    Record<MuteRow>("MuteRow")
        .field("Index", &MuteRow::Index)
        .field("What", &MuteRow::What)
        .field("Until", &MuteRow::Until)
        .field("Comment", &MuteRow::Comment)
        .field("Active", &MuteRow::Active);
    Record<DeliveryRow>("DeliveryRow")
        .field("Target", &DeliveryRow::Target)
        .field("LastAttempt", &DeliveryRow::LastAttempt)
        .field("LastSuccess", &DeliveryRow::LastSuccess)
        .field("LastError", &DeliveryRow::LastError)
        .field("Queued", &DeliveryRow::Queued)
        .field("Sent", &DeliveryRow::Sent)
        .field("Failed", &DeliveryRow::Failed)
        .field("Dropped", &DeliveryRow::Dropped);
    Record<Choice>("Choice").field("Value", &Choice::Value).field("Label", &Choice::Label);
    Record<AlertsPageData>("AlertsPage")
        .inherit<Context>()
        .field("Firing", &AlertsPageData::Firing)
        .field("Others", &AlertsPageData::Others)
        .field("Mutes", &AlertsPageData::Mutes)
        .field("Delivery", &AlertsPageData::Delivery)
        .field("Targets", &AlertsPageData::Targets)
        .field("ConfigError", &AlertsPageData::ConfigError)
        .field("LastEvaluation", &AlertsPageData::LastEvaluation)
        .field("Running", &AlertsPageData::Running);
    Record<RuleRow>("RuleRow")
        .field("Index", &RuleRow::Index)
        .field("Name", &RuleRow::Name)
        .field("Kind", &RuleRow::Kind)
        .field("Help", &RuleRow::Help)
        .field("Enabled", &RuleRow::Enabled)
        .field("Severity", &RuleRow::Severity)
        .field("ForSeconds", &RuleRow::ForSeconds)
        .field("Threshold", &RuleRow::Threshold)
        .field("WaitGroup", &RuleRow::WaitGroup)
        .field("IsWaitGroup", &RuleRow::IsWaitGroup)
        .field("Tags", &RuleRow::Tags);
    Record<AlertSettingsData>("AlertSettingsPage")
        .inherit<Context>()
        .field("Enabled", &AlertSettingsData::Enabled)
        .field("EvaluationSeconds", &AlertSettingsData::EvaluationSeconds)
        .field("RepeatMinutes", &AlertSettingsData::RepeatMinutes)
        .field("Rules", &AlertSettingsData::Rules)
        .field("AMEnabled", &AlertSettingsData::AMEnabled)
        .field("AMURL", &AlertSettingsData::AMURL)
        .field("HookEnabled", &AlertSettingsData::HookEnabled)
        .field("HookURL", &AlertSettingsData::HookURL)
        .field("HookSecretSet", &AlertSettingsData::HookSecretSet)
        .field("MailEnabled", &AlertSettingsData::MailEnabled)
        .field("MailURL", &AlertSettingsData::MailURL)
        .field("MailStartTLS", &AlertSettingsData::MailStartTLS)
        .field("MailUser", &AlertSettingsData::MailUser)
        .field("MailPasswordSet", &AlertSettingsData::MailPasswordSet)
        .field("MailFrom", &AlertSettingsData::MailFrom)
        .field("MailTo", &AlertSettingsData::MailTo);
  });
}

// "2006-01-02 15:04:05": the page's columns and header say UTC.
std::string utcText(Time t) { return formatDateTime(t, Zone::UTC); }

// Writes whole numbers without a fraction: 90.0 gives "90", 0.5 gives "0.5". The 1e15 bound keeps
// the cast within the range of int64_t; larger values, infinities and NaN take the floating-point
// path.
std::string numberText(double v) {
  if (v == std::floor(v) && std::abs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{}", v);
}

// Accepts a finite number of 0 or more with optional spaces around it, such as " 1.5 ". On false,
// `out` may already have been overwritten ("5x" leaves 5 in it), so callers must not use it then.
bool parseNumber(std::string_view s, double& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character it can't use, hence the check that it reached the end.
  // It also reads "inf" and "nan", which isfinite turns away.
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out) && out >= 0;
}

// Splits at commas, trims white space and drops empty parts: " a, ,b," gives "a" and "b". Order
// and duplicates are kept.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  // `<=` lets the loop handle an empty last part, where pos equals the size and substr is still
  // valid; the step to end + 1 then ends it.
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(pos, end - pos);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front())))
      part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back())))
      part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    pos = end + 1;
  }
  return out;
}

// Counterpart of splitList for showing a list in one text field: "a" and "b" become "a, b", which
// splits back into the same parts.
std::string joinList(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Explains in the form what a rule's threshold means. The unit and the direction (above or below)
// differ by kind, so a new kind needs its own text here; without one the help is blank.
std::string_view helpOf(alert::Kind k) {
  switch (k) {
    case alert::Kind::Unreachable:
      return "seconds since the last successful poll (a failing poll counts at once)";
    case alert::Kind::Restarted:
      return "minutes the alert stays after a restart";
    case alert::Kind::BackupOverdue:
      return "no threshold: the backup settings decide";
    case alert::Kind::AvailabilityGroup:
      return "no threshold: the group's classification decides";
    case alert::Kind::Cpu:
      return "CPU percent (above)";
    case alert::Kind::PageLife:
      return "page life expectancy in seconds (below)";
    case alert::Kind::WaitGroup:
      return "milliseconds of waiting per minute (above)";
  }
  return "";
}

// The save decision of a form post; false (and the reason in `message`)
// when the post is refused.
bool mayChange(const HttpRequest& r, Context& page, std::string_view what) {
  auto canSave = settings::CanSave(r);
  // A failed permission check counts as not allowed, so the page is also drawn without saving
  // enabled.
  page.EnableSave = canSave.value_or(false);
  if (!canSave) {
    page.Message = "can save error: " + canSave.error().text();
    return false;
  }
  if (!page.EnableSave) {
    page.Message = std::string(what) + ": post but can't save";
    // A refused attempt is logged as well as shown; an error of the check itself is only shown.
    GLOBAL_RINGLOG.Enqueue(page.Message);
    return false;
  }
  return true;
}

// Turns an alert into a table row with the state as a word and the times as UTC text.
AlertRow rowOf(const alert::Alert& a) {
  AlertRow row;
  row.State = std::string(alert::stateName(a.state));
  row.Severity = a.Severity;
  row.Rule = a.Rule;
  row.Server = a.ServerName;
  row.ServerURL = a.ServerURL;
  row.Object = a.Object;
  row.Summary = a.Summary;
  // A pending alert has not fired yet, so its row shows when the condition began; in any other
  // state it shows the firing time.
  row.Since = utcText(a.state == alert::State::Pending ? a.ActiveSince : a.FiredAt);
  row.Resolved = utcText(a.ResolvedAt);
  row.Muted = a.Muted;
  return row;
}

// Fills the tables and the target selection at the end of a request, so that a mute just added or
// removed is already reflected in `cfg`.
void fillAlerts(AlertsPageData& page, const alert::Config& cfg) {
  alert::Service* svc = alert::running();
  page.Running = svc != nullptr;
  if (svc) {
    alert::View v = svc->view();
    for (const auto& a : v.Alerts)
      (a.state == alert::State::Firing ? page.Firing : page.Others).push_back(rowOf(a));
    for (const auto& d : v.Delivery)
      page.Delivery.push_back({d.Target, utcText(d.LastAttempt), utcText(d.LastSuccess),
                               d.LastError, d.Queued, static_cast<int64_t>(d.Sent),
                               static_cast<int64_t>(d.Failed), static_cast<int64_t>(d.Dropped)});
    page.ConfigError = v.ConfigError;
    page.LastEvaluation = utcText(v.LastEvaluation);
  }
  const Time now = Time::now();
  for (size_t i = 0; i < cfg.Mutes.size(); i++) {
    const auto& m = cfg.Mutes[i];
    MuteRow row;
    row.Index = static_cast<int64_t>(i);
    if (!m.Server.empty()) {
      auto [s, found] = servers.CloneOne(m.Server);
      // A mute can outlast its server's entry in the list; the stored key is shown then in place
      // of a display name.
      row.What = "server " + (found ? s.DisplayName() : m.Server);
    } else {
      row.What = "tag " + m.Tag;
    }
    row.Until = utcText(m.Until);
    row.Comment = m.Comment;
    // A mute whose end equals the current time no longer counts as active, the same limit that
    // alertsPage uses to drop it.
    row.Active = now.before(m.Until);
    page.Mutes.push_back(std::move(row));
  }
  for (const auto& key : servers.sortedKeys()) {
    auto [s, found] = servers.CloneOne(key);
    if (found) page.Targets.push_back({"server:" + key, "server " + s.DisplayName()});
  }
  // The set offers a tag shared by several servers once, and in sorted order.
  std::set<std::string> tags;
  for (const auto& s : servers.CloneAll())
    for (const auto& t : s.Tags) tags.insert(t);
  for (const auto& t : tags) page.Targets.push_back({"tag:" + t, "tag " + t});
}

}  // namespace

// Shows the alerts page and handles its two actions, "mute" and "unmute". Each action edits the
// configuration just read; the shared tail then prunes, saves and notifies the service. All exits
// go through `done`, which reads `cfg` at the time of the call.
void alertsPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  registerRecords();
  AlertsPageData page;
  static_cast<Context&>(page) = getContext("Alerts - Tolvane");
  page.FormToken = settings::formToken(r, w).value_or("");
  page.EnableSave = settings::CanSave(r).value_or(false);
  auto cfg = alert::readConfig();
  auto done = [&] {
    fillAlerts(page, cfg ? *cfg : alert::defaultConfig());
    renderFSDynamic(w, "alerts", page);
  };
  // With an unreadable configuration the page falls back to the defaults for display and stops
  // here, even for a POST, so the defaults are not saved over the stored settings.
  if (!cfg) {
    page.Message = cfg.error().text();
    page.MessageClass = "bg-danger";
    return done();
  }
  if (r.method != "POST") return done();
  // Assumes failure: each early return below shows its message as an error, and the class changes
  // only after the save succeeded.
  page.MessageClass = "bg-danger";
  if (!mayChange(r, page, "alerts")) return done();
  auto form = parseForm(r);
  if (!form) {
    page.Message = "parse form error: " + form.error().text();
    return done();
  }
  const std::string action = form->postValue("action");
  if (action == "mute") {
    alert::Mute m;
    const std::string target = form->postValue("target");
    if (target.starts_with("server:"))
      m.Server = target.substr(7);
    else if (target.starts_with("tag:"))
      m.Tag = target.substr(4);
    // Needs a non-empty target, and a server must exist in the list. A tag is accepted as posted,
    // without checking that a server carries it.
    if ((m.Server.empty() && m.Tag.empty()) ||
        (!m.Server.empty() && !servers.GetWrapper(m.Server).second)) {
      page.Message = "Choose a server or a tag to mute";
      return done();
    }
    // datetime-local gives "YYYY-MM-DDTHH:MM" (UTC on this page).
    std::string until = form->postValue("until");
    // Adds the seconds that RFC 3339 requires: "2030-05-01T08:30" has 16 characters and becomes
    // "2030-05-01T08:30:00Z" with the Z below. A blank field becomes just "Z", which is no valid
    // time and is refused.
    if (until.size() == 16) until += ":00";
    auto t = parseRFC3339(until + "Z");
    if (!t || !Time::now().before(*t)) {
      page.Message = "Enter a time in the future (UTC) to mute until";
      return done();
    }
    m.Until = *t;
    m.Comment = form->postValue("comment");
    cfg->Mutes.push_back(std::move(m));
    page.Message = "Muted until " + formatDateTime(*t, Zone::UTC, true);
  } else if (action == "unmute") {
    size_t i = 0;
    const std::string idx = form->postValue("index");
    auto [end, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), i);
    // Checked before the erase, which needs a valid position. Empty text, a minus sign, trailing
    // characters and a number past the end are all refused.
    if (ec != std::errc() || end != idx.data() + idx.size() || i >= cfg->Mutes.size()) {
      page.Message = "No such mute";
      return done();
    }
    cfg->Mutes.erase(cfg->Mutes.begin() + static_cast<std::ptrdiff_t>(i));
    page.Message = "Mute removed";
  } else {
    page.Message = "Unknown action";
    return done();
  }
  // Expired mutes are dropped at each change.
  const Time now = Time::now();
  // Has to come after the removal by index, since dropping entries shifts the later ones: with an
  // expired mute at 0, index 2 on the page would be position 1 here.
  std::erase_if(cfg->Mutes, [&](const alert::Mute& m) { return !now.before(m.Until); });
  if (auto st = alert::saveConfig(*cfg); !st) {
    page.Message = st.error().text();
    return done();
  }
  page.MessageClass = "bg-success";
  // Done only once the configuration is stored, and skipped when no service runs.
  if (auto* svc = alert::running()) svc->poke();
  done();
}

namespace {

// Copies the configuration into the form's fields. It leaves the inherited Context part alone, so
// the token and message survive a second call after a save.
void showSettings(AlertSettingsData& page, const alert::Config& c) {
  page.Enabled = c.Enabled;
  page.EvaluationSeconds = numberText(std::chrono::duration<double>(c.EvaluationInterval).count());
  // Shown in minutes and multiplied by 60 again in applyForm: an interval of 5400 seconds appears
  // as "90".
  page.RepeatMinutes = numberText(std::chrono::duration<double>(c.RepeatInterval).count() / 60);
  // The settings handler calls this again after a successful save; without the clear each rule
  // would be listed twice.
  page.Rules.clear();
  for (size_t i = 0; i < c.Rules.size(); i++) {
    const auto& r = c.Rules[i];
    RuleRow row;
    row.Index = static_cast<int64_t>(i);
    row.Name = r.Name;
    row.Kind = std::string(alert::kindName(r.kind));
    row.Help = std::string(helpOf(r.kind));
    row.Enabled = r.Enabled;
    row.Severity = r.Severity;
    row.ForSeconds = numberText(std::chrono::duration<double>(r.For).count());
    row.Threshold = numberText(r.Threshold);
    row.WaitGroup = r.WaitGroup;
    row.IsWaitGroup = r.kind == alert::Kind::WaitGroup;
    row.Tags = joinList(r.Tags);
    page.Rules.push_back(std::move(row));
  }
  page.AMEnabled = c.Alertmanager.Enabled;
  page.AMURL = c.Alertmanager.URL;
  page.HookEnabled = c.Webhook.Enabled;
  page.HookURL = c.Webhook.URL;
  page.HookSecretSet = !c.Webhook.Secret.empty();
  page.MailEnabled = c.Smtp.Enabled;
  page.MailURL = c.Smtp.URL;
  page.MailStartTLS = c.Smtp.StartTLS;
  page.MailUser = c.Smtp.User;
  page.MailPasswordSet = !c.Smtp.Password.empty();
  page.MailFrom = c.Smtp.From;
  page.MailTo = joinList(c.Smtp.To);
}

// Applies the posted form to `c`; the error names the first bad field.
Status applyForm(const Form& f, alert::Config& c) {
  auto seconds = [](double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
  };
  double v = 0;
  // Browsers send nothing for an unticked checkbox, so a missing field means off. The other
  // switches in this form work the same way.
  c.Enabled = !f.postValue("enabled").empty();
  if (!parseNumber(f.postValue("evaluationSeconds"), v))
    return fail("Evaluation interval: enter a number of seconds");
  c.EvaluationInterval = seconds(v);
  if (!parseNumber(f.postValue("repeatMinutes"), v))
    return fail("Repeat interval: enter a number of minutes");
  c.RepeatInterval = seconds(v * 60);
  // The stored rules drive the loop, not the form: a post can change rules but not add, remove or
  // reorder them, and a rule's name and kind stay as they are.
  for (size_t i = 0; i < c.Rules.size(); i++) {
    auto& r = c.Rules[i];
    const std::string p = fmt::format("rule-{}-", i);
    r.Enabled = !f.postValue(p + "enabled").empty();
    r.Severity = f.postValue(p + "severity");
    if (!parseNumber(f.postValue(p + "for"), v))
      return fail(fmt::format("Rule {}: enter the duration in seconds", r.Name));
    r.For = seconds(v);
    // Required for every rule, including kinds whose help says "no threshold"; a blank field fails
    // the post.
    if (!parseNumber(f.postValue(p + "threshold"), v))
      return fail(fmt::format("Rule {}: enter a threshold of 0 or more", r.Name));
    r.Threshold = v;
    if (r.kind == alert::Kind::WaitGroup) r.WaitGroup = f.postValue(p + "waitgroup");
    r.Tags = splitList(f.postValue(p + "tags"));
  }
  c.Alertmanager.Enabled = !f.postValue("amEnabled").empty();
  c.Alertmanager.URL = f.postValue("amURL");
  c.Webhook.Enabled = !f.postValue("hookEnabled").empty();
  c.Webhook.URL = f.postValue("hookURL");
  // A blank secret field keeps the stored secret.
  if (const std::string s = f.postValue("hookSecret"); !s.empty()) c.Webhook.Secret = s;
  c.Smtp.Enabled = !f.postValue("mailEnabled").empty();
  c.Smtp.URL = f.postValue("mailURL");
  c.Smtp.StartTLS = !f.postValue("mailStartTLS").empty();
  c.Smtp.User = f.postValue("mailUser");
  // As with the webhook secret, the form can replace a stored password but not clear it.
  if (const std::string s = f.postValue("mailPassword"); !s.empty()) c.Smtp.Password = s;
  c.Smtp.From = f.postValue("mailFrom");
  c.Smtp.To = splitList(f.postValue("mailTo"));
  // Runs last so that it judges the complete new configuration, including the values that were
  // kept.
  return alert::validate(c);
}

}  // namespace

// Shows and saves the alert settings. The stored values are put into the page before the post is
// looked at, so a refused post shows the settings in force, not what was typed.
void alertSettingsPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  registerRecords();
  AlertSettingsData page;
  static_cast<Context&>(page) = getContext("Alert Settings - Tolvane");
  page.FormToken = settings::formToken(r, w).value_or("");
  page.EnableSave = settings::CanSave(r).value_or(false);
  page.MessageClass = "bg-danger";
  auto cfg = alert::readConfig();
  if (!cfg) {
    page.Message = cfg.error().text();
    showSettings(page, alert::defaultConfig());
    return renderFSDynamic(w, "settings-alerts", page);
  }
  showSettings(page, *cfg);
  if (r.method != "POST") return renderFSDynamic(w, "settings-alerts", page);
  if (!mayChange(r, page, "alert settings")) return renderFSDynamic(w, "settings-alerts", page);
  auto form = parseForm(r);
  if (!form) {
    page.Message = "parse form error: " + form.error().text();
    return renderFSDynamic(w, "settings-alerts", page);
  }
  // applyForm edits in place and may stop halfway; working on a copy keeps a partly applied form
  // away from both the page and the save.
  alert::Config next = *cfg;
  if (auto st = applyForm(*form, next); !st) {
    page.Message = st.error().text();
    return renderFSDynamic(w, "settings-alerts", page);
  }
  if (auto st = alert::saveConfig(next); !st) {
    page.Message = st.error().text();
    return renderFSDynamic(w, "settings-alerts", page);
  }
  // Shows the values as saved, which can differ in form from the input: tags typed as "a,,b" come
  // back as "a, b".
  showSettings(page, next);
  page.MessageClass = "bg-success";
  page.Message = "Alert settings saved";
  // The "test" action saves like a normal post first, so the test alert uses the same settings
  // that were stored.
  if (form->postValue("action") == "test") {
    std::vector<std::string> targets;
    if (next.Alertmanager.Enabled) targets.push_back("Alertmanager");
    if (next.Webhook.Enabled) targets.push_back("webhook");
    if (next.Smtp.Enabled) targets.push_back("e-mail");
    // The names collected above serve the message; sendTest gets the whole configuration. The
    // delivery result is not known yet, so the message speaks of a queued alert.
    if (auto* svc = alert::running(); svc && !targets.empty()) {
      svc->sendTest(next);
      page.Message = "Alert settings saved; test alert queued for " + joinList(targets) +
                     " (the alerts page shows the delivery)";
    } else {
      page.Message = "Alert settings saved; no delivery target is enabled";
      page.MessageClass = "bg-warning";
    }
  }
  if (auto* svc = alert::running()) svc->poke();
  renderFSDynamic(w, "settings-alerts", page);
}

// Adds both pages to the route table, once however often it is called. GET and POST share a
// handler, which tells them apart by the request's method.
void registerAlertPages() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerExtraRoute("GET", "/alerts", alertsPage);
    registerExtraRoute("POST", "/alerts", alertsPage);
    registerExtraRoute("GET", "/settings/alerts", alertSettingsPage);
    registerExtraRoute("POST", "/settings/alerts", alertSettingsPage);
  });
}

}  // namespace tolvane::admin
