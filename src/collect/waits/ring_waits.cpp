#include "collect/waits/ring_waits.h"

#include "collect/ring_json.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_set>

namespace tolvane {
namespace {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Process-wide pool of names. Node-based, so element addresses never move.
struct NamePool {
  std::shared_mutex mu;
  std::unordered_set<std::string, StringHash, std::equal_to<>> names;
  size_t bytes = 0;
};

NamePool& pool() {
  static NamePool* p = new NamePool();  // never destroyed: names outlive every record
  return *p;
}

const std::string* intern(std::string_view text) {
  auto& p = pool();
  {
    std::shared_lock lock(p.mu);
    auto it = p.names.find(text);
    if (it != p.names.end()) return &*it;
  }
  std::unique_lock lock(p.mu);
  auto [it, inserted] = p.names.emplace(text);
  if (inserted) {
    // Node (string + hash link) plus the text's own buffer when not inline.
    p.bytes +=
        sizeof(std::string) + 2 * sizeof(void*) + (it->capacity() > 15 ? it->capacity() + 1 : 0);
  }
  return &*it;
}

// The first entry whose name is not below `key`, in a vector sorted by name.
template <typename Entries>
auto lowerByName(Entries& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const auto& e, std::string_view k) { return e.name.view() < k; });
}

const std::string* emptyName() {
  static const std::string* e = intern("");
  return e;
}

}  // namespace

WaitName::WaitName() : p_(emptyName()) {}
WaitName::WaitName(std::string_view text) : p_(intern(text)) {}

size_t WaitName::poolSize() {
  auto& p = pool();
  std::shared_lock lock(p.mu);
  return p.names.size();
}

size_t WaitName::poolBytes() {
  auto& p = pool();
  std::shared_lock lock(p.mu);
  return p.bytes + p.names.bucket_count() * sizeof(void*);
}

// ---- Wait

bool operator==(const struct Wait& a, const struct Wait& b) {
  return a.Wait == b.Wait && a.WaitTime == b.WaitTime && a.SignalWaitTime == b.SignalWaitTime &&
         a.WaitTimeDelta == b.WaitTimeDelta && a.SignalWaitTimeDelta == b.SignalWaitTimeDelta;
}

void writeJson(JsonWriter& w, const struct Wait& v) {
  w.beginObject();
  w.field("wait", v.Wait.view());
  if (v.WaitTime != 0) w.field("wait_time", v.WaitTime);
  if (v.SignalWaitTime != 0) w.field("signal_wait_time", v.SignalWaitTime);
  if (v.WaitTimeDelta != 0) w.field("wait_time_delta", v.WaitTimeDelta);
  if (v.SignalWaitTimeDelta != 0) w.field("signal_wait_time_delta", v.SignalWaitTimeDelta);
  w.endObject();
}

Result<struct Wait> waitFromJson(const nlohmann::json& j) {
  struct Wait v;
  if (!j.is_object()) return fail("wait: not an object");
  std::string name;
  Status st;
  if (st = json::get(j, "wait", name); !st) return fail(st.error());
  v.Wait = WaitName(name);
  if (st = json::get(j, "wait_time", v.WaitTime); !st) return fail(st.error());
  if (st = json::get(j, "signal_wait_time", v.SignalWaitTime); !st) return fail(st.error());
  if (st = json::get(j, "wait_time_delta", v.WaitTimeDelta); !st) return fail(st.error());
  if (st = json::get(j, "signal_wait_time_delta", v.SignalWaitTimeDelta); !st) {
    return fail(st.error());
  }
  return v;
}

// ---- WaitList

void WaitList::clear() {
  entries_.clear();
  extras_.clear();
}

long WaitList::indexOf(std::string_view key) const {
  auto it = lowerByName(entries_, key);
  if (it == entries_.end() || it->name.view() != key) return -1;
  return it - entries_.begin();
}

const WaitList::Extra* WaitList::extraOf(WaitName key) const {
  for (const auto& x : extras_) {
    if (x.key == key) return &x;
  }
  return nullptr;
}

std::optional<struct Wait> WaitList::find(std::string_view key) const {
  const long i = indexOf(key);
  if (i < 0) return std::nullopt;
  return at(static_cast<size_t>(i));
}

struct Wait WaitList::at(size_t i) const {
  const Entry& e = entries_[i];
  struct Wait w;
  w.Wait = e.name;
  w.WaitTime = e.waitTime;
  w.WaitTimeDelta = e.waitTimeDelta;
  if (!extras_.empty()) {
    if (const Extra* x = extraOf(e.name)) {
      w.Wait = x->wait;
      w.SignalWaitTime = x->signalWaitTime;
      w.SignalWaitTimeDelta = x->signalWaitTimeDelta;
    }
  }
  return w;
}

void WaitList::set(WaitName key, const struct Wait& w) {
  auto it = lowerByName(entries_, key.view());
  const Entry e{key, w.WaitTime, w.WaitTimeDelta};
  if (it != entries_.end() && it->name == key) {
    *it = e;
  } else {
    entries_.insert(it, e);
  }
  std::erase_if(extras_, [&](const Extra& x) { return x.key == key; });
  if (w.SignalWaitTime != 0 || w.SignalWaitTimeDelta != 0 || !(w.Wait == key)) {
    extras_.push_back(Extra{key, w.Wait, w.SignalWaitTime, w.SignalWaitTimeDelta});
  }
}

size_t WaitList::memoryBytes() const {
  return entries_.capacity() * sizeof(Entry) + extras_.capacity() * sizeof(Extra);
}

void WaitList::shrink_to_fit() {
  entries_.shrink_to_fit();
  extras_.shrink_to_fit();
}

bool operator==(const WaitList& a, const WaitList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a.entries_[i].name == b.entries_[i].name) || !(a.at(i) == b.at(i))) return false;
  }
  return true;
}

// ---- WaitSummaryMap

std::optional<int64_t> WaitSummaryMap::find(std::string_view name) const {
  auto it = lowerByName(entries_, name);
  if (it == entries_.end() || it->name.view() != name) return std::nullopt;
  return it->value;
}

void WaitSummaryMap::set(WaitName name, int64_t value) {
  auto it = lowerByName(entries_, name.view());
  if (it != entries_.end() && it->name == name) {
    it->value = value;
  } else {
    entries_.insert(it, Entry{name, value});
  }
}

void WaitSummaryMap::add(WaitName name, int64_t value) {
  auto it = lowerByName(entries_, name.view());
  if (it != entries_.end() && it->name == name) {
    it->value += value;
  } else {
    entries_.insert(it, Entry{name, value});
  }
}

// ---- Waits

void Waits::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.field("event_time", EventTime);
  w.key("waits");
  w.beginObject();
  for (size_t i = 0; i < Waits.size(); ++i) {
    w.key(Waits.keyAt(i));
    tolvane::writeJson(w, Waits.at(i));
  }
  w.endObject();
  w.key("wait_summary");
  w.beginObject();
  for (const auto& e : WaitSummary) w.field(e.name.view(), e.value);
  w.endObject();
  w.field("duration", Duration);
  w.endObject();
}

Status Waits::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("waits: not an object");
  Time eventTime;
  tolvane::Duration duration{0};
  WaitList list;
  WaitSummaryMap summary;
  if (auto st = json::get(j, "event_time", eventTime); !st) return st;
  if (auto st = json::get(j, "duration", duration); !st) return st;
  if (const auto* m = json::find(j, "waits"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return fail("waits: \"waits\" is not an object");
    list.reserve(m->size());
    for (auto it = m->begin(); it != m->end(); ++it) {
      auto v = waitFromJson(it.value());
      if (!v) return fail(wrap("waits", v.error()));
      list.set(WaitName(it.key()), *v);
    }
  }
  if (const auto* m = json::find(j, "wait_summary"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return fail("waits: \"wait_summary\" is not an object");
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it.value().is_number_integer()) return fail("waits: wait_summary value not an integer");
      summary.set(WaitName(it.key()), it.value().get<int64_t>());
    }
  }
  list.shrink_to_fit();
  summary.shrink_to_fit();
  EventTime = eventTime;
  Waits = std::move(list);
  WaitSummary = std::move(summary);
  Duration = duration;
  return {};
}

size_t Waits::memoryBytes() const {
  return sizeof(struct Waits) + Waits.memoryBytes() + WaitSummary.memoryBytes();
}

bool operator==(const struct Waits& a, const struct Waits& b) {
  return a.EventTime == b.EventTime && a.Waits == b.Waits && a.WaitSummary == b.WaitSummary &&
         a.Duration == b.Duration;
}

// ---- WaitRing

std::vector<WaitRing::Ptr> WaitRing::ValuesAt(Time now) const {
  const Time cutoff = now.add(-DefaultDuration);
  return valuesIf([&](const struct Waits& w) { return w.EventTime.after(cutoff); });
}

Result<SortedMapInt64> WaitRing::GetTopGroupsAt(Time now) const {
  // Summed by pooled name (a pointer comparison): snapshots mostly list the
  // same groups in the same order, so the entry at the same position is
  // tried first. The chart endpoint calls this on every request.
  struct Total {
    WaitName name;
    int64_t value;
  };
  std::vector<Total> totals;
  for (const auto& snap : ValuesAt(now)) {
    size_t pos = 0;
    for (const auto& e : snap->WaitSummary) {
      const size_t hint = pos++;
      if (e.value <= 0) continue;
      Total* t = nullptr;
      if (hint < totals.size() && totals[hint].name == e.name) {
        t = &totals[hint];
      } else {
        for (auto& c : totals) {
          if (c.name == e.name) {
            t = &c;
            break;
          }
        }
      }
      if (t) {
        t->value += e.value;
      } else {
        totals.push_back({e.name, e.value});
      }
    }
  }
  // Larger total first; equal totals by name, byte-wise smaller first.
  std::sort(totals.begin(), totals.end(), [](const Total& a, const Total& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.name.view() < b.name.view();
  });
  SortedMapInt64 out;
  out.SortedKeys.reserve(totals.size());
  for (const auto& t : totals) {
    out.BaseMap.emplace(t.name.str(), t.value);
    out.SortedKeys.push_back(t.name.str());
  }
  return out;
}

void WaitRing::writeJson(JsonWriter& w) const { writeRawRing(w, *this); }

Result<std::string> WaitRing::MarshalJSON() const { return marshalRing(*this); }

Result<std::string> WaitRing::MarshalJSONIndent() const { return marshalRing(*this, "    "); }

Status WaitRing::fromJson(const nlohmann::json& j) {
  return readRawRing(*this, j, "waitring", [](const nlohmann::json& e) -> Result<Ptr> {
    auto snap = std::make_shared<struct Waits>();
    if (auto st = snap->readJson(e); !st) return fail(st.error());
    return Ptr(std::move(snap));
  });
}

Status WaitRing::UnmarshalJSON(std::string_view text) { return unmarshalRing(*this, text); }

size_t WaitRing::memoryBytes() const {
  // Slot list, plus per snapshot its record and the shared control block
  // (make_shared puts both in one allocation).
  size_t n = buff().capacity() * sizeof(Ptr);
  for (const auto& p : buff()) {
    if (p) n += p->memoryBytes() + 2 * sizeof(long);
  }
  return n;
}

}  // namespace tolvane
