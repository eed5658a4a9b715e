// Memory of one server's wait history: a wait ring filled with 60 snapshots
// of 400 wait types (names 20 to 40 characters, like the real ones). Prints
// the heap the ring holds, measured by the allocator, and the ring's own
// estimate; the last line is "bytes_per_server=N".

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "collect/waits/ring_waits.h"

namespace {

using tolvane::Time;
using tolvane::Wait;
using tolvane::WaitRing;
using tolvane::Waits;

// A single reading also counts whatever else the process has allocated, so only the difference
// between two readings says anything about a ring.
size_t heapInUse() { return mallinfo2().uordblks; }

// Cycles through the prefixes fastest and the words every ten names, then appends i to tell the
// names apart: i = 23 gives "QDS_PERSIST_TASK_WAIT_23".
std::vector<std::string> waitTypeNames(int n) {
  static const char* kPrefixes[] = {
      "PREEMPTIVE_OS_",  "PAGEIOLATCH_",         "HADR_SYNC_",     "QDS_PERSIST_TASK_",
      "XE_DISPATCHER_",  "BROKER_TRANSMISSION_", "SOS_SCHEDULER_", "LCK_M_RANGE_",
      "PREEMPTIVE_COM_", "SQLTRACE_INCREMENTAL_"};
  static const char* kWords[] = {
      "GETFILEATTRIBUTES", "QUERYREGISTRY", "WAIT",  "COMPLETION", "MUTEX",
      "SEMAPHORE",         "FLUSH",         "SLEEP", "QUEUE",      "EVENT"};
  std::vector<std::string> names;
  for (int i = 0; static_cast<int>(names.size()) < n; ++i) {
    std::string s = kPrefixes[i % 10];
    s += kWords[(i / 10) % 10];
    s += "_" + std::to_string(i);
    while (s.size() < 20) s += "_X";
    // The cut can remove digits of i: 109 builds 42 characters and keeps only "_1" of its number.
    // The 400 names asked for here stay distinct, but 1009 would be cut to the same text as 109.
    if (s.size() > 40) s.resize(40);
    names.push_back(s);
  }
  return names;
}

// The last of the 60 snapshots lies 59 minutes after start, so main passes now minus 59 minutes to
// end the history at the present.
WaitRing fill(const std::vector<std::string>& names, Time start) {
  static const char* kGroups[] = {
      "Other", "Preemptive", "Disk IO",  "Lock",     "Broker",           "PageLatch",
      "Latch", "Backup",     "CPU Wait", "WriteLog", "Async Network IO", "Thread Pool"};
  WaitRing ring;
  for (int snap = 0; snap < 60; ++snap) {
    Waits w;
    w.EventTime = start.add(std::chrono::minutes(snap));
    w.Duration = std::chrono::seconds(60);
    w.Waits.reserve(100);  // as the poll step does; it grows from there
    for (size_t i = 0; i < names.size(); ++i) {
      const auto k = static_cast<int64_t>(i);
      // Figures differ by type and by snapshot: k = 2 in snapshot 3 gets 1,018,838 and 32.
      w.Waits.set(Wait{names[i], 1'000'000 + k * 7919 + snap * 1000, 0, snap * 10 + k % 13, 0});
    }
    for (const char* g : kGroups) w.WaitSummary.add(g, 1000 + snap);
    ring.Enqueue(std::move(w));
  }
  return ring;
}

}  // namespace

int main() {
  const auto names = waitTypeNames(400);
  const Time start = Time::now().add(-std::chrono::minutes(59));

  // Read after the name list is built, so the list's own strings stay out of the first ring's
  // figure.
  const size_t before = heapInUse();
  auto t0 = std::chrono::steady_clock::now();
  WaitRing first = fill(names, start);
  auto t1 = std::chrono::steady_clock::now();
  const size_t afterFirst = heapInUse();
  // Uses the same names as the first ring, so the shared pool already holds them and the growth is
  // what one more server adds.
  WaitRing second = fill(names, start);
  const size_t afterSecond = heapInUse();

  const size_t firstBytes = afterFirst - before;
  const size_t secondBytes = afterSecond - afterFirst;
  // Serialised only after the last heap reading, which keeps the JSON text out of both sizes. The
  // printed time covers the second call alone, from t2 to t3.
  auto json = first.MarshalJSON();
  auto t2 = std::chrono::steady_clock::now();
  auto json2 = first.MarshalJSON();
  auto t3 = std::chrono::steady_clock::now();

  std::printf("snapshots=%d wait_types=%zu\n", first.Len(), first.GetNewest().first->Waits.size());
  std::printf("name_pool_entries=%zu name_pool_bytes=%zu\n", tolvane::WaitName::poolSize(),
              tolvane::WaitName::poolBytes());
  std::printf("first_server_heap_bytes=%zu (includes the shared name pool)\n", firstBytes);
  std::printf("next_server_heap_bytes=%zu\n", secondBytes);
  std::printf("ring_estimate_bytes=%zu\n", first.memoryBytes());
  std::printf("fill_ms=%.2f raw_json_bytes=%zu raw_json_ms=%.2f\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), json ? json->size() : 0,
              std::chrono::duration<double, std::milli>(t3 - t2).count());
  (void)json2;
  (void)second;
  std::printf("bytes_per_server=%zu\n", firstBytes);
  return 0;
}
