/*
 * Holds the calculations of a poll, which work on values already read and take the current time as
 * an argument. They turn raw counter readings and wait totals into differences against the
 * previous sample or snapshot, and add new CPU samples to their ring.
 */
#include <algorithm>
#include <charconv>
#include <vector>

#include "collect/poll/steps.h"
#include "collect/wait_mapping.h"

namespace tolvane::poll {

// Text without a dot is taken whole, and anything but a complete number gives 0. "15.0.2000.5"
// gives 15.
int majorVersionOf(std::string_view productVersion) {
  std::string_view head = productVersion.substr(0, productVersion.find('.'));
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  int v = 0;
  auto [ptr, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  if (head.empty() || ec != std::errc() || ptr != head.data() + head.size()) return 0;
  return v;
}

void mergeCPU(cpuring::Ring& ring, const std::vector<cpuring::CPU>& samples) {
  auto [newest, any] = ring.GetNewest();
  // Fixed before the loop, so samples are compared with the ring's earlier newest entry and not
  // with each other. Those at most one second later count as already stored.
  const std::optional<Time> last = any ? std::optional<Time>(newest->At) : std::nullopt;
  for (const auto& s : samples) {
    if (!last || s.At.sub(*last) > std::chrono::seconds(1)) ring.Enqueue(s);
  }
}

void prefillPlaceholders(Metric& metric, Time now) {
  // Runs from 60 minutes ago to 1 minute ago, because the ring expects the oldest first. The
  // samples keep PolledValue false.
  for (int m = 60; m >= 1; --m) {
    metricvaluering::MetricValue v;
    v.EventTime = now.add(-std::chrono::minutes(m));
    metric.V2.Enqueue(v);
  }
}

metricvaluering::MetricValue nextSample(const Metric& metric, bool accumulating, int64_t aggregate,
                                        bool reset, Time now) {
  metricvaluering::MetricValue s;
  s.EventTime = now;
  s.AggregateValue = aggregate;
  s.PolledValue = true;
  auto prev = metric.V2.GetLastValue();
  const Time prevTime = prev ? prev->EventTime : Time();
  s.DeltaDuration = prev ? now.sub(prevTime) : Duration(0);
  if (!accumulating) {
    s.Value = aggregate;
    return s;
  }
  // A difference needs a non-zero, smaller previous total and no reset. Otherwise the value is 0,
  // and the new total serves as the base for the next sample.
  if (prev && prev->AggregateValue != 0 && prev->AggregateValue < aggregate && !reset) {
    s.Value = aggregate - prev->AggregateValue;
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(s.DeltaDuration).count();
    if (s.Value != 0 && s.DeltaDuration.count() != 0 && secs >= 1) {
      // Integer division over whole seconds: a rise from 1,000 to 1,600 in 60 seconds gives 10.
      s.ValuePerSecond = s.Value / secs;
    } else {
      s.PolledValue = false;
      s.ValuePerSecond = 0;
    }
    return s;
  }
  s.Value = 0;
  s.ValuePerSecond = 0;
  return s;
}

struct Waits buildWaitSnapshot(const struct Waits* prev, const std::vector<WaitRow>& rows,
                               bool reset, Time now) {
  struct Waits w;
  w.EventTime = now;
  if (prev) w.Duration = now.sub(prev->EventTime);
  const double secs = std::chrono::duration<double>(w.Duration).count();
  const bool deltas = prev && w.Duration.count() != 0 && !reset;
  // The rows in name order (a stable sort: of two rows of one name the
  // later counts, as with set()), walked beside the previous snapshot's
  // list: a name it has is taken from it, with no search and no pool look-up.
  std::vector<const WaitRow*> order;
  order.reserve(rows.size());
  for (const WaitRow& r : rows) order.push_back(&r);
  auto byName = [](const WaitRow* a, const WaitRow* b) { return a->first < b->first; };
  if (!std::is_sorted(order.begin(), order.end(), byName))
    std::stable_sort(order.begin(), order.end(), byName);
  const WaitList* before = prev ? &prev->Waits : nullptr;
  const size_t known = before ? before->size() : 0;
  // Moves only forward, as both lists are in name order. It stays on an equal name, so a duplicate
  // row still finds its match.
  size_t j = 0;
  w.Waits.reserve(rows.size());
  for (const WaitRow* r : order) {
    const auto& [name, ms] = *r;
    while (j < known && before->keyAt(j) < name) ++j;
    const bool seen = j < known && before->keyAt(j) == name;
    struct Wait x;
    x.Wait = seen ? before->nameAt(j) : WaitName(name);
    x.WaitTime = ms;
    if (deltas && seen) {
      const int64_t diff = ms - before->at(j).WaitTime;
      // Scaled to a minute: 500 ms more over 30 seconds give 1,000.
      if (diff > 0) x.WaitTimeDelta = static_cast<int64_t>(static_cast<double>(diff) / secs * 60);
    }
    w.Waits.append(x);
  }
  SetWaitGroups(w);
  w.compact();
  return w;
}

}  // namespace tolvane::poll
