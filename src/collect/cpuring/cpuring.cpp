/*
 * Turns CPU samples and their ring into text and JSON and back. Ring leaves the buffer, head and
 * tail to the shared ring helpers and supplies only the decoding of one element, while CPU reads
 * and writes its own fields. The plain text form depends on the process's time zone.
 */
#include "collect/cpuring/cpuring.h"

#include "collect/ring_json.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace tolvane::cpuring {

std::string timeDefaultString(Time t) {
  const int64_t ns = t.unixNanos();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns gives 0 s and -1
  // ns, which becomes -1 s and 999999999 ns.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  std::string zone = "UTC";
  long offset = 0;
  // The zero time has a fixed text and skips the local zone conversion.
  if (t.isZero()) {
    return "0001-01-01 00:00:00 +0000 UTC";
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &tm);
  offset = tm.tm_gmtoff;
  if (tm.tm_zone != nullptr) zone = tm.tm_zone;
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns becomes "005000000" and then ".005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  const char sign = offset < 0 ? '-' : '+';
  // Hours and minutes come from the absolute value: -12600 s gives "-0330".
  const long a = offset < 0 ? -offset : offset;
  out += fmt::format(" {}{:02}{:02} {}", sign, a / 3600, (a % 3600) / 60, zone);
  return out;
}

std::string CPU::String() const {
  return fmt::format("{}: sql: {} other: {}", timeDefaultString(At), SQL, Other);
}

void CPU::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.field("at", At);
  // Zero shares are left out of the JSON, but the time is written even then.
  if (SQL != 0) w.field("sql", SQL);
  if (Other != 0) w.field("other", Other);
  w.endObject();
}

Result<CPU> CPU::fromJson(const nlohmann::json& j) {
  CPU c;
  if (!j.is_object()) return fail("cpu: not an object");
  if (auto st = json::get(j, "at", c.At); !st) return fail(st.error());
  if (auto st = json::get(j, "sql", c.SQL); !st) return fail(st.error());
  if (auto st = json::get(j, "other", c.Other); !st) return fail(st.error());
  return c;
}

void Ring::writeJson(JsonWriter& w) const { writeRawRing(w, *this); }

Result<std::string> Ring::MarshalJSON() const { return marshalRing(*this); }

Status Ring::fromJson(const nlohmann::json& j) {
  // CPU::fromJson accepts objects only, so the null slots of a part-filled buffer must be dealt
  // with before this callback.
  return readRawRing(*this, j, "cpuring", [](const nlohmann::json& e) -> Result<Ptr> {
    auto c = CPU::fromJson(e);
    if (!c) return fail(c.error());
    return std::make_shared<const CPU>(*c);
  });
}

Status Ring::UnmarshalJSON(std::string_view text) { return unmarshalRing(*this, text); }

}  // namespace tolvane::cpuring
