// The rules: which conditions hold for the facts of the fleet.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "alert/alert.h"

namespace tolvane::alert {

namespace {

// Readings older than this are not judged (the server is not answering;
// the unreachable rule speaks for it).
constexpr Duration kFreshFor = std::chrono::minutes(3);

// Folds ASCII letters only and ignores the locale; other bytes pass unchanged.
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds exactly as sameText does, so names looked up in a hash map by their upper form match as
// they would there.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperChar(c);
  return out;
}

// Equal but for the case of ASCII letters (no copies: it runs for every
// server, tag and database of the fleet at each evaluation).
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upperChar(a[i]) != upperChar(b[i])) return false;
  return true;
}

// A rule without tags applies to every server; otherwise one tag in common is enough.
bool appliesTo(const Rule& r, const std::vector<std::string>& tags) {
  if (r.Tags.empty()) return true;
  for (const auto& want : r.Tags)
    for (const auto& t : tags)
      if (sameText(want, t)) return true;
  return false;
}

// A record names domain, server and database. With two fields, or an empty third, it covers every
// database of that server; records of any other length are passed over.
bool ignoredBackup(const FleetFacts& f, const ServerFacts& s, std::string_view database) {
  for (const auto& rec : f.IgnoredBackups) {
    const bool twoFields = rec.size() == 2 || (rec.size() == 3 && rec[2].empty());
    if (!twoFields && rec.size() != 3) continue;
    if (!sameText(rec[0], s.Domain) || !sameText(rec[1], s.ServerName)) continue;
    if (twoFields || sameText(rec[2], database)) return true;
  }
  return false;
}

// Cuts down to whole units and moves to the next unit only from two of it on: 119 seconds give
// "119s", 150 give "2m", 7200 give "2h" and 172800 give "2d".
std::string shortDuration(Duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 120) return fmt::format("{}s", s);
  if (s < 7200) return fmt::format("{}m", s / 60);
  if (s < 2 * 86400) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

// Whole values print without a fraction, others with one digit: 90 gives "90", 92.5 gives "92.5".
// The bound keeps the cast within the range of int64_t.
std::string number(double v) {
  if (v == std::floor(v) && std::abs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  return fmt::format("{:.1f}", v);
}

// Turns the findings of one rule into observations. It holds references only, so the list and the
// rule must outlive it.
struct Builder {
  std::vector<Observation>& out;
  const Rule& rule;

  // This text is the identity of an alert from one evaluation to the next and in the saved state.
  // A change of its form makes running alerts look gone and new ones appear. For a rule on the
  // whole server the object is empty and the key ends in a bar.
  std::string key(std::string_view instance, std::string_view object) const {
    return rule.Name + "|" + std::string(instance) + "|" + std::string(object);
  }

  // A null server makes an observation that belongs to no server, with instance, tags and URL left
  // empty. An empty severity means the rule's own.
  void add(const ServerFacts* s, std::string object, std::string summary,
           std::string severity = {}) {
    Observation o;
    o.Rule = rule.Name;
    o.Severity = severity.empty() ? rule.Severity : std::move(severity);
    o.For = rule.For;
    if (s) {
      // Two entries for one instance get the same key here, and evaluate then keeps the first. The
      // key put into held_ by collectConditions uses the same fallback to MapKey and must go on
      // doing so.
      o.Instance = s->Instance.empty() ? s->MapKey : s->Instance;
      o.ServerKey = s->MapKey;
      o.ServerName = s->DisplayName;
      o.ServerURL = s->URL;
      o.Tags = s->Tags;
    }
    o.Object = std::move(object);
    // Built from o.Object, since the parameter has been moved from by now.
    o.Key = key(o.Instance, o.Object);
    o.Summary = std::move(summary);
    out.push_back(std::move(o));
  }
};

}  // namespace

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Unreachable:
      return "unreachable";
    case Kind::Restarted:
      return "restarted";
    case Kind::BackupOverdue:
      return "backup_overdue";
    case Kind::AvailabilityGroup:
      return "availability_group";
    case Kind::Cpu:
      return "cpu";
    case Kind::PageLife:
      return "page_life";
    case Kind::WaitGroup:
      return "wait_group";
  }
  return "unknown";
}

// Asks kindName for each kind in the list, so a new kind must be added here as well or its name is
// not found.
std::optional<Kind> kindFromName(std::string_view name) {
  for (Kind k : {Kind::Unreachable, Kind::Restarted, Kind::BackupOverdue, Kind::AvailabilityGroup,
                 Kind::Cpu, Kind::PageLife, Kind::WaitGroup})
    if (kindName(k) == name) return k;
  return std::nullopt;
}

// These words go into the saved state and Engine::stateFromJson reads them back; it refuses
// "unknown" and with it the whole document.
std::string_view stateName(State s) {
  switch (s) {
    case State::Pending:
      return "pending";
    case State::Firing:
      return "firing";
    case State::Resolved:
      return "resolved";
  }
  return "unknown";
}

// The unit of the threshold depends on the kind: seconds for unreachable and page_life, minutes
// for restarted, percent for cpu, milliseconds per minute for wait groups. Backups and
// availability groups do not use it. For and threshold add up: a server that goes quiet without an
// error is observed after 120 seconds and fires 5 minutes later, about 7 minutes in all.
std::vector<Rule> defaultRules() {
  using std::chrono::minutes;
  auto rule = [](std::string name, Kind k, std::string sev, Duration f, double thr,
                 std::string group = {}) {
    Rule r;
    r.Name = std::move(name);
    r.kind = k;
    r.Severity = std::move(sev);
    r.For = f;
    r.Threshold = thr;
    r.WaitGroup = std::move(group);
    return r;
  };
  return {
      rule("unreachable", Kind::Unreachable, "critical", minutes(5), 120),
      rule("restarted", Kind::Restarted, "warning", Duration(0), 15),
      rule("backup_overdue", Kind::BackupOverdue, "warning", Duration(0), 0),
      rule("availability_group", Kind::AvailabilityGroup, "critical", minutes(2), 0),
      rule("cpu", Kind::Cpu, "warning", minutes(10), 90),
      rule("page_life", Kind::PageLife, "warning", minutes(10), 300),
      rule("wait_lock", Kind::WaitGroup, "warning", minutes(10), 30000, "Lock"),
  };
}

Config defaultConfig() {
  Config c;
  c.Rules = defaultRules();
  return c;
}

// A mute ends at the moment of Until itself. The server or one tag is enough to match, and a mute
// with neither matches nothing.
bool isMuted(const std::vector<Mute>& mutes, std::string_view serverKey,
             const std::vector<std::string>& tags, Time now) {
  for (const auto& m : mutes) {
    if (!now.before(m.Until)) continue;
    if (!m.Server.empty() && sameText(m.Server, serverKey)) return true;
    if (!m.Tag.empty())
      for (const auto& t : tags)
        if (sameText(m.Tag, t)) return true;
  }
  return false;
}

// First updates the start times kept from the last round, then judges the rules. Besides the
// returned observations it fills held_, which evaluate needs next, so the two calls belong
// together and in this order.
std::vector<Observation> Engine::collectConditions(const FleetFacts& facts, const Config& cfg,
                                                   Time now) {
  // Restart detection runs whatever the rules say, so that enabling the
  // rule later does not report an old restart.
  std::map<std::string, Time> seenStarts;
  for (const auto& s : facts.Servers) {
    // The last known start time is kept, so a restart that happens while the server cannot be read
    // is still noticed once it can.
    if (s.Unsettled || s.StartTime.isZero()) {
      if (auto it = startTimes_.find(s.MapKey); it != startTimes_.end()) seenStarts.insert(*it);
      continue;
    }
    auto it = startTimes_.find(s.MapKey);
    // A server seen for the first time has nothing to compare with and counts as not restarted.
    if (it != startTimes_.end() && !it->second.isZero()) {
      // A shift of up to one second either way is taken as the same start.
      const Duration moved = s.StartTime.sub(it->second);
      if (moved > std::chrono::seconds(1) || moved < -std::chrono::seconds(1))
        restartedAt_[s.MapKey] = now;
    }
    seenStarts[s.MapKey] = s.StartTime;
  }
  // Only servers of the current fleet are carried over. The erase below relies on this new map to
  // forget the restarts of servers that have left.
  startTimes_ = std::move(seenStarts);
  std::erase_if(restartedAt_, [&](const auto& e) { return !startTimes_.contains(e.first); });

  std::vector<Observation> out;
  // Cleared before the check of Enabled: with alerts switched off nothing is observed and nothing
  // held, so evaluate resolves the firing alerts of settled instances.
  held_.clear();
  if (!cfg.Enabled) return out;
  // A configuration file the monitor cannot use is its own critical alert:
  // the fleet it watches may be the wrong one, or changes may be lost.
  Rule configFile;
  configFile.Name = std::string(kConfigFileRule);
  configFile.Severity = "critical";
  for (const auto& [file, problem] : facts.ConfigProblems) {
    Builder{out, configFile}.add(nullptr, file, fmt::format("{}: {}", file, problem));
  }
  for (const Rule& rule : cfg.Rules) {
    if (!rule.Enabled) continue;
    Builder b{out, rule};
    if (rule.kind == Kind::AvailabilityGroup) {
      // Each group's primary among the servers by name (the first server
      // of that name when several share it: a second entry for the same
      // instance changes nothing), found without a walk of the fleet per
      // group.
      std::unordered_map<std::string, const ServerFacts*> byName;
      // The pointers stored here lead into facts.Servers, which must not change while the map is
      // in use.
      if (!facts.Groups.empty()) {
        byName.reserve(facts.Servers.size());
        for (const auto& s : facts.Servers)
          if (!s.ServerName.empty()) byName.try_emplace(upper(s.ServerName), &s);
      }
      for (const auto& g : facts.Groups) {
        const ServerFacts* owner = nullptr;
        if (auto it = byName.find(upper(g.PrimaryReplica)); it != byName.end()) owner = it->second;
        // While the primary's server is unsettled the group is not judged; evaluate leaves its
        // alerts alone because that instance is in the unsettled set.
        if (owner && (owner->Unsettled || !appliesTo(rule, owner->Tags))) continue;
        // Without a known primary there are no tags to compare, so only a rule for all servers
        // reports the group, and its alert belongs to no server.
        if (!owner && !rule.Tags.empty()) continue;
        if (g.level > 0)
          b.add(owner, "group " + g.Name,
                fmt::format("Availability group {} is in {}", g.Name,
                            g.level > 1 ? "alert" : "warning"),
                g.level > 1 ? "critical" : "");
        // Each replica is an object of its own, so it fires and resolves apart from the group and
        // from the other replicas.
        for (const auto& r : g.Replicas)
          if (!sameText(r.State, "CONNECTED"))
            b.add(owner, "group " + g.Name + " replica " + r.Name,
                  fmt::format("Replica {} of availability group {} is {}", r.Name, g.Name,
                              r.State.empty() ? "not connected" : r.State));
      }
      continue;
    }
    for (const auto& s : facts.Servers) {
      if (!appliesTo(rule, s.Tags)) continue;
      // Goes through a double so that a threshold with a fraction of a second is not cut off
      // first.
      const Duration limit =
          std::chrono::duration_cast<Duration>(std::chrono::duration<double>(rule.Threshold));
      if (s.Unsettled) {
        // Not polled since the start: nothing is known of it, but a server
        // that has not answered for the threshold since then is unreachable.
        if (rule.kind == Kind::Unreachable && !facts.ProgramStart.isZero() &&
            now.sub(facts.ProgramStart) > limit)
          b.add(&s, "",
                fmt::format("{}: no successful poll since the monitor started {} ago",
                            s.DisplayName, shortDuration(now.sub(facts.ProgramStart))));
        // No other rule is judged from readings the monitor has not made itself. The server's
        // existing alerts survive through the unsettled set.
        continue;
      }
      const bool failing = !s.LastPollError.empty();
      // Failing polls make the readings stale at once. The cpu, page life and wait alerts of such
      // a server therefore resolve while the unreachable rule takes over.
      const bool fresh =
          !failing && !s.LastPollTime.isZero() && now.sub(s.LastPollTime) < kFreshFor;
      switch (rule.kind) {
        case Kind::Unreachable: {
          // A failing poll counts at once, without regard to the threshold; only the rule's For
          // delays the alert.
          if (failing)
            b.add(&s, "", fmt::format("{}: polls failing: {}", s.DisplayName, s.LastPollError));
          else if (!s.LastPollTime.isZero() && now.sub(s.LastPollTime) > limit)
            b.add(&s, "",
                  fmt::format("{}: no successful poll for {}", s.DisplayName,
                              shortDuration(now.sub(s.LastPollTime))));
          break;
        }
        case Kind::Restarted: {
          auto it = restartedAt_.find(s.MapKey);
          // The threshold is in minutes: 15 gives a window of 900 seconds. It runs from when the
          // restart was noticed, not from StartTime, and the alert resolves when it has passed.
          const Duration window = std::chrono::duration_cast<Duration>(
              std::chrono::duration<double>(rule.Threshold * 60));
          if (it != restartedAt_.end() && now.sub(it->second) < window)
            b.add(&s, "",
                  fmt::format("{} restarted at {}", s.DisplayName,
                              formatRFC3339(s.StartTime, Zone::UTC)));
          break;
        }
        case Kind::BackupOverdue:
          // Held first: until its backups are read an instance also says
          // "Backups haven't polled yet", which must not resolve its alerts.
          for (const auto& d : s.Databases)
            if (d.Held)
              held_.insert(b.key(s.Instance.empty() ? s.MapKey : s.Instance, "database " + d.Name));
            else if (s.BackupMessage.empty() && d.BackupAlert && !ignoredBackup(facts, s, d.Name))
              b.add(&s, "database " + d.Name,
                    fmt::format("{}: backups of database {} are overdue", s.DisplayName, d.Name));
          break;
        case Kind::Cpu:
          // Exactly at the threshold is not above it, and a server without a reading is passed
          // over.
          if (fresh && s.Cpu && *s.Cpu > rule.Threshold)
            b.add(&s, "",
                  fmt::format("{}: CPU {}% above {}%", s.DisplayName, *s.Cpu,
                              number(rule.Threshold)));
          break;
        case Kind::PageLife:
          if (fresh && s.PageLife && static_cast<double>(*s.PageLife) < rule.Threshold)
            b.add(&s, "",
                  fmt::format("{}: page life expectancy {} s below {} s", s.DisplayName,
                              *s.PageLife, number(rule.Threshold)));
          break;
        case Kind::WaitGroup: {
          // The waits carry a time of their own, so a fresh poll is not enough: an old sample
          // would be judged as if it were current.
          if (!fresh || s.WaitsTime.isZero() || now.sub(s.WaitsTime) >= kFreshFor) break;
          for (const auto& [group, ms] : s.WaitGroups)
            if (sameText(group, rule.WaitGroup) && static_cast<double>(ms) > rule.Threshold)
              b.add(&s, "waits " + group,
                    fmt::format("{}: {} waits {} ms per minute above {}", s.DisplayName, group, ms,
                                number(rule.Threshold)));
          break;
        }
        // Handled before the loop over the servers; the case is here only to complete the switch.
        case Kind::AvailabilityGroup:
          break;
      }
    }
  }
  return out;
}

}  // namespace tolvane::alert
