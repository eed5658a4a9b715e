/*
 * Runs the purge on real files in a temporary folder and checks which ones survive. Most tests
 * inject a fixed clock, so ages are exact to the second, and one injects a file system that
 * refuses a single removal. The last test goes through PurgeFiles, which takes no seams, and
 * therefore redirects the executable's folder and builds stamps from the real time.
 */
#include "collect/bucket/purge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "util/log.h"
#include "util/paths.h"

namespace tolvane::bucket {
namespace {
namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::seconds;

// Returns the same instant at every call, so the cutoff does not depend on how long a test runs.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time Now() const override { return t_; }

 private:
  Time t_;
};

// Gives each test its own folder with an empty "log" folder inside. The process id and the test
// name in the path keep test processes running side by side apart.
class PurgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("purge_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the file is on disk when touch
  // returns. Its content is irrelevant because the purge reads only names.
  void touch(const std::string& name) { std::ofstream(dir_ / "log" / name) << "x"; }
  bool has(const std::string& name) const { return fs::exists(dir_ / "log" / name); }

  fs::path dir_;
};

const Time kNow = Time::fromUnix(1'750'000'000);  // 2025-06-15T15:06:40Z

std::string stampedName(std::string_view prefix, Duration age, std::string_view ext) {
  // The stamp is written in UTC because the purge reads it as UTC; a local stamp would shift every
  // age by the zone's offset.
  return std::string(prefix) + "_" + fileStamp(kNow.add(-age), Zone::UTC) + "." + std::string(ext);
}

TEST_F(PurgeTest, DeletesOnlyStampedFilesOlderThanRetention) {
  struct Case {
    std::string name;
    bool kept;
  };
  const Duration retain = days(90);
  // A stamp holds whole seconds, so 90 days and 90 days plus one second are the closest pair
  // around the limit: the first is kept, the second deleted. The name with seven date digits
  // passes the shell pattern and is turned away only by the regular expression.
  const std::vector<Case> cases = {
      {stampedName("tolvane", days(91), "log"), false},
      {stampedName("tolvane", days(90) + seconds(1), "log"), false},
      {stampedName("tolvane", days(90), "log"), true},
      {stampedName("tolvane", days(89), "log"), true},
      {stampedName("tolvane", seconds(0), "log"), true},
      // Names outside the stamped form are never touched, however old.
      {"tolvane_old.log", true},
      {"tolvane_20200101_000000.log.bak", true},
      {"tolvane_2020010_000000.log", true},
      {stampedName("other", days(400), "log"), true},
      {stampedName("tolvane", days(400), "txt"), true},
      {stampedName("xtolvane", days(400), "log"), true},
  };
  // All files exist before the single purge, so a wrong match on any of them shows up in the
  // checks afterwards.
  for (const auto& c : cases) touch(c.name);

  ASSERT_TRUE(purgeFilesPath(realFileSystem(), FixedClock(kNow), (dir_ / "log").string(), "tolvane",
                             "log", retain));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has(c.name), c.kept);
  }
}

TEST_F(PurgeTest, ArgumentAndFolderErrors) {
  const FixedClock clock(kNow);
  const std::string path = (dir_ / "log").string();
  struct Case {
    std::string path, prefix, ext, want;
  };
  const std::vector<Case> cases = {
      {path, "", "log", "prefix can't be empty"},
      {path, "tolvane", "", "extension can't be empty"},
      {path + "/missing", "tolvane", "log", "path not found: " + path + "/missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = purgeFilesPath(realFileSystem(), clock, c.path, c.prefix, c.ext, days(90));
    ASSERT_FALSE(st);
    // The whole text is compared, so added or changed wording in these messages fails the test.
    EXPECT_EQ(st.error().text(), c.want);
  }
}

// A file system whose removal of one path fails.
class FailingRemoveFS final : public FileSystem {
 public:
  Result<bool> Exists(const std::string& p) const override { return realFileSystem().Exists(p); }
  Result<std::vector<std::string>> Glob(const std::string& d,
                                        const std::string& pat) const override {
    return realFileSystem().Glob(d, pat);
  }
  Status Remove(const std::string& p) const override {
    // The path must be spelled exactly as Glob returns it, folder, slash and name, or the removal
    // goes through.
    if (p == failFor) return fail("permission denied");
    return realFileSystem().Remove(p);
  }
  std::string failFor;
};

// Counts the messages in the process-wide ring log that contain the text, so callers need a needle
// specific to their test; here the full path serves as one.
int countLog(const std::string& needle) {
  int n = 0;
  for (const auto& e : GLOBAL_RINGLOG.NewestValues())
    if (e.Message.find(needle) != std::string::npos) ++n;
  return n;
}

// A stray name and a file that cannot be removed are skipped, logged once
// (not at every purge), and the purge goes on to the files after them.
TEST_F(PurgeTest, StrayAndStuckFilesAreSkippedAndLoggedOnce) {
  const std::string stray = "waits_20241399_996199.ndjson";  // month 13: no time
  const std::string stuck = stampedName("waits", days(3), "ndjson");
  // Names are handled in ascending order, and this one sorts after the stray and the stuck file.
  // Its deletion shows that neither of them ended the loop.
  const std::string old = stampedName("waits", days(2), "ndjson");
  for (const auto& n : {stray, stuck, old}) touch(n);
  FailingRemoveFS fsys;
  fsys.failFor = (dir_ / "log" / stuck).string();
  // The second run meets the same two files again; without the memory of reported names each would
  // be logged twice. Both runs must still return success.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(purgeFilesPath(fsys, FixedClock(kNow), (dir_ / "log").string(), "waits", "ndjson",
                               std::chrono::minutes(85)));
  }
  EXPECT_TRUE(has(stray));
  EXPECT_TRUE(has(stuck));
  EXPECT_FALSE(has(old));
  EXPECT_EQ(countLog("purgefile: skipped (time stamp does not parse): " +
                     (dir_ / "log" / stray).string()),
            1);
  EXPECT_EQ(countLog("purgefile: skipped (cannot remove): " + (dir_ / "log" / stuck).string() +
                     " fs.remove: permission denied"),
            1);
}

TEST_F(PurgeTest, PurgeFilesWorksBesideTheExecutable) {
  setExeDirForTest(dir_);
  // Stamped relative to kNow rather than the real time, so it is past retention as long as the
  // system clock is not behind kNow.
  const std::string old = stampedName("tolvane", days(91), "log");
  const std::string old2 = "tolvane_" + fileStamp(Time::now().add(-days(91)), Zone::UTC) + ".log";
  // One day short of the retention, which leaves ample room for the time that passes between
  // building the name and purging.
  const std::string fresh = "tolvane_" + fileStamp(Time::now().add(-days(89)), Zone::UTC) + ".log";
  touch(old);
  touch(old2);
  touch(fresh);
  ASSERT_TRUE(PurgeFiles("log", "tolvane", "log", days(90)));
  EXPECT_FALSE(has(old));
  EXPECT_FALSE(has(old2));
  EXPECT_TRUE(has(fresh));

  // SetUp creates only "log", so this folder is missing and the error must name the full path
  // beside the executable.
  auto missing = PurgeFiles("nolog", "tolvane", "log", days(90));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "path not found: " + (dir_ / "nolog").string());
}

}  // namespace
}  // namespace tolvane::bucket
