#include "util/log.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace tolvane {

RingLog GLOBAL_RINGLOG;

void RingLog::Enqueue(std::string message) {
  const Time now = Time::now();
  std::unique_lock lock(mu_);
  if (buff_.empty()) {
    buff_.resize(kSize);
    head_ = -1;
    tail_ = 0;
  }
  const int oldHead = head_;
  head_ = (head_ + 1) % kSize;
  buff_[static_cast<size_t>(head_)] = RingLogEvent{now, std::move(message)};
  if (oldHead != -1 && head_ == tail_) tail_ = (tail_ + 1) % kSize;
}

std::vector<RingLogEvent> RingLog::NewestValues() const {
  std::shared_lock lock(mu_);
  std::vector<RingLogEvent> out;
  if (head_ == -1) return out;
  for (int i = tail_;; i = (i + 1) % kSize) {
    out.push_back(buff_[static_cast<size_t>(i)]);
    if (i == head_) break;
  }
  return {out.rbegin(), out.rend()};
}

namespace detail {
void winLogText(std::string text) {
  spdlog::info("{}", text);
  GLOBAL_RINGLOG.Enqueue(std::move(text));
}
}  // namespace detail

}  // namespace tolvane
