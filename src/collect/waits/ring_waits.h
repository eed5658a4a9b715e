#pragma once
// Wait-statistics history of one server: `Waits` snapshots (one per big
// poll) in a `WaitRing` of 60 slots, read back for the last 61 minutes.
//
// A server keeps 60 snapshots of several hundred wait types, the largest
// part of its memory, so a snapshot is stored compactly: wait-type and group
// names are interned once per process (`WaitName`); a finished snapshot's
// wait list (`WaitList::compact`) shares its sorted name list with every
// other list of the same names (the snapshots of one server mostly list the
// same wait types) and packs its two counters into columns of the fewest
// bytes that hold their range. Group sums sit in a flat array sorted by name
// (`WaitSummaryMap`). Their JSON forms are those of plain maps in ascending
// key order.
//
// Snapshots are immutable once enqueued. Rings are guarded by the owning
// server holder's lock; the name pool has a lock of its own.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/ring_base.h"
#include "collect/sortedmap.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace tolvane {

// A name from the process-wide pool. Two WaitNames are equal exactly when
// their texts are equal. Pooled texts are never freed. Cheap to copy;
// thread-safe.
class WaitName {
 public:
  WaitName();                       // the empty text
  WaitName(std::string_view text);  // NOLINT: interns the text
  WaitName(const std::string& text) : WaitName(std::string_view(text)) {}  // NOLINT
  WaitName(const char* text) : WaitName(std::string_view(text)) {}         // NOLINT

  const std::string& str() const { return p_->text; }
  std::string_view view() const { return p_->text; }
  operator std::string_view() const { return p_->text; }  // NOLINT
  bool empty() const { return p_->text.empty(); }
  // The text as a JSON string literal (quotes included), made once.
  std::string_view json() const { return p_->json; }
  // The pooled text's identity: equal for equal names, cheap to hash.
  const void* key() const { return p_; }

  friend bool operator==(WaitName a, WaitName b) { return a.p_ == b.p_; }
  friend bool operator==(WaitName a, std::string_view b) { return a.view() == b; }

  // Pool statistics (for the memory benchmark).
  static size_t poolSize();
  static size_t poolBytes();

  struct Pooled {
    std::string text;
    std::string json;
  };

 private:
  const Pooled* p_;
};

// One wait type's counters in one snapshot (milliseconds).
struct Wait {
  WaitName Wait;
  int64_t WaitTime = 0;
  int64_t SignalWaitTime = 0;
  int64_t WaitTimeDelta = 0;
  int64_t SignalWaitTimeDelta = 0;
};
bool operator==(const struct Wait& a, const struct Wait& b);
// {"wait":...,"wait_time":...,...}; every key but "wait" left out when 0.
void writeJson(JsonWriter& w, const struct Wait& v);
Result<struct Wait> waitFromJson(const nlohmann::json& j);

// Map from wait type to `Wait`, sorted by wait type (byte order). The key is
// normally the entry's own `Wait` name.
//
// A list is built with set() into a flat array; compact() then turns it into
// the packed form a ring keeps: a shared, immutable list of names and the
// counters packed per column (each value stored as its distance from the
// column's smallest value, in as many bytes as the largest distance needs;
// no bytes at all when every value is the same). Reads behave the same in
// both forms; a set() on a packed list unpacks it first.
class WaitList {
 public:
  size_t size() const { return packed() ? names_->size() : entries_.size(); }
  bool empty() const { return size() == 0; }
  void reserve(size_t n) { entries_.reserve(n); }
  void clear();

  // The entry stored under `key`, or nullopt.
  std::optional<struct Wait> find(std::string_view key) const;
  bool contains(std::string_view key) const { return indexOf(key) >= 0; }
  // Inserts or replaces the entry under w.Wait.
  void set(const struct Wait& w) { set(w.Wait, w); }
  void set(WaitName key, const struct Wait& w);
  // The same as set(key, w), at no search when `key` is above every key (a
  // list built in key order).
  void append(const struct Wait& w) { append(w.Wait, w); }
  void append(WaitName key, const struct Wait& w);

  // Entry i in ascending key order, and its key.
  struct Wait at(size_t i) const;
  WaitName nameAt(size_t i) const { return packed() ? (*names_)[i] : entries_[i].name; }
  const std::string& keyAt(size_t i) const { return nameAt(i).str(); }

  class const_iterator {
   public:
    using value_type = struct Wait;
    using difference_type = std::ptrdiff_t;
    const_iterator(const WaitList* l, size_t i) : l_(l), i_(i) {}
    struct Wait operator*() const {
      return l_->at(i_);
    }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const WaitList* l_;
    size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // Heap bytes held (capacity, not size); a shared name list counts its
  // share.
  size_t memoryBytes() const;
  // Packs the list (see above); a packed list is left as it is.
  void compact();
  bool packed() const { return names_ != nullptr; }

  friend bool operator==(const WaitList& a, const WaitList& b);

  // Shared name lists alive in the process (for tests and the benchmark).
  static size_t sharedNameLists();

 private:
  // The two counters that are always filled; the rarely used ones (and an
  // inner name that differs from the key) live in `extras_`.
  struct Entry {
    WaitName name;
    int64_t waitTime;
    int64_t waitTimeDelta;
  };
  struct Extra {
    WaitName key;
    WaitName wait;
    int64_t signalWaitTime;
    int64_t signalWaitTimeDelta;
  };
  using NameList = std::vector<WaitName>;
  long indexOf(std::string_view key) const;
  const Extra* extraOf(WaitName key) const;
  int64_t column(int c, size_t i) const;
  void unpack();

  // Built form (while names_ is null).
  std::vector<Entry> entries_;
  // Packed form: names, then per column (0 wait time, 1 delta) its base and
  // width; the bytes hold column 0 then column 1, little-endian.
  std::shared_ptr<const NameList> names_;
  std::shared_ptr<uint8_t[]> bytes_;
  int64_t base_[2] = {0, 0};
  uint8_t width_[2] = {0, 0};
  std::vector<Extra> extras_;
};

// Map from group name to milliseconds, a flat array sorted by name.
class WaitSummaryMap {
 public:
  struct Entry {
    WaitName name;
    int64_t value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // The value under `name`, or nullopt.
  std::optional<int64_t> find(std::string_view name) const;
  int64_t get(std::string_view name) const { return find(name).value_or(0); }
  void set(WaitName name, int64_t value);
  // Adds to the entry, creating it at the first addition.
  void add(WaitName name, int64_t value);

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  size_t memoryBytes() const { return entries_.capacity() * sizeof(Entry); }
  void shrink_to_fit() { entries_.shrink_to_fit(); }
  friend bool operator==(const WaitSummaryMap&, const WaitSummaryMap&) = default;

 private:
  std::vector<Entry> entries_;
};

// One wait-statistics snapshot.
struct Waits {
  Time EventTime;
  WaitList Waits;
  WaitSummaryMap WaitSummary;
  tolvane::Duration Duration{0};

  // {"event_time":...,"waits":{...},"wait_summary":{...},"duration":n}
  void writeJson(JsonWriter& w) const;
  // Reads a snapshot object (unknown keys ignored, keys without regard to
  // case); on failure this record is left unchanged.
  Status readJson(const nlohmann::json& j);
  // Heap bytes held by this snapshot, its own record included.
  size_t memoryBytes() const;
  // Packs the wait list and trims the group sums (see WaitList).
  void compact();
  bool compacted() const { return Waits.packed() || Waits.empty(); }
};
bool operator==(const struct Waits& a, const struct Waits& b);

// Capacity of a wait ring initialised from now on.
inline int DefaultCapacity = 60;
// Reads of a wait ring see only snapshots younger than this.
inline Duration DefaultDuration = std::chrono::seconds(3660);

class WaitRing : public RingBase<struct Waits> {
 public:
  WaitRing() : RingBase(&DefaultCapacity) {}

  // Enqueues a snapshot, first packing it (a ring holds 60 of them for an
  // hour).
  void Enqueue(struct Waits v) {
    v.compact();
    RingBase::Enqueue(std::move(v));
  }
  // Enqueues a shared snapshot; one that is not compact yet is replaced by
  // a compact copy.
  void Enqueue(Ptr p);

  // Snapshots younger than DefaultDuration, oldest first.
  std::vector<Ptr> Values() const { return ValuesAt(Time::now()); }
  std::vector<Ptr> ValuesAt(Time now) const;
  // The newest snapshot and true; null and false when empty.
  std::pair<Ptr, bool> GetNewest() const {
    auto p = newest();
    return {p, p != nullptr};
  }
  // Per-group totals of the last DefaultDuration, largest first. The error
  // is always absent.
  Result<SortedMapInt64> GetTopGroups() const { return GetTopGroupsAt(Time::now()); }
  Result<SortedMapInt64> GetTopGroupsAt(Time now) const;

  // Raw form {"buffer":[...|null],"head":h,"tail":t}.
  void writeJson(JsonWriter& w) const;
  Result<std::string> MarshalJSON() const;
  Result<std::string> MarshalJSONIndent() const;  // four blanks, for pages
  Status UnmarshalJSON(std::string_view text);
  Status fromJson(const nlohmann::json& j);

  // Heap bytes held by the slot list and the snapshots.
  size_t memoryBytes() const;
};

}  // namespace tolvane
