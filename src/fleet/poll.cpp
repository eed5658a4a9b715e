#include "fleet/poll.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "collect/poll/statements.h"
#include "db/db.h"
#include "fleet/activity.h"
#include "fleet/cache.h"
#include "fleet/poll_steps.h"
#include "util/failure.h"
#include "util/log.h"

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
  {
    std::shared_lock lock(w.RWMutex);
    type = w.ConnectionType;
    cxn = w.ConnectionString;
  }
  const PollTimings& t = pollTimings();
  db::Options options;
  options.loginTimeout = t.loginTimeout;
  options.connectionTimeout = t.connectionTimeout;
  options.queryTimeout = t.queryTimeout;
  Result<std::shared_ptr<db::DB>> fresh =
      type == "odbc"
          ? db::DB::open(cxn, options)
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

}  // namespace

PollOutcome getAllMetrics(SqlServerWrapper& w, bool forcequick) {
  const Time start = Time::now();
  const PollTimings& t = pollTimings();
  const PollHooks& hooks = pollHooks();
  bool big = false;
  auto over = [&] { return since(start) > t.budget; };
  auto failed = [&](std::string_view label, const Error& e) {
    return PollOutcome{big, wrap(label, e)};
  };
  auto timeout = [&] { return PollOutcome{big, Error(std::string(kPollTimeout))}; };

  if (auto st = resetDB(w); !st) {
    setSortPriority(w, kSortPriorityFailed);
    return failed("resetDB", st.error());
  }
  if (over()) return timeout();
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
  if (hooks.pollAG && major >= 11) {
    if (auto st = hooks.pollAG(w); !st) return failed("pollAG", st.error());
  }
  if (forcequick) return {};

  {
    std::shared_lock lock(w.RWMutex);
    const bool due = w.ResetOnThisPoll || since(w.LastBigPoll) >= t.bigPollAge;
    if (!due) return {};
  }
  {
    std::unique_lock lock(w.RWMutex);
    w.LastBigPoll = Time::now();
  }
  big = true;

  struct Step {
    const char* label;
    std::function<Status()> run;
  };
  const Step steps[] = {
      {"GetServerMemory", [&] { return GetServerMemory(w); }},
      {"getcpu2", [&] { return GetCPU2(w); }},
      {"get sql/second", [&] { return GetMetric(w, "sql", poll::kSqlPerSecondQuery, true); }},
      {"bytesread", [&] { return GetMetric(w, "bytesread", poll::kBytesReadQuery, true); }},
      {"byteswritten",
       [&] { return GetMetric(w, "byteswritten", poll::kBytesWrittenQuery, true); }},
      {"ple", [&] { return GetMetric(w, "ple", poll::kPleQuery, false); }},
      {"pollwaits", [&] { return PollWaits(w); }},
  };
  for (const auto& s : steps) {
    if (auto st = s.run(); !st) return failed(s.label, st.error());
    if (over()) return timeout();
  }
  if (hooks.getDiskIO) {
    if (auto st = hooks.getDiskIO(w); !st) return failed("getDiskIO", st.error());
    if (over()) return timeout();
  }
  if (hooks.pollBackups) {
    Time lastBackup;
    {
      std::shared_lock lock(w.RWMutex);
      lastBackup = w.LastBackupPoll;
    }
    if (since(lastBackup) > t.backupPollAge) {
      if (auto st = hooks.pollBackups(w); !st) return failed("pollBackups", st.error());
    }
  }
  if (hooks.getDatabases) {
    if (auto st = hooks.getDatabases(w); !st) return failed("getDatabases", st.error());
    if (over()) return timeout();
  }
  if (hooks.getSnapshots) {
    if (auto st = hooks.getSnapshots(w); !st) return failed("getsnapshots", st.error());
    if (over()) return timeout();
  }
  if (auto st = getInstallDate(w); !st) return failed("getinstalldate", st.error());
  setSortPriority(w, kSortPriorityHealthy);
  return {true, std::nullopt};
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

// Records a poll's error or success (under the write lock).
void recordOutcomeLocked(SqlServerWrapper& w, const std::optional<Error>& err) {
  const std::string name = w.ServerName.empty() ? w.MapKey : w.ServerName;
  ++w.PollCount;
  if (err) {
    ++w.PollErrorCount;
    if (err->text() != w.LastPollError) WinLogln(name, err->text());
    w.LastPollError = err->text();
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
    if (current) recordOutcomeLocked(w, out.err);
  }
  if (current && !forcequick && out.bigPoll) {
    std::shared_lock lock(w.RWMutex);
    if (auto st = writeCache(w); !st) WinLogln(st.error());
  }
  if (current && pollHooks().afterPoll) pollHooks().afterPoll();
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
  std::string name, activity;
  {
    std::unique_lock lock(w->RWMutex);
    if (w->PollGeneration != gen) return;
    ++w->PollGeneration;
    name = w->ServerName.empty() ? w->MapKey : w->ServerName;
    activity = w->PollActivity;
    recordOutcomeLocked(*w, Error(std::string(kPollTimeout)));
    endPollLocked(*w);
  }
  WinLogln(name, "poll abandoned by the watchdog; the next poll starts on a new handle" +
                     (activity.empty() ? std::string() : " (stuck in " + activity + ")"));
}

int64_t nextTick(int64_t polled, int64_t passed) { return passed > polled ? passed : polled + 1; }

void PollRoutine(const std::shared_ptr<SqlServerWrapper>& w) {
  failure::ensureAltSignalStack();
  std::shared_ptr<StopQueue> stop;
  std::string key;
  {
    std::shared_lock lock(w->RWMutex);
    stop = w->stop;
    key = w->MapKey;
  }
  auto stopped = [&] { WinLogln("Polling stop:", key); };
  Duration backoff = pollTimings().restartBackoff;
  for (;;) {
    const auto runStart = std::chrono::steady_clock::now();
    std::string fault;
    // Returns true when the task ended on its stop signal.
    const bool ended = failure::Guard([&] {
      try {
        newpoll(w, true);
        if (pollTimings().stagger && stop->waitFor(staggerOf(key))) return;
        newpoll(w, false);

        // Ticks on a fixed grid; a tick that falls during a poll is kept
        // (one, not more), so a long poll is followed at once by the next.
        using Clock = std::chrono::steady_clock;
        const Duration tick = pollTimings().tick;
        const Clock::time_point base = Clock::now();
        int64_t next = 1;
        for (;;) {
          const Clock::time_point due = base + tick * next;
          const Duration wait =
              std::max(Duration(0), std::chrono::duration_cast<Duration>(due - Clock::now()));
          if (stop->waitFor(wait)) return;
          newpoll(w, false);
          next = nextTick(next, (Clock::now() - base) / tick);
        }
      } catch (const std::exception& e) {
        fault = e.what();
        throw;
      } catch (...) {
        fault = "unknown fault";
        throw;
      }
    });
    if (ended) return stopped();

    // A fault ended this run (its dump is written): record it where the
    // banner shows it, and start again after a back-off that doubles while
    // the faults come quickly.
    if (std::chrono::steady_clock::now() - runStart > pollTimings().restartBackoffMax)
      backoff = pollTimings().restartBackoff;
    const std::string text = "poll task fault: " + fault;
    std::string name;
    {
      std::unique_lock lock(w->RWMutex);
      w->IsPolling = false;
      w->LastPollError = text;
      w->LastPollFail = Time::now();
      name = w->ServerName.empty() ? w->MapKey : w->ServerName;
    }
    WinLogln(name, text + "; restarting in " + durationString(backoff));
    if (stop->waitFor(backoff)) return stopped();
    backoff = std::min<Duration>(backoff * 2, pollTimings().restartBackoffMax);
  }
}

void startPollTask(const std::shared_ptr<SqlServerWrapper>& w) {
  std::thread([w] { PollRoutine(w); }).detach();
}

// ---- Pool

void Pool::Resize(int n) {
  if (n <= 0) n = std::max(8, 4 * static_cast<int>(std::thread::hardware_concurrency()));
  std::lock_guard lock(mu_);
  size_ = n;
}

int Pool::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

void Pool::setLookup(Lookup lookup) {
  std::lock_guard lock(mu_);
  lookup_ = std::move(lookup);
}

void Pool::Enqueue(std::string mapKey) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(mapKey));
  if (running_ < size_) {
    ++running_;
    std::thread([this] { worker(); }).detach();
  }
}

int Pool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Pool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void Pool::worker() {
  for (;;) {
    std::string key;
    Lookup lookup;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || running_ > size_) {
        --running_;
        idle_.notify_all();
        return;
      }
      key = std::move(queue_.front());
      queue_.pop_front();
      lookup = lookup_;
    }
    failure::Guard([&] {
      if (!lookup) return;
      if (auto w = lookup(key)) newpoll(w, false);
    });
  }
}

}  // namespace tolvane
