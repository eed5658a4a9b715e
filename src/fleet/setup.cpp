/*
 * Three start-up steps that set up process-wide objects: the waits bucket, the poll pool and the
 * wait table, each with its own way of dealing with failure.
 */
#include "fleet/setup.h"

#include <algorithm>
#include <limits>

#include "collect/bucket/writer.h"
#include "collect/wait_mapping.h"
#include "fleet/poll.h"
#include "fleet/server_list.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane {

Status startGlobalWaitsBucket() {
  auto dir = exeDir();
  if (!dir) return std::unexpected(dir.error());
  return globalWaitsBucket.Start((*dir / "cache").string(), std::string(bucket::WaitsPrefix));
}

void setupPollPool(int64_t pollWorkers) {
  // Clamping to 0..INT_MAX first keeps the cast to int from changing the value; -5 becomes 0, the
  // automatic size.
  const int64_t n = std::clamp<int64_t>(pollWorkers, 0, std::numeric_limits<int>::max());
  globalPool.Resize(static_cast<int>(n));
  globalPool.setLookup([](const std::string& key) -> std::shared_ptr<SqlServerWrapper> {
    auto [w, found] = servers.GetWrapper(key);
    return found ? w : nullptr;
  });
}

void setupWaitMappings() {
  WAIT_MAPPINGS.reset();
  WAIT_MAPPINGS.setBaseWaitMapping();
  WinLogln("Wait Types after loading base types:", WAIT_MAPPINGS.size());
  // A failed read is only logged; start-up goes on with the table as it stands.
  if (auto st = WAIT_MAPPINGS.readWaitMapping("waits.txt"); !st) {
    WinLogln("Invalid Wait Mappings File: config/waits.txt:", st.error());
  }
  WinLogln("Wait Types after waits.txt:", WAIT_MAPPINGS.size());
}

}  // namespace tolvane
