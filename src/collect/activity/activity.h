#pragma once
// The on-demand views of an instance: active sessions, extended-event
// errors, query statistics and the table sizes of one database. Each reader
// runs its statement on the database handle it is given and returns what it
// read; it keeps no state. The mapping functions (ring-buffer document to
// events, short texts) are pure.
//
// Every reader has a time limit: the statement runs on a task of its own and
// the caller gets "<view>: no answer within Ns" when the limit passes first.
// The abandoned statement keeps its copy of the handle and ends on the
// handle's own query timeout (or when the instance answers), so a stuck
// instance cannot hold a page request for ever.
//
// Thread-safe: no shared state; DB handles may be used from many threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::db {
class DB;
}

namespace tolvane::activity {

// One running or blocking session.
struct ActiveSession {
  int64_t SessionSessionID = 0;
  int64_t RequestSessionID = 0;  // 0 when the session has no request (idle blocker)
  Time StartTime;
  int64_t RunTimeSeconds = 0;
  std::string Status;
  std::string StatementText;
  std::string Database;
  int64_t BlockingSessionID = 0;
  std::string WaitType;
  int64_t WaitTime = 0;  // ms
  std::string WaitResource;
  std::string HostName;
  std::string AppName;
  std::string LoginName;
  std::string RunTimeText;  // filled by the caller (a short duration text)
  int64_t PercentComplete = 0;
  std::string Command;
};

// One captured error event.
struct xEvent {
  std::string EventName;
  int64_t ErrorNumber = 0;
  Time TimeStamp;
  Time UTCTime;  // not filled
  std::string Message;
  int64_t Severity = 0;
  int64_t State = 0;
  std::string HostName;
  std::string AppName;
  std::string UserName;
  std::string SQLText;
  int64_t DatabaseID = 0;
};

// The ring-buffer target document ("RingBufferTarget").
struct sqlRingBufferType {
  std::string Name;
};
struct sqlRingBufferValue {  // sqlRingBufferData and sqlRingBufferAction
  std::string Name;
  std::string Value;
  sqlRingBufferType Type;
};
using sqlRingBufferData = sqlRingBufferValue;
using sqlRingBufferAction = sqlRingBufferValue;
struct sqlRingBufferEvent {
  std::string Name;
  std::optional<Time> TimeStamp;
  std::vector<sqlRingBufferData> DataValues;
  std::vector<sqlRingBufferAction> ActionValues;
};
struct sqlRingBuffer {
  int64_t EventCount = -2;  // stays -2 when the document has no eventCount
  std::vector<sqlRingBufferEvent> Events;
};

// One row of the event-session query.
struct xeSession {
  std::vector<uint8_t> EventSessionAddress;
  std::string Name;
  std::string TargetData;
};

// One expensive plan.
struct queryStats {
  std::string Database;
  std::string Object;
  std::string ObjectShort;     // first 32 bytes of a longer Object, else empty
  std::string StatementShort;  // first 200 bytes of a longer Statement, else empty
  std::string Statement;
  Time CreationTime;
  Time LastExecutionTime;
  int64_t ExecutionCount = 0;
  int64_t AvgWorkerTime = 0;  // ms
  int64_t AvgLogicalReads = 0;
};

// Sizes of one table (KB).
struct TableSize {
  std::string Schema;
  std::string Name;
  int64_t Rows = 0;
  int64_t ReservedKB = 0;
  int64_t DataKB = 0;
  int64_t IndexKB = 0;
  int64_t UnusedKB = 0;
};

// ---- pure mapping

// Parses a ring-buffer document; a malformed document gives the parser's
// error ("xml: <description> at offset N").
Result<sqlRingBuffer> parseRingBuffer(std::string_view xml);
// The events of a document, in document order.
std::vector<xEvent> eventsOf(const sqlRingBuffer& doc);
// At most maxBytes of s, cut back to the start of a UTF-8 character so the
// result never ends in a broken character.
std::string leftUtf8(std::string_view s, size_t maxBytes);
// The short form of a text: empty when it fits in maxBytes, else leftUtf8.
std::string shortForm(std::string_view s, size_t maxBytes);
inline constexpr size_t kStatementShortBytes = 200;
inline constexpr size_t kObjectShortBytes = 32;
// The table-size batch for one database: the switch to the database (a
// bracketed name, "]" doubled) and the size query, handed to sp_executesql as
// one Unicode literal (every "'" doubled).
std::string tableSizeBatch(std::string_view database);

// ---- readers

// Time limits. A page waits for its view at most this long.
struct Limits {
  Duration sessions = std::chrono::seconds(15);
  Duration events = std::chrono::seconds(15);
  Duration queryStats = std::chrono::seconds(45);
  Duration tableSizes = std::chrono::seconds(30);
};
Limits& limits();  // process-wide; tests shorten them

// Query, read and end-of-rows errors are returned unwrapped.
Result<std::vector<ActiveSession>> readActiveSessions(std::shared_ptr<db::DB> db, Duration limit);
// The events of every matching session, sessions in row order. A document
// that does not parse ends the read with its error.
Result<std::vector<xEvent>> readXESessions(std::shared_ptr<db::DB> db, Duration limit);

// The rows read so far, and the error that ended the read ("Error running
// query: " / "Error getting rows: " is what the caller logs).
struct QueryStatsRead {
  std::vector<queryStats> rows;
  std::optional<Error> err;
  bool queryFailed = false;  // the statement itself failed (or timed out)
};
QueryStatsRead readQueryStats(std::shared_ptr<db::DB> db, Duration limit);

struct TableSizesRead {
  std::vector<TableSize> tables;
  std::optional<Error> err;
  bool scanFailed = false;  // a row could not be read (else: the query failed)
};
TableSizesRead readTableSizes(std::shared_ptr<db::DB> db, std::string database, Duration limit);

}  // namespace tolvane::activity
