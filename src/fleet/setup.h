#pragma once
// The polling engine's parts of the start-up sequence, one function per
// step, for the launcher to call in its order (the labels are the
// launcher's):
//   setupAsync
//     "globalwaitsbucket.start"  startGlobalWaitsBucket()
//     (no label)                 setupPollPool(settings' PollWorkers)
//     (no label)                 setupWaitMappings()   empty table, built-in
//                                table, config/waits.txt, with their log lines
//   setupConnectionsAsync
//     "importCSV"                importCSV(servers)          (fleet/import.h)
//     "readConnections"          readConnections()           (fleet/cache.h)

#include <cstdint>

#include "util/error.h"

namespace tolvane {

// Starts globalWaitsBucket on the "cache" folder beside the executable with
// the prefix "waits".
Status startGlobalWaitsBucket();
// Sizes globalPool (0: four workers per logical CPU, at least 8) and lets its
// workers find servers in `servers`.
void setupPollPool(int64_t pollWorkers);
// Fills WAIT_MAPPINGS: an empty table, the built-in table ("Wait Types after
// loading base types: N"), then config/waits.txt ("Invalid Wait Mappings
// File: config/waits.txt: ..." on failure; "Wait Types after waits.txt: N").
void setupWaitMappings();

}  // namespace tolvane
