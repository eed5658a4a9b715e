#pragma once
// A named counter series of a server record (`SqlServer::Metrics`): whether
// the counter only grows, and its last 60 samples. Guarded by the owning
// server holder's lock.

#include <nlohmann/json_fwd.hpp>

#include "collect/metricvaluering/metricvaluering.h"
#include "util/error.h"
#include "util/json.h"

namespace tolvane {

struct Metric {
  bool Accumulating = false;
  metricvaluering::MetricValueRing V2;

  // {"accumulating":true,"v_2":[...]|null}; "accumulating" left out when
  // false.
  void writeJson(JsonWriter& w) const;
  Status readJson(const nlohmann::json& j);
  friend bool operator==(const Metric& a, const Metric& b) {
    return a.Accumulating == b.Accumulating && a.V2 == b.V2;
  }
};

}  // namespace tolvane
