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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

}  // namespace tolvane
