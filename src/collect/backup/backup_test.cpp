/*
 * Checks the alert rule, the table's forward-only updates, the routing of history rows by type and
 * the text for an oversized history. No database is needed: the rows are built by hand and each
 * table is local to its test, so the process-wide table stays untouched. Ages are counted back
 * from one fixed instant, which makes the boundary cases exact.
 */
#include "collect/backup/backup.h"

#include <gtest/gtest.h>

namespace tolvane::backup {
namespace {
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const Time kNow = *parseRFC3339("2024-06-01T12:00:00Z");
// Gives the instant `d` before kNow, so a larger argument means an older backup.
Time ago(Duration d) { return kNow.add(-d); }

TEST(Backup, AlertRule) {
  struct Case {
    const char* what;
    const char* name;
    const char* state;
    const char* recovery;
    Time full;
    Time log;
    bool alert;
  };
  // A default-constructed Time is the zero time, which the rule reads as no backup at all.
  const Time never;
  // The pairs around each limit pin down the strict comparison: a log backup of exactly 60 minutes
  // alerts while one of 3594 seconds does not, and a full backup of exactly 36 hours alerts while
  // one a millisecond younger does not. The tempdb and TEMPDB rows show that the name is compared
  // with regard to case.
  const Case cases[] = {
      {"full 10 h, log 20 min", "Sales", "ONLINE", "FULL", ago(hours(10)), ago(minutes(20)), false},
      {"log 61 min", "Sales", "ONLINE", "FULL", ago(hours(10)), ago(minutes(61)), true},
      {"log exactly 60 min", "Sales", "ONLINE", "FULL", ago(hours(10)), ago(minutes(60)), true},
      {"log 59.9 min", "Sales", "ONLINE", "FULL", ago(hours(10)), ago(seconds(3594)), false},
      {"bulk-logged, no log backup", "Sales", "ONLINE", "BULK_LOGGED", ago(hours(1)), never, true},
      {"full recovery, full 36 h", "Sales", "ONLINE", "FULL", ago(hours(36)), ago(minutes(1)),
       true},
      {"simple 35.9 h", "Sales", "ONLINE", "SIMPLE", ago(minutes(35 * 60 + 54)), never, false},
      {"simple exactly 36 h", "Sales", "ONLINE", "SIMPLE", ago(hours(36)), never, true},
      {"simple 36 h less 1 ms", "Sales", "ONLINE", "SIMPLE", ago(hours(36) - milliseconds(1)),
       never, false},
      {"never backed up", "Sales", "ONLINE", "SIMPLE", never, never, true},
      {"tempdb never backed up", "tempdb", "ONLINE", "SIMPLE", never, never, false},
      {"TEMPDB is not tempdb", "TEMPDB", "ONLINE", "SIMPLE", never, never, true},
      {"restoring", "Sales", "RESTORING", "FULL", never, never, false},
      {"offline", "Sales", "OFFLINE", "FULL", never, never, false},
      {"suspect is judged", "Sales", "SUSPECT", "FULL", never, never, true},
      {"backup after the instance clock", "Sales", "ONLINE", "SIMPLE", kNow.add(minutes(5)), never,
       false},
  };
  for (const Case& c : cases) {
    // Adds the row's label to a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.what);
    // Every row is judged with limits of 36 hours and 60 minutes, so the ages in the table only
    // make sense against these two numbers.
    EXPECT_EQ(alert(c.name, c.state, c.recovery, c.full, c.log, kNow, 36, 60), c.alert);
  }
}

TEST(Backup, TableMovesOnlyForwardAndIgnoresCase) {
  Table t;
  t.SetFull("ag1", "Sales", ago(hours(5)), "SQL01", "f1");
  t.SetFull("AG1", "SALES", ago(hours(6)), "SQL02", "f-old");   // older: ignored
  t.SetFull("Ag1", "sales", ago(hours(5)), "SQL02", "f-same");  // same time: ignored
  t.SetLog("AG1", "sales", ago(minutes(5)), "SQL02", "l1");
  // Four writes in different spellings must end in a single entry; a key that kept the letter case
  // would give more.
  ASSERT_EQ(t.size(), 1u);
  auto b = t.Get("AG1", "sAlEs");
  // Stops the test on a missing entry, because the lines below dereference the optional.
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Host, "ag1");  // as first stored
  EXPECT_EQ(b->Database, "Sales");
  EXPECT_EQ(b->FullStarted, ago(hours(5)));
  EXPECT_EQ(b->FullInstance, "SQL01");
  EXPECT_EQ(b->FullDevice, "f1");
  EXPECT_EQ(b->LogStarted, ago(minutes(5)));
  EXPECT_EQ(b->LogInstance, "SQL02");

  // One hour old against the stored five hours, so all three full-backup fields are replaced
  // together.
  t.SetFull("AG1", "SALES", ago(hours(1)), "SQL02", "f2");  // newer: replaces
  b = t.Get("ag1", "sales");
  EXPECT_EQ(b->FullInstance, "SQL02");
  EXPECT_EQ(b->FullDevice, "f2");
  EXPECT_EQ(b->LogDevice, "l1");  // the log fields stay
  EXPECT_FALSE(t.Get("ag1", "Other"));
  EXPECT_FALSE(t.Get("ag2", "Sales"));
}

TEST(Backup, ApplyRowsByType) {
  Table t;
  // The lower-case types check that apply folds case before it compares. The file backup is the
  // newest Sales row, so it would show up in the times below if it were not ignored.
  const std::vector<NewestBackup> rows = {
      {"SQL01", "SQL01", "Sales", ago(hours(30)), "D", "full.bak"},
      {"SQL01", "SQL01", "Sales", ago(hours(2)), "i", "diff.bak"},  // newer differential
      {"SQL01", "SQL01", "Sales", ago(minutes(10)), "l", "log.trn"},
      {"SQL01", "SQL01", "Sales", ago(minutes(1)), "F", "file.bak"},  // file backup: ignored
      {"SQL01", "SQL01", "Hr", ago(hours(1)), "G", "g.bak"},          // ignored, no entry
  };
  apply(t, rows);
  auto b = t.Get("sql01", "sales");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->FullStarted, ago(hours(2)));
  EXPECT_EQ(b->FullDevice, "diff.bak");
  EXPECT_EQ(b->LogStarted, ago(minutes(10)));
  EXPECT_EQ(b->LogDevice, "log.trn");
  // An ignored type must not even leave a blank entry behind.
  EXPECT_FALSE(t.Get("SQL01", "Hr"));
}

TEST(Backup, TooManyRowsText) {
  // One row above kMaxHistoryRows; the count is printed without digit separators.
  EXPECT_EQ(tooManyRowsMessage(1'000'001),
            "Too many backup history rows found: 1000001.  Backup polling disabled for this "
            "server.  Please reduce below 1 million rows and restart Tolvane");
}

}  // namespace
}  // namespace tolvane::backup
