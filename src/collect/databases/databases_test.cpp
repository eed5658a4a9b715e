/*
 * Checks the helpers that need no database: title case, the mirroring score and the state summary.
 * The first two run through tables and print the input or case name on a mismatch, while the
 * summary is compared directly.
 */
#include "collect/databases/databases.h"

#include <gtest/gtest.h>

namespace tolvane::databases {
namespace {

// A hyphen ends a word, so "WORDS-here" gets two capitals; a digit opens one, so the l in "9lives"
// stays small.
TEST(Databases, TitleCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"SYNCHRONIZED", "Synchronized"},
      {"PENDING_FAILOVER", "Pending_failover"},
      {"RECOVERY_PENDING", "Recovery_pending"},
      {"ONLINE", "Online"},
      {"two WORDS-here", "Two Words-Here"},
      {"9lives x", "9lives X"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(titleCase(in), want) << in;
}

// Five rows trip one condition each (in "not mirrored" it is the safety level of -1), and the last
// row trips them all, which gives the maximum of 5.
TEST(Databases, MirrorPriority) {
  struct Case {
    const char* what;
    int64_t send, redo;
    int state, safety, witnessState;
    const char* witness;
    int want;
  };
  const Case cases[] = {
      {"synchronized, safety on, witness connected", 0, 0, 4, 1, 1, "TCP://w:5022", 0},
      {"not mirrored", 0, 0, -1, -1, -1, "", 1},
      {"send queue", 10, 0, 4, 1, 1, "w", 1},
      {"redo queue", 0, 10, 4, 1, 1, "w", 1},
      {"synchronizing", 0, 0, 3, 1, 1, "w", 1},
      {"witness disconnected", 0, 0, 4, 1, 2, "w", 1},
      {"witness state unknown without a witness", 0, 0, 4, 1, 0, "", 0},
      {"everything wrong", 5, 5, 1, -1, 2, "w", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mirrorPriority(c.send, c.redo, c.state, c.safety, c.witnessState, c.witness), c.want)
        << c.what;
  }
}

TEST(Databases, StateSummary) {
  EXPECT_EQ(stateSummary({}), "");
  EXPECT_EQ(stateSummary({{"ONLINE", 12}}), "12 Online");
  const std::string s = stateSummary({{"ONLINE", 12}, {"RECOVERY_PENDING", 1}});
  // Items in no particular order, joined with "," and no blank.
  EXPECT_TRUE(s == "12 Online,1 Recovery_pending" || s == "1 Recovery_pending,12 Online") << s;
}

}  // namespace
}  // namespace tolvane::databases
