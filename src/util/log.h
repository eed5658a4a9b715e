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
#include <spdlog/common.h>

#include <chrono>
#include <memory>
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

// ---- Leveled log set-up and line formats ----
//
// The levels are spdlog's: trace, debug, info, warn ("warning"), err
// ("error") and critical ("fatal"). The threshold starts at info and is kept
// across the logger switches below. All set-up functions replace the default
// logger and must run before other threads log (the entry point calls them
// first thing).

// The value as the plain line writes it: bare when made only of letters,
// digits and "-./@^_+", otherwise double-quoted with backslash escapes.
std::string quoteLogValue(std::string_view value);
// One plain line: time="<RFC 3339 local>" level=<name> msg=<value>\n (the msg
// pair left out when the message is empty).
std::string plainLogLine(Time time, spdlog::level::level_enum level, std::string_view msg);
// One coloured console line: ESC[<colour>m<LEVL>ESC[0m[<ssss>] <msg padded
// to 44> \n, with seconds counted from the process start.
std::string colorLogLine(spdlog::level::level_enum level, std::chrono::seconds sinceStart,
                         std::string_view msg);
// Level names as the lines write them ("warning", "fatal", ...).
std::string_view levelName(spdlog::level::level_enum level);

std::unique_ptr<spdlog::formatter> newPlainFormatter();
std::unique_ptr<spdlog::formatter> newColorFormatter();

// Plain lines to standard error: the log before the entry point decides.
void configureStartupLogging();
// Coloured lines to standard output (console runs).
void configureConsoleLogging();
// Plain lines to log/tolvane_YYYYMMDD_HHMMSS.log beside the executable and
// to standard output. On failure writes a "logging" failure file, logs a
// fatal entry and ends the process with exit code 1.
void configureFileLogging();

// Sets the threshold (flags), or raises it without ever lowering (settings).
void setLogLevel(spdlog::level::level_enum level);
void raiseLogLevel(spdlog::level::level_enum level);
spdlog::level::level_enum logLevel();

// Logs msg at fatal level, flushes and ends the process with exit code 1.
[[noreturn]] void logFatal(std::string_view msg);

}  // namespace tolvane
