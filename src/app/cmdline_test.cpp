/*
 * Checks command-line handling with tables of inputs and expected results. The first test sends a
 * whole argv through parseCommandLine, which takes the flags out, and hands the words left over to
 * decide, which picks the Action. The second feeds such words straight to runMode with two facts
 * about the surroundings, the service manager and the terminal. The last pins the usage text to
 * the byte.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

namespace tolvane::app {
namespace {

TEST(CommandLine, FlagsAnywhereAndCaseInsensitiveCommands) {
  // An empty level means that no level flag was recognised.
  struct Case {
    std::vector<std::string> argv;
    Action action;
    bool log;
    std::optional<spdlog::level::level_enum> level;
  };
  using L = spdlog::level::level_enum;
  // Command words match in any letter case but flags do not: "-DEBUG" sets no level, stays among
  // the words and makes the command Invalid. With both "-trace" and "-debug" the expected level is
  // debug, although trace comes first. Words after the command are ignored, so "stop extra" is
  // still Stop.
  const std::vector<Case> cases = {
      {{"tolvane"}, Action::Console, false, std::nullopt},
      {{"tolvane", "-debug"}, Action::Console, false, L::debug},
      {{"tolvane", "-debug", "stop"}, Action::Stop, false, L::debug},
      {{"tolvane", "stop", "-debug"}, Action::Stop, false, L::debug},
      {{"tolvane", "STOP"}, Action::Stop, false, std::nullopt},
      {{"tolvane", "Stop"}, Action::Stop, false, std::nullopt},
      {{"tolvane", "-log", "-trace", "install"}, Action::Install, true, L::trace},
      {{"tolvane", "-trace", "-debug", "Remove"}, Action::Remove, false, L::debug},
      {{"tolvane", "start"}, Action::Start, false, std::nullopt},
      {{"tolvane", "PAUSE"}, Action::Pause, false, std::nullopt},
      {{"tolvane", "continue"}, Action::Continue, false, std::nullopt},
      {{"tolvane", "Debug"}, Action::Debug, false, std::nullopt},
      {{"tolvane", "-?"}, Action::Usage, false, std::nullopt},
      {{"tolvane", "/?"}, Action::Usage, false, std::nullopt},
      {{"tolvane", "foo"}, Action::Invalid, false, std::nullopt},
      {{"tolvane", "-DEBUG"}, Action::Invalid, false, std::nullopt},  // flags are exact
      {{"tolvane", "stop", "extra"}, Action::Stop, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT failures do not end the loop, so the trace tells which argv a failure belongs to.
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const CommandLine cl = parseCommandLine(c.argv);
    EXPECT_EQ(decide(cl.args), c.action);
    EXPECT_EQ(cl.logFlag, c.log);
    EXPECT_EQ(cl.level, c.level);
    // The program name must stay in front once the flags are gone, because decide receives it
    // together with the command.
    EXPECT_EQ(cl.args.front(), "tolvane");
  }
}

TEST(CommandLine, ModeFollowsCommandThenServiceManagerThenTerminal) {
  struct Case {
    std::vector<std::string> args;
    bool byManager, interactive;
    Mode mode;
  };
  // The pair "is auto-started" shows why both inputs count: under the manager it means Service,
  // without it the same words are an ordinary, unknown command and mean Console.
  const std::vector<Case> cases = {
      // No command: the service unless in a terminal without the manager.
      {{"tolvane"}, false, true, Mode::Console},
      {{"tolvane"}, false, false, Mode::Service},  // nohup tolvane &
      {{"tolvane"}, true, false, Mode::Service},
      {{"tolvane"}, true, true, Mode::Service},
      // An explicit command is a console command, terminal or not.
      {{"tolvane", "-?"}, false, false, Mode::Console},
      {{"tolvane", "/?"}, true, false, Mode::Console},
      {{"tolvane", "stop"}, false, false, Mode::Console},
      {{"tolvane", "install"}, true, false, Mode::Console},
      {{"tolvane", "debug"}, false, false, Mode::Console},
      {{"tolvane", "foo"}, false, false, Mode::Console},
      {{"tolvane", "is", "auto-started"}, false, false, Mode::Console},
      {{"tolvane", "foo"}, true, false, Mode::Console},
      // The unit's own arguments under the manager.
      {{"tolvane", "is", "auto-started"}, true, false, Mode::Service},
      {{"tolvane", "IS", "manual-started"}, true, true, Mode::Service},
  };
  for (const auto& c : cases) {
    // The two booleans are added to the trace since several rows share the same words.
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.byManager ? " manager" : "") +
                 (c.interactive ? " tty" : ""));
    EXPECT_EQ(runMode(c.args, c.byManager, c.interactive), c.mode);
  }
}

TEST(CommandLine, UsageText) {
  EXPECT_EQ(usageText("invalid command foo"),
            "invalid command foo\n\nusage: tolvane <command>\n       where <command> is one of\n"
            "       install, remove, debug, start, stop, pause or continue.\n");
  EXPECT_EQ(lowerCommand("StOp"), "stop");
}

}  // namespace
}  // namespace tolvane::app
