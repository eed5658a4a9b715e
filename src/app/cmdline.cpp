/*
 * Turns the argument list into one run of the program: the monitor as a service, the monitor in a
 * console, or a single administration command. Main prepares signals, logging and fault handling,
 * then calls run, which strips the flags, picks the mode and logging, and either starts the
 * service or carries out the command. Failed commands leave through commandFailed with code 1 and
 * bad usage through usage with code 2, neither of which returns. The parsing functions are pure,
 * so the mode and action can be checked without starting anything.
 */
#include "app/cmdline.h"

#include <sys/resource.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/service.h"
#include "platform/fd_limit.h"
#include "platform/service_control.h"
#include "platform/service_manage.h"
#include "util/app_config.h"
#include "util/failure.h"
#include "util/log.h"

namespace tolvane::app {
namespace {

constexpr std::string_view kServiceName = "Tolvane";
constexpr std::string_view kDisplayName = "Tolvane";
constexpr std::string_view kNotice =
    "Tolvane watches SQL Server instances; recent events are on the log page";

// The default logger can be null, hence the check. fflush(nullptr) flushes every open output
// stream, not just standard output.
void flushAll() {
  if (auto* l = spdlog::default_logger_raw()) l->flush();
  std::fflush(nullptr);
}

// The fatal line of a failed administration command.
[[noreturn]] void commandFailed(std::string_view cmd, const Error& err) {
  consoleFatal(fmt::format("failed to {} {}: {}", cmd, kServiceName, err.text()));
}

// A monitor holds a connection per instance besides the web clients: the
// soft limit on descriptors goes up to the hard one before the service
// starts. Logged where the service logs, never before a command's answer.
void raiseOpenFileLimit() {
  // Read before the raise so that the log can show the old soft limit; it stays zero if the call
  // fails.
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  // A failed raise is only a warning, and the service starts with the limit it has.
  if (auto lim = platform::raiseOpenFileLimit(); !lim)
    spdlog::warn("open file limit: {}", lim.error().text());
  else
    spdlog::info("open file limit: soft {} (was {}), hard {}", *lim, before.rlim_cur,
                 before.rlim_max);
}

int run(const std::vector<std::string>& argv) {
  const CommandLine cl = parseCommandLine(argv);
  if (cl.logFlag) configureFileLogging();
  if (cl.level) setLogLevel(*cl.level);

  auto interactive = platform::svc::isInteractive();
  // consoleFatal does not return, so the dereference of interactive below has a value.
  if (!interactive) {
    consoleFatal("failed to determine if we are running in an interactive session: " +
                 interactive.error().text());
  }
  const Mode mode = runMode(cl.args, platform::svc::startedByServiceManager(), *interactive);
  if (mode == Mode::Console) {
    configureConsoleLogging();
  } else {
    configureFileLogging();
  }
  WinLogln(fmt::format("Version: {} ({})", buildGit, buildDate));
  WinLogln(kNotice);

  const std::string name(kServiceName);
  // Returning here keeps the unit's own arguments away from the switch, where "is" would be an
  // invalid command.
  if (mode == Mode::Service) {
    raiseOpenFileLimit();
    runService(name, false);
    return 0;
  }
  // args[0] is the program path, so the command is args[1]. It is empty only when decide gives
  // Console, which does not use it.
  const std::string cmd = cl.args.size() >= 2 ? lowerCommand(cl.args[1]) : "";
  namespace svc = platform::svc;
  switch (decide(cl.args)) {
    case Action::Console:
    case Action::Debug:
      raiseOpenFileLimit();
      runService(name, true);
      return 0;
    // This case and the next need no break, because usage ends the process.
    case Action::Usage:
      usage("Please choose a command");
    case Action::Invalid:
      usage(fmt::format("invalid command {}", cmd));
    case Action::Install:
      std::fputs("Installing...\n", stdout);
      // The reason is reported twice: on standard output here, then on standard error with a time
      // stamp by commandFailed. The flush puts the first out before the second.
      if (auto st = svc::installService(kServiceName, kDisplayName); !st) {
        std::fprintf(stdout, "Installation Error: %s\n", st.error().text().c_str());
        std::fflush(stdout);
        commandFailed(cmd, st.error());
      }
      std::fputs("Service installed\n", stdout);
      return 0;
    case Action::Remove:
      if (auto st = svc::removeService(kServiceName); !st) {
        std::fprintf(stdout, "Removal error: %s\n", st.error().text().c_str());
        std::fflush(stdout);
        commandFailed(cmd, st.error());
      }
      std::fputs("Service removed", stdout);
      return 0;
    case Action::Start:
      if (auto st = svc::startService(kServiceName); !st) commandFailed(cmd, st.error());
      return 0;
    case Action::Stop:
      // Written before the request, so it appears even when the stop fails.
      consoleLog("Stopping service...");
      if (auto st = svc::controlService(kServiceName, svc::Cmd::Stop, svc::State::Stopped); !st) {
        commandFailed(cmd, st.error());
      }
      return 0;
    case Action::Pause:
      if (auto st = svc::controlService(kServiceName, svc::Cmd::Pause, svc::State::Paused); !st) {
        commandFailed(cmd, st.error());
      }
      return 0;
    case Action::Continue:
      if (auto st = svc::controlService(kServiceName, svc::Cmd::Continue, svc::State::Running);
          !st) {
        commandFailed(cmd, st.error());
      }
      return 0;
  }
  return 0;
}

}  // namespace

// Flags are matched exactly and removed wherever they stand: {"tolvane", "-debug", "FOO"} gives
// args {"tolvane", "FOO"} and level debug. "-DEBUG" is not a flag and stays as an argument.
CommandLine parseCommandLine(const std::vector<std::string>& argv) {
  CommandLine cl;
  for (const auto& a : argv) {
    if (a == "-log") {
      cl.logFlag = true;
    } else if (a == "-debug") {
      cl.level = spdlog::level::debug;
    } else if (a == "-trace") {
      cl.level = spdlog::level::trace;
    } else {
      cl.args.push_back(a);
    }
  }
  return cl;
}

std::string lowerCommand(std::string_view command) {
  std::string out(command);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only args[1] is looked at; further arguments are ignored, so "install x" is still Install. The
// list must already be free of flags, or a leading "-debug" would be taken for the command.
Action decide(const std::vector<std::string>& args) {
  if (args.size() < 2) return Action::Console;
  const std::string cmd = lowerCommand(args[1]);
  if (cmd == "-?" || cmd == "/?") return Action::Usage;
  if (cmd == "debug") return Action::Debug;
  if (cmd == "install") return Action::Install;
  if (cmd == "remove") return Action::Remove;
  if (cmd == "start") return Action::Start;
  if (cmd == "stop") return Action::Stop;
  if (cmd == "pause") return Action::Pause;
  if (cmd == "continue") return Action::Continue;
  return Action::Invalid;
}

Mode runMode(const std::vector<std::string>& args, bool startedByManager, bool interactive) {
  // || binds tighter than ?:, so either condition alone gives Service; only a terminal run outside
  // the service manager is a console run.
  if (args.size() < 2) return startedByManager || !interactive ? Mode::Service : Mode::Console;
  // The unit starts the program with the arguments "is auto-started".
  if (startedByManager && decide(args) == Action::Invalid && lowerCommand(args[1]) == "is") {
    return Mode::Service;
  }
  // A real command wins even when startedByManager is set: "stop" decides to Stop, not Invalid,
  // and runs in the console.
  return Mode::Console;
}

std::string usageText(std::string_view errmsg) {
  return fmt::format(
      "{}\n\nusage: {} <command>\n       where <command> is one of\n       install, remove, "
      "debug, start, stop, pause or continue.\n",
      errmsg, "tolvane");
}

void usage(std::string_view errmsg) {
  // Earlier output goes out first so that the usage text comes after it.
  flushAll();
  const std::string text = usageText(errmsg);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

void consoleLog(std::string_view msg) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The stamp takes 20 characters and a terminating null, well within the 32.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(msg);
  // A message that already ends in a line break does not get a second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void consoleFatal(std::string_view msg) {
  flushAll();
  consoleLog(msg);
  std::exit(1);
}

int Main(int argc, char** argv) {
  // Control signals are read by the service runner's thread; block them
  // before any thread starts so that none of them takes one.
  platform::svc::blockControlSignals();
  configureStartupLogging();
  failure::BuildGit = buildGit;
  failure::BuildDate = buildDate;
  failure::InstallFatalSignalHandler();
  // The copy gives run strings of its own, with the program path first.
  const std::vector<std::string> argv_(argv, argv + argc);
  int code = 1;  // a fault in the entry function is a failure
  failure::Guard([&] { code = run(argv_); });
  // _Exit below flushes no streams, so anything still buffered would be lost without this call.
  flushAll();
  // The service's tasks (launcher, batch update, polls, web server) are not
  // waited for: end the process without running static destructors under
  // their feet.
  std::_Exit(code);
}

}  // namespace tolvane::app
