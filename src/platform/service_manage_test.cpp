/*
 * Tests the service operations (install, remove, start, control) and the unit text they write. The
 * operations run against FakeSystem, which holds the units and hands out connections through
 * ServiceEnv, and against FakeClock, so a ten-second wait takes no real time. A stop or signal
 * request only records a pending effect, and a later status query applies it, which lets a case
 * choose how many checks the operation needs. The UnitFile tests look at the generated text
 * itself; two of them pass it to systemd-analyze and are skipped when that tool is absent.
 */
#include "platform/service_manage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace tolvane::platform::svc {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- a fake service manager ---------------------------------------------------

struct FakeUnit {
  std::string text;
  std::string active = "inactive";
  // Tells paused from running, since the active state is "active" for both.
  std::string statusText;
};

// The manager's side, shared by the connections the operations open.
struct FakeSystem {
  std::map<std::string, FakeUnit> units;
  // Connections alive right now. Back at 0 after an operation, it shows that the connection was
  // released on that path, failures included.
  int openConnections = 0;
  // Total ever opened and never lowered, so a test can count how many connections the operations
  // used.
  int connections = 0;
  // While one of these is set, the matching call fails with its text; nothing here clears it, so
  // it stays in force for the rest of the test.
  std::optional<std::string> connectError, startError, statusError;
  // A control takes effect at the status query with this number (counted
  // from the first query after the control); nullopt: never.
  std::optional<int> settleAt = 0;
  // The effect of the latest stop or signal, held until a status query applies it. There is one
  // slot, so a new control replaces an effect that has not settled.
  std::optional<std::function<void(FakeUnit&)>> pending;
  // Counts only the queries made while an effect is pending and settleAt has a value; expect()
  // sets it back to 0.
  int queries = 0;

  Connector connector() {
    // The lambda keeps a pointer to this object, so the FakeSystem must outlive the connector and
    // stay at its address.
    return [this]() -> Result<std::unique_ptr<ServiceManager>> {
      if (connectError) return fail(*connectError);
      return std::unique_ptr<ServiceManager>(new Conn(*this));
    };
  }

  struct Conn final : ServiceManager {
    explicit Conn(FakeSystem& s) : s(s) {
      ++s.openConnections;
      ++s.connections;
    }
    ~Conn() override { --s.openConnections; }
    Result<bool> unitExists(const std::string& unit) override { return s.units.contains(unit); }
    Status createUnit(const std::string& unit, const std::string& text) override {
      // Overwrites an existing unit without complaint, so only the operation's own check can
      // protect a unit that is already there.
      s.units[unit].text = text;
      return {};
    }
    Status deleteUnit(const std::string& unit) override {
      s.units.erase(unit);
      return {};
    }
    Status startUnit(const std::string& unit) override {
      if (s.startError) return fail(*s.startError);
      // at() throws for an unknown unit, where operator[] would quietly add one and hide a missing
      // existence check in the operation.
      s.units.at(unit).active = "active";
      s.units.at(unit).statusText = "running";
      return {};
    }
    Status stopUnit(const std::string&) override {
      // Accepts the request and leaves the unit as it is, so the caller has to poll status() to
      // see the stop happen.
      return expect([](FakeUnit& u) {
        u.active = "inactive";
        u.statusText.clear();
      });
    }
    Status killUnit(const std::string& unit, int signal) override {
      if (s.units.at(unit).active != "active") return fail("No main process to kill");
      // SIGUSR1 stands for pause; any other signal makes the unit report "running".
      const std::string text = signal == SIGUSR1 ? "paused" : "running";
      return expect([text](FakeUnit& u) { u.statusText = text; });
    }
    Result<UnitStatus> status(const std::string& unit) override {
      if (s.statusError) return fail(*s.statusError);
      // The comparison uses the count before the increment. With settleAt 3, queries 0, 1 and 2
      // report the old state and the fourth call applies the effect, so an operation that sleeps
      // between checks sleeps 3 times. With settleAt 0 the first query already sees the new state.
      if (s.pending && s.settleAt && s.queries++ >= *s.settleAt) {
        (*s.pending)(s.units.at(unit));
        // Applied once only; later queries just report the settled unit.
        s.pending.reset();
      }
      // Read after the effect has run, so the query that settles the control also reports its
      // result.
      const FakeUnit& u = s.units.at(unit);
      return UnitStatus{u.active, u.statusText};
    }
    Status expect(std::function<void(FakeUnit&)> effect) {
      s.pending = std::move(effect);
      s.queries = 0;
      return {};
    }
    FakeSystem& s;
  };
};

// A clock that moves only when the operation sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  std::chrono::milliseconds slept{0};
  Clock clock() {
    return Clock{[this] { return now; },
                 [this](std::chrono::milliseconds d) {
                   ++sleeps;
                   slept += d;
                   // Time advances by exactly the length asked for, which makes the number of
                   // sleeps before a deadline predictable.
                   now += d;
                 }};
  }
};

class ServiceManage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("tolvane_svc_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    env_.connect = sys_.connector();
    env_.clock = clock_.clock();
    env_.exe = [] { return Result<fs::path>(fs::path("/opt/tolvane/tolvane")); };
    env_.keyDir = [this] { return Result<fs::path>(dir_ / ".tolvane"); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  void installed(const std::string& active = "inactive", const std::string& status = "") {
    sys_.units["tolvane.service"] = FakeUnit{"old", active, status};
  }

  fs::path dir_;
  FakeSystem sys_;
  FakeClock clock_;
  // Declared after sys_ and clock_, whose addresses its functions hold, so it is destroyed before
  // them.
  ServiceEnv env_;
};

TEST_F(ServiceManage, InstallWritesTheUnitOnceAndCreatesTheKeyFolder) {
  ASSERT_TRUE(installService("Tolvane", "Tolvane", env_));
  ASSERT_TRUE(sys_.units.contains("tolvane.service"));
  // The expected text comes from unitText as well, so this checks the values install passes on
  // (command, arguments, empty user, key folder) and not the wording of the unit.
  const auto want = unitText(
      {"/opt/tolvane/tolvane", "Tolvane", {"is", "auto-started"}, "", {dir_ / ".tolvane"}});
  ASSERT_TRUE(want);
  EXPECT_EQ(sys_.units["tolvane.service"].text, *want);
  EXPECT_EQ(sys_.units["tolvane.service"].active, "inactive");  // manual start
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / ".tolvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A marker text would reveal a second install that rewrote the unit before refusing.
  sys_.units["tolvane.service"].text = "mine";
  auto again = installService("Tolvane", "Tolvane", env_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "service Tolvane already exists");
  EXPECT_EQ(sys_.units["tolvane.service"].text, "mine");
  EXPECT_EQ(sys_.openConnections, 0);
  // One connection for each install call, the refused one included.
  EXPECT_EQ(sys_.connections, 2);
}

TEST_F(ServiceManage, InstallRemoveAndStartFailures) {
  struct Case {
    std::string what;
    bool installed;
    std::function<Status(const ServiceEnv&)> op;
    std::string error;  // empty: succeeds
    bool installedAfter;
  };
  const auto remove = [](const ServiceEnv& e) { return removeService("Tolvane", e); };
  const auto start = [](const ServiceEnv& e) { return startService("Tolvane", e); };
  const std::vector<Case> cases = {
      {"remove", true, remove, "", false},
      {"remove missing", false, remove, "service Tolvane is not installed", false},
      {"start", true, start, "", true},
      {"start missing", false, start, "could not access service: unit tolvane.service not found",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty manager, so a unit left by the case before cannot satisfy it.
    sys_.units.clear();
    if (c.installed) installed();
    auto st = c.op(env_);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    EXPECT_EQ(sys_.units.contains("tolvane.service"), c.installedAfter);
    EXPECT_EQ(sys_.openConnections, 0);
  }
  installed();
  ASSERT_TRUE(startService("Tolvane", env_));
  EXPECT_EQ(sys_.units["tolvane.service"].active, "active");

  // The unit is already active here, so the expected error also shows that start sends its request
  // without skipping active units.
  sys_.startError = "Unit tolvane.service has a bad unit file setting.";
  auto st = startService("Tolvane", env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "could not start service: Unit tolvane.service has a bad unit file setting.");

  // startError is still set, but connecting comes first, so its text is the one reported, with no
  // label in front.
  sys_.connectError = "connect to the service manager: No such file or directory";
  for (const auto& op : std::vector<std::function<Status(const ServiceEnv&)>>{remove, start}) {
    auto r = op(env_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), *sys_.connectError);
  }
  auto r = installService("Tolvane", "Tolvane", env_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), *sys_.connectError);
}

TEST_F(ServiceManage, ControlWaitsForTheWantedStateForTenSeconds) {
  struct Case {
    std::string what;
    std::string active, status;  // before the control
    Cmd cmd;
    State wanted;
    // Copied to FakeSystem::settleAt; nullopt keeps the old state until the operation gives up.
    std::optional<int> settleAt;
    std::string error;  // empty: succeeds
    int sleeps;
  };
  // After 33 sleeps 9900 ms have passed, still under 10 s; the 34th brings it to 10200 ms. The
  // state is checked once more after that sleep, so an effect settling at query 34 succeeds where
  // nullopt times out.
  const std::vector<Case> cases = {
      {"stop at once", "active", "running", Cmd::Stop, State::Stopped, 0, "", 0},
      {"stop after 3 checks", "active", "running", Cmd::Stop, State::Stopped, 3, "", 3},
      {"pause", "active", "running", Cmd::Pause, State::Paused, 1, "", 1},
      {"continue", "active", "paused", Cmd::Continue, State::Running, 2, "", 2},
      // 10 s at 300 ms: the 34th sleep passes the deadline.
      {"stop never", "active", "running", Cmd::Stop, State::Stopped, std::nullopt,
       "timeout waiting for service to go to state=1", 34},
      {"stop seen at the last check", "active", "running", Cmd::Stop, State::Stopped, 34, "", 34},
      {"pause never", "active", "running", Cmd::Pause, State::Paused, std::nullopt,
       "timeout waiting for service to go to state=7", 34},
      {"continue never", "active", "paused", Cmd::Continue, State::Running, std::nullopt,
       "timeout waiting for service to go to state=4", 34},
      {"pause a stopped service", "inactive", "", Cmd::Pause, State::Paused, 0,
       "could not send control=2: No main process to kill", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    installed(c.active, c.status);
    sys_.settleAt = c.settleAt;
    // A case that never settles leaves its effect pending, and the next case must not inherit it.
    sys_.pending.reset();
    // Assigning in place keeps the address that env_.clock points to, so the reset reaches the
    // clock the operation uses.
    clock_ = FakeClock{};
    auto st = controlService("Tolvane", c.cmd, c.wanted, env_);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    EXPECT_EQ(clock_.sleeps, c.sleeps);
    // Together with the count, this fixes the total wait at 300 ms per sleep.
    EXPECT_EQ(clock_.slept, c.sleeps * 300ms);
    EXPECT_EQ(sys_.openConnections, 0);
  }

  installed("active", "running");
  // The stop request itself is accepted; the failure comes from the first status query after it.
  sys_.statusError = "Connection reset by peer";
  auto st = controlService("Tolvane", Cmd::Stop, State::Stopped, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not retrieve service status: Connection reset by peer");
  // statusError is still set, so the expected text shows that a missing unit is reported before
  // any status is asked for.
  sys_.units.clear();
  st = controlService("Tolvane", Cmd::Continue, State::Running, env_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "could not access service: unit tolvane.service not found");
}

TEST(ServiceState, FromUnitStatus) {
  struct Case {
    std::string active, status;
    State state;
  };
  // The status text matters only while the unit is active or reloading: "failed" with a leftover
  // "paused" is still Stopped. An empty text on an active unit counts as running.
  const std::vector<Case> cases = {
      {"active", "running", State::Running},   {"active", "", State::Running},
      {"active", "paused", State::Paused},     {"reloading", "paused", State::Paused},
      {"activating", "", State::StartPending}, {"deactivating", "", State::StopPending},
      {"inactive", "", State::Stopped},        {"failed", "paused", State::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active + "/" + c.status);
    EXPECT_EQ(stateOf({c.active, c.status}), c.state);
  }
  EXPECT_EQ(unitName("Tolvane"), "tolvane.service");
}

// ---- the unit file --------------------------------------------------------------

TEST(UnitFile, QuotingOfCommandWords) {
  struct Case {
    std::string word;
    // True for an argument, false for the path of the program, which follows stricter rules.
    bool argument;
    std::string quoted;  // empty: refused
  };
  // A percent sign is doubled in both kinds of word, a dollar sign only in arguments. Quotes and
  // backslashes are escaped in an argument but refused in a program path, and control characters
  // such as newline and tab are refused.
  const std::vector<Case> cases = {
      {"/opt/tolvane/tolvane", false, "\"/opt/tolvane/tolvane\""},
      {"/srv/my apps/tolvane", false, "\"/srv/my apps/tolvane\""},
      {R"(/a b%d$e)", false, R"("/a b%%d$e")"},
      {R"(a"b\c)", true, R"("a\"b\\c")"},
      {R"(/a"b)", false, ""},
      {R"(/a'b)", false, ""},
      {R"(/a\b)", false, ""},
      {R"(x$y%z)", true, R"("x$$y%%z")"},
      {"/a\nb", false, ""},
      {"/a\tb", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto q = quoteExecWord(c.word, c.argument);
    EXPECT_EQ(q ? *q : "", c.quoted);
  }
  // Relative paths are refused, both for the program and for a key folder.
  EXPECT_FALSE(unitText({"relative/tolvane", "Tolvane", {}, "", {}}));
  EXPECT_FALSE(unitText({"/opt/tolvane/tolvane", "Tolvane", {}, "", {"relative"}}));
}

// Runs a shell command; returns (exit code, output with stderr).
std::pair<int, std::string> run(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  // A command ended by a signal has no exit code and gives -1, which no test can mistake for
  // success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Runs `systemd-analyze verify` with the manager's debug dump on a unit file.
std::pair<int, std::string> verify(const fs::path& unit) {
  // The path goes to the shell between single quotes, which keep blanks and $ as they are, so it
  // must not contain a single quote.
  return run("SYSTEMD_LOG_LEVEL=debug systemd-analyze verify --man=no '" + unit.string() + "'");
}

TEST(UnitFile, PassesSystemdAnalyzeVerifyAndKeepsOddPaths) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  }
  const fs::path dir = fs::temp_directory_path() / ("tolvane_unit_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A folder name with a blank, a specifier sign and a variable sign.
  const fs::path exeDir = dir / "my apps %i $HOME";
  fs::create_directories(exeDir);
  // verify checks that the command exists and can be executed, so a real program has to stand at
  // that path.
  fs::copy_file("/bin/true", exeDir / "tolvane");
  const fs::path keyDir = dir / "home/.tolvane";
  fs::create_directories(keyDir);

  // An empty user and a named account are both tried, since each gives its own unit text.
  for (const std::string user : {"", "tolvane"}) {
    SCOPED_TRACE(user);
    auto text = unitText({exeDir / "tolvane", "Tolvane", {"is", "auto-started"}, user, {keyDir}});
    ASSERT_TRUE(text) << text.error().text();
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before verify reads it.
    std::ofstream(dir / "tolvane.service", std::ios::trunc) << *text;
    const auto [code, out] = verify(dir / "tolvane.service");
    EXPECT_EQ(code, 0) << out;
    // The manager reads back the paths as they are.
    EXPECT_NE(out.find("WorkingDirectory: " + exeDir.string() + "\n"), std::string::npos) << out;
    // The program's folder comes first, then the key folder; the trailing newline rules out
    // further paths.
    EXPECT_NE(out.find("ReadWritePaths: " + exeDir.string() + " " + keyDir.string() + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("is not executable"), std::string::npos) << out;
  }

  // The same path written unquoted is a unit the manager refuses.
  std::ofstream(dir / "tolvane.service", std::ios::trunc)
      << "[Service]\nType=notify\nExecStart=" << (exeDir / "tolvane").string() << "\n";
  // ExecStart is split at blanks, so the command would end at "my", which does not exist.
  EXPECT_NE(verify(dir / "tolvane.service").first, 0);
  fs::remove_all(dir);
}

// The sandbox of both units, the packaged one (its account, key folder in
// /var/lib) and the one `install` writes for root (key folder in /root, which
// the unit must keep reachable), as the manager's own assessment rates it.
TEST(UnitFile, SandboxExposureIsAtMostTwoAndAHalf) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (package systemd)";
  }
  const fs::path dir = fs::temp_directory_path() / ("tolvane_sec_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    std::string user;
    fs::path keyDir;
    std::string protectHome;
  };
  for (const auto& c : {Case{"tolvane", "/var/lib/tolvane/.tolvane", "yes"},
                        Case{"", "/root/.tolvane", "read-only"}}) {
    SCOPED_TRACE(c.keyDir.string());
    auto text =
        unitText({"/opt/tolvane/tolvane", "Tolvane", {"is", "auto-started"}, c.user, {c.keyDir}});
    ASSERT_TRUE(text) << text.error().text();
    // The newlines on both sides make this match a whole line, not part of a longer setting.
    EXPECT_NE(text->find("\nProtectHome=" + c.protectHome + "\n"), std::string::npos) << *text;
    std::ofstream(dir / "tolvane.service", std::ios::trunc) << *text;
    // Offline mode rates the unit file itself, so the service need not be installed or running.
    const auto [code, out] =
        run("systemd-analyze security --offline=yes '" + (dir / "tolvane.service").string() + "'");
    EXPECT_EQ(code, 0) << out;
    const std::string label = "Overall exposure level for tolvane.service: ";
    const auto at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    // strtod stops at the first character after the number. If no number followed the label it
    // would return 0, which the check for more than 0.0 catches.
    const double level = std::strtod(out.c_str() + at + label.size(), nullptr);
    EXPECT_GT(level, 0.0) << out;
    EXPECT_LE(level, 2.5) << out;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::platform::svc
