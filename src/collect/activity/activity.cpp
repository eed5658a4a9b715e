/*
 * Reads four views of a SQL Server instance and turns the rows into plain structs. Each reader
 * hands withLimit a body that runs the query on a detached thread, and gets back either the body's
 * result or an error value built by its onFailure function. Scan functions take columns by
 * position, so their order must match the select lists in statements.h; event documents go on
 * through parseRingBuffer and eventsOf. A bad row discards the whole session, event or table list,
 * while query statistics keep the rows before it. The readers use the limit passed to them and do
 * not consult limits().
 */
#include "collect/activity/activity.h"

#include <fmt/format.h>

#include <charconv>
#include <future>
#include <pugixml.hpp>
#include <thread>

#include "collect/activity/statements.h"
#include "db/db.h"

namespace tolvane::activity {
namespace {

// Runs `body` on a task of its own and waits at most `limit` for it. On
// time-out the task is left to finish on its own: it owns everything it
// uses (the handle is a shared_ptr copy).
template <typename T, typename F>
T withLimit(std::string_view view, Duration limit, F body, T (*onFailure)(Error)) {
  // The promise is shared because the task may set its value long after a time-out has ended this
  // call.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  try {
    // A detached thread is used since the future of std::async would block in its destructor until
    // the task ended, which would undo the limit. The view name is not captured: it is only a
    // string_view.
    std::thread([promise, onFailure, body = std::move(body)]() mutable {
      try {
        // An exception that left the thread function would end the process, so both handlers turn
        // it into an ordinary failure value.
        promise->set_value(body());
      } catch (const std::exception& e) {
        promise->set_value(onFailure(Error(e.what())));
      } catch (...) {
        promise->set_value(onFailure(Error("unknown fault")));
      }
    }).detach();
  } catch (const std::exception& e) {
    // std::thread throws when the system cannot start a thread; no task exists then, so there is
    // nothing to wait for.
    return onFailure(Error(fmt::format("{}: cannot start: {}", view, e.what())));
  }
  if (future.wait_for(limit) == std::future_status::timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // Whole seconds print as seconds and the rest as milliseconds: 15000 gives "15s", 1500 gives
    // "1500ms".
    const std::string text =
        ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
    return onFailure(Error(fmt::format("{}: no answer within {}", view, text)));
  }
  return future.get();
}

// Gives the Result readers an onFailure of the plain function type that withLimit expects. T is
// the value type inside the Result, not the Result itself.
template <typename T>
Result<T> failed(Error e) {
  return std::unexpected(std::move(e));
}

// Accepts a text only if all of it is one number. std::from_chars rejects a leading plus, so one
// is removed first, and it stops quietly at the first foreign character, so the end pointer is
// checked. "+7" gives 7; "", "7 ", "12ab" and values beyond 64 bits give nullopt.
std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Callers cannot tell an unreadable number from a real 0.
int64_t decimalOrZero(std::string_view s) { return parseDecimal(s).value_or(0); }

// The concatenated character data directly inside an element.
std::string textOf(const pugi::xml_node& n) {
  // One text can be spread over several nodes, for example when "]]>" is split between two CDATA
  // sections, so the pieces are joined. Text inside child elements is skipped.
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// A missing attribute or child yields an empty string, because pugixml's null handles can be
// queried without a check.
sqlRingBufferValue valueOf(const pugi::xml_node& n) {
  sqlRingBufferValue v;
  v.Name = n.attribute("name").value();
  v.Value = textOf(n.child("value"));
  v.Type.Name = n.child("type").attribute("name").value();
  return v;
}

// A NULL column becomes an empty text. On a read error out keeps its old value.
Status readText(const db::Row& row, size_t i, std::string& out) {
  std::optional<std::string> v;
  if (auto st = row.read(i, v); !st) return st;
  out = v.value_or(std::string());
  return {};
}

// NULL becomes 0, so a missing number and a stored 0 look alike afterwards.
Status readInt(const db::Row& row, size_t i, int64_t& out) {
  std::optional<int64_t> v;
  if (auto st = row.read(i, v); !st) return st;
  out = v.value_or(0);
  return {};
}

Status readTime(const db::Row& row, size_t i, Time& out) {
  std::optional<Time> v;
  if (auto st = row.read(i, v); !st) return st;
  out = v.value_or(Time());
  return {};
}

// The first column that fails stops the reading, and its error is returned; later fields keep
// their defaults. RunTimeText has no column here.
Status scanSession(const db::Row& row, ActiveSession& s) {
  Status st = readInt(row, 0, s.SessionSessionID);
  if (st) st = readInt(row, 1, s.RequestSessionID);
  if (st) st = readTime(row, 2, s.StartTime);
  if (st) st = readInt(row, 3, s.RunTimeSeconds);
  if (st) st = readText(row, 4, s.Status);
  if (st) st = readText(row, 5, s.StatementText);
  if (st) st = readText(row, 6, s.Database);
  if (st) st = readInt(row, 7, s.BlockingSessionID);
  if (st) st = readText(row, 8, s.WaitType);
  if (st) st = readInt(row, 9, s.WaitTime);
  if (st) st = readText(row, 10, s.WaitResource);
  if (st) st = readText(row, 11, s.HostName);
  if (st) st = readText(row, 12, s.AppName);
  if (st) st = readText(row, 13, s.LoginName);
  if (st) st = readInt(row, 14, s.PercentComplete);
  if (st) st = readText(row, 15, s.Command);
  return st;
}

Status scanQueryStats(const db::Row& row, queryStats& q) {
  Status st = readText(row, 0, q.Database);
  if (st) st = readText(row, 1, q.Object);
  if (st) st = readText(row, 2, q.Statement);
  if (st) st = readTime(row, 3, q.CreationTime);
  if (st) st = readTime(row, 4, q.LastExecutionTime);
  if (st) st = readInt(row, 5, q.ExecutionCount);
  if (st) st = readInt(row, 6, q.AvgWorkerTime);
  if (st) st = readInt(row, 7, q.AvgLogicalReads);
  // These need Statement and Object already read. They also run after a failed read, but the
  // caller drops such a row.
  q.StatementShort = shortForm(q.Statement, kStatementShortBytes);
  q.ObjectShort = shortForm(q.Object, kObjectShortBytes);
  return st;
}

Status scanTable(const db::Row& row, TableSize& t) {
  Status st = readText(row, 0, t.Schema);
  if (st) st = readText(row, 1, t.Name);
  if (st) st = readInt(row, 2, t.Rows);
  if (st) st = readInt(row, 3, t.ReservedKB);
  if (st) st = readInt(row, 4, t.DataKB);
  if (st) st = readInt(row, 5, t.IndexKB);
  if (st) st = readInt(row, 6, t.UnusedKB);
  return st;
}

// One pass over the input: inserted text is not scanned again, so doubling a character cannot
// loop.
std::string replaceAll(std::string_view s, char from, std::string_view to) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == from) {
      out += to;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Limits& limits() {
  static Limits l;
  return l;
}

// ---------------------------------------------------------------- mapping

Result<sqlRingBuffer> parseRingBuffer(std::string_view xml) {
  // The nodes point into doc, which dies with this call, so everything returned is copied into
  // strings.
  pugi::xml_document doc;
  const pugi::xml_parse_result res =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) {
    return fail(fmt::format("xml: {} at offset {}", res.description(), res.offset));
  }
  // Skips an XML declaration and finds the root element.
  const pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "RingBufferTarget") {
    return fail(
        fmt::format("xml: expected element type <RingBufferTarget> but have <{}>", root.name()));
  }
  sqlRingBuffer out;
  // A missing count leaves the default -2, but an unreadable one is an error, stricter than the
  // event values, which fall back to 0.
  if (const pugi::xml_attribute count = root.attribute("eventCount")) {
    auto v = parseDecimal(count.value());
    if (!v) return fail(fmt::format("xml: eventCount: invalid number \"{}\"", count.value()));
    out.EventCount = *v;
  }
  for (pugi::xml_node e = root.child("event"); e; e = e.next_sibling("event")) {
    sqlRingBufferEvent ev;
    ev.Name = e.attribute("name").value();
    if (const pugi::xml_attribute ts = e.attribute("timestamp")) {
      // A timestamp that is present but invalid rejects the whole document. A missing one stays
      // nullopt and becomes a default Time in eventsOf.
      ev.TimeStamp = parseRFC3339(ts.value());
      if (!ev.TimeStamp) return fail(fmt::format("xml: invalid timestamp \"{}\"", ts.value()));
    }
    for (pugi::xml_node d = e.child("data"); d; d = d.next_sibling("data"))
      ev.DataValues.push_back(valueOf(d));
    for (pugi::xml_node a = e.child("action"); a; a = a.next_sibling("action"))
      ev.ActionValues.push_back(valueOf(a));
    out.Events.push_back(std::move(ev));
  }
  return out;
}

// Names not listed here are ignored, and when a name repeats the last value wins, except for the
// error number.
std::vector<xEvent> eventsOf(const sqlRingBuffer& doc) {
  std::vector<xEvent> out;
  out.reserve(doc.Events.size());
  for (const sqlRingBufferEvent& e : doc.Events) {
    xEvent x;
    x.EventName = e.Name;
    x.TimeStamp = e.TimeStamp.value_or(Time());
    for (const sqlRingBufferData& d : e.DataValues) {
      if (d.Name == "error" || d.Name == "error_number") {
        // Both names feed one field, so a 0 must not overwrite a number already found: error 18456
        // and error_number 0 give 18456 in either order.
        if (const int64_t n = decimalOrZero(d.Value); n != 0) x.ErrorNumber = n;
      } else if (d.Name == "state") {
        x.State = decimalOrZero(d.Value);
      } else if (d.Name == "severity") {
        x.Severity = decimalOrZero(d.Value);
      } else if (d.Name == "message") {
        x.Message = d.Value;
      }
    }
    for (const sqlRingBufferAction& a : e.ActionValues) {
      if (a.Name == "sql_text") {
        x.SQLText = a.Value;
      } else if (a.Name == "username") {
        x.UserName = a.Value;
      } else if (a.Name == "database_id") {
        x.DatabaseID = decimalOrZero(a.Value);
      } else if (a.Name == "client_app_name") {
        x.AppName = a.Value;
      } else if (a.Name == "client_hostname") {
        x.HostName = a.Value;
      }
    }
    out.push_back(std::move(x));
  }
  return out;
}

// With 199 ASCII bytes, a 3-byte character and a limit of 200, s[200] is a continuation byte, so
// cut steps back to 199, the lead byte, and stops. The early return keeps s[cut] in range.
std::string leftUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t cut = maxBytes;
  // s[cut] is the first byte left out; when it continues a character, that
  // character started before the cut and is left out whole.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string shortForm(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return {};
  return leftUtf8(s, maxBytes);
}

std::string tableSizeBatch(std::string_view database) {
  // The bracket is doubled in the name alone, then quotes in the whole batch, query text included.
  // The name we]i'rd ends up as [we]]i''rd] inside the literal. USE lasts only for the
  // sp_executesql call, so the connection keeps its own database.
  const std::string batch =
      "USE [" + replaceAll(database, ']', "]]") + "]; " + std::string(kTableSizeQuery);
  return "EXEC sp_executesql N'" + replaceAll(batch, '\'', "''") + "';";
}

// ---------------------------------------------------------------- readers

Result<std::vector<ActiveSession>> readActiveSessions(std::shared_ptr<db::DB> db, Duration limit) {
  using R = Result<std::vector<ActiveSession>>;
  return withLimit<R>(
      "active sessions", limit,
      [db]() -> R {
        auto rows = db->query(kActiveSessionsQuery);
        if (!rows) return std::unexpected(rows.error());
        std::vector<ActiveSession> out;
        out.reserve(rows->size());
        for (const db::Row& row : *rows) {
          ActiveSession s;
          if (auto st = scanSession(row, s); !st) return std::unexpected(st.error());
          out.push_back(std::move(s));
        }
        return out;
      },
      &failed<std::vector<ActiveSession>>);
}

Result<std::vector<xEvent>> readXESessions(std::shared_ptr<db::DB> db, Duration limit) {
  using R = Result<std::vector<xEvent>>;
  return withLimit<R>(
      "extended events", limit,
      [db]() -> R {
        auto rows = db->query(kXESessionsQuery);
        if (!rows) return std::unexpected(rows.error());
        std::vector<xEvent> out;
        for (const db::Row& row : *rows) {
          xeSession s;
          std::optional<db::Bytes> address;
          Status st = row.read(0, address);
          if (st) st = readText(row, 1, s.Name);
          if (st) st = readText(row, 2, s.TargetData);
          if (!st) return std::unexpected(st.error());
          s.EventSessionAddress = address.value_or(db::Bytes());
          // NULL target data arrives as empty text, which does not parse, so one such row fails
          // the whole read.
          auto doc = parseRingBuffer(s.TargetData);
          if (!doc) return std::unexpected(doc.error());
          auto events = eventsOf(*doc);
          out.insert(out.end(), std::make_move_iterator(events.begin()),
                     std::make_move_iterator(events.end()));
        }
        return out;
      },
      &failed<std::vector<xEvent>>);
}

QueryStatsRead readQueryStats(std::shared_ptr<db::DB> db, Duration limit) {
  return withLimit<QueryStatsRead>(
      "query statistics", limit,
      [db]() {
        QueryStatsRead out;
        auto rows = db->query(kQueryStatsQuery);
        if (!rows) {
          out.err = rows.error();
          out.queryFailed = true;
          return out;
        }
        out.rows.reserve(rows->size());
        for (const db::Row& row : *rows) {
          queryStats q;
          if (auto st = scanQueryStats(row, q); !st) {
            // The rows before the bad one stay in out, and queryFailed stays false to tell this
            // from a failed statement.
            out.err = st.error();
            return out;
          }
          out.rows.push_back(std::move(q));
        }
        return out;
      },
      +[](Error e) {
        // Covers time-outs, a thread that did not start and exceptions. Rows the task had already
        // read are not returned.
        QueryStatsRead r;
        r.err = std::move(e);
        r.queryFailed = true;
        return r;
      });
}

TableSizesRead readTableSizes(std::shared_ptr<db::DB> db, std::string database, Duration limit) {
  // The batch is built before the thread starts, and the task owns the string.
  return withLimit<TableSizesRead>(
      "table sizes", limit,
      [db, batch = tableSizeBatch(database)]() {
        TableSizesRead out;
        auto rows = db->query(batch);
        if (!rows) {
          out.err = rows.error();
          return out;
        }
        out.tables.reserve(rows->size());
        for (const db::Row& row : *rows) {
          TableSize t;
          if (auto st = scanTable(row, t); !st) {
            // A partial list is dropped here, unlike in readQueryStats.
            out.tables.clear();
            out.err = st.error();
            out.scanFailed = true;
            return out;
          }
          out.tables.push_back(std::move(t));
        }
        return out;
      },
      +[](Error e) {
        TableSizesRead r;
        // scanFailed stays false, so a time-out counts as a failed query.
        r.err = std::move(e);
        return r;
      });
}

}  // namespace tolvane::activity
