#pragma once
// Time values and the text forms shared by files, logs and pages.
//
// Time is an instant with nanosecond precision whose default value is the
// "zero time" (written 0001-01-01T00:00:00Z), distinct from the Unix epoch.
// Durations are std::chrono::nanoseconds. All functions are thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Time {
 public:
  constexpr Time() = default;  // the zero time
  constexpr explicit Time(SysTime tp) : tp_(tp) {}
  static Time now();
  static Time fromUnix(int64_t seconds, int64_t nanos = 0);
  static Time fromUnixNanos(int64_t nanos);

  bool isZero() const { return tp_ == kZero; }
  SysTime sys() const { return tp_; }
  int64_t unix() const;       // seconds since the epoch, floored
  int64_t unixNanos() const;  // nanoseconds since the epoch

  // Saturating arithmetic: the zero time minus a real time never overflows.
  Duration sub(Time other) const;
  Time add(Duration d) const;
  bool before(Time o) const { return tp_ < o.tp_; }
  bool after(Time o) const { return tp_ > o.tp_; }

  friend bool operator==(Time a, Time b) = default;
  friend auto operator<=>(Time a, Time b) = default;

 private:
  static constexpr SysTime kZero = SysTime::min();
  SysTime tp_ = kZero;
};

// Time elapsed since t (saturating).
Duration since(Time t);

enum class Zone { Local, UTC };

// RFC 3339 with the fraction's trailing zeros removed (no fraction when it is
// zero) and the zone as "Z" or "+hh:mm": 2024-03-01T10:02:03.5+01:00.
// The zero time is written "0001-01-01T00:00:00Z".
std::string formatRFC3339Nano(Time t, Zone zone = Zone::Local);
// The same text appended to `out`.
void appendRFC3339Nano(std::string& out, Time t, Zone zone = Zone::Local);
// RFC 3339 without the fraction.
std::string formatRFC3339(Time t, Zone zone = Zone::Local);

// The local zone's offsets of the quarter hours (of UTC) a document's times
// fall in, for writing many times: localtime_r takes a lock and searches the
// zone's changes on every call. A quarter hour whose first and last second
// have the same offset holds no change (zones change their offset months
// apart), so its offset serves every time in it. For one document at a
// time: not thread-safe, and blind to a change of TZ while it lives.
class LocalOffsets {
 public:
  // The offset from UTC in seconds at the instant `unixSeconds`.
  long at(int64_t unixSeconds);

 private:
  struct Slot {
    int64_t quarter = INT64_MIN;
    long offset = 0;
    bool checked = false;  // the quarter's two ends are known to agree
  };
  Slot slots_[8];
};
// appendRFC3339Nano(out, t, Zone::Local), with the offsets remembered.
void appendRFC3339Nano(std::string& out, Time t, LocalOffsets& local);
// Reads either form back; "0001-01-01T00:00:00Z" (and any instant before
// 1678) reads as the zero time. Returns nullopt on malformed text.
std::optional<Time> parseRFC3339(std::string_view text);

// A time as people read it: "2006-01-02 15:04:05" (24-hour clock, whole
// seconds), with " " and the zone's abbreviation ("UTC", "CET") when
// `withZone`; "" for the zero time.
std::string formatDateTime(Time t, Zone zone = Zone::Local, bool withZone = false);

// File-name stamp "YYYYMMDD_HHMMSS" (24-hour clock).
std::string fileStamp(Time t, Zone zone);
// Failure-file stamp "YYYYMMDD_hhMMSS" on the 12-hour clock (01-12, no marker).
std::string fileStamp12(Time t, Zone zone);
// Reads a "YYYYMMDD_HHMMSS" stamp as a UTC time.
std::optional<Time> parseFileStampUTC(std::string_view stamp);

}  // namespace tolvane
