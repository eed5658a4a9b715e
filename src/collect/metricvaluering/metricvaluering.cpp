/*
 * Writes counter samples as compact JSON objects and reads them back. The ring's functions handle
 * the array and leave each element to MetricValue.
 */
#include "collect/metricvaluering/metricvaluering.h"

#include <nlohmann/json.hpp>

#include "collect/ring_json.h"

namespace tolvane::metricvaluering {

void MetricValue::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.field("event_time", EventTime);
  // Zero and false values are left out. fromJson starts from a sample whose members already hold
  // those defaults.
  if (Value != 0) w.field("value", Value);
  if (AggregateValue != 0) w.field("aggregate_value", AggregateValue);
  if (DeltaDuration.count() != 0) w.field("delta_duration", DeltaDuration);
  if (PolledValue) w.field("polled_value", PolledValue);
  if (ValuePerSecond != 0) w.field("value_per_second", ValuePerSecond);
  w.endObject();
}

Result<MetricValue> MetricValue::fromJson(const nlohmann::json& j) {
  MetricValue m;
  if (!j.is_object()) return fail("metricvalue: not an object");
  Status st;
  if (st = json::get(j, "event_time", m.EventTime); !st) return fail(st.error());
  if (st = json::get(j, "value", m.Value); !st) return fail(st.error());
  if (st = json::get(j, "aggregate_value", m.AggregateValue); !st) return fail(st.error());
  if (st = json::get(j, "delta_duration", m.DeltaDuration); !st) return fail(st.error());
  if (st = json::get(j, "polled_value", m.PolledValue); !st) return fail(st.error());
  if (st = json::get(j, "value_per_second", m.ValuePerSecond); !st) return fail(st.error());
  return m;
}

void MetricValueRing::writeJson(JsonWriter& w) const {
  const auto values = Values();
  if (values.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& v : values) v->writeJson(w);
  w.endArray();
}

Result<std::string> MetricValueRing::MarshalJSON() const { return marshalRing(*this); }

Status MetricValueRing::fromJson(const nlohmann::json& j) {
  // Null is what writeJson produces for an empty ring, so it adds nothing and is no error.
  if (j.is_null()) return {};
  if (!j.is_array()) return fail("metricvaluering: not an array");
  // The samples are collected first, so a bad element returns before anything is enqueued and the
  // ring stays unchanged.
  std::vector<MetricValue> values;
  values.reserve(j.size());
  for (const auto& e : j) {
    auto v = MetricValue::fromJson(e);
    if (!v) return fail(v.error());
    values.push_back(*v);
  }
  // Enqueuing adds to what the ring already holds, so replacing its contents takes a fresh ring,
  // as Metric::readJson uses.
  for (const auto& v : values) Enqueue(v);
  return {};
}

Status MetricValueRing::UnmarshalJSON(std::string_view text) { return unmarshalRing(*this, text); }

}  // namespace tolvane::metricvaluering
