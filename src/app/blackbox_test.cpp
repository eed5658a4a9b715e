// Runs the real tolvane executable from a temp folder of its own (a hard link
// keeps /proc/self/exe pointing there, so its files land in that folder).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/cmdline.h"
#include "app/test_support.h"
#include "simsql/testing.h"
#include "util/time.h"

namespace tolvane::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A hang guard, not a timing check: generous for sanitizer builds.
constexpr auto kPatience = 60s;

using testing::freePort;
using testing::slurp;

// The whole answer of a plain HTTP/1.0 GET on loopback, or "" when nothing
// answers.
std::string httpGet(int port, const std::string& path) { return testing::httpAnswer(port, path); }

// Its status line.
std::string statusLine(int port, const std::string& path) {
  const std::string reply = httpGet(port, path);
  return reply.substr(0, reply.find("\r\n"));
}

class BlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TOLVANE_BINARY_DIR");
    ASSERT_NE(build, nullptr) << "TOLVANE_BINARY_DIR is not set";
    const fs::path binary = fs::path(build) / "src/app/tolvane";
    ASSERT_TRUE(fs::exists(binary)) << binary;
    dir_ = fs::temp_directory_path() /
           ("tolvane_bb_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::error_code ec;
    fs::create_hard_link(binary, dir_ / "tolvane", ec);
    if (ec) fs::copy_file(binary, dir_ / "tolvane");
    port_ = freePort();
    ASSERT_NE(port_, 0);
    fs::create_directories(dir_ / "config");
    std::ofstream(dir_ / "config/settings.json") << "{\"port\": " << port_ << "}";
  }
  void TearDown() override {
    for (pid_t p : {pid_, sim_}) {
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // Starts a simulated instance on a free loopback port (sim_, ended with
  // the test) and lists it in servers.txt for the program to import.
  void startAListedInstance() {
    ASSERT_TRUE(simsql::testing::useFreeTds());  // the program inherits the private set-up
    const std::string simsql =
        std::string(std::getenv("TOLVANE_BINARY_DIR")) + "/tools/simsql/simsql";
    const fs::path simOut = dir_ / "simsql.txt";
    sim_ = ::fork();
    ASSERT_GE(sim_, 0);
    if (sim_ == 0) {
      ::setpgid(0, 0);  // stopped, it must not be left in a group without a parent
      ::dup2(::open(simOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::execl(simsql.c_str(), simsql.c_str(), "--port", "0", nullptr);
      ::_exit(127);
    }
    unsigned simPort = 0;
    ASSERT_TRUE(eventually([&] {
      return std::sscanf(slurp(simOut).c_str(), "listening 127.0.0.1:%u", &simPort) == 1;
    }));
    std::ofstream(dir_ / "servers.txt")
        << '"'
        << simsql::testing::connectionString(static_cast<uint16_t>(simPort), "sa",
                                             "Simsql-Passw0rd")
        << "\"\n";
  }

  // The one server's tolvane_server_up value, or "" before it is listed.
  std::string up() const {
    const std::string body = httpGet(port_, "/metrics");
    const size_t at = body.find("\ntolvane_server_up{");
    if (at == std::string::npos) return std::string();
    const size_t end = body.find('\n', at + 1);
    return body.substr(end - 1, 1);
  }

  // Starts the program with args; standard input is a terminal when
  // `console`, otherwise /dev/null. Output goes to files in the folder. The
  // service manager's marks are cleared unless `invocationId` is given.
  void start(const std::vector<std::string>& args, bool console,
             const std::string& invocationId = "") {
    int master = -1, slave = -1;
    if (console) {
      ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    }
    // The names are fixed and the child truncates both files on opening, so after several runs in
    // one test out() and err() show the latest run only.
    const std::string out = (dir_ / "stdout.txt").string(), err = (dir_ / "stderr.txt").string();
    std::vector<std::string> argv = {(dir_ / "tolvane").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int in = console ? slave : ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
      // Exit code 127 is the shell's convention for a command that could not be run. _exit keeps
      // the forked copy from running the test process's exit handlers or flushing its buffers.
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::unsetenv("NOTIFY_SOCKET");
      // No service manager to reach: administration commands fail at once
      // and can never touch the machine's services.
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
      if (invocationId.empty()) {
        ::unsetenv("INVOCATION_ID");
      } else {
        ::setenv("INVOCATION_ID", invocationId.c_str(), 1);
      }
      // execv wants a null-terminated array of mutable pointers. They point into the strings of
      // argv, which must therefore stay alive and unchanged until the call.
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    // The parent needs only the master end. It stays open while the child runs, since closing it
    // would hang up the terminal that the child has as standard input.
    if (console) {
      ::close(slave);
      master_ = master;
    }
  }

  // Waits for the program to end; returns its exit status (-1 on a hang,
  // 128+n when killed by signal n).
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      // WNOHANG returns at once while the child is running, so a hang ends at the deadline instead
      // of blocking the test run forever.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Forgetting the pid stops TearDown from signalling a process that is already reaped,
        // whose number the system may have given to another one.
        pid_ = -1;
        if (master_ >= 0) ::close(master_);
        master_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        // For example, a child killed by SIGKILL (9) gives 137, which no test here mistakes for a
        // normal exit.
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    // On a timeout pid_ is kept, so TearDown still kills the child.
    return -1;
  }

  // For commands that end by themselves; a monitor started this way would run into the deadline.
  int run(const std::vector<std::string>& args, bool console) {
    start(args, console);
    return wait();
  }

  // Waits until pred holds; false on a hang.
  template <typename P>
  bool eventually(P pred) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string out() const { return slurp(dir_ / "stdout.txt"); }
  std::string err() const { return slurp(dir_ / "stderr.txt"); }

  // Directory order is unspecified, hence the sort. A missing log folder counts as no files, which
  // is what a console run should leave.
  std::vector<fs::path> logFiles() const {
    std::vector<fs::path> files;
    if (!fs::exists(dir_ / "log")) return files;
    for (const auto& e : fs::directory_iterator(dir_ / "log")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  pid_t sim_ = -1;
  int port_ = 0;
  int master_ = -1;
};

TEST_F(BlackBox, UsageGoesToStandardErrorWithExitCode2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The flag cases show that flags are dropped on either side of the command, and FOO shows that
  // the message carries the lower-cased form.
  const std::vector<Case> cases = {
      {{"-?"}, "Please choose a command"},
      {{"/?", "-debug"}, "Please choose a command"},
      {{"foo"}, "invalid command foo"},
      {{"-debug", "FOO"}, "invalid command foo"},
  };
  // A command is a command with or without a terminal (a script's
  // </dev/null, ssh without a tty).
  for (const bool console : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message + (console ? " (terminal)" : " (no terminal)"));
      EXPECT_EQ(run(c.args, console), 2);
      // Comparing the whole of standard error also proves that no log line or time stamp precedes
      // the usage text.
      EXPECT_EQ(err(), usageText(c.message));
    }
  }
}

TEST_F(BlackBox, AdministrationCommandsFailVisibly) {
  struct Case {
    std::vector<std::string> args;
    std::string cmd, stdoutText, stderrHas;
  };
  // start() points the system bus address at a socket that does not exist, so every command fails
  // with this same text whatever the machine runs.
  const std::string why = "connect to the service manager: No such file or directory";
  // An empty expected text matches any output, because find("") returns 0; those cases rest on the
  // exit code and the fatal line.
  const std::vector<Case> cases = {
      {{"install"},
       "install",
       "Installing...\nTolvane Tolvane\nInstallation Error: " + why + "\n",
       ""},
      {{"Remove"}, "remove", "Removal error: " + why + "\n", ""},
      {{"start", "-debug"}, "start", "", ""},
      {{"STOP"}, "stop", "", "Stopping service...\n"},
      {{"-debug", "Stop"}, "stop", "", "Stopping service...\n"},
      {{"pause"}, "pause", "", ""},
      {{"continue"}, "continue", "", ""},
  };
  for (const bool console : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.cmd + (console ? " (terminal)" : " (no terminal)"));
      EXPECT_EQ(run(c.args, console), 1);
      EXPECT_NE(out().find(c.stdoutText), std::string::npos) << out();
      const std::string e = err();
      EXPECT_NE(e.find(c.stderrHas), std::string::npos) << e;
      const std::string fatal = "failed to " + c.cmd + " Tolvane: " + why + "\n";
      // The fatal line must be last and carry a 20-character stamp. The search for its start
      // begins at size - 2 to skip the final line break; if it is the only line, npos + 1 wraps to
      // 0 and the whole text is taken.
      ASSERT_GE(e.size(), fatal.size() + 20) << e;
      EXPECT_TRUE(e.ends_with(fatal)) << e;
      // The plain console logger's "YYYY/MM/DD HH:MM:SS " prefix.
      const std::string line = e.substr(e.rfind('\n', e.size() - 2) + 1);
      EXPECT_EQ(line.size(), 20 + fatal.size()) << line;
      // In the stamp, index 4 is the slash after the year and index 13 the colon after the hour.
      EXPECT_EQ(line[4], '/');
      EXPECT_EQ(line[13], ':');
    }
}

TEST_F(BlackBox, ServiceModeLogsToFilePurgesOldLogsAndStopsOnSigterm) {
  fs::create_directories(dir_ / "log");
  // The two stamps lie on either side of the age limit: the file of 91 days must go and the one of
  // 89 days must stay.
  const Time now = Time::now();
  const std::string old =
      "tolvane_" + fileStamp(now.add(-std::chrono::hours(24 * 91)), Zone::UTC) + ".log";
  const std::string kept =
      "tolvane_" + fileStamp(now.add(-std::chrono::hours(24 * 89)), Zone::UTC) + ".log";
  std::ofstream(dir_ / "log" / old) << "old\n";
  std::ofstream(dir_ / "log" / kept) << "kept\n";

  start({}, false);  // no command, no terminal: nohup tolvane &
  ASSERT_TRUE(eventually([&] { return !fs::exists(dir_ / "log" / old); })) << "old log not purged\n"
                                                                           << out() << err();
  EXPECT_TRUE(fs::exists(dir_ / "log" / kept));
  ASSERT_TRUE(eventually([&] { return out().find("Lauching Setup...") != std::string::npos; }));
  // After the set-up the web site answers on the configured port.
  const std::string site = "View the site on http://localhost:" + std::to_string(port_);
  ASSERT_TRUE(eventually([&] { return out().find(site) != std::string::npos; })) << out();
  std::string status;
  // The assignment inside the predicate keeps the last reply, so the line that ended the wait is
  // the one compared below.
  ASSERT_TRUE(eventually([&] { return !(status = statusLine(port_, "/")).empty(); })) << out();
  EXPECT_EQ(status, "HTTP/1.0 200 OK");

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // Status 0 rather than 143 (128 + 15) shows that the program handled SIGTERM and ended by
  // itself.
  EXPECT_EQ(wait(), 0) << out() << err();

  std::vector<fs::path> created;
  // The planted 89-day file is left out, so exactly one file must remain: the log of this run.
  for (const auto& f : logFiles()) {
    if (f.filename() != kept) created.push_back(f);
  }
  ASSERT_EQ(created.size(), 1u);
  const std::string name = created[0].filename().string();
  // Only the length of the name is compared, as the time in it is not known beforehand.
  EXPECT_EQ(name.size(), std::string("tolvane_YYYYMMDD_HHMMSS.log").size()) << name;
  const std::string log = slurp(created[0]);
  std::istringstream lines(log);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(first.starts_with("time=\"")) << first;
  EXPECT_NE(first.find("\" level=info msg=\"Version: "), std::string::npos) << first;
  EXPECT_TRUE(second.find("level=info msg=\"Tolvane") != std::string::npos) << second;
  EXPECT_NE(log.find("level=info msg=\"Lauching Setup...\"\n"), std::string::npos) << log;
  // Standard output carries the same lines.
  EXPECT_TRUE(out().starts_with(first + "\n")) << out();
  EXPECT_EQ(err(), "");
}

TEST_F(BlackBox, StartedByServiceManagerIgnoresTheUnitArguments) {
  // The non-empty id marks a start by the service manager. Without it "is" would be an invalid
  // command and the program would end with code 2.
  start({"is", "auto-started"}, false, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(eventually([&] { return out().find("Lauching Setup...") != std::string::npos; }))
      << out() << err();
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(wait(), 0) << out() << err();
  // This must be an ASSERT, since the next line indexes the first file.
  ASSERT_EQ(logFiles().size(), 1u);
  EXPECT_NE(slurp(logFiles()[0]).find("level=info msg=\"Lauching Setup...\"\n"), std::string::npos);
  EXPECT_EQ(err(), "");
}

TEST_F(BlackBox, ConsoleRunStopsOnInterruptWithShutdownEntry) {
  // "-debug" is a flag, not a command, so the argument list counts as empty, and the terminal on
  // standard input then selects a console run instead of the service.
  start({"-debug"}, true);
  ASSERT_TRUE(eventually([&] { return out().find("Lauching Setup...") != std::string::npos; }))
      << out() << err();
  const std::string early = out();
  EXPECT_NE(early.find("\x1b[36mINFO\x1b[0m["), std::string::npos) << early;
  EXPECT_NE(early.find("Tolvane.info(1): starting Tolvane service\n"), std::string::npos) << early;
  ASSERT_EQ(::kill(pid_, SIGINT), 0);
  // 0, not 130 (128 + 2): the interrupt is an orderly shutdown here.
  EXPECT_EQ(wait(), 0);
  const std::string o = out();
  EXPECT_NE(o.find("Tolvane.info(1): Received Shutdown...\n"), std::string::npos) << o;
  EXPECT_NE(o.find("Tolvane.info(1): Tolvane service stopped\n"), std::string::npos) << o;
  EXPECT_TRUE(logFiles().empty());
}

// A damaged connections file starts the fleet from its last good copy, and
// a disk without room leaves the start-up's saves undone; either way the
// fleet is polled and every page and /metrics say what is wrong. The damaged
// file is left as it is for its owner to see.
TEST_F(BlackBox, StartUpKeepsTheFleetWhenAConfigurationFileFails) {
  ASSERT_NO_FATAL_FAILURE(startAListedInstance());

  // A sample line of /metrics ("" while there is none).
  auto metric = [&](const std::string& line) {
    const std::string body = httpGet(port_, "/metrics");
    const size_t at = body.find("\n" + line + " ");
    if (at == std::string::npos) return std::string();
    const size_t from = at + line.size() + 2;
    return body.substr(from, body.find('\n', from) - from);
  };
  auto serverUp = [&] { return up() == "1"; };
  const std::string connectionsOk = "tolvane_config_ok{file=\"connections.json\"}";
  const std::string settingsOk = "tolvane_config_ok{file=\"settings.json\"}";
  auto restart = [&] {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    start({}, false);
  };

  start({}, false);
  ASSERT_TRUE(eventually(serverUp)) << out() << err();
  EXPECT_EQ(metric(connectionsOk), "1");
  const fs::path file = dir_ / "config/connections.json";
  const std::string good = slurp(file);
  ASSERT_EQ(slurp(dir_ / "config/connections.json.lastgood"), good);

  {
    SCOPED_TRACE("a damaged connections file");
    std::ofstream(file, std::ios::trunc) << "{\"SQLServers\": {\"x\": ";
    restart();
    ASSERT_TRUE(eventually(serverUp)) << out();
    EXPECT_EQ(metric(connectionsOk), "0");
    const std::string home = httpGet(port_, "/");
    EXPECT_NE(home.find("<b>connections.json</b>"), std::string::npos) << home;
    EXPECT_NE(home.find("using its last good copy connections.json.lastgood"), std::string::npos);
    EXPECT_EQ(slurp(file), "{\"SQLServers\": {\"x\": ");
  }

  {
    SCOPED_TRACE("a configuration folder without room");
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    const std::string settings = slurp(dir_ / "config/settings.json");
    const fs::path config = dir_ / "config";
    fs::remove_all(config);
    fs::create_directories(config);
    if (::system(
            ("mount -t tmpfs -o size=256k tmpfs " + config.string() + " 2>/dev/null").c_str()) !=
        0) {
      GTEST_SKIP() << "no tmpfs can be mounted here";
    }
    struct Unmount {
      fs::path at;
      ~Unmount() { (void)::system(("umount -l " + at.string()).c_str()); }
    } unmount{config};
    std::ofstream(config / "settings.json") << settings;
    std::ofstream(config / "connections.json") << good;
    {
      // Fill what is left of the file system.
      std::ofstream fill(config / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (fill.write(block.data(), block.size())) {
      }
    }
    start({}, false);
    ASSERT_TRUE(eventually(serverUp)) << out();
    EXPECT_EQ(metric(settingsOk), "0");
    EXPECT_EQ(metric(connectionsOk), "0");
    const std::string home = httpGet(port_, "/");
    EXPECT_NE(home.find("cannot be saved: "), std::string::npos) << home;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// An instance that stops (SIGSTOP: its host still completes connections,
// nothing is read or answered) is shown down within two cycles and a
// little, long before its poll reaches the budget and the watchdog.
TEST_F(BlackBox, AStoppedInstanceIsDownWithinTwentyFiveSeconds) {
  ASSERT_NO_FATAL_FAILURE(startAListedInstance());

  start({}, false);
  ASSERT_TRUE(eventually([&] { return up() == "1"; })) << out() << err();

  ASSERT_EQ(::kill(sim_, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  std::string now;
  while ((now = up()) != "0" && std::chrono::steady_clock::now() < stopped + 25s)
    std::this_thread::sleep_for(100ms);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped);
  std::printf("tolvane_server_up %s %.1f s after SIGSTOP\n", now.c_str(), took.count());
  ASSERT_EQ(now, "0") << "still up 25 s after the instance stopped\n" << out();
  for (const char* page : {"/", "/polling"}) {
    SCOPED_TRACE(page);
    const std::string body = httpGet(port_, page);
    EXPECT_NE(body.find("no answer for "), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace tolvane::app
