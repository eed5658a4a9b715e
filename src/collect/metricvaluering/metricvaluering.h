#pragma once
// History of one performance counter: a ring of the last 60 samples. Its
// JSON form is the array of the samples oldest first (null when empty);
// reading it back re-enqueues them into a fresh ring.
//
// Not thread-safe: guarded by the owning server holder's lock.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "collect/ring_base.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace tolvane::metricvaluering {

// The fixed capacity of every counter ring.
inline constexpr int kCapacity = 60;

// One counter sample. Immutable once enqueued.
struct MetricValue {
  Time EventTime;
  int64_t Value = 0;
  int64_t AggregateValue = 0;
  Duration DeltaDuration{0};
  bool PolledValue = false;
  int64_t ValuePerSecond = 0;

  void writeJson(JsonWriter& w) const;
  static Result<MetricValue> fromJson(const nlohmann::json& j);
  friend bool operator==(const MetricValue&, const MetricValue&) = default;
};

class MetricValueRing : public RingBase<MetricValue> {
 public:
  MetricValueRing() : RingBase(&kCapacityVar) {}

  std::vector<Ptr> Values() const {
    return valuesIf([](const MetricValue&) { return true; });
  }
  // The newest element, or null when empty.
  Ptr GetLastValue() const { return newest(); }

  // [ {...}, ... ] oldest first, or null when empty.
  void writeJson(JsonWriter& w) const;
  Result<std::string> MarshalJSON() const;
  // Enqueues the stored samples in order (a longer array keeps its newest
  // 60). On failure ("unmarshall: ...") the ring keeps its previous state.
  Status UnmarshalJSON(std::string_view text);
  Status fromJson(const nlohmann::json& j);

 private:
  static inline const int kCapacityVar = kCapacity;
};

}  // namespace tolvane::metricvaluering
