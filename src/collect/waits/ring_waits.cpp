/*
 * Keeps wait snapshots in little memory and converts them to and from JSON. Names are interned in
 * a process-wide pool, so equal names share one address and their JSON form is made once. A wait
 * list is built as entries sorted by name, then packed into a shared name list plus two byte
 * columns holding distances from a base value; changing a packed list unpacks it first. The ring
 * packs a snapshot when it is queued, and the top groups are summed from the stored summaries of
 * recent snapshots. Both pools have their own locks, while lists and snapshots take none
 * themselves.
 */
#include "collect/waits/ring_waits.h"

#include "collect/ring_json.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

namespace tolvane {
namespace {

// Pooled names, found by their text.
struct PooledHash {
  using is_transparent = void;
  // Both overloads must hash the same text alike, or a lookup by plain text would miss the pooled
  // record. The transparent tag lets that lookup run without building a record.
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  size_t operator()(const WaitName::Pooled& p) const { return (*this)(p.text); }
};
struct PooledEq {
  using is_transparent = void;
  static std::string_view text(std::string_view s) { return s; }
  static std::string_view text(const WaitName::Pooled& p) { return p.text; }
  bool operator()(const auto& a, const auto& b) const { return text(a) == text(b); }
};

// Process-wide pool of names. Node-based, so element addresses never move.
struct NamePool {
  std::shared_mutex mu;
  std::unordered_set<WaitName::Pooled, PooledHash, PooledEq> names;
  // Running total changed only under the exclusive lock. It leaves out the bucket array, which
  // poolBytes adds.
  size_t bytes = 0;
};

NamePool& pool() {
  static NamePool* p = new NamePool();  // never destroyed: names outlive every record
  return *p;
}

// Heap bytes of a text beyond its inline buffer.
size_t heapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Returns the one record for a text, adding it on first use. The address serves as the name's
// identity, so a text must never get two records.
const WaitName::Pooled* intern(std::string_view text) {
  auto& p = pool();
  {
    std::shared_lock lock(p.mu);
    auto it = p.names.find(text);
    if (it != p.names.end()) return &*it;
  }
  std::unique_lock lock(p.mu);
  // Searched again because another thread may have added the text between the release of the
  // shared lock and this one.
  if (auto it = p.names.find(text); it != p.names.end()) return &*it;
  WaitName::Pooled made{std::string(text), {}};
  // The quoted and escaped form is stored with the name, so writers can emit it without escaping
  // it again.
  appendJsonString(made.json, text);
  auto it = p.names.insert(std::move(made)).first;
  // Node (two strings + hash link) plus the texts' own buffers.
  p.bytes +=
      sizeof(WaitName::Pooled) + 2 * sizeof(void*) + heapBytes(it->text) + heapBytes(it->json);
  return &*it;
}

// The first entry whose name is not below `key`, in a vector sorted by name.
template <typename Entries>
auto lowerByName(Entries& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const auto& e, std::string_view k) { return e.name.view() < k; });
}

// The static spares default-constructed names a pool lookup, and its lock, after the first call.
const WaitName::Pooled* emptyName() {
  static const WaitName::Pooled* e = intern("");
  return e;
}

// Process-wide registry of packed lists' name lists, so that lists of the
// same names share one. Holds weak references: a name list lives as long as
// a list uses it.
struct NameListPool {
  using NameList = std::vector<WaitName>;
  std::mutex mu;
  std::unordered_multimap<size_t, std::weak_ptr<const NameList>> lists;
  // Number of registered lists at which expired references are next cleared out.
  size_t sweepAt = 256;
};

NameListPool& namePool() {
  static NameListPool* p = new NameListPool();  // never destroyed, like the names
  return *p;
}

// Mixes the addresses of the pooled names in order, so the value holds only within this process
// and the same names in another order normally hash differently. Callers still compare the lists,
// since different lists can share a hash.
size_t hashNames(const std::vector<WaitName>& names) {
  size_t h = 1469598103934665603ULL;
  for (const auto& n : names) {
    h ^= std::hash<const void*>{}(n.key());
    h *= 1099511628211ULL;
  }
  return h;
}

// Returns a live list with the same names in the same order, or registers the given one. The lock
// spans both search and insertion, so two threads cannot register equal lists side by side.
std::shared_ptr<const std::vector<WaitName>> sharedNames(std::vector<WaitName> names) {
  auto& p = namePool();
  const size_t h = hashNames(names);
  std::lock_guard lock(p.mu);
  auto [lo, hi] = p.lists.equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    // Locking the weak reference keeps the list alive during the comparison; an expired one yields
    // null and is passed over.
    if (auto sp = it->second.lock(); sp && *sp == names) return sp;
  }
  if (p.lists.size() >= p.sweepAt) {
    std::erase_if(p.lists, [](const auto& e) { return e.second.expired(); });
    // The next sweep waits until the registry doubles, so its cost is spread over many insertions:
    // 300 survivors put it at 600, while 100 keep it at 256.
    p.sweepAt = std::max<size_t>(256, 2 * p.lists.size());
  }
  auto sp = std::make_shared<const std::vector<WaitName>>(std::move(names));
  p.lists.emplace(h, sp);
  return sp;
}

// Bytes needed for an unsigned distance (0 for 0).
uint8_t widthOf(uint64_t range) {
  uint8_t n = 0;
  while (range != 0) {
    ++n;
    range >>= 8;
  }
  return n;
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
  // One pointer per bucket is added for the hash table's own array.
  return p.bytes + p.names.bucket_count() * sizeof(void*);
}

// ---- Wait

bool operator==(const struct Wait& a, const struct Wait& b) {
  return a.Wait == b.Wait && a.WaitTime == b.WaitTime && a.SignalWaitTime == b.SignalWaitTime &&
         a.WaitTimeDelta == b.WaitTimeDelta && a.SignalWaitTimeDelta == b.SignalWaitTimeDelta;
}

void writeJson(JsonWriter& w, const struct Wait& v) {
  w.beginObject();
  w.key("wait").valueLiteral(v.Wait.json());
  // Zero counters are left out, so a wait without any is written as its name alone.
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
  names_.reset();
  bytes_.reset();
  base_[0] = base_[1] = 0;
  width_[0] = width_[1] = 0;
  extras_.clear();
}

// Binary search by text, which relies on both forms being sorted by name. Returns -1 when the key
// is absent; a found position is valid for column and at until the list changes.
long WaitList::indexOf(std::string_view key) const {
  if (packed()) {
    auto it = std::lower_bound(names_->begin(), names_->end(), key,
                               [](WaitName n, std::string_view k) { return n.view() < k; });
    if (it == names_->end() || it->view() != key) return -1;
    return it - names_->begin();
  }
  auto it = lowerByName(entries_, key);
  if (it == entries_.end() || it->name.view() != key) return -1;
  return it - entries_.begin();
}

// Extras are kept in no particular order, hence the scan. A null result means the signal times are
// zero and the wait's own name equals its key.
const WaitList::Extra* WaitList::extraOf(WaitName key) const {
  for (const auto& x : extras_) {
    if (x.key == key) return &x;
  }
  return nullptr;
}

// Decodes one value of column c, 0 for the wait time and 1 for its delta. With base 1000 and width
// 2, the bytes 44 and 1 give 44 + 256 = 300, so the value is 1300. Width 0 means that every row
// equals the base, and the buffer, which may then be null, is not touched.
int64_t WaitList::column(int c, size_t i) const {
  const unsigned width = width_[c];
  uint64_t v = 0;
  if (width != 0) {
    // Column 1 starts after all rows of column 0: with 10 names and a first width of 2, at byte
    // 20.
    const uint8_t* p = bytes_.get() + (c == 1 ? names_->size() * width_[0] : 0) + i * width;
    for (unsigned b = 0; b < width; ++b) v |= static_cast<uint64_t>(p[b]) << (8 * b);
  }
  // Unsigned arithmetic: the distance from the base wraps back exactly.
  return static_cast<int64_t>(static_cast<uint64_t>(base_[c]) + v);
}

std::optional<struct Wait> WaitList::find(std::string_view key) const {
  const long i = indexOf(key);
  if (i < 0) return std::nullopt;
  return at(static_cast<size_t>(i));
}

// Assembles a full record by value from whichever form the list is in. The index must be below the
// list's size, as it is not checked here.
struct Wait WaitList::at(size_t i) const {
  struct Wait w;
  if (packed()) {
    w.Wait = (*names_)[i];
    w.WaitTime = column(0, i);
    w.WaitTimeDelta = column(1, i);
  } else {
    const Entry& e = entries_[i];
    w.Wait = e.name;
    w.WaitTime = e.waitTime;
    w.WaitTimeDelta = e.waitTimeDelta;
  }
  if (!extras_.empty()) {
    // Looked up by the list key, because the wait's own name may differ from it and is restored
    // from here.
    if (const Extra* x = extraOf(nameAt(i))) {
      w.Wait = x->wait;
      w.SignalWaitTime = x->signalWaitTime;
      w.SignalWaitTimeDelta = x->signalWaitTimeDelta;
    }
  }
  return w;
}

// Decodes every row before releasing the names and bytes that column reads. Extras stay as they
// are, since they are tied to keys and not to positions.
void WaitList::unpack() {
  if (!packed()) return;
  std::vector<Entry> entries;
  entries.reserve(names_->size());
  for (size_t i = 0; i < names_->size(); ++i) {
    entries.push_back(Entry{(*names_)[i], column(0, i), column(1, i)});
  }
  names_.reset();
  bytes_.reset();
  base_[0] = base_[1] = 0;
  width_[0] = width_[1] = 0;
  entries_ = std::move(entries);
}

void WaitList::set(WaitName key, const struct Wait& w) {
  // Packed rows cannot be edited in place: a new value may not fit the column width, and the name
  // list may be shared with other lists.
  unpack();
  auto it = lowerByName(entries_, key.view());
  const Entry e{key, w.WaitTime, w.WaitTimeDelta};
  if (it != entries_.end() && it->name == key) {
    *it = e;
  } else {
    entries_.insert(it, e);
  }
  // Dropping the old extra first leaves at most one per key, and none when the new record no
  // longer needs it.
  std::erase_if(extras_, [&](const Extra& x) { return x.key == key; });
  if (w.SignalWaitTime != 0 || w.SignalWaitTimeDelta != 0 || !(w.Wait == key)) {
    extras_.push_back(Extra{key, w.Wait, w.SignalWaitTime, w.SignalWaitTimeDelta});
  }
}

void WaitList::append(WaitName key, const struct Wait& w) {
  // The fast path needs a key strictly above the last one. After "A" and "C", a "B" goes through
  // set to keep the order, and a second "C" goes there to replace the first.
  if (packed() || (!entries_.empty() && !(entries_.back().name.view() < key.view()))) {
    set(key, w);
    return;
  }
  // A key above every other has no entry yet, so no extra to replace.
  entries_.push_back(Entry{key, w.WaitTime, w.WaitTimeDelta});
  if (w.SignalWaitTime != 0 || w.SignalWaitTimeDelta != 0 || !(w.Wait == key)) {
    extras_.push_back(Extra{key, w.Wait, w.SignalWaitTime, w.SignalWaitTimeDelta});
  }
}

// Packs the entries into columns just wide enough for their spread. Wait times 1000, 1300 and 1255
// give base 1000 and distances 0, 300 and 255, so that column takes 2 bytes per row.
void WaitList::compact() {
  extras_.shrink_to_fit();
  // An empty list stays unpacked, as the minimum and maximum below start from its first entry.
  if (packed() || entries_.empty()) {
    entries_.shrink_to_fit();
    return;
  }
  const size_t n = entries_.size();
  std::vector<WaitName> names;
  names.reserve(n);
  int64_t lo[2] = {entries_[0].waitTime, entries_[0].waitTimeDelta};
  int64_t hi[2] = {lo[0], lo[1]};
  for (const Entry& e : entries_) {
    names.push_back(e.name);
    lo[0] = std::min(lo[0], e.waitTime);
    hi[0] = std::max(hi[0], e.waitTime);
    lo[1] = std::min(lo[1], e.waitTimeDelta);
    hi[1] = std::max(hi[1], e.waitTimeDelta);
  }
  uint8_t width[2];
  for (int c = 0; c < 2; ++c) {
    // Subtracting as unsigned keeps the spread exact even where a signed difference would
    // overflow, as from the lowest to the highest 64-bit value.
    width[c] = widthOf(static_cast<uint64_t>(hi[c]) - static_cast<uint64_t>(lo[c]));
  }
  const size_t total = n * (width[0] + width[1]);
  std::shared_ptr<uint8_t[]> bytes;
  // When each column holds a single repeated value, both widths are 0 and the bases alone carry
  // the data, so no buffer is made.
  if (total != 0) {
    bytes = std::make_shared<uint8_t[]>(total);
    uint8_t* p = bytes.get();
    for (int c = 0; c < 2; ++c) {
      for (const Entry& e : entries_) {
        const int64_t v = c == 0 ? e.waitTime : e.waitTimeDelta;
        uint64_t d = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo[c]);
        // Low byte first, one whole column after the other: the layout that column reads back.
        for (unsigned b = 0; b < width[c]; ++b, d >>= 8) *p++ = static_cast<uint8_t>(d);
      }
    }
  }
  names_ = sharedNames(std::move(names));
  bytes_ = std::move(bytes);
  for (int c = 0; c < 2; ++c) {
    base_[c] = lo[c];
    width_[c] = width[c];
  }
  // Swapping with a temporary frees the memory, where clear would keep the capacity.
  std::vector<Entry>().swap(entries_);  // releases the built array
}

size_t WaitList::memoryBytes() const {
  size_t n = entries_.capacity() * sizeof(Entry) + extras_.capacity() * sizeof(Extra);
  if (packed()) {
    // The packed bytes with their control block, and this list's share of
    // the name list.
    n += names_->size() * (width_[0] + width_[1]) + (bytes_ ? 2 * sizeof(long) : 0);
    // The divisor is the current number of owners, so four lists sharing the names count a quarter
    // each. The result can therefore change when another list comes or goes.
    n += (names_->capacity() * sizeof(WaitName) + sizeof(NameList) + 2 * sizeof(long)) /
         static_cast<size_t>(std::max(1L, names_.use_count()));
  }
  return n;
}

// Expired references can stay registered until the next sweep, so they are skipped here.
size_t WaitList::sharedNameLists() {
  auto& p = namePool();
  std::lock_guard lock(p.mu);
  size_t n = 0;
  for (const auto& e : p.lists) n += e.second.expired() ? 0 : 1;
  return n;
}

// Compares decoded rows, so a packed list can equal an unpacked one. Key and record are both
// checked because the record's own name may differ from its key.
bool operator==(const WaitList& a, const WaitList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a.nameAt(i) == b.nameAt(i)) || !(a.at(i) == b.at(i))) return false;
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

// Adds to an existing total or inserts the value as the first one, at its sorted place so that
// later binary searches still work.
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
    w.keyLiteral(Waits.nameAt(i).json());
    // Qualified because the member of the same name hides the free function.
    tolvane::writeJson(w, Waits.at(i));
  }
  w.endObject();
  w.key("wait_summary");
  w.beginObject();
  for (const auto& e : WaitSummary) w.keyLiteral(e.name.json()).value(e.value);
  w.endObject();
  w.field("duration", Duration);
  w.endObject();
}

// Reads everything into locals and assigns them only at the end, so a failure at any step leaves
// this snapshot as it was. A null or absent "waits" or "wait_summary" gives an empty collection.
Status Waits::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("waits: not an object");
  Time eventTime;
  // The member Duration hides the type here, hence the namespace.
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
      // Uses set rather than append, so the result does not depend on the order of the JSON keys.
      // The object key becomes the list key even if the record names another wait.
      list.set(WaitName(it.key()), *v);
    }
  }
  if (const auto* m = json::find(j, "wait_summary"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return fail("waits: \"wait_summary\" is not an object");
    for (auto it = m->begin(); it != m->end(); ++it) {
      // A number written with a fraction, even 1.0, is refused instead of being rounded.
      if (!it.value().is_number_integer()) return fail("waits: wait_summary value not an integer");
      summary.set(WaitName(it.key()), it.value().get<int64_t>());
    }
  }
  list.compact();
  summary.shrink_to_fit();
  EventTime = eventTime;
  Waits = std::move(list);
  WaitSummary = std::move(summary);
  Duration = duration;
  return {};
}

void Waits::compact() {
  Waits.compact();
  WaitSummary.shrink_to_fit();
}

size_t Waits::memoryBytes() const {
  return sizeof(struct Waits) + Waits.memoryBytes() + WaitSummary.memoryBytes();
}

bool operator==(const struct Waits& a, const struct Waits& b) {
  return a.EventTime == b.EventTime && a.Waits == b.Waits && a.WaitSummary == b.WaitSummary &&
         a.Duration == b.Duration;
}

// ---- WaitRing

void WaitRing::Enqueue(Ptr p) {
  // Others may hold the same snapshot, so a copy is packed and the caller's record stays
  // unchanged. One already compacted is queued without copying, and a null pointer goes straight
  // to the base ring.
  if (p && !p->compacted()) {
    auto c = std::make_shared<struct Waits>(*p);
    c->compact();
    p = std::move(c);
  }
  RingBase::Enqueue(std::move(p));
}

std::vector<WaitRing::Ptr> WaitRing::ValuesAt(Time now) const {
  // Only snapshots later than the cutoff count; one exactly at it is left out.
  const Time cutoff = now.add(-DefaultDuration);
  return valuesIf([&](const struct Waits& w) { return w.EventTime.after(cutoff); });
}

// Adds up the positive summary values per group over the recent snapshots and ranks the groups by
// total. A group with no positive value does not appear.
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
      // Advances for skipped entries too, so the hint stays the entry's position in its summary.
      const size_t hint = pos++;
      if (e.value <= 0) continue;
      Total* t = nullptr;
      // Names in totals are unique, so a hit here finds the same entry as the scan. With totals
      // "CPU Wait", "Lock" and a snapshot listing "CPU Wait", "Disk IO", "Lock", the first hits,
      // "Disk IO" is appended third, and "Lock" at position 2 is found by scanning.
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
    // The map holds the totals, while the key list carries the ranking.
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

// Pooled name texts are not included; WaitName::poolBytes counts them once for the whole process.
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
