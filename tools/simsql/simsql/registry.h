#pragma once
// Statement handlers of the simulated instance, looked up by fingerprint.
//
// A fingerprint is the statement with white space collapsed (and removed next
// to punctuation), ASCII case folded, trailing ";" dropped, and the driver's
// parameter markers @P1, @P2, ... written back as "?". Register a statement
// exactly as the monitor sends it (with `?` markers); any layout of the same
// text then matches.
//
// To add statements: write a registerXxx(Registry&) function in a new
// handlers_xxx.cpp, declare it below and call it from defaultRegistry() in
// registry.cpp. A handler gets a State snapshot (identity, start time, the
// simulated clock) and the parameter values, and returns a Reply.
//
// Thread safety: a Registry is filled before use and then only read.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "simsql/result.h"
#include "simsql/scenario.h"

namespace tolvane::simsql {

struct Call {
  const State& state;
  const std::vector<Cell>& params;  // `?` values in order
  std::string_view sql;             // the statement as received
};

using Handler = std::function<Reply(const Call&)>;

class Registry {
 public:
  void add(std::string_view statement, Handler handler);
  // A handler for every statement that begins with `prefix` (compared by
  // fingerprint), for statements that carry a name in their text. Exact
  // statements win; the handler checks the rest of the text itself.
  void addPrefix(std::string_view prefix, Handler handler);
  // nullptr when no handler matches.
  const Handler* find(std::string_view sql) const;
  // The same, for a statement already reduced by fingerprint().
  const Handler* findFingerprint(const std::string& fp) const;
  size_t size() const { return handlers_.size(); }

  static std::string fingerprint(std::string_view sql);

 private:
  std::unordered_map<std::string, Handler> handlers_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
};

// Every built-in statement.
const Registry& defaultRegistry();

void registerIdentityHandlers(Registry& r);  // identity, version, memory, install date
void registerCounterHandlers(Registry& r);   // CPU history, performance counters
void registerWaitHandlers(Registry& r);      // wait statistics
void registerActivityHandlers(Registry& r);  // file I/O, sessions, events, plans, tables
void registerDatabaseHandlers(Registry& r);  // databases, backups, snapshots, groups

// Helpers for handlers.
Timestamp localNow(const State& s);           // GETDATE()
Timestamp localTime(const State& s, Time t);  // an instant on the instance's clock

}  // namespace tolvane::simsql
