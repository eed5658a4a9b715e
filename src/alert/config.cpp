// config/alerts.json: the rules, the mutes and the delivery targets.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "alert/alert.h"
#include "config/vaultine/vaultine.h"
#include "util/atomic_file.h"
#include "util/paths.h"

namespace tolvane::alert {

namespace {

using Json = nlohmann::json;

// Serialises writers of the file (read-modify-write by the pages).
std::mutex& fileMutex() {
  // A local static is created on the first call, and the language makes that safe when several
  // threads arrive at once.
  static std::mutex mu;
  return mu;
}

// Keeps fractions, so 1500 ms is written as 1.5 and reads back unchanged.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
Duration fromSeconds(double s) {
  // NaN, infinity and negative numbers become 0. The upper limit of 1e9 seconds, about 31 years,
  // keeps the cast in range: converting a floating value the target cannot hold is undefined, and
  // even a 64-bit count of nanoseconds holds 1e18.
  if (!std::isfinite(s) || s < 0) s = 0;
  if (s > 1e9) s = 1e9;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Keys are matched without regard to letter case.
const Json* find(const Json& j, std::string_view key) {
  // Null for anything but an object, so callers can pass an array element or a target section
  // without checking its type. The result points into `j` and is valid only while `j` lives
  // unchanged. If two keys differ only in case, the first in the object's order wins.
  if (!j.is_object()) return nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    // Equal lengths also keep `key[i]` in bounds in the loop below.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++)
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    if (same) return &*it;
  }
  return nullptr;
}

// The `get` overloads write to `out` only when the key exists with the right type; otherwise the
// value already there stays. This is how defaults survive a missing or mistyped entry, and why
// callers fill in the default first. Nothing is converted: the text "true" does not set a bool.
void get(const Json& j, std::string_view key, std::string& out) {
  if (const Json* v = find(j, key); v && v->is_string()) out = v->get<std::string>();
}
void get(const Json& j, std::string_view key, bool& out) {
  if (const Json* v = find(j, key); v && v->is_boolean()) out = v->get<bool>();
}
void get(const Json& j, std::string_view key, double& out) {
  // Whole numbers are accepted as well as fractions, so 90 and 90.5 both work.
  if (const Json* v = find(j, key); v && v->is_number()) out = v->get<double>();
}
void getSeconds(const Json& j, std::string_view key, Duration& out) {
  if (const Json* v = find(j, key); v && v->is_number()) out = fromSeconds(v->get<double>());
}
void get(const Json& j, std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = find(j, key); v && v->is_array()) {
    // An array replaces the old list as a whole, so an empty one clears it. Entries that are not
    // strings are left out.
    out.clear();
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

// The match is exact, so "Warning" is refused.
bool knownSeverity(std::string_view s) { return s == "info" || s == "warning" || s == "critical"; }

}  // namespace

std::string configToJson(const Config& c) {
  Json j = Json::object();
  j["enabled"] = c.Enabled;
  j["evaluationIntervalSeconds"] = seconds(c.EvaluationInterval);
  j["repeatIntervalSeconds"] = seconds(c.RepeatInterval);
  j["keepResolvedSeconds"] = seconds(c.KeepResolved);
  Json rules = Json::array();
  for (const auto& r : c.Rules)
    rules.push_back(Json{{"name", r.Name},
                         {"kind", kindName(r.kind)},
                         {"enabled", r.Enabled},
                         {"severity", r.Severity},
                         {"forSeconds", seconds(r.For)},
                         {"threshold", r.Threshold},
                         {"waitGroup", r.WaitGroup},
                         {"tags", r.Tags}});
  j["rules"] = std::move(rules);
  Json mutes = Json::array();
  // The end time is written as UTC text, which `configFromJson` parses back into a Time.
  for (const auto& m : c.Mutes)
    mutes.push_back(Json{{"server", m.Server},
                         {"tag", m.Tag},
                         {"until", formatRFC3339(m.Until, Zone::UTC)},
                         {"comment", m.Comment}});
  j["mutes"] = std::move(mutes);
  j["alertmanager"] = Json{{"enabled", c.Alertmanager.Enabled}, {"url", c.Alertmanager.URL}};
  j["webhook"] =
      Json{{"enabled", c.Webhook.Enabled}, {"url", c.Webhook.URL}, {"secret", c.Webhook.Secret}};
  j["smtp"] = Json{{"enabled", c.Smtp.Enabled},   {"url", c.Smtp.URL},
                   {"startTLS", c.Smtp.StartTLS}, {"insecureTLS", c.Smtp.InsecureTLS},
                   {"user", c.Smtp.User},         {"password", c.Smtp.Password},
                   {"from", c.Smtp.From},         {"to", c.Smtp.To}};
  return j.dump(1, '\t');
}

Result<Config> configFromJson(std::string_view text) {
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // turns into an error.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("alerts.json is not a JSON object");
  // Starting from the defaults makes each key optional, as the `get` calls overwrite only what the
  // file holds.
  Config c = defaultConfig();
  get(j, "enabled", c.Enabled);
  getSeconds(j, "evaluationIntervalSeconds", c.EvaluationInterval);
  getSeconds(j, "repeatIntervalSeconds", c.RepeatInterval);
  getSeconds(j, "keepResolvedSeconds", c.KeepResolved);
  if (const Json* rules = find(j, "rules"); rules && rules->is_array()) {
    // A rules array replaces the built-in rules instead of adding to them. An empty array thus
    // means no rules, while a missing one keeps the defaults.
    c.Rules.clear();
    for (const auto& e : *rules) {
      Rule r;
      std::string kind;
      get(e, "kind", kind);
      auto k = kindFromName(kind);
      // Fails the whole read, because skipping the entry would silently lose a rule. A missing
      // kind arrives here as empty text.
      if (!k) return fail(fmt::format("alerts.json: unknown rule kind \"{}\"", kind));
      r.kind = *k;
      get(e, "name", r.Name);
      get(e, "enabled", r.Enabled);
      get(e, "severity", r.Severity);
      getSeconds(e, "forSeconds", r.For);
      get(e, "threshold", r.Threshold);
      get(e, "waitGroup", r.WaitGroup);
      get(e, "tags", r.Tags);
      c.Rules.push_back(std::move(r));
    }
  }
  if (const Json* mutes = find(j, "mutes"); mutes && mutes->is_array()) {
    for (const auto& e : *mutes) {
      Mute m;
      get(e, "server", m.Server);
      get(e, "tag", m.Tag);
      get(e, "comment", m.Comment);
      std::string until;
      get(e, "until", until);
      // A missing or unreadable time becomes a default Time; the mute itself stays in the list.
      m.Until = parseRFC3339(until).value_or(Time());
      c.Mutes.push_back(std::move(m));
    }
  }
  // The section may be of any type: if it is not an object, `find` yields nothing for its keys and
  // the defaults stay.
  if (const Json* a = find(j, "alertmanager")) {
    get(*a, "enabled", c.Alertmanager.Enabled);
    get(*a, "url", c.Alertmanager.URL);
  }
  if (const Json* w = find(j, "webhook")) {
    get(*w, "enabled", c.Webhook.Enabled);
    get(*w, "url", c.Webhook.URL);
    get(*w, "secret", c.Webhook.Secret);
  }
  if (const Json* s = find(j, "smtp")) {
    get(*s, "enabled", c.Smtp.Enabled);
    get(*s, "url", c.Smtp.URL);
    get(*s, "startTLS", c.Smtp.StartTLS);
    get(*s, "insecureTLS", c.Smtp.InsecureTLS);
    get(*s, "user", c.Smtp.User);
    get(*s, "password", c.Smtp.Password);
    get(*s, "from", c.Smtp.From);
    get(*s, "to", c.Smtp.To);
  }
  return c;
}

// Stops at the first problem and returns its message. `saveConfig` does not run this check itself,
// so a caller handling user input has to do it before saving.
Status validate(const Config& c) {
  std::set<std::string> names;
  for (const auto& r : c.Rules) {
    if (r.Name.empty()) return fail("every rule needs a name");
    // `insert` reports false in `second` when the name is already there. Names are compared
    // exactly, so "cpu" and "CPU" count as two.
    if (!names.insert(r.Name).second)
      return fail(fmt::format("rule name \"{}\" is used twice", r.Name));
    if (!knownSeverity(r.Severity))
      return fail(fmt::format("rule {}: severity must be info, warning or critical", r.Name));
    // NaN needs the separate test, since `NaN < 0` is false and would pass.
    if (!std::isfinite(r.Threshold) || r.Threshold < 0)
      return fail(fmt::format("rule {}: the threshold must be a number of 0 or more", r.Name));
    if (r.kind == Kind::WaitGroup && r.WaitGroup.empty())
      return fail(fmt::format("rule {}: name the wait group", r.Name));
  }
  // Also catches a negative interval from the file, which `fromSeconds` has turned into 0.
  if (c.EvaluationInterval < std::chrono::seconds(1))
    return fail("the evaluation interval must be at least one second");
  auto httpURL = [](std::string_view u) {
    return u.starts_with("http://") || u.starts_with("https://");
  };
  // Targets are checked only while enabled, so a half-filled one can be stored as long as it is
  // off.
  if (c.Alertmanager.Enabled && !httpURL(c.Alertmanager.URL))
    return fail("the Alertmanager address must start with http:// or https://");
  if (c.Webhook.Enabled && !httpURL(c.Webhook.URL))
    return fail("the webhook address must start with http:// or https://");
  if (c.Webhook.Enabled && c.Webhook.Secret.empty())
    return fail("the webhook needs a signing secret");
  if (c.Smtp.Enabled) {
    if (!c.Smtp.URL.starts_with("smtp://") && !c.Smtp.URL.starts_with("smtps://"))
      return fail("the mail server address must start with smtp:// or smtps://");
    if (c.Smtp.From.empty() || c.Smtp.To.empty())
      return fail("the mail needs a sender and at least one recipient");
  }
  return {};
}

Result<Config> readConfig() {
  auto dir = exeDir();
  if (!dir) return fail(wrap("readAlerts", dir.error()));
  const auto path = *dir / "config" / "alerts.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing file means defaults. Any other failure to open is reported, so that an
    // existing but unreadable configuration is not mistaken for none.
    if (errno == ENOENT) return defaultConfig();
    return fail(
        wrap("readAlerts", Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)))));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto c = configFromJson(ss.str());
  if (!c) return fail(wrap("readAlerts", c.error()));
  // An empty secret means none is set; `saveConfig` stores it without encrypting, so it must not
  // be decrypted here either. A secret that fails to decrypt fails the whole read.
  if (!c->Webhook.Secret.empty()) {
    auto plain = vaultine::Decrypt(c->Webhook.Secret);
    if (!plain) return fail(wrap("readAlerts", wrap("webhook secret", plain.error())));
    c->Webhook.Secret = std::move(*plain);
  }
  if (!c->Smtp.Password.empty()) {
    auto plain = vaultine::Decrypt(c->Smtp.Password);
    if (!plain) return fail(wrap("readAlerts", wrap("smtp password", plain.error())));
    c->Smtp.Password = std::move(*plain);
  }
  return c;
}

Status saveConfig(const Config& c) {
  // Encryption works on a copy, so the caller's configuration keeps its plain secrets. If either
  // encryption fails, the function returns before touching the file, and a plain secret is never
  // written in its place.
  Config stored = c;
  if (!stored.Webhook.Secret.empty()) {
    auto p = vaultine::Encrypt(stored.Webhook.Secret);
    if (!p) return fail(wrap("saveAlerts", p.error()));
    stored.Webhook.Secret = std::move(*p);
  }
  if (!stored.Smtp.Password.empty()) {
    auto p = vaultine::Encrypt(stored.Smtp.Password);
    if (!p) return fail(wrap("saveAlerts", p.error()));
    stored.Smtp.Password = std::move(*p);
  }
  auto dir = exeDir();
  if (!dir) return fail(wrap("saveAlerts", dir.error()));
  // Taken after the encryption, so it is held only while the directory and the file are written.
  std::lock_guard lock(fileMutex());
  std::error_code ec;
  // Passing `ec` keeps this from throwing. The code is not examined, as a directory that could not
  // be made shows up as a failed write below.
  std::filesystem::create_directories(*dir / "config", ec);
  if (auto st = writeFileAtomic(*dir / "config" / "alerts.json", configToJson(stored), 0600); !st)
    return fail(wrap("saveAlerts", st.error()));
  return {};
}

}  // namespace tolvane::alert
