#pragma once
// The alerting service of the running program: it gathers the facts of the
// live fleet, evaluates the rules after each poll (at most once per
// `minGap`) and on a timer (so a server that stops answering still alerts),
// keeps the engine's state in a small file written atomically, and hands
// notifications to the Dispatcher, whose worker sends them: polls never
// wait for delivery.
//
// Thread safety: every member may be called from any thread; the engine
// is guarded by the service's lock, which is never held across a file
// write of another record, a network call or a holder's lock.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alert/alert.h"
#include "alert/delivery.h"

namespace tolvane {
class ServerList;
}

namespace tolvane::alert {

struct ServiceOptions {
  // The kept state; empty: cache/alerts.state.json beside the executable.
  // The notifications not yet sent are kept beside it (pendingPathOf).
  std::filesystem::path statePath;
  std::function<Time()> clock;  // Time::now when empty
  // Records of the backup ignore file (the backups page's reader).
  std::function<std::vector<std::vector<std::string>>()> ignoredBackups;
  // The configuration; readConfig() when empty.
  std::function<Result<Config>()> config;
  // The server list; the process's `servers` when null.
  const ServerList* list = nullptr;
  Dispatcher::Options delivery;
  // A fleet's polls end all the time, so this is how often polls trigger an
  // evaluation: every 5 s keeps alerts prompt (rules wait minutes) and an
  // evaluation per second was a fifth of the program's processor time at
  // 300 servers.
  Duration minGap = std::chrono::seconds(5);
};

struct View {
  std::vector<Alert> Alerts;  // firing first, then pending, then resolved
  std::vector<TargetStatus> Delivery;
  std::string ConfigError;  // the last configuration read failure, if any
  Time LastEvaluation;
};

// The facts of every server in `list` and of the availability-group table.
// A server with no poll since `programStart` and no poll error is unsettled.
// A database's backup alert is held while the backup table cannot back it
// (fleet/backup_hold.h).
FleetFacts gatherFacts(const ServerList& list, Time programStart, Time now);

// Where the notifications not yet delivered are kept: alerts.pending.json
// beside the state file (Dispatcher::keepPendingIn).
std::filesystem::path pendingPathOf(const std::filesystem::path& statePath);

class Service {
 public:
  explicit Service(ServiceOptions o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Loads the kept state (a damaged file is logged and set aside) and
  // starts the evaluation task.
  void start();
  void stop();
  // A poll finished: evaluate soon.
  void poke();
  // One evaluation on the caller's thread.
  void evaluateOnce();

  View view() const;
  size_t firingCount() const;
  // Sends one test notification to every enabled target of `cfg`.
  void sendTest(const Config& cfg);
  Dispatcher& dispatcher() { return dispatcher_; }

 private:
  void run(std::stop_token st);
  Result<Config> currentConfig();

  ServiceOptions opts_;
  Time programStart_;
  std::mutex evalMu_;  // one evaluation at a time (keeps state writes in order)
  mutable std::mutex mu_;
  Engine engine_;
  std::string savedState_;
  uint64_t savedDigest_ = 0;  // of the state in savedState_
  Time savedAt_;              // when savedState_ was last found current
  std::string configError_;
  Time lastEvaluation_;
  std::optional<Config> lastGood_;
  // The evaluation task's wake-up.
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
  bool poked_ = false;
  Dispatcher dispatcher_;
  std::jthread task_;
};

// How long after an evaluation that cost `lastCost` of processor time a
// poll may trigger the next one: at least `minGap`, and at least 100 times
// the cost, so that evaluating after polls takes at most a hundredth of a
// core however large the fleet (polls end many times a second). A poked
// evaluation never waits past the timer's next one, so a fleet whose
// evaluation costs more than a hundredth of the timer's interval (about
// 5,000 servers at 15 s) is evaluated on the timer alone.
Duration pokeGap(Duration minGap, Duration lastCost);

// The service of the process (set by the start-up sequence), or null.
Service* running();
void setRunning(Service* s);

}  // namespace tolvane::alert
