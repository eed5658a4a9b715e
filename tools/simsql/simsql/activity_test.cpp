/*
 * Checks both sources of activity: scenario files are written to the temp folder and read back
 * through readScenarioFile(), and generated views are compared across seeds. In the first test
 * each read() overwrites the same file, so its result is a value kept apart from the file.
 */
#include "simsql/activity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "simsql/scenario.h"

namespace tolvane::simsql {
namespace {

TEST(SimActivity, ScenarioFileActivity) {
  // The process id keeps test processes that run at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("simsql_activity_" + std::to_string(::getpid()) + ".json");
  auto read = [&](const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, so the file is closed before
    // it is read.
    std::ofstream(path) << text;
    std::string login, password;
    return readScenarioFile(path.string(), login, password);
  };
  auto id = read(R"({"serverName": "A", "activity": {"fail": ["xe", "tables"],
      "malformedXml": true, "fileStats": {"reads": 7},
      "sessions": [{"sessionId": 51, "loginName": "x"}],
      "tables": {"we]ird": [{"schema": "dbo", "name": "T", "rows": 3}]}}})");
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_TRUE(id->activity);
  const ActivityScenario& a = *id->activity;
  EXPECT_EQ(a.failing, (std::set<std::string>{"xe", "tables"}));
  EXPECT_TRUE(a.malformedXml);
  ASSERT_TRUE(a.fileStats);
  EXPECT_EQ(a.fileStats->reads, 7);
  ASSERT_TRUE(a.sessions);
  ASSERT_EQ(a.sessions->size(), 1u);
  EXPECT_EQ((*a.sessions)[0].loginName, "x");
  // Absent from the JSON, so the default of the record must survive.
  EXPECT_EQ((*a.sessions)[0].statementEndOffset, -1);
  EXPECT_FALSE(a.queryStats);
  EXPECT_EQ(a.tables.at("we]ird").at(0).rows, 3);

  EXPECT_FALSE(read(R"({"activity": {"fail": "xe"}})"));
  EXPECT_FALSE(read(R"({"activity": [1]})"));
  auto plain = read(R"({"serverName": "B"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->activity);
  std::filesystem::remove(path);
}

TEST(SimActivity, DefaultsVaryBySeedAndKeepABlockingChain) {
  EXPECT_NE(defaultFileStatsRates(1).reads, 0);
  // One count may coincide by chance; both together must not.
  EXPECT_FALSE(defaultFileStatsRates(1).reads == defaultFileStatsRates(2).reads &&
               defaultFileStatsRates(1).writes == defaultFileStatsRates(2).writes);
  for (uint64_t seed : {1u, 2u, 3u}) {
    const auto sessions = defaultSessions(seed);
    int idleBlockers = 0;
    for (const auto& s : sessions) {
      if (s.requestSessionId != 0) continue;
      // Adds 1 for each session that names this idle one as its blocker.
      for (const auto& t : sessions) idleBlockers += t.blockingSessionId == s.sessionId;
    }
    EXPECT_GE(idleBlockers, 1);
  }
}

}  // namespace
}  // namespace tolvane::simsql
