#pragma once
// Availability groups (package `hadr`): the groups an instance is primary
// for, read with their replicas and queues, the fleet-wide table that keeps
// the newest report of every group, the health test and the display
// classification against the queue thresholds.
//
// Thread safety: the table is guarded by its own reader/writer lock. Stored
// AG records are never changed after they are stored: readers copy the
// entries (id and shared record) and read the records without a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::db {
class DB;
}

namespace tolvane::hadr {

// A report counts as healthy for this long after it was read.
inline constexpr std::chrono::seconds kHealthyFor{300};

struct Replica {
  std::string Name;
  bool IsPrimary = false;
  std::string AvailabilityMode;
  std::string Failover;
  std::string Role;
  std::string State;
  std::string Health;
  bool IsHealthy = false;  // State "CONNECTED" and Health "HEALTHY"
  int64_t SendQueue = 0;   // KB
  int64_t SendRate = 0;    // KB/s
  int64_t RedoQueue = 0;   // KB
  int64_t RedoRate = 0;    // KB/s
  friend bool operator==(const Replica&, const Replica&) = default;
};

struct AG {
  std::string Name;  // "(NULL)" when absent
  std::string GUID;  // group id as text; the table key
  std::string PrimaryReplica;
  std::string State;  // primary recovery health
  bool isHealthy = false;
  std::string Health;  // synchronisation health
  Time PollTime;
  std::vector<Replica> Replicas;  // by replica name

  // Reported HEALTHY less than kHealthyFor before now.
  bool IsHealthy() const { return IsHealthyAt(Time::now()); }
  bool IsHealthyAt(Time now) const;
  friend bool operator==(const AG&, const AG&) = default;
};

// The groups `serverName` is primary for (byte-exact comparison), by group
// id, with their replicas. On a failure the groups read before it are
// returned beside the error ("query-ag", "query-ag-scan", "ag-get-nodes").
struct AGList {
  std::map<std::string, AG> groups;
  std::optional<Error> err;
};
AGList GetAGList(db::DB& db, std::string_view serverName);

// The fleet-wide table of groups by id.
class Table {
 public:
  using Entries = std::map<std::string, std::shared_ptr<const AG>>;
  // Stores every group under its id, replacing an older report.
  void store(const std::map<std::string, AG>& groups);
  // A copy of the entries.
  Entries entries() const;

 private:
  mutable std::shared_mutex mu_;
  Entries AGs_;
};

// The table of the process.
Table& availabilityGroups();

// Display class of a group with the queue thresholds in MB (0: no limit).
enum class Level { Normal, Warning, Alert };
// The summed send and redo queues of the group's replicas in MB (KB / 1024).
std::pair<int64_t, int64_t> queueMB(const AG& ag);
Level classify(const AG& ag, int64_t warnMB, int64_t alertMB, Time now);

}  // namespace tolvane::hadr
