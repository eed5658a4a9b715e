/*
 * Checks the log lines byte for byte, the rule that raising the threshold never reduces detail,
 * and the way a fatal entry ends the process. Most tests call the line functions directly with
 * fixed input, so they need no logger; one sends an entry through a real sink to show that the
 * formatter is wired in. The level test changes process-wide state and puts it back, and the fatal
 * test does its work in a child process.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <sstream>

#include "util/log.h"

namespace tolvane {
namespace {

TEST(LogFormat, ValueQuoting) {
  struct Case {
    std::string in, want;
  };
  // The NUL case passes its length, 5, because a string built from the literal alone would end
  // after "nul".
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"Az09-./@^_+", "Az09-./@^_+"},
      {"", ""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"line\nnext\ttab\rcr", R"("line\nnext\ttab\rcr")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"bell\x07", R"("bell\a")"},
      {"del\x7f", R"("del\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // printable non-ASCII stays
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},    // a non-printable space is escaped
      {"bad\xff", R"("bad\xff")"},            // invalid UTF-8 byte
      {"bom\xef\xbb\xbf", R"("bom\ufeff")"},  // format character
      {"2024-01-02T03:04:05Z", "\"2024-01-02T03:04:05Z\""},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, as the loop shares one EXPECT line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteLogValue(c.in), c.want);
  }
}

TEST(LogFormat, PlainLine) {
  const Time t = Time::fromUnix(1'700'000'000);
  // Built with the same local-time function as the line itself, so the expected text holds in
  // whatever zone the machine uses.
  const std::string stamp = formatRFC3339(t, Zone::Local);
  EXPECT_EQ(plainLogLine(t, spdlog::level::info, "Version: v1 (2024)"),
            "time=\"" + stamp + "\" level=info msg=\"Version: v1 (2024)\"\n");
  EXPECT_EQ(plainLogLine(t, spdlog::level::warn, "bare"),
            "time=\"" + stamp + "\" level=warning msg=bare\n");
  EXPECT_EQ(plainLogLine(t, spdlog::level::critical, ""), "time=\"" + stamp + "\" level=fatal\n");
  // Skips time=" (6 characters), the stamp and its closing quote (1), hence the 7.
  EXPECT_EQ(plainLogLine(t, spdlog::level::err, "x").substr(stamp.size() + 7),
            " level=error msg=x\n");
}

TEST(LogFormat, ColorLine) {
  struct Case {
    spdlog::level::level_enum level;
    long secs;
    std::string msg, want;
  };
  // A four-character message is padded to 44 with 40 blanks; the fixed blank before the line end
  // is added separately. The case of one two-byte character and 42 x is 43 characters long, so it
  // gets one blank of padding and ends in two.
  const std::string pad40(40, ' ');
  const std::vector<Case> cases = {
      {spdlog::level::info, 0, "abcd", "\x1b[36mINFO\x1b[0m[0000] abcd" + pad40 + " \n"},
      {spdlog::level::warn, 7, "abcd\n", "\x1b[33mWARN\x1b[0m[0007] abcd" + pad40 + " \n"},
      {spdlog::level::err, 12345, "abcd", "\x1b[31mERRO\x1b[0m[12345] abcd" + pad40 + " \n"},
      {spdlog::level::critical, 1, "abcd", "\x1b[31mFATA\x1b[0m[0001] abcd" + pad40 + " \n"},
      {spdlog::level::debug, 1, "abcd", "\x1b[37mDEBU\x1b[0m[0001] abcd" + pad40 + " \n"},
      {spdlog::level::trace, 1, "abcd", "\x1b[37mTRAC\x1b[0m[0001] abcd" + pad40 + " \n"},
      // Padding counts characters; a long message is not cut.
      {spdlog::level::info, 0, "\xc3\xa9" + std::string(42, 'x'),
       "\x1b[36mINFO\x1b[0m[0000] \xc3\xa9" + std::string(42, 'x') + "  \n"},
      {spdlog::level::info, 0, std::string(50, 'y'),
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(50, 'y') + " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(colorLogLine(c.level, std::chrono::seconds(c.secs), c.msg), c.want);
  }
}

TEST(LogLevel, RaiseNeverLowers) {
  // The threshold is shared by the whole process, so it is saved here and restored at the end for
  // the tests that follow.
  const auto saved = logLevel();
  setLogLevel(spdlog::level::trace);
  raiseLogLevel(spdlog::level::debug);
  EXPECT_EQ(logLevel(), spdlog::level::trace);
  setLogLevel(spdlog::level::info);
  raiseLogLevel(spdlog::level::debug);
  EXPECT_EQ(logLevel(), spdlog::level::debug);
  // spdlog's own level must follow too, or the new threshold would be reported but not applied.
  EXPECT_EQ(spdlog::get_level(), spdlog::level::debug);
  setLogLevel(saved);
}

TEST(LogFormat, FormatterFeedsTheLineToASink) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // A logger of its own, so the default logger stays untouched. The entry carries the current
  // time, which is why only the start and the end of the line are compared.
  spdlog::logger logger("t", sink);
  logger.set_formatter(newPlainFormatter());
  logger.info("hello world");
  const std::string line = out.str();
  EXPECT_TRUE(line.starts_with("time=\"")) << line;
  EXPECT_TRUE(line.ends_with("\" level=info msg=\"hello world\"\n")) << line;
}

// A fatal error ends the process with code 1 after writing its line, without
// running static destructors (other threads may still be using what they
// would destroy).
TEST(LogFatalDeathTest, EndsWithCodeOneAndRunsNoStaticDestructor) {
  // In this style GoogleTest runs the test program anew for the child instead of only forking,
  // which suits a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct AbortsWhenDestroyed {
          // Were static destructors run, abort would end the child by a signal and the check for
          // exit code 1 would fail.
          ~AbortsWhenDestroyed() { std::abort(); }
        };
        static AbortsWhenDestroyed guard;
        spdlog::set_default_logger(spdlog::stderr_logger_mt("fatal"));
        logFatal("cannot go on");
      },
      ::testing::ExitedWithCode(1), "cannot go on");
}

}  // namespace
}  // namespace tolvane
