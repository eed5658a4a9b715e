/*
 * Converts a counter series to and from JSON.
 */
#include "collect/metric.h"

#include <nlohmann/json.hpp>

namespace tolvane {

void Metric::writeJson(JsonWriter& w) const {
  w.beginObject();
  if (Accumulating) w.field("accumulating", Accumulating);
  w.key("v_2");
  V2.writeJson(w);
  w.endObject();
}

Status Metric::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("metric: not an object");
  bool acc = false;
  if (auto st = json::get(j, "accumulating", acc); !st) return st;
  metricvaluering::MetricValueRing ring;
  if (const auto* v = json::find(j, "v_2"); v != nullptr) {
    if (auto st = ring.fromJson(*v); !st) return fail(wrap("unmarshall", st.error()));
  }
  // The members change only once everything has parsed, so a failure leaves the metric as it was.
  // Without "v_2" the old samples are replaced by an empty ring.
  Accumulating = acc;
  V2 = std::move(ring);
  return {};
}

}  // namespace tolvane
