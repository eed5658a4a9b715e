// File I/O, sessions and requests, extended-event sessions, plan-cache
// statistics and table sizes (simsql/activity.h).
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "collect/activity/statements.h"
#include "collect/diskio/diskio.h"
#include "simsql/activity.h"
#include "simsql/registry.h"
#include "util/utf8.h"

namespace tolvane::simsql {
namespace {

// A default-constructed scenario stands in when the state carries none, so handlers never have to
// test for that themselves. It is static because callers keep the returned reference for the
// length of their work.
const ActivityScenario& scenarioOf(const State& s) {
  static const ActivityScenario none;
  return s.id.activity ? *s.id.activity : none;
}

// Handlers ask this before they build any rows, so a scenario can make one view fail while the
// others still answer. The keys tested in this file are fileStats, sessions, xe, queryStats and
// tables.
bool failing(const State& s, const char* view) { return scenarioOf(s).failing.contains(view); }

// Error number, state and severity come first, in that order: 297 is the number, 1 the state and
// 16 the severity.
Reply denied() {
  return Reply::fail({297, 1, 16, "The user does not have permission to perform this action."});
}

Reply fileStats(const Call& c) {
  if (failing(c.state, "fileStats")) return denied();
  // The counters count from the instance start (State::fileIo); sample_ms
  // from the machine boot.
  const FileIo io = c.state.fileIo();
  ResultSet rs;
  // Cells carry no names, so they pair with columns by position. A change to this list needs the
  // same change in the row below, where msTicks stands under Milliseconds.
  for (const char* name :
       {"Milliseconds", "Reads", "ReadBytes", "ReadStall", "Writes", "WriteBytes", "WriteStall"})
    rs.columns.push_back(Column{name, SqlType::BigInt, 0});
  rs.rows.push_back({c.state.msTicks(), io.reads, io.readBytes, io.readStallMs, io.writes,
                     io.writeBytes, io.writeStallMs});
  return Reply::table(std::move(rs));
}

// SUBSTRING(text, start / 2 + 1, (end - start) / 2 + 1) over UTF-16 text,
// end -1 or 0 meaning DATALENGTH(text).
std::string cutStatement(const std::string& batch, int64_t start, int64_t end) {
  // The offsets count bytes of UTF-16 text, two per code unit, while the batch is held as UTF-8.
  // Cutting the UTF-8 string directly would land in the wrong place after the first non-ASCII
  // character.
  const std::u16string text = utf8ToUtf16(batch);
  const int64_t bytes = static_cast<int64_t>(text.size()) * 2;
  if (end == -1 || end == 0) end = bytes;
  // Zero-based here, hence no + 1 as in SUBSTRING. Start 8 and end 14 give from 4 and len 4, which
  // is code units 4 to 7.
  const int64_t from = std::max<int64_t>(0, start / 2);
  // For an end taken from the whole text this is one unit too many: ten characters from start 0
  // give 20 / 2 + 1 = 11. The substr below clamps the excess.
  const int64_t len = (end - start) / 2 + 1;
  // Without this test a negative length would turn into a huge size_t, and a start beyond the text
  // would make substr throw. Start 10 with end 4 gives len -2 and so an empty statement.
  if (len <= 0 || from >= static_cast<int64_t>(text.size())) return {};
  return utf16ToUtf8(
      std::u16string_view(text).substr(static_cast<size_t>(from), static_cast<size_t>(len)));
}

// Lists sessions that have a request, plus idle ones that block somebody, oldest start first. The
// work goes in passes: collect the blockers, filter, sort, then write the rows.
Reply sessions(const Call& c) {
  if (failing(c.state, "sessions")) return denied();
  const auto& a = scenarioOf(c.state);
  // A scenario that sets an empty list gets no sessions at all; the defaults apply only when the
  // list is unset. The kept pointers below point into this vector, so it must stay unchanged until
  // the rows are written.
  const std::vector<SimSession> all = a.sessions ? *a.sessions : defaultSessions(c.state.id.seed);
  // Collected over the full list before any filtering, so a session counts as a blocker even if
  // the one it blocks is dropped below. A blocking id of 0 means not blocked.
  std::set<int64_t> blockers;
  for (const SimSession& s : all)
    if (s.requestSessionId != 0 && s.blockingSessionId != 0) blockers.insert(s.blockingSessionId);
  std::vector<const SimSession*> kept;
  for (const SimSession& s : all) {
    const bool active = s.requestSessionId != 0;
    if (!active && !blockers.contains(s.sessionId)) continue;
    // An idle session has no request, so its request fields are blanked before the filters run. An
    // idle blocker whose waitType still says WAITFOR is therefore kept.
    const std::string status = active ? s.status : "";
    const std::string command = active ? s.command : "";
    const std::string wait = active ? s.waitType : "";
    // Applies to blockers too: an active background session is dropped even when another session
    // waits on it.
    if (status == "background" || command == "TASK MANAGER") continue;
    if (wait == "SP_SERVER_DIAGNOSTICS_SLEEP" || wait == "WAITFOR" ||
        wait == "BROKER_RECEIVE_WAITFOR")
      continue;
    kept.push_back(&s);
  }
  // A larger age means an earlier start. The sort is stable, so sessions of equal age keep their
  // order in the list.
  std::stable_sort(kept.begin(), kept.end(), [](const SimSession* x, const SimSession* y) {
    return x->startedSecondsAgo > y->startedSecondsAgo;  // oldest start first
  });
  ResultSet rs;
  rs.columns = {{"session_session_id", SqlType::SmallInt, 0},
                {"request_session_id", SqlType::SmallInt, 0},
                {"start_time", SqlType::DateTime, 0},
                {"run_time_seconds", SqlType::Int, 0},
                {"status", SqlType::NVarChar, 30},
                {"statement_text", SqlType::NVarChar, 0},
                {"database_name", SqlType::NVarChar, 128},
                {"blocking_session_id", SqlType::SmallInt, 0},
                {"wait_type", SqlType::NVarChar, 60},
                {"wait_time", SqlType::Int, 0},
                {"wait_resource", SqlType::NVarChar, 256},
                {"host_name", SqlType::NVarChar, 128},
                {"program_name", SqlType::NVarChar, 128},
                {"original_login_name", SqlType::NVarChar, 128},
                {"percent_complete", SqlType::Int, 0},
                {"command", SqlType::NVarChar, 32}};
  for (const SimSession* s : kept) {
    const bool active = s->requestSessionId != 0;
    const Time start = c.state.now.add(-std::chrono::seconds(s->startedSecondsAgo));
    // Cells follow the column order above. For an idle blocker the request cells are 0 or empty,
    // but start_time is still filled from startedSecondsAgo, as are the database, host, program
    // and login.
    rs.rows.push_back(
        {int64_t{s->sessionId}, active ? s->requestSessionId : int64_t{0},
         localTime(c.state, start), active ? s->startedSecondsAgo : int64_t{0},
         active ? s->status : std::string(),
         active ? cutStatement(s->batchText, s->statementStartOffset, s->statementEndOffset)
                : std::string(),
         s->database, active ? s->blockingSessionId : int64_t{0},
         active ? s->waitType : std::string(), active ? s->waitTimeMs : int64_t{0},
         active ? s->waitResource : std::string(), s->hostName, s->programName, s->loginName,
         active ? s->percentComplete : int64_t{0}, active ? s->command : std::string()});
  }
  return Reply::table(std::move(rs));
}

Reply xeSessions(const Call& c) {
  if (failing(c.state, "xe")) return denied();
  const auto& a = scenarioOf(c.state);
  const std::vector<SimXeSession> all = a.xeSessions ? *a.xeSessions : defaultXeSessions(c.state);
  ResultSet rs;
  rs.columns = {{"event_session_address", SqlType::VarBinary, 8},
                {"name", SqlType::NVarChar, 256},
                {"target_data", SqlType::NVarChar, 0}};
  // Each seed gets its own base address, 0x1000 apart. With a step of 0x200 per listed session,
  // eight fit before the range of the next seed begins.
  uint64_t address = 0x000001F2A4C08000ULL + c.state.id.seed * 0x1000;
  for (const SimXeSession& s : all) {
    // The comparison is case-sensitive. Sessions that fail it are skipped before an address is
    // assigned, so they leave no gap in the sequence.
    const bool named =
        s.name.starts_with("tolvane") || s.name == "ErrorSession" || s.name == "PermissionSession";
    if (!named) continue;
    Bytes addr(8);
    // Writes the address with the highest byte first: i = 0 shifts by 56 bits, i = 7 by none. With
    // seed 0 the bytes are 00 00 01 F2 A4 C0 80 00.
    for (int i = 0; i < 8; ++i) addr[i] = static_cast<uint8_t>(address >> (8 * (7 - i)));
    address += 0x200;
    std::string doc = s.targetData;
    // Half the document followed by unclosed elements and a bare ampersand cannot be well-formed
    // XML, even when targetData is empty.
    if (a.malformedXml) doc = doc.substr(0, doc.size() / 2) + "<data name=\"message\"><value>&";
    rs.rows.push_back({std::move(addr), s.name, std::move(doc)});
  }
  return Reply::table(std::move(rs));
}

Reply queryStats(const Call& c) {
  if (failing(c.state, "queryStats")) return denied();
  const auto& a = scenarioOf(c.state);
  const std::vector<SimQueryStat> all =
      a.queryStats ? *a.queryStats : defaultQueryStats(c.state.id.seed);
  ResultSet rs;
  rs.columns = {
      {"database_name", SqlType::NVarChar, 128},     {"object_name", SqlType::NVarChar, 128},
      {"statement", SqlType::NVarChar, 0},           {"creation_time", SqlType::DateTime, 0},
      {"last_execution_time", SqlType::DateTime, 0}, {"execution_count", SqlType::BigInt, 0},
      {"avg_worker_time", SqlType::BigInt, 0},       {"avg_logical_reads", SqlType::BigInt, 0}};
  // Rows go out in list order; nothing here sorts or limits them. Creation age is given in
  // minutes, last execution in seconds.
  for (const SimQueryStat& q : all) {
    rs.rows.push_back(
        {q.database, q.object, q.statement,
         localTime(c.state, c.state.now.add(-std::chrono::minutes(q.createdMinutesAgo))),
         localTime(c.state, c.state.now.add(-std::chrono::seconds(q.lastExecutionSecondsAgo))),
         q.executionCount, q.avgWorkerTimeMs, q.avgLogicalReads});
  }
  Reply r = Reply::table(std::move(rs));
  r.noCount = true;
  return r;
}

// Escapes a character by repeating it, so O'Brien with a quote as ch becomes O''Brien.
std::string doubled(std::string_view s, char ch) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == ch) out += c;
  }
  return out;
}

// EXEC sp_executesql N'USE [<name>]; <size query>'; -- the name with "]"
// doubled inside the brackets and every "'" doubled inside the literal.
Reply tableSizes(const Call& c) {
  const std::string_view sql = c.sql;
  static constexpr std::string_view kOpen = "N'USE [";
  const size_t open = sql.find(kOpen);
  if (open == std::string_view::npos) return Reply::fail({102, 1, 15, "Incorrect syntax."});
  std::string name;
  size_t i = open + kOpen.size();
  bool closed = false;
  // Undoes both layers of quoting in one pass. The doubled forms must be tested before the single
  // ones, or the first half of a pair would end the name. The text o''x]]y] yields the name o'x]y.
  while (i < sql.size()) {
    if (sql.substr(i, 2) == "''") {
      name += '\'';
      i += 2;
    } else if (sql[i] == '\'') {
      break;  // the literal ended inside the name
    } else if (sql.substr(i, 2) == "]]") {
      name += ']';
      i += 2;
    } else if (sql[i] == ']') {
      // Only an undoubled bracket ends the name properly. i moves past it, so the remainder starts
      // at the semicolon.
      closed = true;
      ++i;
      break;
    } else {
      name += sql[i++];
    }
  }
  // The rest of the batch must be the size query quoted as it is inside the literal, plus the
  // closing quote. i never passes the end of sql, so the substr below cannot throw.
  const std::string rest = "; " + doubled(activity::kTableSizeQuery, '\'') + "'";
  if (!closed || Registry::fingerprint(sql.substr(i)) != Registry::fingerprint(rest))
    return Reply::fail({50000, 1, 16, "simsql: unexpected table-size batch"});
  // Tested after parsing, so a malformed batch gets its own error even when the scenario makes
  // tables fail.
  if (failing(c.state, "tables")) return denied();
  const auto& a = scenarioOf(c.state);
  // A database listed with no tables answers with an empty result; only one that is not listed
  // gets the defaults.
  auto it = a.tables.find(name);
  const std::vector<SimTable> tables =
      it != a.tables.end() ? it->second : defaultTables(c.state.id.seed, name);
  ResultSet rs;
  rs.columns = {{"schema_name", SqlType::NVarChar, 128}, {"object_name", SqlType::NVarChar, 128},
                {"row_count", SqlType::BigInt, 0},       {"reserved_kb", SqlType::BigInt, 0},
                {"data_kb", SqlType::BigInt, 0},         {"index_kb", SqlType::BigInt, 0},
                {"unused_kb", SqlType::BigInt, 0}};
  for (const SimTable& t : tables)
    rs.rows.push_back({t.schema, t.name, t.rows, t.reservedKB, t.dataKB, t.indexKB, t.unusedKB});
  return Reply::table(std::move(rs));
}

}  // namespace

// Four statements are registered by their full text. The table-size batch contains a database
// name, so it is matched by prefix, which ends in the same N'USE [ that tableSizes searches for;
// change the two together.
void registerActivityHandlers(Registry& r) {
  r.add(diskio::kFileStatsQuery, fileStats);
  r.add(activity::kActiveSessionsQuery, sessions);
  r.add(activity::kXESessionsQuery, xeSessions);
  r.add(activity::kQueryStatsQuery, queryStats);
  r.addPrefix("EXEC sp_executesql N'USE [", tableSizes);
}

}  // namespace tolvane::simsql
