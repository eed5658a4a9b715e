/*
 * Runs the alert engine on a thread of its own, between the fleet's data and the delivery of
 * notifications. Each round reads the configuration, copies the fleet into plain facts, lets the
 * engine judge them, hands the notifications to the dispatcher and saves the state if needed. A
 * round starts when the interval has passed or when poke reports new polls. evalMu_ admits one
 * round at a time, mu_ guards the engine and what view shows, and wakeMu_ guards only the poke
 * flag. start loads the saved state before the thread begins, and stop ends and joins it.
 */
#include "alert/service.h"

#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "collect/hadr/hadr.h"
#include "config/file_health.h"
#include "fleet/backup_hold.h"
#include "fleet/server_list.h"
#include "util/app_config.h"
#include "util/atomic_file.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/thread_name.h"

namespace tolvane::alert {

namespace {

std::atomic<Service*> g_running{nullptr};

// How long a change of the alerts' descriptions alone may wait to be saved.
constexpr auto kDescriptionsSavedEvery = std::chrono::minutes(1);

// The part of the error line that made the poll fail: the line without the
// errors of steps that failed while the poll went on.
std::string pollFailure(const SqlServerWrapper& w) {
  if (w.StepErrors.empty()) return w.LastPollError;
  // Joins the step errors in their stored order with "; ", which must match how the error line was
  // put together, or the comparisons below find nothing.
  std::string steps;
  for (const auto& [label, text] : w.StepErrors) {
    if (!steps.empty()) steps += "; ";
    steps += text;
  }
  if (w.LastPollError == steps) return {};
  // Cuts off the steps and the two characters of the separator: "login failed; waits timed out"
  // with the step error "waits timed out" leaves "login failed".
  if (w.LastPollError.ends_with("; " + steps))
    return w.LastPollError.substr(0, w.LastPollError.size() - steps.size() - 2);
  return w.LastPollError;
}

ServerFacts factsOf(const SqlServerWrapper& w, Time programStart, const BackupHold& hold) {
  // Held until the copy is complete, so that all facts of a server come from the same moment.
  std::shared_lock lock(w.RWMutex);
  ServerFacts f;
  f.MapKey = w.MapKey;
  // As the fleet totals count instances (ServerList::CloneUnique).
  f.Instance = w.ServerName.empty() ? w.MapKey : w.Domain + "\\" + w.ServerName;
  f.DisplayName = w.DisplayName();
  f.ServerName = w.ServerName;
  f.Domain = w.Domain;
  f.URL = w.URL();
  f.Tags = w.Tags;
  f.LastPollTime = w.LastPollTime;
  f.LastPollError = pollFailure(w);
  f.StartTime = w.StartTime;
  // Says that this process has no result yet, good or bad: the last poll dates from before the
  // start. An error line settles the server, and the unreachable rule can then judge it.
  f.Unsettled = w.LastPollError.empty() && w.LastPollTime.before(programStart);
  // Left unset before the first poll, so that a value nobody measured is not judged.
  if (!w.LastPollTime.isZero()) f.Cpu = w.LastCpu;
  if (auto ple = w.GetLastMetric("ple"); ple && *ple) f.PageLife = (*ple)->Value;
  if (auto [snap, ok] = w.Waits.GetNewest(); ok) {
    f.WaitsTime = snap->EventTime;
    for (const auto& e : snap->WaitSummary) f.WaitGroups[e.name.str()] = e.value;
  }
  f.BackupMessage = w.BackupMessage;
  for (const auto& [name, d] : w.Databases)
    f.Databases.push_back({d.Name, d.BackupAlert, hold.held(w, w.BackupsPolled, d)});
  return f;
}

int rank(State s) { return s == State::Firing ? 0 : s == State::Pending ? 1 : 2; }

// Counts the processor time of the calling thread, not time spent waiting, so slow disks or locks
// do not stretch the gap that pokeGap derives from it.
Duration threadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(ts.tv_sec) +
                                              std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

FleetFacts gatherFacts(const ServerList& list, Time programStart, Time now) {
  FleetFacts facts;
  facts.ProgramStart = programStart;
  for (const auto& f : settings::configFileStates()) {
    if (!f.ok()) facts.ConfigProblems.emplace_back(f.File, f.problem());
  }
  const auto holders = list.Pointers();
  // Worked out over the whole list before the loop, since factsOf asks it about each database.
  const BackupHold hold = BackupHold::of(holders, programStart, now);
  for (const auto& w : holders) facts.Servers.push_back(factsOf(*w, programStart, hold));
  const appConfig cfg = getGlobalConfig();
  for (const auto& [id, ag] : hadr::availabilityGroups().entries()) {
    GroupFacts g;
    g.Name = ag->Name;
    g.GUID = ag->GUID;
    g.PrimaryReplica = ag->PrimaryReplica;
    // The engine knows only the numbers: from 1 on a group is reported, and above 1 as critical.
    switch (hadr::classify(*ag, cfg.AGWarnMB, cfg.AGAlertMB, now)) {
      case hadr::Level::Normal:
        g.level = 0;
        break;
      case hadr::Level::Warning:
        g.level = 1;
        break;
      case hadr::Level::Alert:
        g.level = 2;
        break;
    }
    for (const auto& r : ag->Replicas) g.Replicas.push_back({r.Name, r.State});
    facts.Groups.push_back(std::move(g));
  }
  return facts;
}

std::filesystem::path pendingPathOf(const std::filesystem::path& statePath) {
  return statePath.parent_path() / "alerts.pending.json";
}

// Leaves a hundred times the cost of the last round between rounds, about one percent of a
// processor: 50 ms give 5 seconds. minGap is the lower bound.
Duration pokeGap(Duration minGap, Duration lastCost) { return std::max(minGap, 100 * lastCost); }

// The dispatcher is built from opts_, so opts_ must be declared before it in the class. Options
// left empty get the real clock, configuration and server list.
Service::Service(ServiceOptions o) : opts_(std::move(o)), dispatcher_(opts_.delivery) {
  if (!opts_.clock) opts_.clock = [] { return Time::now(); };
  if (!opts_.config) opts_.config = [] { return readConfig(); };
  if (!opts_.list) opts_.list = &servers;
  if (opts_.statePath.empty()) {
    // If the directory is not found the path stays empty, and the state is then neither loaded nor
    // saved.
    if (auto dir = exeDir()) opts_.statePath = *dir / "cache" / "alerts.state.json";
  }
  programStart_ = opts_.clock();
}

Service::~Service() { stop(); }

void Service::start() {
  {
    // A file that cannot be opened, as on a first start, simply leaves the engine empty.
    std::ifstream in(opts_.statePath, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      std::lock_guard lock(mu_);
      if (auto st = engine_.stateFromJson(ss.str()); !st) {
        WinLogln("alert state", opts_.statePath.string(),
                 "unreadable, starting empty:", st.error().text());
        std::error_code ec;
        // Moved aside so that the next save does not overwrite it. If the rename fails, starting
        // goes on all the same.
        std::filesystem::rename(opts_.statePath, opts_.statePath.string() + ".damaged", ec);
      } else {
        // Remembers what is on disk, so that an unchanged state is not written again.
        savedState_ = ss.str();
        savedDigest_ = engine_.lifecycleDigest();
        savedAt_ = opts_.clock();
      }
    }
  }
  // The notifications an earlier process had not sent yet go out now.
  if (!opts_.statePath.empty()) {
    if (auto cfg = currentConfig()) {
      dispatcher_.keepPendingIn(pendingPathOf(opts_.statePath), *cfg);
    } else {
      WinLogln("alert delivery: the kept queue waits for a readable configuration");
    }
  }
  // Started last, when the state and the kept queue are in place.
  task_ = std::jthread([this](std::stop_token st) {
    nameThisThread("alerts");
    failure::Guard([&] { run(st); });
  });
}

void Service::stop() {
  // After the join the thread is no longer joinable, so a second call, such as the destructor's,
  // does nothing.
  if (task_.joinable()) {
    task_.request_stop();
    wake_.notify_all();
    task_.join();
  }
}

void Service::poke() {
  {
    // Uses a lock of its own, so a poll that reports does not wait for an evaluation holding mu_.
    std::lock_guard lock(wakeMu_);
    if (poked_) return;  // already told: its evaluation is coming
    poked_ = true;
  }
  wake_.notify_all();
}

Result<Config> Service::currentConfig() {
  // Read before mu_ is taken, so reading does not hold up view.
  auto cfg = opts_.config();
  std::lock_guard lock(mu_);
  if (cfg) {
    lastGood_ = *cfg;
    configError_.clear();
    return cfg;
  }
  // The same error is logged once, not at every round.
  if (configError_ != cfg.error().text()) WinLogln("alerts:", cfg.error().text());
  configError_ = cfg.error().text();
  // A configuration that breaks while running does not stop the alerts: the last good one stays in
  // force, and view shows the error.
  if (lastGood_) return *lastGood_;
  return fail(cfg.error());
}

void Service::evaluateOnce() {
  // Held to the end of delivery and saving, which run without mu_, so that rounds cannot overtake
  // each other there.
  std::lock_guard serial(evalMu_);
  auto cfg = currentConfig();
  if (!cfg) return;
  const Time now = opts_.clock();
  FleetFacts facts = gatherFacts(*opts_.list, programStart_, now);
  if (opts_.ignoredBackups) facts.IgnoredBackups = opts_.ignoredBackups();
  std::set<std::string> unsettled;
  for (const auto& s : facts.Servers)
    if (s.Unsettled) unsettled.insert(s.Instance);
  std::vector<Notification> ns;
  std::string state;
  uint64_t digest = 0;
  {
    // Covers both calls, as held_ passes from the first to the second.
    std::lock_guard lock(mu_);
    auto observed = engine_.collectConditions(facts, *cfg, now);
    ns = engine_.evaluate(observed, unsettled, *cfg, now);
    lastEvaluation_ = now;
    // A change of descriptions alone (summaries carry current values) is
    // saved at most once a minute; at thousands of alerts writing the
    // state cost more than evaluating the rules.
    digest = engine_.lifecycleDigest();
    if (digest != savedDigest_ || now.sub(savedAt_) >= kDescriptionsSavedEvery) {
      state = engine_.stateToJson();
      // The digest or the minute asked for a save but the text is the same: noted as saved and
      // cleared, since an empty state means there is nothing to write.
      if (state == savedState_) {
        state.clear();
        savedDigest_ = digest;
        savedAt_ = now;
      }
    }
  }
  // Handed over before the state is saved: a process that ends in between notifies again after the
  // restart rather than losing the notification.
  dispatcher_.deliver(ns, *cfg, now);
  if (!state.empty() && !opts_.statePath.empty()) {
    // After a failed write the saved marks stay old, so the next round tries again. Only the owner
    // may read the file.
    if (auto st = writeFileAtomic(opts_.statePath, state, 0600); !st) {
      WinLogln("alert state:", st.error().text());
    } else {
      std::lock_guard lock(mu_);
      savedState_ = std::move(state);
      savedDigest_ = digest;
      savedAt_ = now;
    }
  }
}

void Service::run(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  // Set an hour back so that the first round does not wait for a usual interval.
  auto lastRun = Clock::now() - std::chrono::hours(1);
  Duration lastCost{0};
  auto after = [](Clock::time_point t, Duration d) {
    return t + std::chrono::duration_cast<Clock::duration>(d);
  };
  while (!st.stop_requested()) {
    // Applies until a configuration has been read. The interval is fetched anew each time round,
    // so a change takes effect without a restart.
    Duration interval = std::chrono::seconds(15);
    {
      std::lock_guard lock(mu_);
      if (lastGood_) interval = lastGood_->EvaluationInterval;
    }
    {
      std::unique_lock lock(wakeMu_);
      // Wakes for the timer, a poke or a stop. After a poke the second wait runs its full time, as
      // its condition stays false: with a minGap of 2 seconds, a last cost of 50 ms and an
      // interval of 15 seconds it ends 5 seconds after the last round began.
      wake_.wait_until(lock, st, after(lastRun, interval), [&] { return poked_; });
      if (st.stop_requested()) return;
      // Polls that end together make one evaluation, which never comes
      // later than the timer's own.
      if (poked_)
        wake_.wait_until(lock, st,
                         after(lastRun, std::min(pokeGap(opts_.minGap, lastCost), interval)),
                         [] { return false; });
      if (st.stop_requested()) return;
      // Cleared before the evaluation, so that a poke arriving during it leads to another round.
      poked_ = false;
    }
    lastRun = Clock::now();
    const Duration cpu0 = threadCpuTime();
    evaluateOnce();
    lastCost = threadCpuTime() - cpu0;
  }
}

// Copies under the lock; sorting and asking the dispatcher come after its release, so the engine
// is not held up.
View Service::view() const {
  View v;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, a] : engine_.alerts()) v.Alerts.push_back(a);
    v.ConfigError = configError_;
    v.LastEvaluation = lastEvaluation_;
  }
  // Firing comes first, then pending, then resolved; the stable sort keeps the order by key within
  // each state.
  std::stable_sort(v.Alerts.begin(), v.Alerts.end(),
                   [](const Alert& a, const Alert& b) { return rank(a.state) < rank(b.state); });
  v.Delivery = dispatcher_.status();
  return v;
}

size_t Service::firingCount() const {
  std::lock_guard lock(mu_);
  return engine_.firingCount();
}

// Goes straight to the dispatcher and past the engine, so the test alert is neither listed in view
// nor saved.
void Service::sendTest(const Config& cfg) {
  const Time now = opts_.clock();
  Notification n;
  // The second in the key makes tests sent at different times separate alerts.
  n.alert.Key = "test|" + std::to_string(now.unix());
  n.alert.Rule = "test";
  n.alert.Severity = "info";
  n.alert.Summary = "Test alert from Tolvane";
  n.alert.state = State::Firing;
  n.alert.ActiveSince = now;
  n.alert.FiredAt = now;
  // Alertmanager keeps the test alert active for a few minutes only.
  Config test = cfg;
  test.RepeatInterval = std::chrono::minutes(5);
  dispatcher_.deliver({n}, test, now);
}

Service* running() { return g_running.load(); }
// Stores the bare pointer without owning it. Neither stop nor the destructor clears it, so whoever
// sets it must set null before the service goes away.
void setRunning(Service* s) { g_running.store(s); }

}  // namespace tolvane::alert
