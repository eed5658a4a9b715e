/*
 * Runs a table of poll records against one fixed current time, then checks the wording and its
 * effect on a list of server copies. No server, thread or real clock takes part, so the expected
 * seconds are exact. The limits come from the process-wide poll timings, which the test resets
 * before anything else.
 */
#include "fleet/no_answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fleet/poll.h"

namespace tolvane {
namespace {
using std::chrono::seconds;

// When a running poll counts as unanswered, and for how long: from its
// start, or from the server's last answer in the cycle and a half before it.
TEST(NoAnswer, CountsFromThePollOrTheLastAnswerJustBefore) {
  pollTimings() = PollTimings{};  // 10-s cycles, "no answer" after 20 s
  const Time now = Time::fromUnix(1700000000);
  auto ago = [&](int s) { return now.add(-seconds(s)); };
  struct Case {
    const char* name;
    bool polling;
    Time start, lastAnswer, lastFail;
    std::optional<int64_t> want;
  };
  // An answer counts only if it came at most 15 s before the poll's start and not after it. With a
  // start 12 s ago, one from 21 s ago is used and gives 21; one from 300 s ago is dropped, leaving
  // 12, which is under the limit.
  const Case cases[] = {
      {"no poll runs", false, ago(60), ago(90), Time(), std::nullopt},
      {"a young poll after a good one", true, ago(5), ago(15), Time(), std::nullopt},
      {"answered within the cycle before", true, ago(12), ago(21), Time(), 21},
      {"the previous poll of the cadence, a little over a cycle before", true, ago(10), ago(21),
       Time(), 21},
      {"an older answer: from the poll's start", true, ago(12), ago(300), Time(), std::nullopt},
      {"never answered", true, ago(15), Time(), Time(), std::nullopt},
      {"the poll began more than 20 s ago", true, ago(21), ago(300), Time(), 21},
      {"a failed poll just before is the last answer", true, ago(15), ago(300), ago(16),
       std::nullopt},
      {"answers during the poll: its own age", true, ago(25), ago(2), Time(), 25},
      {"answers during a young poll", true, ago(19), ago(2), Time(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqlServer s;
    s.IsPolling = c.polling;
    s.PollStart = c.start;
    s.LastPollTime = c.lastAnswer;
    s.LastPollFail = c.lastFail;
    EXPECT_EQ(noAnswerSeconds(s, now), c.want);
  }
  EXPECT_EQ(noAnswerText(21), "no answer for 21 s");

  // Neither copy has a recorded answer, so the wait runs from PollStart: 30 s replaces the old
  // error, 3 s leaves the text empty.
  std::vector<SqlServer> copies(2);
  copies[0].LastPollError = "Login failed";
  copies[0].IsPolling = copies[1].IsPolling = true;
  copies[0].PollStart = ago(30);
  copies[1].PollStart = ago(3);
  showNoAnswer(copies, now);
  EXPECT_EQ(copies[0].LastPollError, "no answer for 30 s");
  EXPECT_EQ(copies[1].LastPollError, "");
}

}  // namespace
}  // namespace tolvane
