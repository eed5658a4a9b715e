#pragma once
// File I/O counters of one instance (`VirtualFileStats`): the cumulative
// reading of sys.dm_io_virtual_file_stats, the delta between two readings
// (`Sub`) and the per-second rates summed over a fleet (`Add`).
//
// A plain value; the functions are pure except GetFileStats, which runs one
// statement on the handle it is given (thread-safe like db::DB).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace tolvane::db {
class DB;
}

namespace tolvane::diskio {

// The statement of GetFileStats: one row of seven 64-bit values.
inline constexpr const char* kFileStatsQuery =
    "SELECT MAX(sample_ms) AS [Milliseconds], SUM(num_of_reads) AS [Reads], "
    "SUM(num_of_bytes_read) AS [ReadBytes], SUM(io_stall_read_ms) AS [ReadStall], "
    "SUM(num_of_writes) AS [Writes], SUM(num_of_bytes_written) AS [WriteBytes], "
    "SUM(io_stall_write_ms) AS [WriteStall] FROM sys.dm_io_virtual_file_stats(NULL, NULL)";

// Cumulative or delta file I/O of one instance. JSON keys are left out when
// zero, except "capture_time".
struct VirtualFileStats {
  Time CaptureTime;
  int64_t SampleMS = 0;  // the instance's ms counter; in a delta: ms between readings
  int64_t Reads = 0;
  int64_t ReadBytes = 0;
  int64_t ReadStall = 0;  // ms
  int64_t Writes = 0;
  int64_t WriteBytes = 0;
  int64_t WriteStall = 0;  // ms
  int64_t StallMS = 0;     // reserved; never filled

  // Adds other's per-second volumes (Reads, Writes, ReadBytes, WriteBytes,
  // each divided by other's whole seconds) to this record; nothing when
  // other covers less than a second.
  void Add(const VirtualFileStats& other);
  // The delta from `previous` to this reading. All zero (even the capture
  // time) when `reset` is set or the instance's counter did not advance
  // (restart). When any of the four volume deltas is negative, all four are
  // 0; the stall deltas stay as computed.
  VirtualFileStats Sub(const VirtualFileStats& previous, bool reset) const;

  void writeJson(JsonWriter& w) const;
  Status readJson(const nlohmann::json& j);
  friend bool operator==(const VirtualFileStats&, const VirtualFileStats&) = default;
};

// Reads the instance's cumulative counters, captured now. An empty result
// (no row, or NULL sums) is an error.
Result<VirtualFileStats> GetFileStats(db::DB& db);

}  // namespace tolvane::diskio
