#pragma once
// The fixed-capacity ring shared by the CPU, counter and wait histories: a
// slot list of pointers to immutable samples, the index of the newest
// element (`head`, -1 when empty) and of the oldest (`tail`). When full, an
// Enqueue overwrites the oldest sample.
//
// The zero value has no slot list; mutating operations and Peek create one
// of the default capacity on first use, read-only ones treat it as empty.
// Copying a ring copies its slot list (the samples themselves are shared,
// they never change), so a copy is unaffected by later Enqueues on the
// original.
//
// Not thread-safe: the owning server holder's lock guards every ring.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tolvane {

template <typename T>
class RingBase {
 public:
  using Ptr = std::shared_ptr<const T>;

  // Length of the slot list (0 before initialisation).
  int Capacity() const { return static_cast<int>(buff_.size()); }

  void Enqueue(Ptr p) {
    checkInit();
    const int cap = Capacity();
    buff_[static_cast<size_t>((head_ + 1) % cap)] = std::move(p);
    const int old = head_;
    head_ = (head_ + 1) % cap;
    if (old == -1) return;
    if (head_ == tail_) tail_ = (tail_ + 1) % cap;
  }
  void Enqueue(T v) { Enqueue(std::make_shared<const T>(std::move(v))); }

  // Removes and returns the oldest element; null when empty. The slot keeps
  // its pointer.
  Ptr Dequeue() {
    checkInit();
    if (head_ == -1) return nullptr;
    Ptr p = buff_[static_cast<size_t>(tail_)];
    if (head_ == tail_) {
      head_ = -1;
      tail_ = 0;
    } else {
      tail_ = (tail_ + 1) % Capacity();
    }
    return p;
  }

  // The oldest element without removing it; null when empty.
  Ptr Peek() {
    checkInit();
    if (head_ == -1) return nullptr;
    return buff_[static_cast<size_t>(tail_)];
  }

  // Number of elements.
  int Len() const {
    if (buff_.empty() || head_ == -1) return 0;
    if (head_ < tail_) return Capacity();
    return head_ - tail_ + 1;
  }

  // The newest element, or null when empty.
  Ptr newest() const {
    if (buff_.empty() || head_ == -1) return nullptr;
    return buff_[static_cast<size_t>(head_)];
  }

  // Elements oldest first; `keep` filters them.
  template <typename Keep>
  std::vector<Ptr> valuesIf(Keep keep) const {
    std::vector<Ptr> out;
    if (buff_.empty() || head_ == -1) return out;
    const int cap = Capacity();
    out.reserve(static_cast<size_t>(Len()));
    for (int i = 0; i < cap; ++i) {
      const int idx = (i + tail_) % cap;
      const Ptr& p = buff_[static_cast<size_t>(idx)];
      if (p && keep(*p)) out.push_back(p);
      if (idx == head_) break;
    }
    return out;
  }

  // Raw state, for the JSON forms and tests.
  const std::vector<Ptr>& buff() const { return buff_; }
  int head() const { return head_; }
  int tail() const { return tail_; }
  bool initialized() const { return !buff_.empty(); }

  // Replaces the whole state with a stored one. An absent or empty slot list
  // leaves the ring uninitialised. A head or tail outside the slot list, or
  // a null slot between tail and head, is refused and changes nothing.
  Status restore(std::vector<Ptr> buff, int head, int tail) {
    if (buff.empty()) {
      buff_.clear();
      head_ = 0;
      tail_ = 0;
      return {};
    }
    const int cap = static_cast<int>(buff.size());
    if (head < -1 || head >= cap || tail < 0 || tail >= cap || (head == -1 && tail != 0)) {
      return fail("ring: head or tail outside the buffer");
    }
    if (head != -1) {
      for (int i = 0; i < cap; ++i) {
        const int idx = (i + tail) % cap;
        if (!buff[static_cast<size_t>(idx)]) return fail("ring: null slot between tail and head");
        if (idx == head) break;
      }
    }
    buff_ = std::move(buff);
    head_ = head;
    tail_ = tail;
    return {};
  }

  friend bool operator==(const RingBase& a, const RingBase& b) {
    if (a.head_ != b.head_ || a.tail_ != b.tail_ || a.buff_.size() != b.buff_.size()) return false;
    for (size_t i = 0; i < a.buff_.size(); ++i) {
      const Ptr& x = a.buff_[i];
      const Ptr& y = b.buff_[i];
      if (static_cast<bool>(x) != static_cast<bool>(y)) return false;
      if (x && !(*x == *y)) return false;
    }
    return true;
  }

 protected:
  explicit RingBase(const int* defaultCapacity) : defaultCapacity_(defaultCapacity) {}
  RingBase(const RingBase&) = default;
  RingBase& operator=(const RingBase&) = default;
  RingBase(RingBase&&) noexcept = default;
  RingBase& operator=(RingBase&&) noexcept = default;
  ~RingBase() = default;

  void checkInit() {
    if (!buff_.empty()) return;
    const int cap = *defaultCapacity_ > 0 ? *defaultCapacity_ : 1;
    buff_.assign(static_cast<size_t>(cap), nullptr);
    head_ = -1;
    tail_ = 0;
  }

 private:
  const int* defaultCapacity_;
  std::vector<Ptr> buff_;
  int head_ = 0;
  int tail_ = 0;
};

}  // namespace tolvane
