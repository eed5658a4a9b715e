/*
 * Defines the shared records; the lock in getGlobalConfig outlives the copy, since locals are
 * destroyed afterwards.
 */
#include "util/app_config.h"

#include <mutex>

namespace tolvane {

std::string buildGit = "undefined";
std::string buildDate = "undefined";

globalConfigType globalConfig;
globalStatsType globalStats;

appConfig getGlobalConfig() {
  std::shared_lock lock(globalConfig.mu);
  return globalConfig.config;
}

}  // namespace tolvane
