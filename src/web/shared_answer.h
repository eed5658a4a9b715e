#pragma once
// One answer shared by the requests for the same page within a short
// window.
//
// A page that shows the same thing to every caller (nothing in it depends
// on the caller's session, cookies or query, only on the fleet and the
// clock) can be made once and given to everyone who asks for it meanwhile:
// the home page of 1,000 servers costs milliseconds to render and compress,
// copying a finished answer costs microseconds. SharedAnswers::serve renders
// the page for a key when no answer younger than `maxAge` exists; requests
// that arrive while it is being made wait for it and take it, whatever its
// age by then. The plain and the gzip form are both made once; each caller
// gets the one its Accept-Encoding asks for (with Vary: Accept-Encoding
// either way). Only 200 answers are kept; another status goes to the
// requests that waited for it and the next request renders again.
//
// Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.h"
#include "web/http.h"

namespace tolvane {

class SharedAnswers {
 public:
  explicit SharedAnswers(std::chrono::milliseconds maxAge) : maxAge_(maxAge) {}

  // Writes the answer for `key` into `w`, from a shared one or made by
  // `render`, which writes a whole answer into the writer it is given.
  void serve(const std::string& key, const HttpRequest& r, ResponseWriter& w,
             const std::function<void(ResponseWriter&)>& render);

  // Drops every kept answer: the next request of each key renders afresh,
  // and an answer whose making began before this call is not kept.
  void forget();

  // Requests waiting for the answer of `key` being made (tests).
  int waiting(const std::string& key);

 private:
  struct Answer;
  struct Slot;
  std::shared_ptr<Slot> slot(const std::string& key);

  const std::chrono::milliseconds maxAge_;
  std::atomic<uint64_t> epoch_{0};  // forget() calls so far
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// One reading shared by the callers that ask for it within a short window,
// by SharedAnswers' rule: a value read less than `maxAge` ago is given again,
// and callers that arrive while it is being read wait for it and take it.
// For pages that differ per request (their script nonce) but show what they
// read from an instance: the reading is shared, not the page. A reading
// belongs to an object (the server's record) and is never given for
// another, and is forgotten with it. Only values are kept; an error goes to
// the callers that waited for it and the next caller reads again.
// Thread-safe.
template <typename T>
class SharedReads {
 public:
  explicit SharedReads(std::chrono::milliseconds maxAge) : maxAge_(maxAge) {}

  Result<T> get(const std::shared_ptr<const void>& owner, const std::function<Result<T>()>& read) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mu_);
    for (;;) {
      Slot& s = slots_[owner];
      if (s.kept && Clock::now() - s.keptAt < maxAge_) return *s.kept;
      if (!s.making) break;
      const uint64_t seen = s.generation;
      made_.wait(lock, [&] { return s.generation != seen || !s.making; });
      if (s.generation != seen) return *s.latest;
    }
    // The readings of records that are gone go with them.
    std::erase_if(slots_, [](const auto& e) { return e.first.expired() && !e.second.making; });
    Slot& s = slots_[owner];
    s.making = true;
    lock.unlock();
    const Clock::time_point began = Clock::now();
    std::shared_ptr<const Result<T>> got;
    try {
      got = std::make_shared<const Result<T>>(read());
    } catch (...) {
      lock.lock();
      s.making = false;
      made_.notify_all();
      throw;
    }
    lock.lock();
    s.latest = got;
    if (*got) {
      s.kept = got;
      s.keptAt = began;
    } else {
      s.kept.reset();
    }
    ++s.generation;
    s.making = false;
    made_.notify_all();
    return *got;
  }

 private:
  struct Slot {
    std::shared_ptr<const Result<T>> kept;         // the newest value
    std::chrono::steady_clock::time_point keptAt;  // when its reading began
    std::shared_ptr<const Result<T>> latest;       // the newest value or error
    bool making = false;
    uint64_t generation = 0;  // readings so far
  };

  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::condition_variable made_;
  // A slot's owner outlives every call that uses the slot (the caller holds
  // it), so a slot is never erased under a waiting or reading caller.
  std::map<std::weak_ptr<const void>, Slot, std::owner_less<>> slots_;
};

}  // namespace tolvane
