// Forty instances that stop answering, polled by the real pool for ten
// minutes with the program's own timings: whatever the polls and the
// watchdog do with the calls that never return, the process's threads and
// descriptors stay within a small constant of where they started.
//
// A ctest entry of its own (label "soak"): it takes ten minutes of wall time
// and little CPU, and runs beside the other tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collect/bucket/writer.h"
#include "collect/wait_mapping.h"
#include "fleet/poll.h"
#include "simsql/testing.h"
#include "util/paths.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kInstances = 40;
constexpr int kWorkers = 8;
constexpr auto kHung = 10min;

int entries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

struct Counts {
  int threads = 0;
  int fds = 0;
};
Counts counts() { return {entries("/proc/self/task"), entries("/proc/self/fd")}; }

// simsql in a process of its own, so that SIGSTOP freezes it as a hung host
// would: the kernel still completes connections into its backlog, and
// nothing is ever read or answered.
class SimsqlProcess {
 public:
  // Starts `count` instances; their output goes to `out`.
  bool start(int count, const fs::path& out) {
    const char* build = std::getenv("TOLVANE_BINARY_DIR");
    if (!build) return false;
    const std::string exe = std::string(build) + "/tools/simsql/simsql";
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      // A group of its own: a stopped process in a group left without a
      // parent in the session would get SIGHUP from the kernel.
      ::setpgid(0, 0);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      const std::string n = std::to_string(count);
      ::execl(exe.c_str(), exe.c_str(), "--port", "0", "--count", n.c_str(), nullptr);
      ::_exit(127);
    }
    for (const auto end = Clock::now() + 60s; Clock::now() < end;) {
      ports_.clear();
      if (FILE* in = std::fopen(out.c_str(), "r")) {
        char line[128];
        unsigned port = 0;
        while (std::fgets(line, sizeof line, in))
          if (std::sscanf(line, "listening 127.0.0.1:%u", &port) == 1) ports_.push_back(port);
        std::fclose(in);
      }
      if (static_cast<int>(ports_.size()) == count) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  ~SimsqlProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  void freeze() { ::kill(pid_, SIGSTOP); }
  const std::vector<uint16_t>& ports() const { return ports_; }

 private:
  pid_t pid_ = -1;
  std::vector<uint16_t> ports_;
};

TEST(HungInstances, ThreadsAndDescriptorsStayFlatForTenMinutes) {
  const fs::path dir = fs::temp_directory_path() / ("hung_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "cache");
  setExeDirForTest(dir);
  WAIT_MAPPINGS.reset();
  WAIT_MAPPINGS.setBaseWaitMapping();
  ASSERT_TRUE(globalWaitsBucket.Start((dir / "cache").string(), "waits"));
  ASSERT_TRUE(simsql::testing::useFreeTds());
  pollTimings() = PollTimings{};  // the program's own

  SimsqlProcess sim;
  ASSERT_TRUE(sim.start(kInstances, dir / "simsql.txt"));
  Pool pool;
  pool.Resize(kWorkers);
  std::vector<std::shared_ptr<SqlServerWrapper>> ws;
  for (int i = 0; i < kInstances; ++i) {
    auto w = std::make_shared<SqlServerWrapper>();
    w->MapKey = "hung-" + std::to_string(i);
    w->ConnectionType = "odbc";
    w->ConnectionString =
        simsql::testing::connectionString(sim.ports()[i], "sa", "Simsql-Passw0rd");
    ws.push_back(w);
  }
  auto all = [&](auto pred) {
    for (const auto& w : ws) {
      std::shared_lock lock(w->RWMutex);
      if (!pred(*w)) return false;
    }
    return true;
  };
  auto eventually = [&](auto pred, Clock::duration patience) {
    for (const auto end = Clock::now() + patience; Clock::now() < end;) {
      if (all(pred)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return all(pred);
  };

  const Counts before = counts();
  std::atomic<int> ended{0};
  for (auto& w : ws) pool.Start(w, [&] { ++ended; });
  // Every server polled once with success: each holds its kept connection.
  ASSERT_TRUE(eventually(
      [](const SqlServer& s) { return !s.LastPollTime.isZero() && s.LastPollError.empty(); },
      120s));
  const Counts start = counts();
  // Threads that are not the pool's own workers: at the start the test's
  // and the timer's; later also the abandoned calls still in the driver.
  const int othersAtStart = start.threads - pool.Threads();

  sim.freeze();
  Counts most = start;
  bool allFailed = false;
  int seconds = 0, abandonedLive = 0, longestLive = 0;
  for (const auto end = Clock::now() + kHung; Clock::now() < end;) {
    std::this_thread::sleep_for(1s);
    const Counts now = counts();
    if (++seconds % 60 == 0) {
      std::printf("%d s: %d threads, %d descriptors\n", seconds, now.threads, now.fds);
      std::fflush(stdout);
    }
    most.threads = std::max(most.threads, now.threads);
    most.fds = std::max(most.fds, now.fds);
    // Seconds in a row with abandoned calls alive (a couple may be seen
    // in the moment between the watchdog and their end).
    abandonedLive = now.threads - pool.Threads() - othersAtStart > 2 ? abandonedLive + 1 : 0;
    longestLive = std::max(longestLive, abandonedLive);
    allFailed = allFailed || all([](const SqlServer& s) { return !s.LastPollError.empty(); });
  }
  const Counts after = counts();
  std::printf(
      "threads: before %d, start %d, most %d, end %d; descriptors: before %d, start %d, "
      "most %d, end %d; abandoned calls alive for up to %d s in a row\n",
      before.threads, start.threads, most.threads, after.threads, before.fds, start.fds, most.fds,
      after.fds, longestLive);
  EXPECT_TRUE(allFailed) << "every frozen instance shows an error";

  // An abandoned call ends as soon as the watchdog breaks its socket, not
  // when the driver's own timeouts (two minutes for a statement) run out.
  EXPECT_LT(longestLive, 5) << "abandoned calls stay in the driver";
  // At most a worker per poll in progress, and a connection (a socket and
  // the driver's wake-up descriptor) for each; nothing that grows with time.
  const int threadRoom = kWorkers + 4, fdRoom = 2 * kWorkers + 4;
  EXPECT_LE(most.threads, start.threads + threadRoom);
  EXPECT_LE(most.fds, start.fds + fdRoom);
  EXPECT_LE(after.threads, start.threads + threadRoom);
  EXPECT_LE(after.fds, start.fds + fdRoom);

  for (auto& w : ws) w->stop->send();
  for (const auto end = Clock::now() + 180s; ended < kInstances && Clock::now() < end;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ended.load(), kInstances) << "every task ends on its stop signal";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane
