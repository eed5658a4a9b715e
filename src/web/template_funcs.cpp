/*
 * Formats times, counts, versions and lists as the text pages show, and registers these functions
 * by template name in one table built on first use. The time formatters share a pattern: a zero
 * time gives empty text, any other goes through localParts and is written from its calendar
 * fields. Two table entries read state set elsewhere: cspNonce reads a thread-local string that
 * ScriptNonceScope swaps in and out, and firingAlerts calls a process-wide callback guarded by a
 * mutex. Both look it up at call time, so it may be set after the table exists.
 */
#include "web/template_funcs.h"

#include <mutex>

#include <fmt/format.h>
#include <time.h>

#include <charconv>
#include <span>
#include <utility>

#include "fleet/sql_server.h"
#include "web/http.h"
#include "web/tmpl/template.h"

namespace tolvane {

namespace {

// localtime_r fills the caller's own struct, where localtime would share one buffer between
// threads. Years in it count from 1900 and months from 0, hence the additions in the callers.
struct tm localParts(Time t) {
  time_t secs = static_cast<time_t>(t.unix());
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

// Seven units are enough for any uint64_t: 1 EB is 1024^6 bytes and the largest value is just
// under 16 EB.
const std::vector<std::string>& byteUnits() {
  static const std::vector<std::string> units = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  return units;
}

}  // namespace

std::string bytesToString(uint64_t bytes) { return humanateBytes(bytes, 1024, byteUnits()); }

std::string commaString(int64_t n) { return commaInt(n); }

std::string xeSessionTime(Time t) {
  // An unset time shows as nothing, not as a date in year 1 or 1677.
  if (t.isZero()) return {};
  struct tm tm = localParts(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// n as at least `width` digits, zero-padded (n >= 0).
void appendPadded(std::string& out, int n, int width) {
  // An int needs at most 11 characters with its sign, so the conversion can't run out of room.
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  // With n = 5 and width 2 one zero goes in before "5"; a number already wider than `width` is
  // written whole.
  for (auto len = static_cast<int>(end - digits); len < width; ++len) out += '0';
  out.append(digits, end);
}

}  // namespace

std::string timetoYMDT(Time t) {
  if (t.isZero()) return {};
  struct tm tm = localParts(t);
  int hour12 = tm.tm_hour % 12;
  // Hours 0 and 12 both leave remainder 0 and read as 12, so 00:05 is 12:05 AM and 12:05 is 12:05
  // PM.
  if (hour12 == 0) hour12 = 12;
  // Every row of the home page shows two of these: digits written directly.
  if (tm.tm_year + 1900 < 0)
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, hour12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  // Negative years have returned above, since appendPadded would put the zeros before the sign: -5
  // would become "00-5".
  std::string out;
  // A four-digit year gives at most 22 characters, so the text never outgrows this.
  out.reserve(24);
  appendPadded(out, tm.tm_year + 1900, 4);
  out += '-';
  appendPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  appendPadded(out, tm.tm_mday, 2);
  out += ' ';
  appendPadded(out, hour12, 1);
  out += ':';
  appendPadded(out, tm.tm_min, 2);
  out += ':';
  appendPadded(out, tm.tm_sec, 2);
  out += tm.tm_hour < 12 ? " AM" : " PM";
  return out;
}

std::string timetoYMD(Time t) {
  if (t.isZero()) return {};
  struct tm tm = localParts(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string leftstring200(std::string_view s) {
  if (s.size() <= 200) return std::string(s);
  std::string out;
  // The limit counts input bytes, before spaces are added: a cut text with 3 commas in its first
  // 200 bytes comes out as 206 bytes.
  for (char c : s.substr(0, 200)) {
    out.push_back(c);
    if (c == ',') out.push_back(' ');
  }
  return out + "...";
}

std::string clock12(Time t) {
  if (t.isZero()) return {};
  struct tm tm = localParts(t);
  int hour12 = tm.tm_hour % 12;
  if (hour12 == 0) hour12 = 12;
  return fmt::format("{:02}:{:02}:{:02}", hour12, tm.tm_min, tm.tm_sec);
}

std::string mstoshortstring(int64_t ms) { return millisecondsToShortString(ms); }

// Both special cases must come before the division, which is undefined for them and can stop the
// process.
int64_t divide(int64_t a, int64_t b) {
  if (b == 0) return 0;
  if (b == -1) return a == INT64_MIN ? INT64_MIN : -a;  // the one overflowing quotient wraps
  return a / b;
}

// Fixed-width parts make text order match version order for ordinary versions: "9.0" sorts before
// "15.0". Missing parts count as 0, and those after the fourth are dropped.
std::string versiontostring(std::string_view version) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  while (parts.size() < 4) parts.push_back("0");
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    int64_t v = 0;
    std::string_view p = parts[i];
    // from_chars accepts a minus sign but no plus.
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    // The end pointer is checked too because "5a" parses as 5 without an error; such a part, like
    // an empty or overflowing one, becomes eight zeros.
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) {
      out += "00000000";
    } else if (v < 0) {
      // The sign takes one of the eight places: -5 gives "-0000005".
      out += fmt::format("-{:07}", -v);
    } else {
      out += fmt::format("{:08}", v);
    }
  }
  return out;
}

std::string arrayToCSV(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i];
  }
  return out;
}

// Without a comma the singular stays empty. Only the first comma splits, and 0 takes the plural.
std::string pluralize(std::string_view arg, int64_t n) {
  std::string_view singular, plural = arg;
  if (size_t comma = arg.find(','); comma != std::string_view::npos) {
    singular = arg.substr(0, comma);
    plural = arg.substr(comma + 1);
  }
  return std::string(n == 1 ? singular : plural);
}

namespace {
// One per thread, so pages rendered at the same time can't see each other's nonce; a render must
// stay on the thread that opened its scope.
thread_local std::string scriptNonce;
}  // namespace

ScriptNonceScope::ScriptNonceScope(std::string nonce)
    : previous_(std::exchange(scriptNonce, std::move(nonce))) {}

// Restoring the saved value lets scopes nest, and it also happens when a render throws.
ScriptNonceScope::~ScriptNonceScope() { scriptNonce = std::move(previous_); }

namespace {
std::mutex& firingSourceMutex() {
  static std::mutex mu;
  return mu;
}
std::function<int64_t()>& firingSource() {
  static std::function<int64_t()> source;
  return source;
}
}  // namespace

const tmpl::FuncMap& templateFuncs() {
  static const tmpl::FuncMap funcs = [] {
    tmpl::FuncMap m;
    m.add("kbtostring", [](int64_t kb) { return KBToString(kb); });
    // These two return the time unchanged because the formatters do the conversion to local time
    // themselves.
    m.add("utctolocal", [](Time t) { return t; });
    m.add("localToUTC", [](Time t) { return t; });
    m.add("xeSessionTime", [](Time t) { return xeSessionTime(t); });
    m.add("timetoYMDT", [](Time t) { return timetoYMDT(t); });
    m.add("timetoYMD", [](Time t) { return timetoYMD(t); });
    m.add("leftstring200", [](std::string s) { return leftstring200(s); });
    m.add("comma", [](int64_t n) { return commaString(n); });
    m.add("commaint", [](int64_t n) { return commaString(n); });
    m.add("shortDuration", [](Time t) { return durationToShortString(t, Time::now()); });
    m.add("durationDifference", [](Time a, Time b) { return durationToShortString(a, b); });
    m.add("mstoshortstring", [](int64_t ms) { return mstoshortstring(ms); });
    m.add("divide", [](int64_t a, int64_t b) { return divide(a, b); });
    m.add("divideint", [](int64_t a, int64_t b) { return divide(a, b); });
    m.add("bytes", [](int64_t n) { return bytesToString(static_cast<uint64_t>(n)); });
    m.add("bytesint", [](int64_t n) { return bytesToString(static_cast<uint64_t>(n)); });
    m.add("hasTimeValue", [](Time t) { return !t.isZero(); });
    // Times as people read them, local: "2006-01-02 15:04:05" (+ " CET").
    m.add("datetime", [](Time t) { return formatDateTime(t); });
    m.add("datetimezone", [](Time t) { return formatDateTime(t, Zone::Local, true); });
    m.add("arrayToCSV", [](std::vector<std::string> list) { return arrayToCSV(list); });
    m.add("now", [](std::span<const tmpl::Value>) -> Result<tmpl::Value> {
      return tmpl::Value::time(Time::now());
    });
    m.add("versiontostring", [](std::string v) { return versiontostring(v); });
    // The layout's refresh clock.
    m.add("clock12", [](Time t) { return clock12(t); });
    m.add("firingAlerts", [](std::span<const tmpl::Value>) -> Result<tmpl::Value> {
      // The lock is held while the source runs, so it can't be replaced mid-call. The source must
      // not itself call setFiringAlertsSource or firingAlerts, as this mutex is not recursive.
      std::lock_guard lock(firingSourceMutex());
      return tmpl::Value::integer(firingSource() ? firingSource()() : 0);
    });
    // The nonce of this render's inline scripts (ScriptNonceScope).
    m.add("cspNonce", [](std::span<const tmpl::Value>) -> Result<tmpl::Value> {
      return tmpl::Value::text(scriptNonce);
    });
    // One escaped path segment of a link ("/tag/" + a tag holding "/", "?", "#", " ").
    m.add("pathsegment", [](std::string s) { return pathSegmentEscape(s); });
    return m;
  }();
  return funcs;
}

void setFiringAlertsSource(std::function<int64_t()> source) {
  std::lock_guard lock(firingSourceMutex());
  firingSource() = std::move(source);
}

const tmpl::FuncMap& generalTemplateFuncs() {
  // The engine's general library.
  static const tmpl::FuncMap funcs = tmpl::generalFuncs();
  return funcs;
}

}  // namespace tolvane
