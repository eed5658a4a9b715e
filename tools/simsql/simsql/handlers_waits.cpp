// Cumulative wait statistics.
#include "simsql/registry.h"

namespace tolvane::simsql {

void registerWaitHandlers(Registry& r) {
  // Spacing, case and trailing semicolons in a client's text do not matter, because matching is by
  // fingerprint.
  r.add("select wait_type, wait_time_ms from sys.dm_os_wait_stats where wait_time_ms > 0;",
        [](const Call& c) {
          ResultSet rs;
          rs.columns = {Column{"wait_type", SqlType::NVarChar, 60},
                        Column{"wait_time_ms", SqlType::BigInt, 0}};
          for (const auto& [name, ms] : c.state.waits()) {
            // Repeats the WHERE clause in code, since the SQL text is matched but not evaluated.
            if (ms > 0) rs.rows.push_back({std::string(name), ms});
          }
          return Reply::table(std::move(rs));
        });
}

}  // namespace tolvane::simsql
