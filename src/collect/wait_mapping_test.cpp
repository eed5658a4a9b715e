/*
 * Runs the wait mapping table against a throwaway folder that stands in for the executable's own.
 * Each test starts from a table holding just the built-in entries, and some write a mapping file
 * before loading it. Results are read back as copied entries, or through the group lookup under
 * the read lock, so both the stored rows and the names used for summing are checked.
 */
#include "collect/wait_mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "util/paths.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;

class WaitMappingTest : public ::testing::Test {
 protected:
  // Process id and test name keep parallel runs out of each other's folders, and the removal
  // clears what an aborted run left. The folder is redirected here, before a test reads a mapping
  // file, because that path is taken from the executable's folder.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("waitmap_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    setExeDirForTest(dir_);
    m_.reset();
    m_.setBaseWaitMapping();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps the CR LF pairs in the test bodies exactly as written.
  void writeUser(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / "config" / name, std::ios::binary) << body;
  }
  WaitMap get(const std::string& k) {
    WaitMap m;
    EXPECT_TRUE(m_.lookup(k, m)) << k;
    return m;
  }
  std::string group(const std::string& k) {
    std::shared_lock lock(m_.mu);
    return m_.groupOfLocked(WaitName(k)).str();
  }

  fs::path dir_;
  WaitMapping m_;
};

TEST_F(WaitMappingTest, BaseTableShape) {
  auto all = m_.copy();
  EXPECT_EQ(all.size(), 279u);
  std::map<std::string, int> perGroup;
  int excluded = 0;
  for (const auto& [k, v] : all) {
    // Excluded is tested first because an excluded row can also carry a group, as
    // SOS_WORK_DISPATCHER does with "Other". The 56 excluded and 222 grouped rows leave one of the
    // 279, HADR_SYNC_COMMIT, which is neither.
    if (v.Excluded) {
      ++excluded;
    } else if (!v.MappedTo.empty()) {
      ++perGroup[v.MappedTo];
    }
  }
  EXPECT_EQ(excluded, 56);
  const std::map<std::string, int> want = {
      {"Other", 99},           {"Preemptive", 86}, {"Disk IO", 8},     {"Lock", 8},
      {"Broker", 4},           {"PageLatch", 4},   {"Latch", 3},       {"Backup", 2},
      {"Async Network IO", 1}, {"CMEM Thread", 1}, {"CPU Wait", 1},    {"IO Completion", 1},
      {"Sync Mirror", 1},      {"TXN Mutex", 1},   {"Thread Pool", 1}, {"WriteLog", 1},
  };
  EXPECT_EQ(perGroup, want);
  EXPECT_EQ(get("SOS_WORK_DISPATCHER").MappedTo, "Other");
  EXPECT_TRUE(get("SOS_WORK_DISPATCHER").Excluded);
  EXPECT_FALSE(get("HADR_SYNC_COMMIT").Excluded);
  EXPECT_EQ(get("HADR_SYNC_COMMIT").MappedTo, "");

  EXPECT_EQ(group("LCK_M_X"), "Lock");
  EXPECT_EQ(group("CXPACKET"), "");
  EXPECT_EQ(group("HADR_SYNC_COMMIT"), "");
  EXPECT_EQ(group("MY_NEW_WAIT"), "MY_NEW_WAIT");
}

TEST_F(WaitMappingTest, MissingUserFileIsCreatedWithOnlyComments) {
  ASSERT_TRUE(m_.readWaitMapping("waits.txt"));
  EXPECT_EQ(m_.size(), 279u);
  fs::path file = dir_ / "config" / "waits.txt";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string body = ss.str();
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
  size_t pos = 0, lines = 0;
  while (pos < body.size()) {
    size_t end = body.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(body[pos], '#') << body.substr(pos, end - pos);
    EXPECT_EQ(body.substr(pos, end - pos).find('\n'), std::string::npos);
    pos = end + 2;
    ++lines;
  }
  EXPECT_GT(lines, 10u);
  EXPECT_NE(body.find("LCK_M_IU,Locking"), std::string::npos);
  EXPECT_NE(body.find("WAITFOR,"), std::string::npos);
  // An existing file is left alone.
  writeUser("waits.txt", "X,Y\n");
  ASSERT_TRUE(checkForUserWaitsFile());
  std::ifstream again(file);
  std::string first;
  std::getline(again, first);
  EXPECT_EQ(first, "X,Y");
}

TEST_F(WaitMappingTest, UserFileOverrides) {
  // Covers case-insensitive names, exclusion by an empty or absent group, a later row replacing an
  // earlier one, and a third field being ignored. A leading space of the group is dropped but a
  // trailing one stays. The quoted and blank rows add nothing, so only NEW_ONE raises the count
  // from 279 to 280.
  writeUser("waits.txt",
            "# comment\r\n"
            "cxpacket,Parallelism\r\n"
            "LCK_M_S,\r\n"
            "LCK_M_U\r\n"
            "LCK_M_X,Locks\r\n"
            "LCK_M_X, Locking ,ignored\r\n"
            "BAD\"ROW,x\r\n"
            "\r\n"
            "NEW_ONE,Mine\r\n");
  ASSERT_TRUE(m_.readWaitMapping("waits.txt"));
  EXPECT_EQ(group("CXPACKET"), "Parallelism");
  EXPECT_EQ(group("LCK_M_S"), "");
  EXPECT_TRUE(get("LCK_M_S").Excluded);
  EXPECT_TRUE(get("LCK_M_U").Excluded);
  EXPECT_EQ(group("LCK_M_X"), "Locking ");
  EXPECT_EQ(group("NEW_ONE"), "Mine");
  EXPECT_EQ(m_.size(), 280u);
}

TEST_F(WaitMappingTest, UnreadableFileKeepsBaseTable) {
  // Only "waits.txt" is created on demand; another missing name is an error that leaves the loaded
  // rows untouched.
  auto st = m_.readWaitMapping("nothere.txt");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("nothere.txt"), std::string::npos);
  EXPECT_EQ(m_.size(), 279u);
}

}  // namespace
}  // namespace tolvane
