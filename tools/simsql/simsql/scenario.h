#pragma once
// The scenario model of one simulated instance: who it is (identity) and how
// its state evolves with time. Every evolving figure is a pure function of the
// seed, the instance's start and the clock, so values differ between
// instances, repeat for the same seed, and reset on a restart. Rates follow
// the instance's load (simsql/load.h): a daily curve with noise and bursts,
// or, with `lively` off, a constant rate.
//
// Scenario is thread-safe: connections take a State snapshot per statement;
// the fault API (restart, rename, clock advance) changes it under its lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::simsql {

struct ActivityScenario;
struct CatalogSpec;  // simsql/catalog.h

struct Identity {
  std::string serverName = "SIMSQL01";
  std::string domain = "SIMLAB";
  std::string physicalName;  // empty: the server name
  std::string productVersion = "16.0.4135.4";
  std::string productLevel = "RTM";
  std::string productUpdateLevel = "CU15";
  std::string edition = "Developer Edition (64-bit)";
  int64_t editionId = -2117995310;
  int cpuCount = 8;
  int64_t physicalMemoryKB = 33554432;  // 32 GiB
  int64_t maxServerMemoryMB = 28672;
  Time installed = Time::fromUnix(1683720000);  // 2023-05-10 12:00 UTC
  int utcOffsetMinutes = 0;                     // the instance's local clock
  int64_t uptimeSeconds = 3 * 86400;            // how long ago the instance started
  uint64_t seed = 1;
  // Rates follow the daily load; false: every rate is constant.
  bool lively = true;
  // Exact activity views; null: generated (simsql/activity.h).
  std::shared_ptr<const ActivityScenario> activity;
  // Place in a fleet: the instance's index and every instance's server name
  // (null when the instance runs alone), one list shared by the whole fleet.
  // The seeded catalog spans the fleet.
  int fleetIndex = 0;
  std::shared_ptr<const std::vector<std::string>> fleetNames;
  // Pinned databases, backups and availability groups; null: seeded.
  std::shared_ptr<const CatalogSpec> catalog;
  // Statements whose fingerprint contains one of these fail (error 50000).
  std::vector<std::string> failStatements;
};

// One CPU record of the scheduler-monitor ring buffer.
struct CpuRecord {
  int64_t ticks;  // milliseconds since the machine started
  Time at;        // when it was written
  int sqlPercent;
  int idlePercent;
};

// Cumulative file I/O since the instance started, summed over its files
// (sys.dm_io_virtual_file_stats).
struct FileIo {
  int64_t reads = 0;
  int64_t readBytes = 0;
  int64_t readStallMs = 0;
  int64_t writes = 0;
  int64_t writeBytes = 0;
  int64_t writeStallMs = 0;
};

struct State {
  Identity id;
  Time start;  // instance start (tempdb creation)
  Time now;

  // The instance's local wall clock as an instant shown in its zone.
  int64_t uptimeSeconds() const;
  int64_t msTicks() const;  // milliseconds since the machine started
  int64_t batchRequests() const;
  // The one model of the file I/O, behind the file-stats view and the byte
  // counters: the scenario's exact rates (activity "fileStats", constant) or
  // the seed's rates under the load.
  FileIo fileIo() const;
  int64_t pageLifeExpectancy() const;
  int64_t sqlMemoryKB() const;
  // Newest `max` records (at most 256 kept), oldest first.
  std::vector<CpuRecord> cpuRecords(int max = 256) const;
  // Every wait type with its cumulative wait milliseconds (zeros included).
  std::vector<std::pair<std::string_view, int64_t>> waits() const;
};

// The known wait type names (a few hundred).
const std::vector<std::string_view>& waitTypeNames();

class Scenario {
 public:
  explicit Scenario(Identity id);
  State state() const;
  Identity identity() const;

  // Faults and clock control.
  void restart();  // new start time = now: counters reset
  void rename(std::string serverName);
  void advance(Duration d);  // moves the simulated clock forward
  void setActivity(std::shared_ptr<const ActivityScenario> activity);
  Time now() const;

 private:
  mutable std::mutex mu_;
  Identity id_;
  Time start_;
  Duration offset_{0};
};

// Reads a scenario file (JSON): {"serverName": "...", "domain": "...",
// "productVersion": "...", "productLevel", "productUpdateLevel", "edition",
// "editionId", "cpuCount", "physicalMemoryKB", "maxServerMemoryMB",
// "utcOffsetMinutes", "uptimeSeconds", "seed", "lively", "login", "password"}; missing keys keep
// the defaults. Login and password are returned through the out parameters when present.
Result<Identity> readScenarioFile(const std::string& path, std::string& login,
                                  std::string& password);

// Applies the keys of a scenario object to an identity (readScenarioFile's
// keys and the catalog keys); missing keys leave the identity alone.
Status applyScenario(const nlohmann::json& j, Identity& id, std::string& login,
                     std::string& password);
// The catalog keys and "failStatements" (scenario_fleet.cpp).
Status applyCatalogScenario(const nlohmann::json& j, Identity& id);

// The identities of a fleet of `count` instances started from `base`: with
// more than one, server and physical names get a 3-digit suffix and seeds
// count up; every identity knows its index and the fleet's names.
std::vector<Identity> fleetIdentities(const Identity& base, int count);

// Reads a scenario file for a fleet of `count` instances: the top-level keys
// describe every instance (see readScenarioFile; also the catalog keys of
// catalog.h and "failStatements"), and entry i of the optional "instances"
// array overrides keys for instance i (a "serverName" given there is used
// without suffix).
Result<std::vector<Identity>> readFleetScenarioFile(const std::string& path, int count,
                                                    std::string& login, std::string& password);

}  // namespace tolvane::simsql
