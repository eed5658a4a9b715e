// The lifecycle of alerts and the state kept across restarts.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "util/json.h"

namespace tolvane::alert {

namespace {

// Copies the descriptive fields and leaves Key, state, times and Notified alone, so evaluate can
// refresh the text of a running alert without restarting its lifecycle.
void describe(Alert& a, const Observation& o) {
  a.Instance = o.Instance;
  a.Rule = o.Rule;
  a.Severity = o.Severity;
  a.ServerKey = o.ServerKey;
  a.ServerName = o.ServerName;
  a.ServerURL = o.ServerURL;
  a.Tags = o.Tags;
  a.Object = o.Object;
  a.Summary = o.Summary;
}

// A zero time is written as an empty string, which timeOf turns back into a zero time on loading.
std::string timeText(Time t) {
  return t.isZero() ? std::string() : formatRFC3339Nano(t, Zone::UTC);
}

// A missing key, a value that is no string and a text that does not parse all give the zero time,
// so a bad time does not fail the load.
Time timeOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Time();
  return parseRFC3339(it->get<std::string>()).value_or(Time());
}

std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

size_t Engine::firingCount() const {
  size_t n = 0;
  for (const auto& [k, a] : alerts_) n += a.state == State::Firing;
  return n;
}

// An alert of a state kept before alerts were keyed by instance carries no
// instance and the entry's map key in its key: the observation of the same
// rule, entry and object takes it over under its own key, so that the
// change of keys sends nothing.
void Engine::adoptEntryKeyed(const Observation& o) {
  for (auto it = alerts_.begin(); it != alerts_.end(); ++it) {
    const Alert& a = it->second;
    if (!a.Instance.empty() || a.Rule != o.Rule || a.ServerKey != o.ServerKey ||
        a.Object != o.Object)
      continue;
    // Copied before the erase, because a refers into the entry being erased. The erase also ends
    // the use of the iterator, hence the return right after the insert.
    Alert moved = a;
    moved.Key = o.Key;
    alerts_.erase(it);
    alerts_.insert_or_assign(o.Key, std::move(moved));
    return;
  }
}

// Works in three passes: take in what is observed, then resolve or drop what is not, then notify.
// It must follow collectConditions of the same round, which fills held_. Resolved notifications
// precede firing ones in the result.
std::vector<Notification> Engine::evaluate(const std::vector<Observation>& observed,
                                           const std::set<std::string>& unsettled,
                                           const Config& cfg, Time now) {
  std::vector<Notification> out;
  std::set<std::string> seen;
  for (const Observation& o : observed) {
    // Of several observations with one key the first counts.
    if (!seen.insert(o.Key).second) continue;
    if (!alerts_.contains(o.Key)) adoptEntryKeyed(o);
    auto it = alerts_.find(o.Key);
    // A condition that comes back after its alert resolved starts a new alert: the whole record is
    // replaced, so the old times and the Notified mark do not carry over and For has to pass
    // again.
    if (it == alerts_.end() || it->second.state == State::Resolved) {
      Alert a;
      a.Key = o.Key;
      a.ActiveSince = now;
      it = alerts_.insert_or_assign(o.Key, std::move(a)).first;
    }
    Alert& a = it->second;
    describe(a, o);
    // With a For of 10 minutes and a first sighting at 12:00 the alert fires at the first
    // evaluation from 12:10 on. A For of zero fires in the same evaluation that first sees it.
    if (a.state == State::Pending && now.sub(a.ActiveSince) >= o.For) {
      a.state = State::Firing;
      a.FiredAt = now;
    }
  }
  for (auto it = alerts_.begin(); it != alerts_.end();) {
    Alert& a = it->second;
    // Not being observed ends an alert only when its absence means something. Alerts of unsettled
    // instances and held keys stay exactly as they are.
    if (seen.contains(a.Key) || unsettled.contains(a.Instance) || held_.contains(a.Key)) {
      ++it;
      continue;
    }
    // A pending alert has sent nothing, so it goes without a trace.
    if (a.state == State::Pending) {
      it = alerts_.erase(it);
      continue;
    }
    if (a.state == State::Firing) {
      a.state = State::Resolved;
      a.ResolvedAt = now;
      // The end is told only if the beginning was: an alert muted for its whole life resolves
      // silently.
      if (a.Notified) out.push_back({a, true});
    } else if (now.sub(a.ResolvedAt) > cfg.KeepResolved) {
      // Resolved in an earlier evaluation and kept for KeepResolved since then. The iterator comes
      // from erase, so the loop must not advance it again.
      it = alerts_.erase(it);
      continue;
    }
    ++it;
  }
  for (auto& [key, a] : alerts_) {
    if (a.state != State::Firing) continue;
    // Judged anew at each evaluation. A muted alert keeps its LastNotified, so once the mute ends
    // it goes out at the next evaluation if it was never sent or its repeat is due.
    a.Muted = isMuted(cfg.Mutes, a.ServerKey, a.Tags, now);
    if (a.Muted) continue;
    if (a.Notified && now.sub(a.LastNotified) < cfg.RepeatInterval) continue;
    // Set before the push so that the notification carries the new mark and time.
    a.Notified = true;
    a.LastNotified = now;
    out.push_back({a, false});
  }
  return out;
}

// Written directly (keys in ascending order): at thousands of alerts a
// document tree per evaluation cost more than the rules themselves.
std::string Engine::stateToJson() const {
  JsonWriter w("\t");
  w.beginObject().key("alerts").beginArray();
  for (const auto& [key, a] : alerts_) {
    w.beginObject()
        .field("activeSince", timeText(a.ActiveSince))
        .field("firedAt", timeText(a.FiredAt))
        .field("instance", a.Instance)
        .field("key", a.Key)
        .field("lastNotified", timeText(a.LastNotified))
        .field("notified", a.Notified)
        .field("object", a.Object)
        .field("resolvedAt", timeText(a.ResolvedAt))
        .field("rule", a.Rule)
        .field("serverKey", a.ServerKey)
        .field("serverName", a.ServerName)
        .field("serverURL", a.ServerURL)
        .field("severity", a.Severity)
        .field("state", stateName(a.state))
        .field("summary", a.Summary)
        .field("tags", a.Tags)
        .endObject();
  }
  w.endArray();
  // Both maps become objects of key to time text, the form that readTimes in stateFromJson
  // expects.
  auto times = [&](std::string_view name, const std::map<std::string, Time>& m) {
    w.key(name).beginObject();
    for (const auto& [k, t] : m) w.field(k, timeText(t));
    w.endObject();
  };
  times("restartedAt", restartedAt_);
  times("startTimes", startTimes_);
  w.field("version", 1).endObject();
  return w.take();
}

namespace {

// FNV-1a, fed field by field.
struct Digest {
  uint64_t h = 14695981039346656037ull;
  Digest& add(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return add(int64_t(s.size()));  // so that "ab"+"c" differs from "a"+"bc"
  }
  Digest& add(int64_t v) {
    // Takes the eight bytes lowest first by shifting, so the digest does not depend on the byte
    // order of the machine.
    for (int i = 0; i < 8; ++i) h = (h ^ ((uint64_t(v) >> (8 * i)) & 0xff)) * 1099511628211ull;
    return *this;
  }
  Digest& add(Time t) { return add(t.unixNanos()); }
};

}  // namespace

// Covers what must be saved without delay: keys, states, marks and times. Summaries, tags and the
// other descriptions are left out, so Service::evaluateOnce can tell a real change from a mere
// change of text.
uint64_t Engine::lifecycleDigest() const {
  Digest d;
  for (const auto& [key, a] : alerts_) {
    d.add(key).add(int64_t(a.state)).add(int64_t(a.Notified));
    d.add(a.ActiveSince).add(a.FiredAt).add(a.ResolvedAt).add(a.LastNotified);
  }
  for (const auto* m : {&startTimes_, &restartedAt_}) {
    // The size marks where each map begins, so an entry that moves from one map to the other
    // changes the digest.
    d.add(int64_t(m->size()));
    for (const auto& [key, t] : *m) d.add(key).add(t);
  }
  return d.h;
}

// Reads into locals and assigns the members only at the end, so a failure leaves the engine as it
// was.
Status Engine::stateFromJson(std::string_view text) {
  // The last argument turns exceptions off; broken text comes back as a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("alert state: not a JSON object");
  std::map<std::string, Alert> alerts;
  if (auto it = j.find("alerts"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) return fail("alert state: alert is not an object");
      Alert a;
      a.Key = textOf(e, "key");
      if (a.Key.empty()) return fail("alert state: alert without key");
      a.Instance = textOf(e, "instance");
      a.Rule = textOf(e, "rule");
      a.Severity = textOf(e, "severity");
      a.ServerKey = textOf(e, "serverKey");
      a.ServerName = textOf(e, "serverName");
      a.ServerURL = textOf(e, "serverURL");
      if (auto t = e.find("tags"); t != e.end() && t->is_array())
        for (const auto& tag : *t)
          if (tag.is_string()) a.Tags.push_back(tag.get<std::string>());
      a.Object = textOf(e, "object");
      a.Summary = textOf(e, "summary");
      const std::string st = textOf(e, "state");
      if (st == "pending")
        a.state = State::Pending;
      else if (st == "firing")
        a.state = State::Firing;
      else if (st == "resolved")
        a.state = State::Resolved;
      else
        return fail(fmt::format("alert state: unknown state \"{}\"", st));
      a.ActiveSince = timeOf(e, "activeSince");
      a.FiredAt = timeOf(e, "firedAt");
      a.ResolvedAt = timeOf(e, "resolvedAt");
      a.LastNotified = timeOf(e, "lastNotified");
      if (auto n = e.find("notified"); n != e.end() && n->is_boolean()) a.Notified = n->get<bool>();
      // If a key occurs twice the later entry wins.
      alerts.insert_or_assign(a.Key, std::move(a));
    }
  }
  auto readTimes = [&](const char* key) {
    std::map<std::string, Time> m;
    if (auto it = j.find(key); it != j.end() && it->is_object())
      for (const auto& [k, v] : it->items())
        if (v.is_string())
          if (auto t = parseRFC3339(v.get<std::string>())) m[k] = *t;
    return m;
  };
  startTimes_ = readTimes("startTimes");
  restartedAt_ = readTimes("restartedAt");
  alerts_ = std::move(alerts);
  return {};
}

}  // namespace tolvane::alert
