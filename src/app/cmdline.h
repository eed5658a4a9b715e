#pragma once
// The entry point: flags, the command, the usage text and exit codes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace tolvane::app {

// The command line with the flags taken out.
struct CommandLine {
  // The remaining arguments, the program path first.
  std::vector<std::string> args;
  bool logFlag = false;                            // "-log"
  std::optional<spdlog::level::level_enum> level;  // "-debug"/"-trace", the last wins
};
CommandLine parseCommandLine(const std::vector<std::string>& argv);

enum class Action { Console, Usage, Debug, Install, Remove, Start, Stop, Pause, Continue, Invalid };
// What an interactive run does with the argument list.
Action decide(const std::vector<std::string>& args);
// How the process runs: as the service or as a console (a console run of the
// monitor, or one command). An explicit command always runs in the console,
// terminal or not; the service runs when the service manager started the
// process (its own arguments "is ..." are ignored) or when no command is
// given and standard input is not a terminal (nohup).
enum class Mode { Service, Console };
Mode runMode(const std::vector<std::string>& args, bool startedByManager, bool interactive);
// The command as compared: lower-cased.
std::string lowerCommand(std::string_view command);

// The usage text: message, blank line, usage.
std::string usageText(std::string_view errmsg);
// Writes the usage text to standard error and ends with exit code 2.
[[noreturn]] void usage(std::string_view errmsg);

// The plain console logger: standard error, "YYYY/MM/DD HH:MM:SS " prefix.
void consoleLog(std::string_view msg);
[[noreturn]] void consoleFatal(std::string_view msg);

// The whole program; returns the exit code.
int Main(int argc, char** argv);

}  // namespace tolvane::app
