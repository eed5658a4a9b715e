// Rules and lifecycle with a simulated clock.
#include "alert/alert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tolvane::alert {
namespace {
using std::chrono::seconds;

// Fixed origin for the simulated clock. Each test hands its times to the engine as offsets from
// it, so at(-200) lies 200 seconds before kT0 and nothing here depends on the real time.
const Time kT0 = Time::fromUnix(1'800'000'000);
Time at(int s) { return kT0.add(seconds(s)); }

// Builds a server that meets none of the tested conditions, so a case changes only the fields it
// is about. Instance stays unset, and the expected keys then carry the MapKey, as in "u|a|".
ServerFacts server(std::string key, std::vector<std::string> tags = {}) {
  ServerFacts s;
  s.MapKey = key;
  s.DisplayName = "SRV-" + key;
  s.ServerName = "SRV-" + key;
  s.Domain = "CORP";
  s.URL = "/server/" + key;
  s.Tags = std::move(tags);
  s.StartTime = kT0.add(-std::chrono::hours(48));
  s.LastPollTime = kT0;
  return s;
}

// The threshold is passed on as a bare number whose unit follows the kind: 120 acts as seconds for
// Unreachable, while 10 acts as minutes for Restarted.
Rule rule(std::string name, Kind k, int forSeconds, double threshold = 0,
          std::vector<std::string> tags = {}) {
  Rule r;
  r.Name = std::move(name);
  r.kind = k;
  r.For = seconds(forSeconds);
  r.Threshold = threshold;
  r.Tags = std::move(tags);
  return r;
}

// Keeps order and duplicates, so comparing the result also checks the sequence of the observations
// and that none appears twice.
std::vector<std::string> keysOf(const std::vector<Observation>& obs) {
  std::vector<std::string> out;
  for (const auto& o : obs) out.push_back(o.Key);
  return out;
}

// ---- which conditions hold

struct ConditionCase {
  std::string name;
  Rule rule;
  // Runs after the two servers are built and may overwrite their fields. Servers[0] is "a" without
  // tags, Servers[1] is "b" tagged "prod".
  std::function<void(FleetFacts&)> setup;
  // Expected keys in order, each made of rule name, instance and object with "|" between them. The
  // object part is empty for a condition of the whole server.
  std::vector<std::string> want;
};

TEST(AlertRules, ConditionsOfEachKind) {
  // Ages count from second 10, not from kT0: a poll at(-200) is 210 seconds old and exceeds the
  // threshold of 120, one at(-100) is 110 seconds old and does not.
  const int now = 10;
  const std::vector<ConditionCase> cases = {
      {"failing poll",
       rule("u", Kind::Unreachable, 0, 120),
       [](FleetFacts& f) { f.Servers[0].LastPollError = "login failed"; },
       {"u|a|"}},
      {"stale poll beyond threshold",
       rule("u", Kind::Unreachable, 0, 120),
       [](FleetFacts& f) { f.Servers[0].LastPollTime = at(-200); },
       {"u|a|"}},
      {"stale poll within threshold",
       rule("u", Kind::Unreachable, 0, 120),
       [](FleetFacts& f) { f.Servers[0].LastPollTime = at(-100); },
       {}},
      {"unsettled server is not judged within the threshold since the start",
       rule("u", Kind::Unreachable, 0, 120),
       [](FleetFacts& f) {
         f.ProgramStart = at(-100);
         // A poll error alone would raise the alert, as in the first case. Here the server is
         // unsettled and only 110 of the 120 seconds have passed since ProgramStart, so nothing is
         // reported.
         f.Servers[0].LastPollError = "x";
         f.Servers[0].Unsettled = true;
       },
       {}},
      {"server not polled since the start, the threshold passed since then",
       rule("u", Kind::Unreachable, 0, 120),
       [](FleetFacts& f) {
         // 140 seconds since the start exceed the 120, so both servers are reported although
         // neither has an error and their LastPollTime is only 5 seconds old.
         f.ProgramStart = at(-130);
         f.Servers[0].Unsettled = true;
         f.Servers[1].Unsettled = true;
       },
       {"u|a|", "u|b|"}},
      {"a configuration file the monitor cannot use, whatever the rule",
       rule("c", Kind::Cpu, 0, 90),
       [](FleetFacts& f) {
         // The observation appears though the only configured rule is about CPU. It has a rule
         // name of its own, no instance, and the file name as its object.
         f.ConfigProblems = {{"connections.json", "unmarshal: bad"}};
       },
       {"config_file||connections.json"}},
      {"cpu above",
       rule("c", Kind::Cpu, 0, 90),
       [](FleetFacts& f) { f.Servers[1].Cpu = 91; },
       {"c|b|"}},
      {"cpu at threshold",
       rule("c", Kind::Cpu, 0, 90),
       [](FleetFacts& f) { f.Servers[1].Cpu = 90; },
       {}},
      {"cpu of a failing server is not judged",
       rule("c", Kind::Cpu, 0, 90),
       [](FleetFacts& f) {
         f.Servers[1].Cpu = 99;
         f.Servers[1].LastPollError = "x";
       },
       {}},
      {"page life below",
       rule("p", Kind::PageLife, 0, 300),
       [](FleetFacts& f) {
         // The comparison is strict here too, but downwards: 299 is below 300 and is reported, 300
         // is not.
         f.Servers[0].PageLife = 299;
         f.Servers[1].PageLife = 300;
       },
       {"p|a|"}},
      {"wait group above, other groups ignored",
       [] {
         // The rule is built in a lambda called on the spot because rule() has no parameter for
         // the wait group.
         Rule r = rule("w", Kind::WaitGroup, 0, 1000);
         r.WaitGroup = "Lock";
         return r;
       }(),
       [](FleetFacts& f) {
         f.Servers[0].WaitsTime = at(0);
         // Only the group named in the rule counts: Lock at 1001 is above 1000, and the far larger
         // CPU value must not produce a second key.
         f.Servers[0].WaitGroups = {{"Lock", 1001}, {"CPU", 50000}};
         f.Servers[1].WaitsTime = at(0);
         f.Servers[1].WaitGroups = {{"Lock", 1000}};
       },
       {"w|a|waits Lock"}},
      {"old wait snapshot is not judged",
       [] {
         Rule r = rule("w", Kind::WaitGroup, 0, 1000);
         r.WaitGroup = "Lock";
         return r;
       }(),
       [](FleetFacts& f) {
         // The snapshot is 610 seconds old at the time of judging, so its 5000 is passed over
         // although the threshold is 1000.
         f.Servers[0].WaitsTime = at(-600);
         f.Servers[0].WaitGroups = {{"Lock", 5000}};
       },
       {}},
      {"backups overdue per database, ignore file applied",
       rule("b", Kind::BackupOverdue, 0),
       [](FleetFacts& f) {
         f.Servers[0].Databases = {{"Sales", true}, {"Hr", true}, {"Ok", false}};
         f.Servers[1].Databases = {{"Sales", true}};
         // The first entry names one database and matches "Hr" on "SRV-a" whatever the case. The
         // second names no database and so covers the whole of server "b". Only Sales on "a" is
         // left.
         f.IgnoredBackups = {{"corp", "srv-a", "hr"}, {"CORP", "SRV-b"}};
       },
       {"b|a|database Sales"}},
      {"backups not yet backed by the table are held",
       rule("b", Kind::BackupOverdue, 0),
       [](FleetFacts& f) {
         // The third value marks a database as held. Sales is flagged but held and gives no
         // observation, while Hr is flagged and not held.
         f.Servers[0].Databases = {{"Sales", true, true}, {"Hr", true, false}};
       },
       {"b|a|database Hr"}},
      {"backup polling disabled",
       rule("b", Kind::BackupOverdue, 0),
       [](FleetFacts& f) {
         f.Servers[0].Databases = {{"Sales", true}};
         // With a backup message set, the flagged database gives no observation: its flag cannot
         // be relied on while there is no backup polling.
         f.Servers[0].BackupMessage = "Too many backup history rows found";
       },
       {}},
      {"availability group classification and disconnected replica",
       rule("g", Kind::AvailabilityGroup, 0),
       [](FleetFacts& f) {
         // The group and its disconnected replica give separate keys, both under the primary's
         // server "a". The replica's name is part of the object, so the two alerts fire and
         // resolve independently.
         f.Groups = {{"AG1", "g1", "SRV-a", 1, {{"SRV-a", "CONNECTED"}, {"SRV-b", "DISCONNECTED"}}},
                     {"AG2", "g2", "SRV-b", 0, {{"SRV-b", "CONNECTED"}}}};
       },
       {"g|a|group AG1", "g|a|group AG1 replica SRV-b"}},
      {"availability group primary found ignoring case, the first of two servers of one name; "
       "a primary outside the fleet",
       rule("g", Kind::AvailabilityGroup, 0),
       [](FleetFacts& f) {
         // Both servers now match the primary "srv-a" when case is ignored, and the first one
         // supplies the key. No server matches "SRV-z", so AG3 is still reported but with an empty
         // instance part.
         f.Servers[1].ServerName = "SRV-A";
         f.Groups = {{"AG1", "g1", "srv-a", 1, {}}, {"AG3", "g3", "SRV-z", 2, {}}};
       },
       {"g|a|group AG1", "g||group AG3"}},
      {"alerts are keyed by the instance, not the entry",
       rule("g", Kind::AvailabilityGroup, 0),
       [](FleetFacts& f) {
         // Two entries describe one instance. The key takes the Instance value in place of "a" or
         // "b", and the group is reported once, not once per entry.
         for (auto& s : f.Servers) s.Instance = "CORP\\SRV-A";
         f.Servers[1].ServerName = "SRV-a";
         f.Groups = {{"AG1", "g1", "SRV-A", 2, {}}};
       },
       {"g|CORP\\SRV-A|group AG1"}},
      {"rule enabled for a tag only",
       rule("c", Kind::Cpu, 0, 50, {"PROD"}),
       [](FleetFacts& f) {
         // Both servers exceed the threshold, so only the tag decides. The rule's "PROD" matches
         // the "prod" of "b" regardless of case, and "a" has no tags.
         f.Servers[0].Cpu = 99;
         f.Servers[1].Cpu = 99;
       },
       {"c|b|"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FleetFacts f;
    f.Servers = {server("a"), server("b", {"prod"})};
    // Must come before setup, which would otherwise lose the poll times it sets itself.
    for (auto& s : f.Servers) s.LastPollTime = at(now - 5);
    c.setup(f);
    Config cfg;
    cfg.Rules = {c.rule};
    // A new engine for each case, because an engine remembers what it saw, such as start times,
    // and one case would influence the next.
    Engine e;
    EXPECT_EQ(keysOf(e.collectConditions(f, cfg, at(now))), c.want);
  }
}

TEST(AlertRules, RestartDetectedOnceAndHeldForItsWindow) {
  Config cfg;
  cfg.Rules = {rule("r", Kind::Restarted, 0, 10)};  // 10 minutes
  FleetFacts f;
  f.Servers = {server("a")};
  Engine e;
  EXPECT_TRUE(e.collectConditions(f, cfg, at(0)).empty());  // first sight: no restart
  f.Servers[0].StartTime = at(5);
  EXPECT_EQ(keysOf(e.collectConditions(f, cfg, at(10))), std::vector<std::string>{"r|a|"});
  // The window runs from the detection at second 10, not from the start at second 5: at 609 the
  // alert still holds, though 600 seconds after the start would have ended at 605. At 610 it is
  // gone.
  EXPECT_EQ(e.collectConditions(f, cfg, at(10 + 599)).size(), 1u);
  EXPECT_TRUE(e.collectConditions(f, cfg, at(10 + 600)).empty());
  // The memory survives a restart of the program.
  Engine kept;
  // Without the loaded memory the changed start time would be a first sight to this engine, which
  // reports no restart, and the last expectation would fail.
  ASSERT_TRUE(kept.stateFromJson(e.stateToJson()));
  f.Servers[0].StartTime = at(700);
  EXPECT_EQ(kept.collectConditions(f, cfg, at(710)).size(), 1u);
}

// ---- lifecycle

// One step of a script: at second `t`, whether the condition of server "a"
// holds (and whether "a" is unsettled), and the notifications expected
// ("firing" / "resolved").
struct Step {
  int t;
  bool holds;
  std::vector<std::string> want;
  bool unsettled = false;
};

struct LifecycleCase {
  std::string name;
  int forSeconds;
  std::vector<Step> steps;
  std::vector<Mute> mutes = {};
  // An index into steps, compared after the step's own checks. The default of -1 matches no index,
  // so such a case keeps one engine throughout.
  int restartAfterStep = -1;  // a new engine from the kept state after this step
};

TEST(AlertLifecycle, Scripts) {
  // In the flapping script the waiting time starts over after each gap: the longest stretch is
  // from 95 to 150, 55 of the 60 seconds needed. A mute withholds the firing message, which
  // follows at 60 once the mute has ended at 50. An alert that ends while muted sends no
  // "resolved" either, as nobody was told of it.
  const std::vector<LifecycleCase> cases = {
      {"pending until 'for', one firing, one resolved",
       60,
       {{0, true, {}},
        {30, true, {}},
        {60, true, {"firing"}},
        {90, true, {}},
        {120, false, {"resolved"}},
        {150, false, {}}}},
      {"flapping below 'for' never fires",
       60,
       {{0, true, {}},
        {30, false, {}},
        {40, true, {}},
        {90, false, {}},
        {95, true, {}},
        {150, true, {}},
        {154, false, {}}}},
      {"repeat interval",
       0,
       {{0, true, {"firing"}}, {500, true, {}}, {1000, true, {"firing"}}, {1100, true, {}}}},
      {"muted, then the mute ends while firing",
       0,
       {{0, true, {}}, {40, true, {}}, {60, true, {"firing"}}, {70, false, {"resolved"}}},
       {{"a", "", at(50), ""}}},
      {"muted by tag for the whole episode: silent",
       0,
       {{0, true, {}}, {40, false, {}}, {60, true, {}}},
       {{"", "PROD", at(1000), ""}}},
      {"unsettled server keeps its alert",
       0,
       {{0, true, {"firing"}}, {10, false, {}, true}, {20, true, {}}, {30, false, {"resolved"}}}},
      {"restart of the program with kept state sends nothing new",
       30,
       {{0, true, {}}, {30, true, {"firing"}}, {40, true, {}}, {50, false, {"resolved"}}},
       {},
       1},
      {"restart while pending keeps the pending time",
       30,
       {{0, true, {}}, {20, true, {}}, {30, true, {"firing"}}},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    // In the repeat script the messages come at 0 and 1000; at 500 and 1100 less than 1000 seconds
    // have passed since the last one.
    cfg.RepeatInterval = seconds(1000);
    cfg.Mutes = c.mutes;
    auto e = std::make_unique<Engine>();
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(s.t);
      std::vector<Observation> obs;
      // A condition that ends is shown by its absence from the list, there is no explicit "over"
      // signal. The unsettled set is what tells the engine that an absence means nothing yet.
      if (s.holds) {
        Observation o;
        o.Key = "cpu|a|";
        o.Rule = "cpu";
        o.Instance = "a";
        o.ServerKey = "a";
        o.Tags = {"prod"};
        o.For = seconds(c.forSeconds);
        obs.push_back(o);
      }
      std::set<std::string> unsettled;
      if (s.unsettled) unsettled.insert("a");
      std::vector<std::string> got;
      for (const auto& n : e->evaluate(obs, unsettled, cfg, at(s.t)))
        got.push_back(n.resolved ? "resolved" : "firing");
      EXPECT_EQ(got, s.want);
      if (static_cast<int>(i) == c.restartAfterStep) {
        auto next = std::make_unique<Engine>();
        ASSERT_TRUE(next->stateFromJson(e->stateToJson()));
        // Compares the complete alerts, so a compared field that stateToJson leaves out makes this
        // fail even when the notifications would be the same.
        EXPECT_EQ(next->alerts(), e->alerts());
        e = std::move(next);
      }
    }
  }
}

TEST(AlertLifecycle, DedupesAndKeepsResolvedForAWhile) {
  Config cfg;
  cfg.KeepResolved = seconds(100);
  Observation o;
  o.Key = "b|a|database X";
  o.ServerKey = "a";
  Engine e;
  // The same key twice in one evaluation must give one alert and one notification.
  EXPECT_EQ(e.evaluate({o, o}, {}, cfg, at(0)).size(), 1u);
  EXPECT_EQ(e.firingCount(), 1u);
  EXPECT_EQ(e.evaluate({}, {}, cfg, at(10)).size(), 1u);
  ASSERT_EQ(e.alerts().size(), 1u);
  EXPECT_EQ(e.alerts().begin()->second.state, State::Resolved);
  // Resolved at 10 and kept for 100 seconds, the alert is still listed at exactly 110 and leaves
  // at 111.
  EXPECT_EQ(e.evaluate({}, {}, cfg, at(110)).size(), 0u);
  EXPECT_EQ(e.alerts().size(), 1u);
  e.evaluate({}, {}, cfg, at(111));
  EXPECT_TRUE(e.alerts().empty());
}

// Rules and lifecycle together, step by step: which entries the list holds
// for the one instance (its AG in alert all along), whether its database's
// backup alert holds and is held, and the notifications expected.
TEST(AlertLifecycle, EntriesOfOneInstanceAndHeldBackups) {
  struct Step {
    std::vector<std::string> entries;
    bool backupAlert;
    bool held;
    std::vector<std::string> want;  // rule of each notification, "+" firing, "-" resolved
  };
  const std::vector<Step> script = {
      {{"a"}, true, false, {"+b", "+g"}},
      {{"a", "b"}, true, false, {}},  // a duplicate entry added
      {{"b"}, true, false, {}},       // the first entry deleted
      {{"b"}, false, true, {}},       // held (a restart): the alert stays as it is
      {{"b"}, true, true, {}},
      {{"b"}, false, false, {"-b"}},
  };
  Config cfg;
  cfg.Rules = {rule("g", Kind::AvailabilityGroup, 0), rule("b", Kind::BackupOverdue, 0)};
  // The steps are one second apart, so with an hour between repeats each notification comes from a
  // change, not from a reminder.
  cfg.RepeatInterval = std::chrono::hours(1);
  Engine e;
  for (size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE(i);
    FleetFacts f;
    for (const auto& key : script[i].entries) {
      ServerFacts s = server(key);
      // Both entries carry the same server name and instance, so the alert keys stay the same
      // whichever entry is listed. That is why adding "b" and deleting "a" sends nothing.
      s.ServerName = "SQL01";
      s.Instance = "CORP\\SQL01";
      s.Databases = {{"Sales", script[i].backupAlert, script[i].held}};
      if (script[i].held) s.BackupMessage = "Backups haven't polled yet";
      f.Servers.push_back(s);
    }
    f.Groups = {{"AG1", "g1", "SQL01", 2, {}}};
    std::vector<std::string> got;
    for (const auto& n : e.evaluate(e.collectConditions(f, cfg, at(int(i))), {}, cfg, at(int(i))))
      got.push_back((n.resolved ? "-" : "+") + n.alert.Rule);
    // Sorted so that the test does not depend on the order in which the engine returns
    // notifications of different rules.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, script[i].want);
  }
  EXPECT_EQ(e.firingCount(), 1u);
}

// A state kept before alerts were keyed by instance: its firing alert is
// taken over under the instance's key without a word.
TEST(AlertState, AlertsKeyedByEntryAreTakenOverByTheInstance) {
  Engine kept;
  ASSERT_TRUE(kept.stateFromJson(
      R"({"alerts": [{"key": "cpu|a|", "rule": "cpu", "serverKey": "a", "object": "",
                      "state": "firing", "notified": true,
                      "firedAt": "2027-01-01T00:00:00Z", "lastNotified": "2027-01-01T00:00:00Z"}]})"));
  Observation o;
  o.Key = "cpu|CORP\\SRV-A|";
  o.Instance = "CORP\\SRV-A";
  o.Rule = "cpu";
  o.ServerKey = "a";
  Config cfg;
  // The kept lastNotified is about two weeks before kT0. The long interval rules out a reminder,
  // so an empty result means that neither a new firing nor a resolve of the old key was sent.
  cfg.RepeatInterval = std::chrono::hours(24 * 365);
  EXPECT_TRUE(kept.evaluate({o}, {}, cfg, at(0)).empty());
  ASSERT_EQ(kept.alerts().size(), 1u);
  EXPECT_EQ(kept.alerts().begin()->first, o.Key);
  EXPECT_EQ(kept.alerts().begin()->second.state, State::Firing);
}

TEST(AlertState, DamagedStateIsRefused) {
  // Besides text that is no JSON object, this covers an unknown state name and an alert without a
  // key. Loading must report failure for each of them.
  for (std::string text : {"", "[]", R"({"alerts":[{"key":"k","state":"bogus"}]})",
                           R"({"alerts":[{"state":"firing"}]})"}) {
    SCOPED_TRACE(text);
    Engine e;
    EXPECT_FALSE(e.stateFromJson(text));
  }
}

TEST(AlertConfig, RoundTripAndValidation) {
  Config c = defaultConfig();
  c.Webhook = {true, "http://127.0.0.1:1/hook", "s3cret"};
  c.Smtp.Enabled = true;
  c.Smtp.URL = "smtp://127.0.0.1:25";
  c.Smtp.From = "tolvane@example.org";
  c.Smtp.To = {"dba@example.org"};
  c.Mutes = {{"a", "", at(100), "patching"}};
  // A duration that is not a whole number of seconds, to show that the round trip does not round
  // it.
  c.Rules[0].For = std::chrono::milliseconds(1500);
  auto back = configFromJson(configToJson(c));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
  EXPECT_TRUE(validate(c));

  // Each change breaks one rule of a configuration that has just passed validate(). The cases need
  // at least two default rules, the last of them a wait group rule.
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> bad = {
      {"duplicate name", [](Config& x) { x.Rules[1].Name = x.Rules[0].Name; }},
      {"unknown severity", [](Config& x) { x.Rules[0].Severity = "loud"; }},
      {"negative threshold", [](Config& x) { x.Rules[0].Threshold = -1; }},
      {"wait rule without group", [](Config& x) { x.Rules.back().WaitGroup.clear(); }},
      {"webhook without secret", [](Config& x) { x.Webhook.Secret.clear(); }},
      {"webhook not http", [](Config& x) { x.Webhook.URL = "file:///etc/passwd"; }},
      {"mail without recipient", [](Config& x) { x.Smtp.To.clear(); }},
  };
  for (const auto& [name, change] : bad) {
    SCOPED_TRACE(name);
    Config x = c;
    change(x);
    EXPECT_FALSE(validate(x));
  }
  // An unknown kind is refused while parsing, before validate() could see it.
  EXPECT_FALSE(configFromJson(R"({"rules":[{"kind":"nope"}]})"));
}

}  // namespace
}  // namespace tolvane::alert
