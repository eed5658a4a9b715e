#pragma once
// Alerting: rules over the live state of the fleet, the lifecycle of each
// alert (pending -> firing -> resolved) and the state kept across restarts.
//
// The evaluation is pure: facts about the fleet go in (FleetFacts, copied
// from the live records by facts.cpp), together with the configuration, the
// engine's kept state and the current time; conditions (Observation) come
// out of collectConditions, and Engine::evaluate turns them into alerts and
// the notifications to send. Nothing here reads a clock, so tests drive it
// with a simulated one.
//
// Thread safety: the records are plain values. Engine is not synchronised:
// its owner (Service, service.h) calls it under its own lock.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::alert {

// ---- configuration (config/alerts.json)

// The conditions the rules can watch.
enum class Kind {
  Unreachable,
  Restarted,
  BackupOverdue,
  AvailabilityGroup,
  Cpu,
  PageLife,
  WaitGroup
};
// "unreachable", "restarted", "backup_overdue", "availability_group", "cpu",
// "page_life", "wait_group".
std::string_view kindName(Kind k);
std::optional<Kind> kindFromName(std::string_view name);

// One rule. The threshold means, by kind: Cpu percent (above), PageLife
// seconds (below), WaitGroup milliseconds of waiting per minute (above),
// Unreachable seconds since the last successful poll (above; a failing
// poll counts at once), Restarted minutes the alert stays after the restart;
// BackupOverdue and AvailabilityGroup have none.
struct Rule {
  std::string Name;  // unique; part of the alert's key
  Kind kind = Kind::Unreachable;
  bool Enabled = true;
  std::string Severity = "warning";  // "info", "warning" or "critical"
  Duration For{0};                   // how long the condition holds before firing
  double Threshold = 0;
  std::string WaitGroup;          // the group of a WaitGroup rule
  std::vector<std::string> Tags;  // empty: every server; else servers with one of them
  friend bool operator==(const Rule&, const Rule&) = default;
};

// A server (map key) or tag whose alerts send no notifications until a time.
struct Mute {
  std::string Server;  // map key, or empty
  std::string Tag;     // or a tag (matched without regard to case)
  Time Until;
  std::string Comment;
  friend bool operator==(const Mute&, const Mute&) = default;
};

struct AlertmanagerTarget {
  bool Enabled = false;
  std::string URL;  // base address, e.g. http://127.0.0.1:9093
  friend bool operator==(const AlertmanagerTarget&, const AlertmanagerTarget&) = default;
};

struct WebhookTarget {
  bool Enabled = false;
  std::string URL;
  std::string Secret;  // HMAC key; protected in the file, plain in memory
  friend bool operator==(const WebhookTarget&, const WebhookTarget&) = default;
};

struct SmtpTarget {
  bool Enabled = false;
  std::string URL;  // smtp://host:port
  bool StartTLS = true;
  bool InsecureTLS = false;  // accept any certificate (test servers)
  std::string User;
  std::string Password;  // protected in the file, plain in memory
  std::string From;
  std::vector<std::string> To;
  friend bool operator==(const SmtpTarget&, const SmtpTarget&) = default;
};

struct Config {
  bool Enabled = true;
  Duration EvaluationInterval = std::chrono::seconds(15);
  Duration RepeatInterval = std::chrono::hours(4);
  // Resolved alerts stay on the alerts page this long.
  Duration KeepResolved = std::chrono::hours(24);
  std::vector<Rule> Rules;
  std::vector<Mute> Mutes;
  AlertmanagerTarget Alertmanager;
  WebhookTarget Webhook;
  SmtpTarget Smtp;
  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in rules: one per kind, sensible thresholds.
std::vector<Rule> defaultRules();
Config defaultConfig();

// The file's JSON text (tab indent). Secrets are written as given: callers
// pass a copy whose secrets are already protected (see config.cpp).
std::string configToJson(const Config& c);
// Reads the file's text; unknown keys are ignored, missing keys keep their
// defaults. Secrets are returned as stored.
Result<Config> configFromJson(std::string_view text);

// config/alerts.json beside the executable, secrets unprotected; the
// defaults when the file does not exist. Label "readAlerts".
Result<Config> readConfig();
// Writes config/alerts.json atomically (mode 0600) with the secrets
// protected. Label "saveAlerts".
Status saveConfig(const Config& c);

// Checks a configuration a user entered: names unique and non-empty,
// severities known, thresholds finite and not negative, targets complete.
Status validate(const Config& c);

// ---- facts about the fleet

struct DatabaseFacts {
  std::string Name;
  bool BackupAlert = false;
  // The backup table cannot yet back the alert (fleet/backup_hold.h): its
  // backup_overdue alert is left as it is.
  bool Held = false;
};

struct ServerFacts {
  std::string MapKey;
  // The instance: domain and server name as the instance reports them (the
  // map key until it has answered). Alerts are keyed by it, so two entries
  // for one instance share their alerts.
  std::string Instance;
  std::string DisplayName;
  std::string ServerName;  // as the instance reports it (@@SERVERNAME)
  std::string Domain;
  std::string URL;
  std::vector<std::string> Tags;
  Time LastPollTime;
  // What made the last poll fail (opening, name, server information, time
  // out, fault); a failing step of a poll that went on is not in it.
  std::string LastPollError;
  Time StartTime;
  // No successful poll and no failure since the program started: its
  // alerts are left as they are, but for unreachable, which fires once its
  // threshold has passed since the program started.
  bool Unsettled = false;
  std::optional<int> Cpu;                     // newest CPU percent
  std::optional<int64_t> PageLife;            // newest page life expectancy, seconds
  Time WaitsTime;                             // time of the newest wait snapshot
  std::map<std::string, int64_t> WaitGroups;  // ms of waiting per minute by group
  std::string BackupMessage;                  // backup polling disabled for this instance
  std::vector<DatabaseFacts> Databases;
};

struct ReplicaFacts {
  std::string Name;
  std::string State;  // "CONNECTED", ...
};

struct GroupFacts {
  std::string Name;
  std::string GUID;
  std::string PrimaryReplica;
  int level = 0;  // 0 normal, 1 warning, 2 alert (the report's classification)
  std::vector<ReplicaFacts> Replicas;
};

struct FleetFacts {
  std::vector<ServerFacts> Servers;
  std::vector<GroupFacts> Groups;
  // Records of the backup ignore file ("domain, server[, database]").
  std::vector<std::vector<std::string>> IgnoredBackups;
  // When the program started (the unreachable rule's clock for a server
  // not yet polled); zero: unknown.
  Time ProgramStart;
  // The monitor's own configuration files that could not be read as they
  // are or saved: file name and problem. Each raises the built-in critical
  // alert kConfigFileRule whenever alerting is on, whatever the rules say.
  std::vector<std::pair<std::string, std::string>> ConfigProblems;
};

inline constexpr std::string_view kConfigFileRule = "config_file";

// ---- conditions and lifecycle

// One condition that holds now.
struct Observation {
  std::string Key;  // rule|instance|object
  std::string Instance;
  std::string Rule;
  std::string Severity;
  Duration For{0};
  std::string ServerKey;
  std::string ServerName;
  std::string ServerURL;
  std::vector<std::string> Tags;
  std::string Object;  // database, group or wait group; empty for the instance
  std::string Summary;
};

enum class State { Pending, Firing, Resolved };
std::string_view stateName(State s);

struct Alert {
  std::string Key;
  std::string Instance;  // ServerFacts::Instance
  std::string Rule;
  std::string Severity;
  std::string ServerKey;
  std::string ServerName;
  std::string ServerURL;
  std::vector<std::string> Tags;
  std::string Object;
  std::string Summary;
  State state = State::Pending;
  Time ActiveSince;   // first seen holding
  Time FiredAt;       // became firing
  Time ResolvedAt;    // stopped holding (firing alerts only)
  Time LastNotified;  // last firing notification handed to delivery
  bool Notified = false;
  bool Muted = false;  // at the last evaluation
  friend bool operator==(const Alert&, const Alert&) = default;
};

struct Notification {
  Alert alert;
  bool resolved = false;
};

// Whether a mute covers the server or one of the tags at `now`.
bool isMuted(const std::vector<Mute>& mutes, std::string_view serverKey,
             const std::vector<std::string>& tags, Time now);

class Engine {
 public:
  // The conditions that hold now. Restart detection remembers each
  // server's start time in the engine; the rest is a function of the facts.
  std::vector<Observation> collectConditions(const FleetFacts& facts, const Config& cfg, Time now);

  // Advances every alert: a new condition becomes pending (or firing at
  // once when its rule's "for" is zero); pending turns firing after "for";
  // a pending alert whose condition is gone is dropped without a word; a
  // firing one becomes resolved. Alerts of `unsettled` instances
  // (ServerFacts::Instance) and those the last collectConditions held stay
  // as they are. Returns the notifications: firing once, again each repeat
  // interval while firing, and resolved for alerts whose firing was sent.
  // Muted alerts send nothing until the mute ends (then the firing goes
  // out). Resolved alerts are dropped after cfg.KeepResolved.
  std::vector<Notification> evaluate(const std::vector<Observation>& observed,
                                     const std::set<std::string>& unsettled, const Config& cfg,
                                     Time now);

  // Alerts by key.
  const std::map<std::string, Alert>& alerts() const { return alerts_; }
  size_t firingCount() const;

  // The kept state as JSON, and back. A damaged state reads as an error;
  // the caller then starts empty.
  std::string stateToJson() const;
  Status stateFromJson(std::string_view text);

  // A digest of the kept state without the alerts' descriptions (names,
  // summaries, tags): it changes when an alert comes, goes, changes state
  // or is notified, or a server's start time changes. Far cheaper than the
  // JSON, for deciding whether the state needs saving.
  uint64_t lifecycleDigest() const;

 private:
  void adoptEntryKeyed(const Observation& o);

  std::map<std::string, Alert> alerts_;
  // Keys of alerts whose condition cannot be judged now (backups of a
  // database the backup table cannot yet back); set by collectConditions.
  std::set<std::string> held_;
  std::map<std::string, Time> startTimes_;   // by server key
  std::map<std::string, Time> restartedAt_;  // by server key
};

}  // namespace tolvane::alert
