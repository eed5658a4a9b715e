// The poll cycle end to end: a simulated instance reached through unixODBC
// and FreeTDS, polled by the real steps.
#include "fleet/poll.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "collect/bucket/event_fs.h"
#include "collect/bucket/writer.h"
#include "collect/wait_mapping.h"
#include "config/connections.h"
#include "db/db.h"
#include "fleet/cache.h"
#include "fleet/server_list.h"
#include "simsql/testing.h"
#include "util/failure.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

int countLog(const std::string& needle) {
  int n = 0;
  for (const auto& e : GLOBAL_RINGLOG.NewestValues())
    if (e.Message.find(needle) != std::string::npos) ++n;
  return n;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("poll_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cache");
    setExeDirForTest(dir_);
    WAIT_MAPPINGS.reset();
    WAIT_MAPPINGS.setBaseWaitMapping();
    ASSERT_TRUE(globalWaitsBucket.Start((dir_ / "cache").string(), "waits"));
    pollTimings() = PollTimings{};
    w_ = std::make_shared<SqlServerWrapper>();
    w_->MapKey = "6f1c2a4e-0000-4000-8000-00000000000" + std::to_string(::getpid() % 10);
    w_->ConnectionType = "odbc";
    w_->ConnectionString = sql_.connectionString();
  }
  void TearDown() override { fs::remove_all(dir_); }

  SqlServer rec() const { return w_->CloneSqlServer(); }
  void ageBigPoll() {
    std::unique_lock lock(w_->RWMutex);
    w_->LastBigPoll = w_->LastBigPoll.add(-seconds(60));
  }

  simsql::testing::TestInstance sql_;
  fs::path dir_;
  std::shared_ptr<SqlServerWrapper> w_;
};

TEST_F(PollTest, QuickThenBigPollFillsRecordCacheAndWaitFile) {
  newpoll(*w_, true);
  SqlServer s = rec();
  EXPECT_EQ(s.LastPollError, "");
  EXPECT_EQ(s.ServerName, "SIMSQL01");
  EXPECT_EQ(s.Domain, "SIMLAB");
  EXPECT_EQ(s.MajorVersion, 16);
  EXPECT_EQ(s.CpuCount, 8);
  EXPECT_TRUE(s.LastBigPoll.isZero()) << "a quick poll never enters the big poll";
  EXPECT_FALSE(s.IsPolling);
  EXPECT_FALSE(fs::exists(dir_ / "cache" / ("server." + s.MapKey + ".json")));

  newpoll(*w_, false);
  s = rec();
  ASSERT_EQ(s.LastPollError, "");
  EXPECT_EQ(s.SortPriority, kSortPriorityHealthy);
  EXPECT_FALSE(s.LastBigPoll.isZero());
  EXPECT_EQ(s.PhysicalMemoryKB, 33554432);
  EXPECT_EQ(s.MaxMemoryKB, 28672 * 1024);
  EXPECT_GT(s.SqlServerMemoryKB, 0);
  EXPECT_GT(s.CPUUsage.Len(), 0);
  EXPECT_EQ(s.Installed, Time::fromUnix(1683720000));
  for (const char* m : {"sql", "bytesread", "byteswritten", "ple"}) {
    SCOPED_TRACE(m);
    ASSERT_TRUE(s.Metrics.contains(m));
    auto values = s.Metrics[m].V2.Values();
    ASSERT_EQ(values.size(), 60u);
    EXPECT_TRUE(values.back()->PolledValue);
    EXPECT_GT(values.back()->AggregateValue, 0);
    EXPECT_FALSE(values.front()->PolledValue);
  }
  EXPECT_TRUE(s.Metrics["sql"].Accumulating);
  EXPECT_FALSE(s.Metrics["ple"].Accumulating);
  ASSERT_EQ(s.Waits.Values().size(), 1u);
  EXPECT_GT(s.Waits.Values()[0]->Waits.size(), 10u);

  const std::string cache = slurp(dir_ / "cache" / ("server." + s.MapKey + ".json"));
  EXPECT_NE(cache.find("\"server_name\":\"SIMSQL01\""), std::string::npos);
  EXPECT_NE(cache.find("\"cpu_usage\""), std::string::npos);
  EXPECT_EQ(cache.find(sql_.password()), std::string::npos);
  const std::string events = slurp(globalWaitsBucket.currentFile());
  EXPECT_NE(events.find("{\"map_key\":\"" + s.MapKey + "\",\"payload\":{\"event_time\""),
            std::string::npos);

  // Within 51 seconds of the last big poll a full poll stays small.
  const Time lastBig = s.LastBigPoll;
  newpoll(*w_, false);
  EXPECT_EQ(rec().LastBigPoll, lastBig);

  // The next big poll computes deltas against the first.
  sql_->scenario().advance(seconds(60));
  ageBigPoll();
  newpoll(*w_, false);
  s = rec();
  ASSERT_EQ(s.LastPollError, "");
  EXPECT_GT(s.Metrics["sql"].V2.GetLastValue()->Value, 0);
  ASSERT_EQ(s.Waits.Values().size(), 2u);
  EXPECT_FALSE(s.Waits.Values()[1]->WaitSummary.empty());
}

TEST_F(PollTest, RefusedConnectionIsLoggedOnceAndCleared) {
  ASSERT_TRUE(sql_->setDown(true));
  newpoll(*w_, false);
  SqlServer s = rec();
  ASSERT_EQ(s.LastPollError.rfind("getName: ", 0), 0u) << s.LastPollError;
  EXPECT_EQ(s.SortPriority, kSortPriorityFailed);
  EXPECT_FALSE(s.LastPollFail.isZero());
  const std::string err = s.LastPollError;
  newpoll(*w_, false);
  EXPECT_EQ(rec().LastPollError, err);
  EXPECT_EQ(countLog(w_->MapKey + " " + err), 1);

  ASSERT_TRUE(sql_->setDown(false));
  const int cleared = countLog("*** Error Cleared ***");
  newpoll(*w_, false);
  s = rec();
  EXPECT_EQ(s.LastPollError, "");
  EXPECT_TRUE(s.LastPollFail.isZero());
  EXPECT_EQ(s.SortPriority, kSortPriorityHealthy);
  EXPECT_EQ(countLog("SIMSQL01 *** Error Cleared ***"), cleared + 1);
}

TEST_F(PollTest, RestartAndRenameForceBigPollWithEvents) {
  newpoll(*w_, false);
  Time lastBig = rec().LastBigPoll;
  ASSERT_FALSE(lastBig.isZero());

  const int restarts = countLog("SIMSQL01 restarted at ");  // other tests log it too
  sql_->restart();
  newpoll(*w_, false);
  SqlServer s = rec();
  ASSERT_EQ(s.LastPollError, "");
  EXPECT_EQ(countLog("SIMSQL01 restarted at "), restarts + 1);
  EXPECT_GT(s.LastBigPoll, lastBig) << "a restart forces a big poll";
  EXPECT_FALSE(s.ResetOnThisPoll) << "cleared when the poll ends";
  EXPECT_EQ(s.Metrics["sql"].V2.GetLastValue()->Value, 0);
  EXPECT_TRUE(s.Waits.Values().back()->WaitSummary.empty());

  lastBig = s.LastBigPoll;
  newpoll(*w_, false);  // same start, same name: nothing happens
  EXPECT_EQ(rec().LastBigPoll, lastBig);
  EXPECT_EQ(countLog("SIMSQL01 restarted at "), restarts + 1);

  sql_->rename("SIMSQL99");
  newpoll(*w_, false);
  s = rec();
  EXPECT_EQ(countLog("Server SIMSQL01 changed from SIMSQL01 to SIMSQL99 (" + s.MapKey + ")"), 1);
  EXPECT_EQ(s.ServerName, "SIMSQL99");
  EXPECT_GT(s.LastBigPoll, lastBig);
}

TEST_F(PollTest, SlowStatementEndsPollWithBudgetError) {
  pollTimings().budget = milliseconds(800);
  sql_->setDelay(milliseconds(900), "dm_os_sys_memory");
  newpoll(*w_, false);
  SqlServer s = rec();
  EXPECT_EQ(s.LastPollError, "poll timeout after one minute");
  EXPECT_EQ(s.PhysicalMemoryKB, 33554432) << "the slow step itself completed";
  EXPECT_EQ(s.CPUUsage.Len(), 0) << "no step after the budget check";
  EXPECT_NE(s.SortPriority, kSortPriorityHealthy);
  EXPECT_TRUE(fs::exists(dir_ / "cache" / ("server." + s.MapKey + ".json")))
      << "a poll that entered the big poll still writes the cache";
}

TEST_F(PollTest, FailingStepIsLabelled) {
  sql_->failStatement("dm_os_wait_stats", 208, "Invalid object name");
  newpoll(*w_, false);
  EXPECT_EQ(rec().LastPollError.rfind("pollwaits: query: ", 0), 0u) << rec().LastPollError;
  EXPECT_NE(rec().LastPollError.find("Invalid object name"), std::string::npos);
}

TEST_F(PollTest, RoutinePollsOnTicksAndStopsOnSignal) {
  pollTimings().tick = milliseconds(50);
  pollTimings().stagger = false;
  std::thread task([w = w_] { PollRoutine(w); });
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (sql_->statementsAnswered() < 40 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  w_->stop->send();
  task.join();
  EXPECT_GE(sql_->statementsAnswered(), 40);
  EXPECT_EQ(countLog("Polling stop: " + w_->MapKey), 1);
  EXPECT_FALSE(rec().IsPolling);
}

// A poll task that faults writes its dump, records the fault where the
// banner shows it, and is started again after a back-off.
TEST_F(PollTest, FaultingTaskIsRestartedWithBackoff) {
  pollTimings().tick = milliseconds(50);
  pollTimings().stagger = false;
  pollTimings().restartBackoff = milliseconds(20);
  pollTimings().restartBackoffMax = milliseconds(200);
  std::atomic<int> calls{0};
  pollHooks().pollAG = [&](SqlServerWrapper&) -> Status {
    if (calls++ < 2) throw std::runtime_error("boom");
    return {};
  };
  struct ResetHooks {
    ~ResetHooks() { pollHooks() = PollHooks{}; }
  } resetHooks;
  // Earlier tests of the same process may have logged for this server too.
  const int logged = countLog("SIMSQL01 poll task fault: boom; restarting in ");
  const int first = countLog("SIMSQL01 poll task fault: boom; restarting in 20ms");
  const int second = countLog("SIMSQL01 poll task fault: boom; restarting in 40ms");
  const int cleared = countLog("SIMSQL01 *** Error Cleared ***");
  std::thread task([w = w_] { PollRoutine(w); });
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while ((calls < 5 || !rec().LastPollError.empty()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  w_->stop->send();
  task.join();
  EXPECT_GE(calls.load(), 5) << "polling went on after the faults";
  EXPECT_EQ(rec().LastPollError, "");
  EXPECT_EQ(countLog("SIMSQL01 poll task fault: boom; restarting in 20ms"), first + 1);
  EXPECT_EQ(countLog("SIMSQL01 poll task fault: boom; restarting in 40ms"), second + 1);
  EXPECT_EQ(countLog("SIMSQL01 poll task fault: boom; restarting in "), logged + 2);
  EXPECT_EQ(countLog("SIMSQL01 *** Error Cleared ***"), cleared + 1);
  EXPECT_FALSE(rec().IsPolling);
}

// A driver call that never returns (a poll step blocked here) is abandoned
// by the watchdog: the error is recorded, the next poll runs on a new
// handle, and the abandoned poll changes nothing when it finally returns.
TEST_F(PollTest, WatchdogAbandonsAStuckPoll) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0}, returned{0};
  std::atomic<bool> altStack{false};
  pollHooks().pollAG = [&](SqlServerWrapper&) -> Status {
    altStack = failure::hasOwnAltSignalStack();
    if (calls++ == 1) released.wait();  // only the second poll is stuck
    ++returned;
    return {};
  };
  struct ResetHooks {
    ~ResetHooks() { pollHooks() = PollHooks{}; }
  } resetHooks;

  // A first poll connects, so that the stuck one reaches its stuck step
  // well within the budget however busy the machine is.
  newpoll(w_, true);
  ASSERT_EQ(rec().LastPollError, "");
  pollTimings().budget = milliseconds(300);
  pollTimings().watchdogGrace = milliseconds(200);
  const int logged = countLog("SIMSQL01 poll timeout after one minute");
  auto first = std::async(std::launch::async, [&] { newpoll(w_, true); });
  ASSERT_EQ(first.wait_for(seconds(30)), std::future_status::ready) << "the poll was not given up";
  SqlServer s = rec();
  EXPECT_EQ(s.LastPollError, "poll timeout after one minute");
  EXPECT_FALSE(s.IsPolling);
  EXPECT_EQ(countLog("SIMSQL01 poll timeout after one minute"), logged + 1);
  const std::shared_ptr<db::DB> stuckHandle = w_->DB;

  // The stuck poll returns with success: it must not clear the error.
  release.set_value();
  for (auto end = std::chrono::steady_clock::now() + seconds(30);
       returned.load() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(returned.load(), 2) << "the stuck step never returned";
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(rec().LastPollError, "poll timeout after one minute");

  pollTimings() = PollTimings{};  // the next poll may take its time to log in
  const int64_t logins = sql_->loginsSucceeded();
  newpoll(w_, true);
  s = rec();
  EXPECT_EQ(s.LastPollError, "");
  EXPECT_NE(w_->DB, stuckHandle) << "the next poll runs on a new handle";
  EXPECT_EQ(sql_->loginsSucceeded(), logins + 1) << "and on a new connection";
  EXPECT_FALSE(stuckHandle->queryRow("select 1")) << "the abandoned handle is given up";
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(altStack) << "a poll runs with an alternate signal stack of its own";
}

// One frozen instance among several: it shows an error within its timeouts
// and resumes once it answers again; the others never miss a tick.
TEST_F(PollTest, FrozenInstanceAmongSeveralOthersKeepTheirCadence) {
  auto& t = pollTimings();
  t.tick = milliseconds(1000);
  t.stagger = false;
  t.budget = seconds(3);
  t.watchdogGrace = seconds(1);
  t.loginTimeout = t.connectionTimeout = t.queryTimeout = seconds(1);

  simsql::testing::TestInstance b, c;
  std::vector<std::shared_ptr<SqlServerWrapper>> ws{w_};
  for (auto* inst : {&b, &c}) {
    auto w = std::make_shared<SqlServerWrapper>();
    w->MapKey = w_->MapKey + std::to_string(ws.size());
    w->ConnectionType = "odbc";
    w->ConnectionString = inst->connectionString();
    ws.push_back(w);
  }
  std::vector<std::thread> tasks;
  for (auto& w : ws) tasks.emplace_back([w] { PollRoutine(w); });

  using Clock = std::chrono::steady_clock;
  // Samples every server's record until `until`: distinct poll starts and
  // whether an error was seen.
  struct Seen {
    std::set<int64_t> starts;
    bool error = false;
  };
  auto watch = [&](Clock::duration span) {
    std::vector<Seen> seen(ws.size());
    for (auto until = Clock::now() + span; Clock::now() < until;) {
      for (size_t i = 0; i < ws.size(); ++i) {
        SqlServer r = ws[i]->CloneSqlServer();
        seen[i].starts.insert(r.PollStart.unixNanos());
        seen[i].error = seen[i].error || !r.LastPollError.empty();
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return seen;
  };
  watch(seconds(2));
  sql_->freezeFor(seconds(6));
  std::vector<Seen> frozen = watch(seconds(6));
  std::vector<Seen> after = watch(seconds(4));
  for (auto& w : ws) w->stop->send();
  for (auto& task : tasks) task.join();

  EXPECT_TRUE(frozen[0].error) << "the frozen instance shows an error";
  for (size_t i = 1; i < ws.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(frozen[i].error);
    EXPECT_GE(frozen[i].starts.size(), 5u) << "a 1 s tick over 6 s";
  }
  EXPECT_GE(after[0].starts.size(), 2u) << "polling resumed";
  EXPECT_EQ(rec().LastPollError, "") << "the error clears once the instance answers";
}

// A server's connection lives across polls: one login for many polls, a
// new one after a failed statement and after the connection lifetime, and
// the connection is closed as soon as the server leaves the list.
TEST_F(PollTest, KeptConnectionLivesAcrossPolls) {
  newpoll(*w_, true);
  for (int i = 0; i < 3; ++i) {
    ageBigPoll();
    newpoll(*w_, false);
  }
  newpoll(*w_, false);
  ASSERT_EQ(rec().LastPollError, "");
  EXPECT_EQ(sql_->loginsSucceeded(), 1) << "five polls, three of them big, on one connection";
  EXPECT_EQ(w_->Connections->idleCount(), 1);
  int64_t requests = sql_->requestsAnswered();
  newpoll(*w_, true);
  EXPECT_EQ(sql_->requestsAnswered(), requests + 1) << "a quick poll is one round trip";
  requests = sql_->requestsAnswered();
  ageBigPoll();
  newpoll(*w_, false);
  EXPECT_EQ(sql_->requestsAnswered(), requests + 2)
      << "a big poll: the opening batch and one for its other steps";

  sql_->failStatement("dm_os_wait_stats", 208, "Invalid object name");
  ageBigPoll();
  newpoll(*w_, false);
  ASSERT_NE(rec().LastPollError, "");
  sql_->clearFaults();
  newpoll(*w_, true);
  EXPECT_EQ(rec().LastPollError.rfind("pollwaits: ", 0), 0u)
      << "the step's error stays until the step succeeds";
  ageBigPoll();
  newpoll(*w_, false);
  EXPECT_EQ(rec().LastPollError, "");
  EXPECT_EQ(sql_->loginsSucceeded(), 2) << "a connection that saw an error is not reused";

  pollTimings().connLifetime = seconds(1);
  newpoll(*w_, true);  // takes the kept connection, now with a 1-s lifetime
  EXPECT_EQ(sql_->loginsSucceeded(), 2);
  std::this_thread::sleep_for(milliseconds(1100));
  newpoll(*w_, true);
  EXPECT_EQ(sql_->loginsSucceeded(), 3) << "a connection past its lifetime is replaced";
  pollTimings().connLifetime = seconds(300);
  newpoll(*w_, true);
  EXPECT_EQ(sql_->loginsSucceeded(), 3);

  // Deleting the server closes its connection at once, without a poll.
  w_->Connections->close();
  ServerList list;
  settings::SQLServer entry;
  entry.FQDN = "127.0.0.1";
  entry.CustomConnectionString = sql_.connectionString();
  std::shared_ptr<SqlServerWrapper> listed;
  ASSERT_TRUE(list.AddFromSettings("k-kept", entry, [&](const auto& w) { listed = w; }));
  ASSERT_TRUE(listed);
  newpoll(*listed, true);
  ASSERT_EQ(listed->CloneSqlServer().LastPollError, "");
  EXPECT_EQ(listed->Connections->idleCount(), 1);
  ASSERT_TRUE(list.Delete("k-kept"));
  EXPECT_EQ(listed->Connections->idleCount(), 0);
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (sql_->connectionsOpen() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(sql_->connectionsOpen(), 0) << "the instance saw the connection close";
}

// Descriptors of this process by kind: sockets, eventfds (FreeTDS keeps one
// per connection to wake a waiting call) and everything else.
struct Descriptors {
  int sockets = 0, eventfds = 0, other = 0;
};
Descriptors openDescriptors() {
  Descriptors d;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:"))
      ++d.sockets;
    else if (target == "anon_inode:[eventfd]")
      ++d.eventfds;
    else if (!ec)  // the iterator's own descriptor is gone by now
      ++d.other;
  }
  return d;
}

// A polled server holds its kept connection and nothing else: its socket
// (and the instance's end of it, in this process) and the driver's wake-up
// descriptor; no file, pipe or second connection per server, none more per
// poll, and none left once the servers leave the list.
TEST_F(PollTest, AServerHoldsNoDescriptorBeyondItsKeptConnection) {
  newpoll(*w_, true);  // loads the driver and opens the wait file
  w_->Connections->close();
  ASSERT_EQ(rec().LastPollError, "");
  const Descriptors base = openDescriptors();

  constexpr int kServers = 12;
  ServerList list;
  std::vector<std::shared_ptr<SqlServerWrapper>> polled;
  for (int i = 0; i < kServers; ++i) {
    settings::SQLServer entry;
    entry.FQDN = "127.0.0.1";
    entry.CustomConnectionString = sql_.connectionString();
    ASSERT_TRUE(list.AddFromSettings("k-fd-" + std::to_string(i), entry,
                                     [&](const auto& w) { polled.push_back(w); }));
  }
  ASSERT_EQ(polled.size(), size_t{kServers});
  auto pollAll = [&](bool quick) {
    for (const auto& w : polled) {
      newpoll(*w, quick);
      ASSERT_EQ(w->CloneSqlServer().LastPollError, "");
    }
  };
  pollAll(true);
  pollAll(false);  // the big poll also writes each server's cache file
  const Descriptors first = openDescriptors();
  EXPECT_LE(first.other, base.other + 2) << "a file or pipe kept per server";
  EXPECT_LE(first.sockets, base.sockets + 2 * kServers + 2) << "more than one connection each";
  EXPECT_LE(first.eventfds, base.eventfds + kServers + 2);
  EXPECT_GE(first.sockets, base.sockets + kServers) << "connections not kept";

  for (int round = 0; round < 3; ++round) pollAll(true);
  const Descriptors later = openDescriptors();
  EXPECT_LE(later.sockets + later.eventfds + later.other,
            first.sockets + first.eventfds + first.other + 2)
      << "descriptors grow with the polls";

  for (int i = 0; i < kServers; ++i) ASSERT_TRUE(list.Delete("k-fd-" + std::to_string(i)));
  const auto until = std::chrono::steady_clock::now() + seconds(20);
  while (sql_->connectionsOpen() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  const Descriptors after = openDescriptors();
  EXPECT_LE(after.sockets, base.sockets + 2);
  EXPECT_LE(after.eventfds, base.eventfds + 2);
  EXPECT_LE(after.other, base.other + 2);
}

// Poll tasks are scheduled on a few pool threads, not one thread each; a
// poll stuck in a call that does not return holds one thread and delays no
// other server; the stop signal ends every task.
TEST_F(PollTest, ManyServersShareAFewThreadsAndAStuckOneDelaysNoOther) {
  auto& t = pollTimings();
  t.tick = milliseconds(300);
  t.stagger = false;
  t.budget = milliseconds(1000);
  t.watchdogGrace = milliseconds(500);
  constexpr int kServers = 8;
  const std::string stuckKey = w_->MapKey + "-0";
  std::promise<void> release;
  std::atomic<int> stuckCalls{0};
  // The abandoned thread wakes after the test has let it go: it waits on a
  // copy of the future of its own, and the test waits until it is out of
  // the hook before its locals go.
  auto unstuck = std::make_shared<std::atomic<bool>>(false);
  pollHooks().pollAG = [&, released = release.get_future().share(),
                        unstuck](SqlServerWrapper& w) -> Status {
    // The stuck server's second poll (its connection is made) is stuck.
    if (w.MapKey == stuckKey && stuckCalls++ == 1) {
      const auto wait = released;
      const auto done = unstuck;
      wait.wait();
      *done = true;
    }
    return {};
  };
  struct ResetHooks {
    ~ResetHooks() { pollHooks() = PollHooks{}; }
  } resetHooks;

  Pool pool;
  pool.Resize(3);
  std::vector<std::shared_ptr<SqlServerWrapper>> ws;
  std::atomic<int> ended{0};
  for (int i = 0; i < kServers; ++i) {
    auto w = std::make_shared<SqlServerWrapper>();
    w->MapKey = w_->MapKey + "-" + std::to_string(i);
    w->ConnectionType = "odbc";
    w->ConnectionString = sql_.connectionString();
    w->LastBigPoll = Time::now().add(std::chrono::hours(1));  // small polls only
    ws.push_back(w);
    pool.Start(w, [&] { ++ended; });
  }
  auto polls = [](const std::shared_ptr<SqlServerWrapper>& w) {
    std::shared_lock lock(w->RWMutex);
    return w->PollCount;
  };
  // Until the stuck poll is given up, and then for a while longer.
  int maxThreads = 0;
  std::vector<uint64_t> atAbandon(kServers);
  auto sample = [&](auto until) {
    for (auto end = std::chrono::steady_clock::now() + seconds(30);
         !until() && std::chrono::steady_clock::now() < end;) {
      maxThreads = std::max(maxThreads, pool.Threads());
      std::this_thread::sleep_for(milliseconds(5));
    }
  };
  sample([&] { return ws[0]->CloneSqlServer().LastPollError == std::string(kPollTimeout); });
  ASSERT_EQ(ws[0]->CloneSqlServer().LastPollError, kPollTimeout);
  for (int i = 0; i < kServers; ++i) atAbandon[i] = polls(ws[i]);
  sample([&] {
    for (int i = 1; i < kServers; ++i)
      if (polls(ws[i]) < atAbandon[i] + 4) return false;
    return polls(ws[0]) >= atAbandon[0] + 4;
  });
  EXPECT_GT(stuckCalls.load(), 2) << "the stuck server is polled again";
  for (int i = 1; i < kServers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(atAbandon[i], 2u) << "polled while the stuck poll held its thread";
    EXPECT_GE(polls(ws[i]), atAbandon[i] + 4);
    EXPECT_EQ(ws[i]->CloneSqlServer().LastPollError, "");
  }
  EXPECT_LE(maxThreads, 3) << "never more pool threads than its size";
  EXPECT_EQ(pool.Tasks(), kServers);

  release.set_value();
  for (auto& w : ws) w->stop->send();
  for (auto end = std::chrono::steady_clock::now() + seconds(30);
       ended < kServers && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(ended.load(), kServers);
  EXPECT_EQ(pool.Tasks(), 0);
  for (auto& w : ws) EXPECT_EQ(countLog("Polling stop: " + w->MapKey), 1);
  for (auto end = std::chrono::steady_clock::now() + seconds(30);
       !*unstuck && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(*unstuck) << "the abandoned call returns once released";
}

TEST(PollStagger, Fnv1a) {
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(staggerOf("foobar"), milliseconds(0xbf9cf968u % 10000));
}

TEST(PollStagger, TicksAfterLongPolls) {
  // Ticks every 10 s; polls of 4, 25 and 4 seconds starting at the tick of
  // 10 s: 10-14, 20-45, then at once 45-49, then 50.
  int64_t next = 1;
  next = nextTick(next, 14 / 10);
  EXPECT_EQ(next, 2);
  next = nextTick(next, 45 / 10);
  EXPECT_EQ(next, 4) << "tick 40 is already due: the next poll starts at once";
  next = nextTick(next, 49 / 10);
  EXPECT_EQ(next, 5);
}

TEST(PollPool, ResizeAndPollNow) {
  Pool pool;
  pool.Resize(0);
  EXPECT_GE(pool.Size(), 8);
  pool.Resize(3);
  EXPECT_EQ(pool.Size(), 3);
  std::atomic<int> looked{0};
  pool.setLookup([&](const std::string&) -> std::shared_ptr<SqlServerWrapper> {
    ++looked;
    return nullptr;
  });
  for (int i = 0; i < 10; ++i) pool.Enqueue("k" + std::to_string(i));
  pool.WaitIdle();
  EXPECT_EQ(looked.load(), 10);
  EXPECT_EQ(pool.Running(), 0);
}

// Work goes to the worker that is awake: another is woken only for work
// left waiting behind a busy one.
TEST(PollPool, QueuedWorkWakesAnotherWorkerOnlyWhenLeftWaiting) {
  struct ResetTimings {
    ~ResetTimings() { pollTimings() = PollTimings{}; }
  } resetTimings;
  pollTimings().tick = std::chrono::hours(1);  // work waits up to 36 s for a busy worker
  Pool pool;
  pool.Resize(8);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> looked{0};
  pool.setLookup([&](const std::string& key) -> std::shared_ptr<SqlServerWrapper> {
    if (key == "slow") released.wait();
    ++looked;
    return nullptr;
  });
  for (int i = 0; i < 50; ++i) pool.Enqueue("k" + std::to_string(i));
  pool.WaitIdle();
  EXPECT_EQ(looked.load(), 50);
  EXPECT_EQ(pool.Threads(), 1) << "fifty quick polls in a row need one thread";

  // Behind a poll that does not end, the queued work gets a second worker
  // once it has waited 1 s (long enough that the second worker runs both).
  pollTimings().tick = seconds(100);
  pool.Enqueue("slow");
  pool.Enqueue("a");
  pool.Enqueue("b");
  for (auto end = std::chrono::steady_clock::now() + seconds(30);
       looked < 52 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(looked.load(), 52) << "the two behind the slow one ran meanwhile";
  EXPECT_EQ(pool.Threads(), 2);
  release.set_value();
  pool.WaitIdle();
  EXPECT_EQ(looked.load(), 53);
}

// The wait event files cannot be opened: the wait step still stores its
// snapshot, the failure is logged, and the poll runs its later steps.
TEST_F(PollTest, FailedWaitFileWriteDoesNotEndThePoll) {
  struct NoOpenFs final : bucket::EventFileSystem {
    const bucket::EventFileSystem& real = bucket::realEventFileSystem();
    Result<bool> Exists(const std::string& p) const override { return real.Exists(p); }
    Result<std::vector<std::string>> Glob(const std::string& d,
                                          const std::string& pat) const override {
      return real.Glob(d, pat);
    }
    Status Remove(const std::string& p) const override { return real.Remove(p); }
    Status MkdirAll(const std::string& p) const override { return real.MkdirAll(p); }
    Result<std::unique_ptr<bucket::File>> OpenAppend(const std::string&) const override {
      return fail("no space left on device");
    }
    Result<std::unique_ptr<bucket::File>> OpenRead(const std::string& p) const override {
      return real.OpenRead(p);
    }
    Status Stat(const std::string& p) const override { return real.Stat(p); }
  } noOpen;
  // Eleven minutes on: the next event rolls over to a file that cannot open.
  struct Later final : bucket::Clock {
    Time Now() const override { return Time::now().add(std::chrono::minutes(11)); }
  } later;
  globalWaitsBucket.setFileSystem(&noOpen);
  globalWaitsBucket.setClock(&later);
  newpoll(*w_, false);
  globalWaitsBucket.setFileSystem(&bucket::realEventFileSystem());
  globalWaitsBucket.setClock(&bucket::realClock());
  SqlServer s = rec();
  EXPECT_EQ(s.LastPollError, "");
  EXPECT_EQ(s.SortPriority, kSortPriorityHealthy) << "the steps after the wait step ran";
  EXPECT_EQ(s.Waits.Values().size(), 1u);
  EXPECT_EQ(
      countLog("bucketwriter.write: bw.rolloverfile: open: openfile: no space left on device"), 1);
}

}  // namespace
}  // namespace tolvane
