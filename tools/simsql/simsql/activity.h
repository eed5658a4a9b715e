#pragma once
// What the simulated instance shows of its activity: cumulative file I/O,
// sessions and requests (with a blocking chain), extended-event sessions with
// ring-buffer documents, plan-cache statistics and table sizes. By default
// every view is generated from the seed and the clock (plausible, varied, and
// reset on a restart); a scenario can give exact data for any view, make any
// of them fail, or make the event documents malformed.
//
// An ActivityScenario is an immutable value shared by the instances that use
// it (Identity::activity).

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/error.h"

namespace tolvane::simsql {

struct State;

// Per-second growth of the file counters (State::fileIo): given by a
// scenario, exact and constant; generated, the mean rates under the load.
struct FileStatsRates {
  int64_t reads = 0;
  int64_t readBytes = 0;
  int64_t readStallMs = 0;
  int64_t writes = 0;
  int64_t writeBytes = 0;
  int64_t writeStallMs = 0;
};

// One session, with its request when requestSessionId is not 0. Statement
// offsets are byte offsets into the UTF-16 batch text, as an instance
// reports them (end -1: to the end).
struct SimSession {
  int64_t sessionId = 0;
  int64_t requestSessionId = 0;
  int64_t startedSecondsAgo = 0;  // request start, or the last request start when idle
  std::string status;             // "running", "suspended", "sleeping", "background"
  std::string command;
  std::string batchText;
  int64_t statementStartOffset = 0;
  int64_t statementEndOffset = -1;
  std::string database;
  int64_t blockingSessionId = 0;
  std::string waitType;
  int64_t waitTimeMs = 0;
  std::string waitResource;
  std::string hostName;
  std::string programName;
  std::string loginName;
  int64_t percentComplete = 0;
};

struct SimXeSession {
  std::string name;
  std::string targetData;  // the ring-buffer document
};

struct SimQueryStat {
  std::string database;
  std::string object;
  std::string statement;
  int64_t createdMinutesAgo = 0;
  int64_t lastExecutionSecondsAgo = 0;
  int64_t executionCount = 0;
  int64_t avgWorkerTimeMs = 0;
  int64_t avgLogicalReads = 0;
};

struct SimTable {
  std::string schema;
  std::string name;
  int64_t rows = 0;
  int64_t reservedKB = 0;
  int64_t dataKB = 0;
  int64_t indexKB = 0;
  int64_t unusedKB = 0;
};

struct ActivityScenario {
  std::optional<FileStatsRates> fileStats;
  std::optional<std::vector<SimSession>> sessions;
  std::optional<std::vector<SimXeSession>> xeSessions;
  std::optional<std::vector<SimQueryStat>> queryStats;
  std::map<std::string, std::vector<SimTable>> tables;  // by database name
  // Views that fail with error 297 (no permission): "fileStats",
  // "sessions", "xe", "queryStats", "tables".
  std::set<std::string> failing;
  bool malformedXml = false;  // the event sessions' documents do not parse
};

// The generated views of an instance.
FileStatsRates defaultFileStatsRates(uint64_t seed);
std::vector<SimSession> defaultSessions(uint64_t seed);
std::vector<SimXeSession> defaultXeSessions(const State& s);
std::vector<SimQueryStat> defaultQueryStats(uint64_t seed);
std::vector<SimTable> defaultTables(uint64_t seed, const std::string& database);

// Reads the "activity" object of a scenario file: {"fail": [...],
// "malformedXml": bool, "fileStats": {...}, "sessions": [...],
// "xeSessions": [...], "queryStats": [...], "tables": {"db": [...]}}, with
// the field names of the records above.
Result<ActivityScenario> readActivityScenario(const nlohmann::json& j);

}  // namespace tolvane::simsql
