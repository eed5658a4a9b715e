#pragma once
// The process-wide log entry points every subsystem shares.
//
// Leveled logging goes through spdlog's default logger (spdlog::info, ...);
// the entry point decides where it writes and in which line format. This
// header adds the general log call WinLogln and the application event ring
// GLOBAL_RINGLOG that the log page shows.
//
// RingLog is thread-safe: Enqueue takes the write lock, NewestValues the
// read lock and returns a copy.

#include <fmt/format.h>

#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane {

struct RingLogEvent {
  Time LogTime;
  std::string Message;
};

class RingLog {
 public:
  static constexpr int kSize = 1000;
  // Adds an event; the oldest is overwritten once the ring is full.
  void Enqueue(std::string message);
  // A copy of the events, newest first.
  std::vector<RingLogEvent> NewestValues() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<RingLogEvent> buff_;  // allocated on the first Enqueue
  int head_ = -1;
  int tail_ = 0;
};

extern RingLog GLOBAL_RINGLOG;

namespace detail {
inline std::string logPart(std::string_view s) { return std::string(s); }
inline std::string logPart(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string logPart(const std::string& s) { return s; }
inline std::string logPart(bool b) { return b ? "true" : "false"; }
inline std::string logPart(const Error& e) { return e.text(); }
template <typename T>
requires std::is_arithmetic_v<T> std::string logPart(T v) { return fmt::format("{}", v); }
void winLogText(std::string text);
}  // namespace detail

// Joins the values' text forms with single blanks (an empty part adds no
// blank), logs the text at info level and adds it to GLOBAL_RINGLOG.
template <typename... Args>
void WinLogln(const Args&... args) {
  std::string text;
  (
      [&] {
        std::string part = detail::logPart(args);
        if (!text.empty() && !part.empty()) text.push_back(' ');
        text += part;
      }(),
      ...);
  detail::winLogText(std::move(text));
}

}  // namespace tolvane
