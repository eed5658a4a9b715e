#pragma once
// The poll cycle: one task per monitored server (PollRoutine) that runs a
// quick poll at once, waits a stagger derived from the map key, then a full
// poll every 10 seconds until the server's stop signal. The tasks are
// scheduled on the poll worker pool (Pool), not threads of their own. A poll opens a fresh
// database handle, identifies the instance and, about once a minute, runs
// the big poll: memory, CPU history, four counters, waits, then the steps of
// the later modules (disk I/O, backups, databases, snapshots) through
// PollHooks, and the install date, within a budget tested between steps.
//
// Also the poll worker pool (Pool): see its comment.
//
// Thread safety: every function may be called from any task; a server's
// polls never overlap (IsPolling guards a second caller).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/sql_server.h"
#include "util/error.h"
#include "util/time.h"

namespace tolvane {

// The cycle's timings. Tests shorten them; the program keeps the defaults.
struct PollTimings {
  Duration tick = std::chrono::seconds(10);
  Duration budget = std::chrono::seconds(60);          // "poll timeout after one minute"
  Duration bigPollAge = std::chrono::seconds(51);      // min. age of the last big poll
  Duration backupPollAge = std::chrono::seconds(300);  // min. age of the last backup poll
  Duration connLifetime = std::chrono::seconds(300);   // of a poll handle's connections
  bool stagger = true;                                 // sleep the key's stagger
  // Bounds on every driver call of a poll's handle (see db::Options). They
  // lie past the watchdog (budget + grace): on an instance that stopped, the
  // driver's own expiry (a cancel that waits for its answer) can wait in the
  // driver for good, out of reach of a broken socket, while a call still
  // waiting on its socket ends as soon as the watchdog breaks it.
  std::chrono::seconds loginTimeout{90};
  std::chrono::seconds connectionTimeout{90};
  std::chrono::seconds queryTimeout{90};
  // The watchdog abandons a poll still running this long after its budget.
  Duration watchdogGrace = std::chrono::seconds(15);
  // A poll task that faults is restarted after this back-off, doubled for
  // each fault that follows quickly, up to the maximum.
  Duration restartBackoff = std::chrono::seconds(1);
  Duration restartBackoffMax = std::chrono::minutes(5);
};
PollTimings& pollTimings();

inline constexpr std::string_view kPollTimeout = "poll timeout after one minute";

// Steps that other modules add to the cycle, each at its fixed place.
// A hook that is not set is skipped.
struct PollHooks {
  using Step = std::function<Status(SqlServerWrapper&)>;
  Step pollAG;        // every poll, MajorVersion >= 11; label "pollAG"
  Step getDiskIO;     // big poll; label "getDiskIO"
  Step pollBackups;   // big poll, backups unread or 300 s old; "pollBackups"
  Step getDatabases;  // big poll; "getDatabases"
  Step getSnapshots;  // big poll; "getsnapshots"
  // The single SELECTs without parameters that pollAG sends: they travel
  // with the poll's opening statements, in one round trip; the primary's
  // ones only when the last pollAG found the instance primary of a group
  // (AGPrimary). A statement not sent ahead is sent when it is run.
  std::vector<std::string_view> pollAGStatements;
  std::vector<std::string_view> pollAGPrimaryStatements;
  // The single SELECTs without parameters that the big-poll hooks send to
  // an instance of a major version: they travel in the big poll's batch.
  std::function<std::vector<std::string_view>(int majorVersion)> bigPollHookStatements;
  // Called after each poll's bookkeeping, with no lock held (the alerts
  // evaluate soon after).
  std::function<void()> afterPoll;
};
// Set at start-up, before the first poll task starts.
PollHooks& pollHooks();

// 32-bit FNV-1a of the bytes.
uint32_t fnv1a32(std::string_view bytes);
// The stagger before a server's first full poll: fnv1a32(key) mod 10,000 ms.
Duration staggerOf(std::string_view mapKey);

// The ticker of the poll task: ticks fall on base + k × tick. After the poll
// of tick `polled` ends, `passed` ticks have gone by; the result is the index
// of the tick to wait for next. A tick that fell during the poll is kept
// (only one), so a long poll is followed at once by the next one and the
// rhythm then resumes.
int64_t nextTick(int64_t polled, int64_t passed);

// The server's poll task on globalPool; returns after the stop signal. Its
// polls run under the panic guard and the watchdog: an unexpected fault
// writes its dump, is recorded in LastPollError ("poll task fault: ...")
// and the log, and the task starts again after a back-off
// (PollTimings::restartBackoff, doubling).
void PollRoutine(const std::shared_ptr<SqlServerWrapper>& w);
// Schedules the server's poll task on globalPool and returns (the poll
// starter of ServerList::AddFromSettings).
void startPollTask(const std::shared_ptr<SqlServerWrapper>& w);

// One poll with its bookkeeping (IsPolling, errors, durations, cache file),
// run on the caller's thread.
void newpoll(SqlServerWrapper& w, bool forcequick);
// The same under the watchdog: the poll runs on a thread of its own and the
// caller waits at most budget + watchdogGrace. A poll still running then
// (a driver call that never returns) is abandoned: "poll timeout after one
// minute" goes to LastPollError, IsPolling is cleared so that the next poll
// starts on a new handle, and the abandoned poll, when it ever returns,
// changes none of the bookkeeping. A fault of the poll is thrown again on
// the caller's thread. The poll task and the pool workers poll this way.
void newpoll(const std::shared_ptr<SqlServerWrapper>& w, bool forcequick);

struct PollOutcome {
  bool bigPoll = false;  // the poll entered the big-poll part
  // What ended the poll early: opening the handle, the name or the server
  // information (the steps every other one needs), or the budget.
  std::optional<Error> err;
  // The steps that stand alone and ran, in order, with the error (labelled)
  // of those that failed: the availability groups and each big-poll step.
  // A failing one does not end the poll; the steps that follow still run.
  std::vector<std::pair<std::string, std::optional<Error>>> steps;
};
// The steps of one poll.
PollOutcome getAllMetrics(SqlServerWrapper& w, bool forcequick);
// Records a poll's step results in w.StepErrors (a step that ran and
// succeeded leaves it, one that failed enters or replaces its entry; steps
// that did not run keep theirs) and returns the error line: the poll's own
// error, then every step error, joined by "; ". Under the write lock.
std::string applyStepResultsLocked(SqlServerWrapper& w, const PollOutcome& out);

// Replaces the holder's database handle with a fresh one. The handle draws
// on the server's kept connection (SqlServerWrapper::Connections, made here
// the first time), so polls log in again only after an error, the
// connection lifetime (PollTimings::connLifetime) or a dead connection.
Status resetDB(SqlServerWrapper& w);

// The poll worker pool: a bounded set of threads that runs every server's
// poll task (Start) and requests to poll a server at once (Enqueue).
//
// A poll task is scheduled, not a thread: a timer thread keeps each task's
// next poll in time order (quick poll at once, the stagger, then the 10-s
// grid with at most one kept tick, as PollRoutine describes) and hands the
// due ones to the workers. Waiting costs no thread; a poll occupies one
// worker for its length. The timer thread is also the watchdog: a poll still
// running budget + watchdogGrace after it began is abandoned as with
// newpoll(shared_ptr), and its worker is replaced, so a call that never
// returns holds one thread, never the timer or the other servers' polls.
// A stop signal ends a task at once while it waits, or after its poll.
//
// Workers start on demand, up to Size(), and end after a minute without
// work. Queued work goes to a worker that is awake, or to the one idle the
// shortest time; one more is woken each time work has waited a
// hundredth of a tick (0.1 s) behind busy workers. Resize returns at
// once; a smaller size takes effect as workers finish their polls.
// Thread-safe.
class Pool {
 public:
  using Lookup = std::function<std::shared_ptr<SqlServerWrapper>(const std::string& key)>;

  Pool();
  ~Pool();  // ends the timer and the idle workers; running polls finish on their own
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // 0 means four workers per logical CPU, but at least 8.
  void Resize(int n);
  int Size() const;
  void setLookup(Lookup lookup);
  // Queues a poll of the server with this map key.
  void Enqueue(std::string mapKey);
  // Workers running a poll now.
  int Running() const;
  // Waits until nothing is queued and no worker runs a poll (tests).
  void WaitIdle();

  // Schedules the server's poll task. `ended` runs once the task has ended
  // on its stop signal (after the "Polling stop:" line).
  void Start(std::shared_ptr<SqlServerWrapper> w, std::function<void()> ended = {});
  // Worker threads alive, abandoned ones not counted; scheduled tasks.
  int Threads() const;
  int Tasks() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

extern Pool globalPool;

}  // namespace tolvane
