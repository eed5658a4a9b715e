/*
 * Turns instants held as int64 nanoseconds since the Unix epoch into text and back, and does their
 * arithmetic. Formatting goes one way: split() shifts an instant by its UTC offset and breaks it
 * into calendar fields, then a hand-written formatter or fmt lays them out. The RFC 3339 and
 * file-stamp parsers check fixed character positions, then count seconds from the calendar date.
 * The local offset comes from the system's time zone data, either asked for each time or
 * remembered per quarter hour by LocalOffsets, which pays off when many nearby times are written.
 */
#include "util/time.h"

#include <fmt/format.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <limits>
#include <string>

namespace tolvane {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Calendar fields already shifted to local time by offsetSeconds (positive east of UTC). nanos is
// the part below one second, 0 to 999999999, also for instants before the epoch.
struct Parts {
  int year, month, day, hour, minute, second;
  int64_t nanos;
  long offsetSeconds;
};

long localtimeOffset(int64_t secs) {
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
}

// The parts of t at `offset` seconds from UTC.
Parts split(Time t, long offset) {
  const SysTime tp = t.sys();
  // Rounds down, not towards zero, so that the rest is never negative: half a second before the
  // epoch gives secs -1 and 500000000 nanoseconds. The day below is floored for the same reason,
  // which keeps daySecs within 0 to 86399.
  const auto secs = floor<seconds>(tp);
  const auto local = secs + seconds(offset);
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const int64_t daySecs = (local - day).count();
  return Parts{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(daySecs / 3600),
               static_cast<int>(daySecs / 60 % 60),
               static_cast<int>(daySecs % 60),
               (tp - secs).count(),
               offset};
}

int64_t unixSecondsOf(Time t) { return floor<seconds>(t.sys()).time_since_epoch().count(); }

Parts split(Time t, Zone zone) {
  return split(t, zone == Zone::UTC ? 0 : localtimeOffset(unixSecondsOf(t)));
}

// "00" to "99", for two digits at a time.
constexpr auto kDigitPairs = [] {
  std::array<char, 200> a{};
  for (size_t i = 0; i < 100; ++i) {
    a[2 * i] = static_cast<char>('0' + i / 10);
    a[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return a;
}();

// Writes v (at least 0, below 10^width) as exactly `width` decimal digits
// (zero-padded) and returns the end.
char* putDigits(char* p, int64_t value, int width) {
  // 32 bits are enough for the widest use, the nine digits of the nanoseconds.
  auto v = static_cast<uint32_t>(value);
  int i = width;
  // Fills from the right, two digits a turn. With width 9, 123456789 writes 89, 67, 45 and 23, and
  // the 1 left over goes to p[0] below.
  for (; i >= 2; i -= 2) {
    std::memcpy(p + i - 2, &kDigitPairs[size_t{2} * (v % 100)], 2);
    v /= 100;
  }
  if (i == 1) p[0] = static_cast<char>('0' + v);
  return p + width;
}

// Appends the text to `out`. Formatting runs on every stored sample of every
// cache and event write, so it is done by hand into a small buffer.
void format(std::string& out, const Parts& p, bool withFraction) {
  char buf[48];
  char* e = buf;
  if (p.year >= 0 && p.year <= 9999) {
    e = putDigits(e, p.year, 4);
  } else {
    e = fmt::format_to(e, "{:04}", p.year);
  }
  *e++ = '-';
  e = putDigits(e, p.month, 2);
  *e++ = '-';
  e = putDigits(e, p.day, 2);
  *e++ = 'T';
  e = putDigits(e, p.hour, 2);
  *e++ = ':';
  e = putDigits(e, p.minute, 2);
  *e++ = ':';
  e = putDigits(e, p.second, 2);
  // A whole second gets no fraction at all. Otherwise 120000000 is written as .120000000 and cut
  // back to .12; the nonzero value ensures that a digit stays after the point.
  if (withFraction && p.nanos != 0) {
    *e++ = '.';
    char* f = e;
    e = putDigits(e, p.nanos, 9);
    while (e > f && e[-1] == '0') --e;  // trailing zeros dropped
  }
  // An offset of zero is written as Z for a local time too. The sign is written before off is made
  // positive, so that hours and minutes both divide cleanly: -12600 gives -03:30.
  long off = p.offsetSeconds;
  if (off == 0) {
    *e++ = 'Z';
  } else {
    *e++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    const long h = off / 3600;
    if (h <= 99) {
      e = putDigits(e, h, 2);
    } else {
      e = fmt::format_to(e, "{:02}", h);
    }
    *e++ = ':';
    e = putDigits(e, (off % 3600) / 60, 2);
  }
  out.append(buf, e);
}

// The zero time's fixed text; false for any other time.
bool appendIfZero(std::string& out, Time t) {
  if (!t.isZero()) return false;
  out += "0001-01-01T00:00:00Z";
  return true;
}

void format(std::string& out, Time t, Zone zone, bool withFraction) {
  if (!appendIfZero(out, t)) format(out, split(t, zone), withFraction);
}

std::string format(Time t, Zone zone, bool withFraction) {
  std::string out;
  format(out, t, zone, withFraction);
  return out;
}

// Reads exactly n decimal digits at pos. Returns false when the text is too short or holds another
// character, and leaves out unchanged then.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Seconds since the epoch of a proleptic Gregorian civil date, without the
// range limits of time_t conversions.
int64_t civilSeconds(int y, int m, int d, int hh, int mm, int ss) {
  // The caller must have checked the month. Day and second simply count onwards, so second 60
  // lands on the start of the next minute.
  const auto ymd = std::chrono::year{y} / std::chrono::month{static_cast<unsigned>(m)} /
                   std::chrono::day{static_cast<unsigned>(d)};
  const int64_t dayCount = std::chrono::sys_days{ymd}.time_since_epoch().count();
  return dayCount * 86400 + int64_t{hh} * 3600 + int64_t{mm} * 60 + ss;
}

}  // namespace

Time Time::now() {
  return Time(std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
}

// The sum is held in int64 nanoseconds, so secondsValue must stay within about 9.2 billion of
// zero; the parsers' year limits keep to that.
Time Time::fromUnix(int64_t secondsValue, int64_t nanosValue) {
  return Time(SysTime(seconds(secondsValue) + nanoseconds(nanosValue)));
}

Time Time::fromUnixNanos(int64_t nanosValue) { return Time(SysTime(nanoseconds(nanosValue))); }

int64_t Time::unix() const { return floor<seconds>(tp_).time_since_epoch().count(); }

int64_t Time::unixNanos() const { return tp_.time_since_epoch().count(); }

// Saturates at the int64 limits where the difference does not fit, so a far later time still gives
// a positive duration.
Duration Time::sub(Time other) const {
  const int64_t a = tp_.time_since_epoch().count();
  const int64_t b = other.tp_.time_since_epoch().count();
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) {
    r = a > b ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Duration(r);
}

Time Time::add(Duration d) const {
  int64_t r = 0;
  // Overflow can only go the way d points, so its sign picks the limit.
  if (__builtin_add_overflow(tp_.time_since_epoch().count(), d.count(), &r)) {
    r = d.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return Time(SysTime(nanoseconds(r)));
}

Duration since(Time t) { return Time::now().sub(t); }

std::string formatRFC3339Nano(Time t, Zone zone) { return format(t, zone, true); }
void appendRFC3339Nano(std::string& out, Time t, Zone zone) { format(out, t, zone, true); }

std::string formatRFC3339(Time t, Zone zone) { return format(t, zone, false); }

// Remembers offsets in a small table indexed by quarter hour. The first sight of a quarter hour
// costs one system lookup, the second costs two to check both its ends, and later ones cost none
// while the slot is kept. Each call may rewrite a slot without a lock, so threads must not share
// one object unguarded.
long LocalOffsets::at(int64_t secs) {
  constexpr int64_t kSpan = 900;
  // Division rounded down for negative seconds as well: -1 and -900 both give quarter -1, while
  // -901 gives -2.
  const int64_t quarter = secs >= 0 ? secs / kSpan : (secs - kSpan + 1) / kSpan;
  // The unsigned cast keeps the index in range for negative quarters. Quarters that share a slot
  // replace each other, hence the comparison of the full number next.
  Slot& slot = slots_[static_cast<uint64_t>(quarter) % std::size(slots_)];
  if (slot.quarter == quarter && slot.checked) return slot.offset;
  if (slot.quarter != quarter) {
    // Seen once: the offset of this instant only. A quarter hour seen again
    // is checked and then serves every time in it.
    slot = Slot{quarter, localtimeOffset(secs), false};
    return slot.offset;
  }
  const long first = localtimeOffset(quarter * kSpan);
  // Differing ends mean that the offset changes within this quarter hour, so no single value may
  // serve it. The slot is emptied and only this instant is looked up.
  if (localtimeOffset(quarter * kSpan + kSpan - 1) != first) {
    slot = Slot{};
    return localtimeOffset(secs);
  }
  slot = Slot{quarter, first, true};
  return first;
}

void appendRFC3339Nano(std::string& out, Time t, LocalOffsets& local) {
  if (!appendIfZero(out, t)) format(out, split(t, local.at(unixSecondsOf(t))), true);
}

std::optional<Time> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The order of the tests matters: the length is checked before s[4] and later positions are
  // read. The shortest valid text, such as 2024-01-02T03:04:05Z, has 20 characters.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, without rounding.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: .5 reads as 5 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  // The zone is required; a text that ends after the seconds or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  long off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    // The offset is later subtracted to reach UTC: 12:00:00+02:00 has off 7200 and becomes
    // 10:00:00 UTC.
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Instants outside the nanosecond clock's range (about 1678 to 2262) read
  // as the zero time; the only such value we ever write is the zero time.
  if (y < 1678 || y > 2261) return Time{};
  return Time::fromUnix(civilSeconds(y, mo, d, h, mi, se) - off, nanos);
}

// The zero time gives an empty text. With withZone, a local time ends in the system's zone
// abbreviation, or in a numeric offset such as +02:00 when there is none.
std::string formatDateTime(Time t, Zone zone, bool withZone) {
  if (t.isZero()) return {};
  const Parts p = split(t, zone);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month, p.day,
                                p.hour, p.minute, p.second);
  if (!withZone) return out;
  if (zone == Zone::UTC) return out + " UTC";
  const auto tt = static_cast<std::time_t>(unixSecondsOf(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') return out + " " + tm.tm_zone;
  const long off = p.offsetSeconds < 0 ? -p.offsetSeconds : p.offsetSeconds;
  return out + fmt::format(" {}{:02}:{:02}", p.offsetSeconds < 0 ? '-' : '+', off / 3600,
                           off % 3600 / 60);
}

std::string fileStamp(Time t, Zone zone) {
  const Parts p = split(t, zone);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
}

std::string fileStamp12(Time t, Zone zone) {
  const Parts p = split(t, zone);
  // Hours 0 and 12 both become 12, and 13 becomes 1. The stamp has no morning or afternoon mark,
  // so it cannot be turned back into one instant.
  const int h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", p.year, p.month, p.day, h12, p.minute,
                     p.second);
}

// Reads the 24-hour form that fileStamp writes for UTC, exactly 15 characters. Unlike
// parseRFC3339, it refuses second 60, and a year outside the clock's range gives no value instead
// of the zero time.
std::optional<Time> parseFileStampUTC(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() != 15 || !digits(s, 0, 4, y) || !digits(s, 4, 2, mo) || !digits(s, 6, 2, d) ||
      s[8] != '_' || !digits(s, 9, 2, h) || !digits(s, 11, 2, mi) || !digits(s, 13, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  if (y < 1678 || y > 2261) return std::nullopt;
  return Time::fromUnix(civilSeconds(y, mo, d, h, mi, se));
}

}  // namespace tolvane
