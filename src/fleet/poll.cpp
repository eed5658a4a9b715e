#include "fleet/poll.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "collect/diskio/diskio.h"
#include "collect/poll/statements.h"
#include "collect/poll/steps.h"
#include "db/db.h"
#include "fleet/activity.h"
#include "fleet/cache.h"
#include "fleet/poll_steps.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace tolvane {

Pool globalPool;

PollTimings& pollTimings() {
  static PollTimings t;
  return t;
}

PollHooks& pollHooks() {
  static PollHooks h = [] {
    PollHooks d;
    d.getDiskIO = getDiskIO;
    return d;
  }();
  return h;
}

uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

Duration staggerOf(std::string_view mapKey) {
  return std::chrono::milliseconds(fnv1a32(mapKey) % 10000);
}

Status resetDB(SqlServerWrapper& w) {
  std::string type;
  std::string cxn;
  std::shared_ptr<db::ConnectionPool> kept;
  {
    std::unique_lock lock(w.RWMutex);
    type = w.ConnectionType;
    cxn = w.ConnectionString;
    if (!w.Connections) w.Connections = db::ConnectionPool::create(1);
    kept = w.Connections;
  }
  const PollTimings& t = pollTimings();
  db::Options options;
  options.loginTimeout = t.loginTimeout;
  options.connectionTimeout = t.connectionTimeout;
  options.queryTimeout = t.queryTimeout;
  Result<std::shared_ptr<db::DB>> fresh =
      type == "odbc"
          ? db::DB::open(cxn, options, kept)
          : Result<std::shared_ptr<db::DB>>(fail("sql: unknown driver \"" + type + "\""));
  if (!fresh) {
    WinLogln("Error opening database connection: " + fresh.error().text());
    return std::unexpected(wrap("Open", fresh.error()));
  }
  (*fresh)->setConnMaxLifetime(pollTimings().connLifetime);
  std::shared_ptr<db::DB> old;
  {
    std::unique_lock lock(w.RWMutex);
    old = std::exchange(w.DB, *fresh);
  }
  if (old) {
    if (auto st = old->close(); !st) {
      WinLogln("Error closing database connection: " + st.error().text());
      return std::unexpected(wrap("Close", st.error()));
    }
  }
  return {};
}

namespace {

void setSortPriority(SqlServerWrapper& w, int p) {
  std::unique_lock lock(w.RWMutex);
  w.SortPriority = p;
}

// Sends the statements of the steps that follow in one round trip; the
// steps then read their answers. A poll starts with the name, the server
// information and, when the last poll saw a version that has availability
// groups, the statements of that step (the replicas' only for a primary);
// a big poll with memory, counters, waits, install date, disk I/O, the
// statements the hooks name and the CPU history.
void prefetchSteps(SqlServerWrapper& w, bool bigPoll) {
  std::shared_ptr<db::DB> h;
  int major = 0;
  bool primary = false;
  {
    std::shared_lock lock(w.RWMutex);
    h = w.DB;
    major = w.MajorVersion;
    primary = w.AGPrimary;
  }
  if (!h) return;
  const PollHooks& hooks = pollHooks();
  std::vector<std::string_view> statements;
  if (!bigPoll) {
    statements = {poll::kNameQuery, poll::kServerInfoQuery};
    if (hooks.pollAG && major >= 11) {
      statements.insert(statements.end(), hooks.pollAGStatements.begin(),
                        hooks.pollAGStatements.end());
      if (primary) {
        statements.insert(statements.end(), hooks.pollAGPrimaryStatements.begin(),
                          hooks.pollAGPrimaryStatements.end());
      }
    }
  } else {
    statements = poll::bigPollStatements(major);
    if (hooks.getDiskIO) statements.push_back(diskio::kFileStatsQuery);  // the default hook's
    if (hooks.bigPollHookStatements) {
      for (std::string_view s : hooks.bigPollHookStatements(major)) statements.push_back(s);
    }
    // Last: it turns row counts off for what follows it in the batch. When
    // its result is empty the driver skips it, and the step runs it alone.
    statements.push_back(poll::kCpuQuery);
  }
  h->prefetch(statements);
}

}  // namespace

PollOutcome getAllMetrics(SqlServerWrapper& w, bool forcequick) {
  const Time start = Time::now();
  const PollTimings& t = pollTimings();
  const PollHooks& hooks = pollHooks();
  PollOutcome out;
  auto over = [&] { return since(start) > t.budget; };
  auto failed = [&](std::string_view label, const Error& e) {
    out.err = wrap(label, e);
    return out;
  };
  auto timeout = [&] {
    out.err = Error(std::string(kPollTimeout));
    return out;
  };
  // A step that stands alone: its result is kept and the poll goes on.
  auto standAlone = [&](const char* label, const Status& st) {
    out.steps.emplace_back(label,
                           st ? std::nullopt : std::optional<Error>(wrap(label, st.error())));
  };

  if (auto st = resetDB(w); !st) {
    setSortPriority(w, kSortPriorityFailed);
    return failed("resetDB", st.error());
  }
  if (over()) return timeout();
  prefetchSteps(w, false);
  if (auto st = getName(w); !st) {
    setSortPriority(w, kSortPriorityFailed);
    return failed("getName", st.error());
  }
  if (over()) return timeout();
  if (auto st = getServerInfo(w); !st) return failed("getServerInfo", st.error());
  if (over()) return timeout();

  int major = 0;
  {
    std::shared_lock lock(w.RWMutex);
    major = w.MajorVersion;
  }
  if (hooks.pollAG && major >= 11) standAlone("pollAG", hooks.pollAG(w));
  if (forcequick) return out;

  {
    std::shared_lock lock(w.RWMutex);
    const bool due = w.ResetOnThisPoll || since(w.LastBigPoll) >= t.bigPollAge;
    if (!due) return out;
  }
  {
    std::unique_lock lock(w.RWMutex);
    w.LastBigPoll = Time::now();
  }
  out.bigPoll = true;
  prefetchSteps(w, true);

  // The big poll's steps need only the handle and the server information,
  // not each other's results: each one runs whatever the others did.
  struct Step {
    const char* label;
    std::function<Status()> run;
  };
  std::vector<Step> steps = {
      {"GetServerMemory", [&] { return GetServerMemory(w); }},
      {"getcpu2", [&] { return GetCPU2(w); }},
      {"get sql/second", [&] { return GetMetric(w, "sql", poll::kSqlPerSecondQuery, true); }},
      {"bytesread", [&] { return GetMetric(w, "bytesread", poll::kBytesReadQuery, true); }},
      {"byteswritten",
       [&] { return GetMetric(w, "byteswritten", poll::kBytesWrittenQuery, true); }},
      {"ple", [&] { return GetMetric(w, "ple", poll::kPleQuery, false); }},
      {"pollwaits", [&] { return PollWaits(w); }},
  };
  if (hooks.getDiskIO) steps.push_back({"getDiskIO", [&] { return hooks.getDiskIO(w); }});
  if (hooks.pollBackups) {
    // The first big poll of the process reads the backups whatever the
    // cache's LastBackupPoll says: the backup table starts empty.
    bool due = false;
    {
      std::shared_lock lock(w.RWMutex);
      due = !w.BackupsPolled || since(w.LastBackupPoll) > t.backupPollAge;
    }
    if (due) steps.push_back({"pollBackups", [&] { return hooks.pollBackups(w); }});
  }
  if (hooks.getDatabases) steps.push_back({"getDatabases", [&] { return hooks.getDatabases(w); }});
  if (hooks.getSnapshots) steps.push_back({"getsnapshots", [&] { return hooks.getSnapshots(w); }});
  steps.push_back({"getinstalldate", [&] { return getInstallDate(w); }});
  for (size_t i = 0; i < steps.size(); ++i) {
    standAlone(steps[i].label, steps[i].run());
    if (i + 1 < steps.size() && over()) return timeout();
  }
  setSortPriority(w, kSortPriorityHealthy);
  return out;
}

std::string applyStepResultsLocked(SqlServerWrapper& w, const PollOutcome& out) {
  for (const auto& [label, err] : out.steps) {
    auto it = std::find_if(w.StepErrors.begin(), w.StepErrors.end(),
                           [&](const auto& e) { return e.first == label; });
    if (!err) {
      if (it != w.StepErrors.end()) w.StepErrors.erase(it);
    } else if (it != w.StepErrors.end()) {
      it->second = err->text();
    } else {
      w.StepErrors.emplace_back(label, err->text());
    }
  }
  // In the order the steps run, so that the line reads the same each time.
  std::vector<std::string_view> order;
  for (const auto& [label, err] : out.steps) order.push_back(label);
  auto rank = [&](const std::string& label) {
    return std::find(order.begin(), order.end(), label) - order.begin();
  };
  std::stable_sort(w.StepErrors.begin(), w.StepErrors.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  std::string line = out.err ? out.err->text() : std::string();
  for (const auto& [label, text] : w.StepErrors) {
    if (!line.empty()) line += "; ";
    line += text;
  }
  return line;
}

namespace {

// Marks the start of a poll; false when one is already running. `gen` is
// the poll's number.
bool beginPoll(SqlServerWrapper& w, uint64_t& gen) {
  // Checked and set under one lock: a tick and a pool worker may start a
  // poll of the same server at the same time; only one of them runs it.
  std::unique_lock lock(w.RWMutex);
  if (w.IsPolling) return false;
  w.IsPolling = true;
  w.PollStart = Time::now();
  gen = ++w.PollGeneration;
  return true;
}

// Records a poll's error or success (under the write lock): the error line
// holds the poll's own error and every step that has failed since it last
// succeeded, so a quick poll does not clear a big-poll step's error.
void recordOutcomeLocked(SqlServerWrapper& w, const PollOutcome& out) {
  const std::string name = w.ServerName.empty() ? w.MapKey : w.ServerName;
  ++w.PollCount;
  const bool stepFailed = std::any_of(out.steps.begin(), out.steps.end(),
                                      [](const auto& s) { return s.second.has_value(); });
  const std::string line = applyStepResultsLocked(w, out);
  if (!line.empty()) {
    if (out.err || stepFailed) ++w.PollErrorCount;
    if (line != w.LastPollError) WinLogln(name, line);
    w.LastPollError = line;
    w.LastPollFail = Time::now();
  } else {
    if (!w.LastPollError.empty()) WinLogln(name, "*** Error Cleared ***");
    w.LastPollError.clear();
    w.LastPollFail = Time();
  }
}

void endPollLocked(SqlServerWrapper& w) {
  w.IsPolling = false;
  w.PollActivity.clear();
  w.PollDuration = since(w.PollStart);
  w.ResetOnThisPoll = false;
}

// The poll numbered `gen`: its steps and bookkeeping. Once the watchdog has
// given the poll up (the number changed), nothing of it is recorded.
void runPoll(SqlServerWrapper& w, bool forcequick, uint64_t gen) {
  // The end-of-poll bookkeeping runs however the poll ends, a fault included.
  struct EndOfPoll {
    SqlServerWrapper& w;
    uint64_t gen;
    ~EndOfPoll() {
      std::unique_lock lock(w.RWMutex);
      if (w.PollGeneration == gen) endPollLocked(w);
    }
  };
  PollOutcome out;
  bool current = false;
  {
    EndOfPoll end{w, gen};
    out = getAllMetrics(w, forcequick);
    std::unique_lock lock(w.RWMutex);
    current = w.PollGeneration == gen;
    if (current) recordOutcomeLocked(w, out);
  }
  if (current && !forcequick && out.bigPoll) {
    std::shared_lock lock(w.RWMutex);
    if (auto st = writeCache(w); !st) WinLogln(st.error());
  }
  if (current && pollHooks().afterPoll) pollHooks().afterPoll();
}

// The watchdog gives up the poll numbered `gen` (stuck in a call that does
// not come back): its error is recorded, IsPolling cleared, and neither its
// handle nor its connection is used again.
void abandonPoll(SqlServerWrapper& w, uint64_t gen) {
  std::string name, activity;
  std::shared_ptr<db::ConnectionPool> kept;
  {
    std::unique_lock lock(w.RWMutex);
    if (w.PollGeneration != gen) return;
    ++w.PollGeneration;
    // The stuck call's connection is never reused: the handle gives up
    // every connection it holds, and the server's idle ones go too.
    if (w.DB) w.DB->abandon();
    kept = w.Connections;
    name = w.ServerName.empty() ? w.MapKey : w.ServerName;
    activity = w.PollActivity;
    recordOutcomeLocked(w, PollOutcome{false, Error(std::string(kPollTimeout)), {}});
    endPollLocked(w);
  }
  if (kept) kept->clear();
  WinLogln(name, "poll abandoned by the watchdog; the next poll starts on a new handle" +
                     (activity.empty() ? std::string() : " (stuck in " + activity + ")"));
}

}  // namespace

void newpoll(SqlServerWrapper& w, bool forcequick) {
  uint64_t gen = 0;
  if (!beginPoll(w, gen)) return;
  runPoll(w, forcequick, gen);
}

void newpoll(const std::shared_ptr<SqlServerWrapper>& w, bool forcequick) {
  uint64_t gen = 0;
  if (!beginPoll(*w, gen)) return;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr fault;
  };
  auto shared = std::make_shared<Shared>();
  std::thread poller([w, forcequick, gen, shared] {
    failure::ensureAltSignalStack();
    std::exception_ptr fault;
    try {
      runPoll(*w, forcequick, gen);
    } catch (...) {
      fault = std::current_exception();
    }
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->fault = fault;
    shared->cv.notify_all();
  });
  const PollTimings& t = pollTimings();
  bool done = false;
  {
    std::unique_lock lock(shared->mu);
    done = shared->cv.wait_for(lock, t.budget + t.watchdogGrace, [&] { return shared->done; });
  }
  if (done) {
    poller.join();
    if (shared->fault) std::rethrow_exception(shared->fault);
    return;
  }
  // Stuck inside a call that does not come back: give the poll up. Its
  // thread ends whenever the call returns; it holds its own references.
  poller.detach();
  abandonPoll(*w, gen);
}

int64_t nextTick(int64_t polled, int64_t passed) { return passed > polled ? passed : polled + 1; }

void PollRoutine(const std::shared_ptr<SqlServerWrapper>& w) {
  std::promise<void> ended;
  auto done = ended.get_future();
  globalPool.Start(w, [&ended] { ended.set_value(); });
  done.wait();
}

void startPollTask(const std::shared_ptr<SqlServerWrapper>& w) { globalPool.Start(w); }

// ---- Pool

namespace {

using Clock = std::chrono::steady_clock;

// How late a timer may run: a five-hundredth of a tick (20 ms of 10 s).
Clock::duration timerSlack() {
  return std::chrono::duration_cast<Clock::duration>(pollTimings().tick / 500);
}

// How long queued work waits for a busy worker before another is woken: a
// hundredth of a tick (0.1 s of 10 s). Shorter waits spread the polls over
// more threads than the load needs (at 5 ms, all eight at 5,000 servers).
Clock::duration queueDelay() {
  return std::chrono::duration_cast<Clock::duration>(pollTimings().tick / 100);
}

// A worker ends after this long without work.
constexpr auto kWorkerLinger = std::chrono::minutes(1);

// One server's poll task: where it is in its cycle.
struct Task {
  std::shared_ptr<SqlServerWrapper> w;
  std::shared_ptr<StopQueue> stop;
  std::string key;
  std::function<void()> ended;
  enum class Phase { Quick, Full, Tick } phase = Phase::Quick;
  Clock::time_point base;  // of the tick grid
  int64_t next = 1;        // index of the tick waited for
  Duration backoff{0};
  Clock::time_point runStart;  // of the current run (since its quick poll)
  uint64_t epoch = 0;          // of the timer entry that counts
  bool queued = false;         // handed to the workers, not yet taken
  bool running = false;        // a worker runs its poll
  bool done = false;
};

// What a worker runs: a task's poll or a poll asked for by map key.
struct Work {
  std::shared_ptr<Task> task;
  std::string key;
  Clock::time_point queued{};
};

// A worker waiting for work.
struct Idle {
  std::condition_variable cv;
  bool woken = false;
};

// A worker's poll in progress, watched by the timer thread.
struct Slot {
  std::shared_ptr<Task> task;           // when the poll is a task's
  std::shared_ptr<SqlServerWrapper> w;  // set once the poll has begun
  uint64_t gen = 0;
  Clock::time_point deadline = Clock::time_point::max();
  bool busy = false;
  bool abandoned = false;
};

struct Timer {
  Clock::time_point due;
  uint64_t epoch;
  std::shared_ptr<Task> task;
  bool operator>(const Timer& o) const { return due > o.due; }
};

}  // namespace

struct Pool::State : std::enable_shared_from_this<Pool::State> {
  mutable std::mutex mu;
  std::condition_variable timerCv;  // the timer thread waits for the next due time
  std::condition_variable idleCv;   // WaitIdle
  int size = 8;
  int threads = 0;               // live workers, abandoned ones not counted
  int waking = 0;                // workers woken or started that have not yet looked for work
  Clock::time_point lastWake{};  // of a worker for queued work (balanceLocked)
  int busy = 0;                  // workers running a poll
  bool stopping = false;
  bool timerStarted = false;
  // Until when the timer thread sleeps (min: it is awake and looks again
  // before it sleeps), so that only an earlier due time wakes it.
  Clock::time_point timerSleepsUntil = Clock::time_point::min();
  Lookup lookup;
  std::deque<Work> ready;
  // Workers waiting for work, the one idle the shortest time last. Work
  // goes to that one first, and another is woken only when work is left
  // waiting (balanceLocked): the polls then run on as few threads as keep
  // up with them. Waking a worker for every poll that came due kept all
  // eight busy in turn at 5,000 servers, at about a tenth more CPU.
  std::vector<Idle*> idle;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::list<std::shared_ptr<Slot>> slots;
  int tasks = 0;

  static int sizeFor(int n) {
    return n > 0 ? n : std::max(8, 4 * static_cast<int>(std::thread::hardware_concurrency()));
  }

  // Wakes the worker idle the shortest time, or starts one while the pool
  // is below its size.
  void wakeOneLocked() {
    if (stopping) return;
    if (!idle.empty()) {
      Idle* i = idle.back();
      idle.pop_back();
      i->woken = true;
      ++waking;
      i->cv.notify_one();
    } else if (threads < size) {
      ++threads;
      ++waking;
      std::thread([self = shared_from_this()] { self->worker(); }).detach();
    }
  }

  // When queued work has nobody to take it, wakes one more worker: no
  // worker is awake, or the oldest work has waited queueDelay while all are
  // busy (slow or stuck polls), counted from the last such wake-up, so that
  // workers are added one per queueDelay while the queue stays behind.
  // Otherwise the timer thread looks again when that time comes.
  void balanceLocked(Clock::time_point now) {
    if (ready.empty() || waking > 0) return;
    const Clock::time_point due = balanceDueLocked();
    if (now >= due) {
      lastWake = now;
      wakeOneLocked();
    } else {
      timerLooksByLocked(due);
    }
  }

  // When queued work gets one more worker (max: none can be added, or
  // nothing waits).
  Clock::time_point balanceDueLocked() const {
    if (ready.empty() || waking > 0 || (idle.empty() && threads >= size))
      return Clock::time_point::max();
    if (busy == 0) return Clock::time_point::min();
    return std::max(ready.front().queued, lastWake) + queueDelay();
  }

  // Makes the timer thread (started on first use) look again by `due`.
  void timerLooksByLocked(Clock::time_point due) {
    if (!timerStarted) {
      timerStarted = true;
      std::thread([self = shared_from_this()] { self->timerLoop(); }).detach();
    }
    if (due < timerSleepsUntil) timerCv.notify_one();
  }

  void wakeAllIdleLocked() {
    for (Idle* i : idle) i->cv.notify_one();
  }

  void pushLocked(Work work) {
    const auto now = Clock::now();
    work.queued = now;
    ready.push_back(std::move(work));
    balanceLocked(now);
  }

  void scheduleLocked(const std::shared_ptr<Task>& t, Clock::time_point due) {
    timers.push({due, ++t->epoch, t});
    timerLooksByLocked(due);
  }

  // Ends a task on its stop signal; called without the lock.
  void endTask(const std::shared_ptr<Task>& t) {
    t->stop->setWaker({});
    WinLogln("Polling stop:", t->key);
    {
      std::lock_guard lock(mu);
      --tasks;
    }
    if (t->ended) t->ended();
  }

  // After a task's poll (or its abandonment): when the next one is due.
  // Returns false when the task ended on its stop signal (the caller then
  // calls endTask without the lock).
  bool advanceLocked(const std::shared_ptr<Task>& t) {
    t->running = false;
    if (t->stop->tryReceive()) {
      t->done = true;
      return false;
    }
    const auto now = Clock::now();
    const PollTimings& pt = pollTimings();
    switch (t->phase) {
      case Task::Phase::Quick:
        t->phase = Task::Phase::Full;
        scheduleLocked(t, pt.stagger ? now + staggerOf(t->key) : now);
        break;
      case Task::Phase::Full:
        t->phase = Task::Phase::Tick;
        t->base = now;
        t->next = 1;
        scheduleLocked(t, t->base + pt.tick * t->next);
        break;
      case Task::Phase::Tick:
        t->next = nextTick(t->next, (now - t->base) / pt.tick);
        scheduleLocked(t, t->base + pt.tick * t->next);
        break;
    }
    return true;
  }

  // A fault ended the task's poll (its dump is written): record it where
  // the banner shows it, and start again after a back-off that doubles
  // while the faults come quickly.
  void faulted(const std::shared_ptr<Task>& t, const std::string& fault) {
    // Called without the lock.
    const PollTimings& pt = pollTimings();
    Duration backoff;
    {
      std::lock_guard lock(mu);
      if (Clock::now() - t->runStart > pt.restartBackoffMax) t->backoff = pt.restartBackoff;
      backoff = t->backoff;
    }
    const std::string text = "poll task fault: " + fault;
    std::string name;
    {
      std::unique_lock lock(t->w->RWMutex);
      t->w->IsPolling = false;
      t->w->LastPollError = text;
      t->w->LastPollFail = Time::now();
      name = t->w->ServerName.empty() ? t->w->MapKey : t->w->ServerName;
    }
    WinLogln(name, text + "; restarting in " + durationString(backoff));
    bool ended = false;
    {
      std::lock_guard lock(mu);
      t->running = false;
      if (t->stop->tryReceive()) {
        t->done = ended = true;
      } else {
        t->phase = Task::Phase::Quick;
        t->backoff = std::min<Duration>(backoff * 2, pt.restartBackoffMax);
        scheduleLocked(t, Clock::now() + backoff);
      }
    }
    if (ended) endTask(t);
  }

  // Runs one poll under the slot's watch. False when the watchdog gave it
  // up meanwhile (this thread is then no longer one of the pool's).
  bool runWatched(Slot& slot, const std::shared_ptr<SqlServerWrapper>& w, bool forcequick) {
    uint64_t gen = 0;
    if (!beginPoll(*w, gen)) return true;
    const PollTimings& pt = pollTimings();
    {
      std::lock_guard lock(mu);
      slot.w = w;
      slot.gen = gen;
      slot.deadline =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(pt.budget + pt.watchdogGrace);
      if (slot.deadline < timerSleepsUntil) timerCv.notify_one();
    }
    runPoll(*w, forcequick, gen);
    return true;
  }

  void worker() {
    failure::ensureAltSignalStack();
    nameThisThread("poll");
    auto slot = std::make_shared<Slot>();
    std::unique_lock lock(mu);
    --waking;  // started by wakeOneLocked
    slots.push_back(slot);
    for (;;) {
      if (stopping || threads > size) break;
      if (ready.empty()) {
        Idle me;
        idle.push_back(&me);
        const bool got = me.cv.wait_for(lock, kWorkerLinger,
                                        [&] { return me.woken || stopping || threads > size; });
        if (me.woken) {
          --waking;
        } else {
          std::erase(idle, &me);
          if (!got) break;
        }
        continue;
      }
      Work work = std::move(ready.front());
      ready.pop_front();
      if (work.task) {
        work.task->queued = false;
        if (work.task->done) continue;
        if (work.task->stop->tryReceive()) {
          work.task->done = true;
          lock.unlock();
          endTask(work.task);
          lock.lock();
          continue;
        }
        work.task->running = true;
      }
      slot->busy = true;
      slot->task = work.task;
      slot->w.reset();
      slot->deadline = Clock::time_point::max();
      ++busy;
      balanceLocked(Clock::now());  // what this worker leaves queued
      Lookup look = lookup;
      lock.unlock();

      std::string fault;
      const bool ok = failure::Guard([&] {
        try {
          if (work.task) {
            const std::shared_ptr<Task>& t = work.task;
            if (t->phase == Task::Phase::Quick) t->runStart = Clock::now();
            runWatched(*slot, t->w, t->phase == Task::Phase::Quick);
          } else if (look) {
            if (auto w = look(work.key)) runWatched(*slot, w, false);
          }
        } catch (const std::exception& e) {
          fault = e.what();
          throw;
        } catch (...) {
          fault = "unknown fault";
          throw;
        }
      });

      lock.lock();
      if (slot->abandoned) {
        // Replaced by the watchdog while stuck: the task moved on without
        // this thread, which now just ends.
        slots.remove(slot);
        idleCv.notify_all();
        return;
      }
      slot->busy = false;
      slot->task.reset();
      slot->w.reset();
      --busy;
      idleCv.notify_all();
      if (work.task) {
        if (!ok) {
          lock.unlock();
          faulted(work.task, fault);
          lock.lock();
        } else if (!advanceLocked(work.task)) {
          lock.unlock();
          endTask(work.task);
          lock.lock();
        }
      }
    }
    --threads;
    slots.remove(slot);
    idleCv.notify_all();
  }

  void timerLoop() {
    nameThisThread("poll-timer");
    std::unique_lock lock(mu);
    while (!stopping) {
      const auto now = Clock::now();
      // The watchdog: a poll running past its deadline is given up, its
      // worker replaced, and its task moves on at once.
      std::vector<std::pair<std::shared_ptr<SqlServerWrapper>, uint64_t>> stuck;
      std::vector<std::shared_ptr<Task>> ended;
      auto wake = Clock::time_point::max();
      for (auto& s : slots) {
        if (!s->busy || s->abandoned || !s->w) continue;
        if (s->deadline > now) {
          wake = std::min(wake, s->deadline);
          continue;
        }
        s->abandoned = true;
        --threads;
        --busy;
        stuck.emplace_back(s->w, s->gen);
        if (s->task && !advanceLocked(s->task)) ended.push_back(s->task);
      }
      // Due timers go to the workers; a task with a stop signal ends.
      while (!timers.empty() && timers.top().due <= now) {
        Timer t = timers.top();
        timers.pop();
        Task& task = *t.task;
        if (t.epoch != task.epoch || task.running || task.queued || task.done) continue;
        if (task.stop->tryReceive()) {
          task.done = true;
          ended.push_back(t.task);
          continue;
        }
        task.queued = true;
        pushLocked({t.task, {}});
      }
      if (!stuck.empty() || !ended.empty()) {
        lock.unlock();
        for (auto& [w, gen] : stuck) abandonPoll(*w, gen);
        for (auto& t : ended) endTask(t);
        lock.lock();
        balanceLocked(Clock::now());
        idleCv.notify_all();
        continue;
      }
      balanceLocked(now);  // work that has waited long enough behind busy workers
      if (!timers.empty()) wake = std::min(wake, timers.top().due);
      // Sleeps a little past the first due time, so that the timers due
      // within that slack run in one wake-up: at thousands of servers a
      // wake-up per timer (hundreds a second) cost more than their work.
      if (wake != Clock::time_point::max()) wake += timerSlack();
      wake = std::min(wake, balanceDueLocked());
      timerSleepsUntil = wake;
      if (wake == Clock::time_point::max()) {
        timerCv.wait(lock);
      } else {
        timerCv.wait_until(lock, wake);
      }
      timerSleepsUntil = Clock::time_point::min();
    }
  }
};

Pool::Pool() : state_(std::make_shared<State>()) {}

Pool::~Pool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->wakeAllIdleLocked();
  state_->timerCv.notify_all();
}

void Pool::Resize(int n) {
  std::lock_guard lock(state_->mu);
  state_->size = State::sizeFor(n);
  state_->wakeAllIdleLocked();  // workers above the new size end
  state_->balanceLocked(Clock::now());
}

int Pool::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->size;
}

void Pool::setLookup(Lookup lookup) {
  std::lock_guard lock(state_->mu);
  state_->lookup = std::move(lookup);
}

void Pool::Enqueue(std::string mapKey) {
  std::lock_guard lock(state_->mu);
  state_->pushLocked({nullptr, std::move(mapKey)});
}

int Pool::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

int Pool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

int Pool::Tasks() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks;
}

void Pool::WaitIdle() {
  std::unique_lock lock(state_->mu);
  state_->idleCv.wait(lock, [&] { return state_->ready.empty() && state_->busy == 0; });
}

void Pool::Start(std::shared_ptr<SqlServerWrapper> w, std::function<void()> ended) {
  auto t = std::make_shared<Task>();
  {
    std::shared_lock lock(w->RWMutex);
    t->stop = w->stop;
    t->key = w->MapKey;
  }
  t->w = std::move(w);
  t->ended = std::move(ended);
  t->backoff = pollTimings().restartBackoff;
  std::weak_ptr<State> weakState = state_;
  std::weak_ptr<Task> weakTask = t;
  // A stop signal wakes a waiting task at once.
  t->stop->setWaker([weakState, weakTask] {
    auto st = weakState.lock();
    auto task = weakTask.lock();
    if (!st || !task) return;
    std::lock_guard lock(st->mu);
    if (!task->running && !task->done) st->scheduleLocked(task, Clock::now());
  });
  std::lock_guard lock(state_->mu);
  ++state_->tasks;
  state_->scheduleLocked(t, Clock::now());
}

}  // namespace tolvane
