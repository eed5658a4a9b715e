#include "fleet/no_answer.h"

#include <chrono>

#include "fleet/poll.h"

namespace tolvane {

std::optional<int64_t> noAnswerSeconds(const SqlServer& s, Time now) {
  if (!s.IsPolling || s.PollStart.isZero()) return std::nullopt;
  const Duration cycle = pollTimings().tick;
  Time since = s.LastPollTime.after(s.LastPollFail) ? s.LastPollTime : s.LastPollFail;
  // A cycle and a half: the previous poll of the cadence, whose answer comes
  // a little more than a cycle before the next poll begins.
  if (since.before(s.PollStart.add(-(cycle + cycle / 2))) || since.after(s.PollStart))
    since = s.PollStart;
  const Duration waited = now.sub(since);
  if (waited <= 2 * cycle) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(waited).count();
}

std::string noAnswerText(int64_t seconds) {
  return "no answer for " + std::to_string(seconds) + " s";
}

void showNoAnswer(std::vector<SqlServer>& copies, Time now) {
  for (SqlServer& s : copies) {
    if (auto secs = noAnswerSeconds(s, now)) s.LastPollError = noAnswerText(*secs);
  }
}

}  // namespace tolvane
