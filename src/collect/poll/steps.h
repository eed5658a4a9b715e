#pragma once
// The query half of the poll steps: each function runs its statement on a
// database handle (no lock held) and returns what it read, and the pure
// functions compute what a step stores (CPU samples to append, the next
// counter sample, the next wait snapshot). The poll cycle (fleet) copies
// its inputs under the server holder's read lock, calls these, and stores
// the results under the write lock.
//
// Thread-safe: no shared state; DB handles may be used from many threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/cpuring/cpuring.h"
#include "collect/metric.h"
#include "collect/waits/ring_waits.h"
#include "util/error.h"
#include "util/time.h"

namespace tolvane::db {
class DB;
}

namespace tolvane::poll {

// ---- identity, version and memory

struct NameInfo {
  std::string ServerName;
  std::string Domain;
  Time StartTime;
};
Result<NameInfo> queryName(db::DB& db);

struct ServerInfo {
  int CpuCount = 0;
  std::string ProductLevel;
  std::string ProductVersion;
  std::string ProductEdition;
  Time CurrentTime;
  std::string PhysicalName;
  int64_t EditionID = 0;
  std::string ProductUpdateLevel;
};
Result<ServerInfo> queryServerInfo(db::DB& db);
// The integer before the first "." of a version text; 0 when not a number.
int majorVersionOf(std::string_view productVersion);

struct MemoryInfo {
  int64_t PhysicalMemoryKB = 0;
  int64_t SqlServerMemoryKB = 0;
  int64_t MaxMemoryKB = 0;  // already × 1024; 0 for major version 9
};
// The version-9 queries for majorVersion 9, the newer ones otherwise.
Result<MemoryInfo> queryServerMemory(db::DB& db, int majorVersion);

// The earliest creation date of the built-in principals; nullopt when the
// instance has neither ("no row"). Failures are wrapped with "row.scan".
Result<std::optional<Time>> queryInstallDate(db::DB& db);

// The statements the big-poll queries of this module send to an instance
// of this version that are single SELECTs (memory, counters, waits,
// install date), for sending them ahead in one batch (db::DB::prefetch).
std::vector<std::string_view> bigPollStatements(int majorVersion);

// ---- CPU history

struct CpuRead {
  std::vector<cpuring::CPU> samples;  // oldest first
  int lastSQL = 0;                    // engine percent of the newest row
  int lastTotal = 0;                  // engine + other of the newest row
};
Result<CpuRead> queryCPU(db::DB& db);
// Appends the samples more than one second after the ring's newest sample
// (as it stood before the call); all of them into an empty ring.
void mergeCPU(cpuring::Ring& ring, const std::vector<cpuring::CPU>& samples);

// ---- performance counters

// One 64-bit integer from a single-row statement ("scan" on failure).
Result<int64_t> queryCounter(db::DB& db, std::string_view statement);
// Fills an empty ring with 60 placeholders at now − 60 min, …, now − 1 min.
void prefillPlaceholders(Metric& metric, Time now);
// The next sample of a counter from the newest one in the ring.
metricvaluering::MetricValue nextSample(const Metric& metric, bool accumulating, int64_t aggregate,
                                        bool reset, Time now);

// ---- wait statistics

using WaitRow = std::pair<std::string, int64_t>;
// Wait types with a non-zero cumulative time ("query" / "scan" on failure).
Result<std::vector<WaitRow>> queryWaits(db::DB& db);
// A snapshot taken at `now` from the rows, with per-minute deltas against
// the previous snapshot (none when prev is null or reset is set), grouped
// through WAIT_MAPPINGS.
struct Waits buildWaitSnapshot(const struct Waits* prev, const std::vector<WaitRow>& rows,
                               bool reset, Time now);

}  // namespace tolvane::poll
