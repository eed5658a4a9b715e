#pragma once
// Process-wide records the pages and the start-up sequence share: the build
// identity, the page configuration copy `globalConfig` (read with
// getGlobalConfig) and the process statistics `globalStats`.
//
// The start-up sequence fills globalConfig once from the settings; later only
// UseLocalStatic (batch update) and HomePageURL (settings page) change.
// Readers copy under the read lock and use the copy; writers hold the write
// lock only for the short update.

#include <cstdint>
#include <shared_mutex>
#include <string>

#include "util/time.h"

namespace tolvane {

// Version tag and build time (RFC 3339), set by the entry point.
extern std::string buildGit;
extern std::string buildDate;

// The page configuration.
struct appConfig {
  bool UseLocalStatic = false;
  bool EnableProfiler = false;
  int64_t FullBackupAlertHours = 0;
  int64_t LogBackupAlertMinutes = 0;
  std::string HomePageURL;
  int64_t AGAlertMB = 0;
  int64_t AGWarnMB = 0;
  bool Debug = false;
  bool Trace = false;
};

struct globalConfigType {
  mutable std::shared_mutex mu;
  appConfig config;
};
extern globalConfigType globalConfig;

// A copy of the page configuration taken under the read lock.
appConfig getGlobalConfig();

struct globalStatsType {
  mutable std::shared_mutex mu;
  Time StartTime;  // when the set-up began
};
extern globalStatsType globalStats;

}  // namespace tolvane
