/*
 * Tests two parts of the start-up that need no servers: the step runner, and the switch that
 * follows a marker file. Each runSetupSteps call gets small lambdas that succeed or fail on
 * demand. The switch test points exeDir at a temp folder of its own and reads the result back
 * through getGlobalConfig.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "util/app_config.h"
#include "util/paths.h"

namespace tolvane::app {
namespace {
namespace fs = std::filesystem;

TEST(Startup, StepsStopAtTheFirstFailureWithItsLabel) {
  std::vector<std::string> ran;
  const std::vector<SetupStep> steps = {
      {"first",
       [&] {
         ran.push_back("first");
         return Status{};
       }},
      {"second",
       [&] {
         ran.push_back("second");
         return Status(fail("boom"));
       }},
      {"third",
       [&] {
         ran.push_back("third");
         return Status{};
       }},
  };
  auto st = runSetupSteps(steps);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "second: boom");
  // The third step must not have run, since later steps may rely on earlier ones.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));

  const Error shared("shared");
  auto unlabelled = runSetupSteps({{"", [&] { return Status(fail(shared)); }}});
  ASSERT_FALSE(unlabelled);
  EXPECT_EQ(unlabelled.error().text(), "shared");
  // Equal text is not enough: the error must still be recognised as the same one after passing
  // through.
  EXPECT_TRUE(unlabelled.error().is(shared));
}

TEST(Startup, UseLocalSwitchFollowsTheMarkerFile) {
  const fs::path dir = fs::temp_directory_path() / ("uselocal_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  setExeDirForTest(dir);

  setUseLocalStatic();
  EXPECT_FALSE(getGlobalConfig().UseLocalStatic);
  // The file is empty, as only its existence counts.
  std::ofstream(dir / "uselocal.txt") << "";
  setUseLocalStatic();
  EXPECT_TRUE(getGlobalConfig().UseLocalStatic);
  fs::remove(dir / "uselocal.txt");
  fs::create_directory(dir / "uselocal.txt");  // a folder of that name counts too
  // From here the switch is driven through BatchUpdates, which must re-read the marker each round.
  BatchUpdates();
  EXPECT_TRUE(getGlobalConfig().UseLocalStatic);
  fs::remove(dir / "uselocal.txt");
  BatchUpdates();
  EXPECT_FALSE(getGlobalConfig().UseLocalStatic);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::app
