#include "web/shared_answer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "web/compress.h"

namespace tolvane {

using Clock = std::chrono::steady_clock;

struct SharedAnswers::Answer {
  ResponseWriter plain;    // for callers that do not take gzip
  ResponseWriter gzipped;  // for those that do (plain too when it does not qualify)
};

struct SharedAnswers::Slot {
  std::mutex mu;
  std::condition_variable made;
  std::shared_ptr<const Answer> kept;  // the newest 200 answer
  Clock::time_point keptAt;            // when its rendering began
  bool making = false;
  uint64_t generation = 0;               // answers made so far
  std::shared_ptr<const Answer> latest;  // the newest answer of any status
  int waiters = 0;
};

std::shared_ptr<SharedAnswers::Slot> SharedAnswers::slot(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& s = slots_[key];
  if (!s) s = std::make_shared<Slot>();
  return s;
}

void SharedAnswers::serve(const std::string& key, const HttpRequest& r, ResponseWriter& w,
                          const std::function<void(ResponseWriter&)>& render) {
  const std::shared_ptr<Slot> s = slot(key);
  std::shared_ptr<const Answer> answer;
  {
    std::unique_lock lock(s->mu);
    while (!answer) {
      if (s->kept && Clock::now() - s->keptAt < maxAge_) {
        answer = s->kept;
      } else if (!s->making) {
        s->making = true;
        break;
      } else {
        // Someone is making it: wait and take what they make.
        const uint64_t seen = s->generation;
        ++s->waiters;
        s->made.wait(lock, [&] { return s->generation != seen || !s->making; });
        --s->waiters;
        if (s->generation != seen) answer = s->latest;
      }
    }
  }
  if (!answer) {
    const Clock::time_point began = Clock::now();
    const uint64_t epoch = epoch_.load();
    auto made = std::make_shared<Answer>();
    try {
      render(made->plain);
    } catch (...) {
      std::lock_guard lock(s->mu);
      s->making = false;
      s->made.notify_all();
      throw;
    }
    // Both forms once, as the listener would make them for each request.
    made->gzipped = made->plain;
    HttpRequest takesGzip;
    takesGzip.method = r.method;
    takesGzip.headers.set("Accept-Encoding", "gzip");
    compressAnswer(takesGzip, made->gzipped);
    HttpRequest plainOnly;
    plainOnly.method = r.method;
    compressAnswer(plainOnly, made->plain);
    answer = made;
    std::lock_guard lock(s->mu);
    if (made->plain.status() == 200 && epoch_.load() == epoch) {
      s->kept = made;
      s->keptAt = began;
    } else {
      s->kept.reset();
    }
    s->latest = std::move(made);
    ++s->generation;
    s->making = false;
    s->made.notify_all();
  }
  const ResponseWriter& form =
      acceptsGzip(r.headers.get("Accept-Encoding")) ? answer->gzipped : answer->plain;
  // The answer's fields replace the writer's fields of the same names.
  std::vector<std::string_view> replaced;
  for (const auto& [name, value] : form.header().fields()) {
    const bool again = std::any_of(replaced.begin(), replaced.end(),
                                   [&](std::string_view n) { return equalFold(n, name); });
    if (again) {
      w.header().add(name, value);
    } else {
      w.header().set(name, value);
      replaced.push_back(name);
    }
  }
  w.mutableBody() = form.body();
  w.writeHeader(form.status());
}

void SharedAnswers::forget() {
  ++epoch_;
  std::lock_guard lock(mu_);
  for (auto& [key, s] : slots_) {
    std::lock_guard slotLock(s->mu);
    s->kept.reset();
  }
}

int SharedAnswers::waiting(const std::string& key) {
  const std::shared_ptr<Slot> s = slot(key);
  std::lock_guard lock(s->mu);
  return s->waiters;
}

}  // namespace tolvane
