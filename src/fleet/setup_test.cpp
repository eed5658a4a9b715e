/*
 * Runs the start-up steps once against a sandboxed config folder and checks their effect through
 * the process-wide objects and the ring log.
 */
#include "fleet/setup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "collect/bucket/writer.h"
#include "collect/wait_mapping.h"
#include "config/test_support.h"
#include "fleet/poll.h"
#include "util/log.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;

// Counts exact matches, so a log line must agree with needle in full, number included.
int countLog(const std::string& needle) {
  int n = 0;
  for (const auto& e : GLOBAL_RINGLOG.NewestValues())
    if (e.Message == needle) ++n;
  return n;
}

TEST(SetupTest, StartupStepsOfThePollingEngine) {
  testing::ConfigSandbox box;
  // CXPACKET is already a built-in wait type and NEW_WAIT is not, so two lines raise the count by
  // one, 279 to 280.
  testing::writeText(box.configFile("waits.txt"), "CXPACKET,Parallelism\r\nNEW_WAIT,Mine\r\n");
  setupWaitMappings();
  EXPECT_EQ(countLog("Wait Types after loading base types: 279"), 1);
  EXPECT_EQ(countLog("Wait Types after waits.txt: 280"), 1);
  WaitMap m;
  ASSERT_TRUE(WAIT_MAPPINGS.lookup("CXPACKET", m));
  EXPECT_EQ(m.MappedTo, "Parallelism");

  ASSERT_TRUE(startGlobalWaitsBucket());
  EXPECT_EQ(fs::path(globalWaitsBucket.currentFile()).parent_path(), box.dir() / "cache");

  setupPollPool(0);
  EXPECT_GE(globalPool.Size(), 8);
  setupPollPool(5);
  EXPECT_EQ(globalPool.Size(), 5);
  globalPool.Enqueue("not-a-server");  // found in no list: nothing to poll
  globalPool.WaitIdle();
}

}  // namespace
}  // namespace tolvane
