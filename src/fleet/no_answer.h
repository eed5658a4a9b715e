#pragma once
// "No answer": a running poll that has waited longer than two cycles (20 s
// at the program's 10-s tick) for the instance means it does not answer,
// whatever its last finished poll said. The pages show "no answer for N s"
// in place of the last error and tolvane_server_up is 0, while the poll goes
// on to its budget and the watchdog.
//
// The wait counts from the poll's start, or from the server's last answer
// before it (its last successful step or failed poll) when that came at most
// a cycle and a half before the poll began (the previous poll of the 10-s
// cadence): an instance that stops answering just after a poll is shown
// within two cycles, not three, and a poll that waited long for its turn in
// the pool is not charged for it.
//
// Pure functions of the record and the time; callers hold what lock the
// record needs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet/sql_server.h"
#include "util/time.h"

namespace tolvane {

// The wait of the server's running poll at `now` in whole seconds, or none
// when no poll runs or it has not waited longer than two cycles.
std::optional<int64_t> noAnswerSeconds(const SqlServer& s, Time now);
// "no answer for N s".
std::string noAnswerText(int64_t seconds);
// Shows the copies of servers that do not answer so: their LastPollError
// becomes the "no answer" text (the pages' error cells, row classes and
// banner follow it).
void showNoAnswer(std::vector<SqlServer>& copies, Time now);

}  // namespace tolvane
