#pragma once
// CPU history of one server: a ring of per-minute CPU samples read from the
// instance's scheduler monitor. Its JSON form is the raw ring ("buffer",
// "head", "tail"), the form of the server record's `cpu_usage` key.
//
// Not thread-safe: guarded by the owning server holder's lock.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "collect/ring_base.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace tolvane::cpuring {

// Capacity of a ring initialised from now on.
inline int defaultCapacity = 60;

// One CPU sample. Immutable once enqueued.
struct CPU {
  Time At;        // when the scheduler monitor recorded it
  int SQL = 0;    // percent of machine CPU used by the engine
  int Other = 0;  // percent used by everything else

  // "<time>: sql: <n> other: <n>".
  std::string String() const;
  void writeJson(JsonWriter& w) const;
  static Result<CPU> fromJson(const nlohmann::json& j);
  friend bool operator==(const CPU&, const CPU&) = default;
};

class Ring : public RingBase<CPU> {
 public:
  Ring() : RingBase(&defaultCapacity) {}

  // Elements oldest first; empty when the ring is empty.
  std::vector<Ptr> Values() const {
    return valuesIf([](const CPU&) { return true; });
  }
  // The newest element and true; null and false when empty.
  std::pair<Ptr, bool> GetNewest() const {
    auto p = newest();
    return {p, p != nullptr};
  }

  // {"buffer":[...|null],"head":h,"tail":t}
  void writeJson(JsonWriter& w) const;
  Result<std::string> MarshalJSON() const;
  // Replaces the state with the stored one; on failure ("unmarshall: ...")
  // the ring keeps its previous state.
  Status UnmarshalJSON(std::string_view text);
  Status fromJson(const nlohmann::json& j);
};

// Go-style default time text: "2006-01-02 15:04:05.999999999 -0700 MST" in
// the local zone.
std::string timeDefaultString(Time t);

}  // namespace tolvane::cpuring
