// libFuzzer target: base64, UUID and RFC 3339 parsing, with round trips
// through their writers, the UTF-8/UTF-16 conversions and the JSON string
// escape. Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/uuid.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/time.h"
#include "util/utf8.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// The units with every surrogate that is not half of a pair replaced by
// U+FFFD: what a round trip through UTF-8 gives back.
std::u16string pairedOnly(std::u16string_view u) {
  std::u16string out(u);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool high = out[i] >= 0xD800 && out[i] < 0xDC00;
    const bool low = out[i] >= 0xDC00 && out[i] < 0xE000;
    if (high && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] < 0xE000) {
      ++i;
    } else if (high || low) {
      out[i] = u'\xfffd';
    }
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Any bytes encode and decode back.
  auto again = decodeBase64(encodeBase64(in));
  check(again.has_value() && *again == in);
  // A text that decodes re-encodes to a text that decodes the same.
  if (auto bytes = decodeBase64(in)) {
    auto twice = decodeBase64(encodeBase64(*bytes));
    check(twice.has_value() && *twice == *bytes);
  }

  if (auto id = settings::parseUUID(in)) {
    auto same = settings::parseUUID(*id);
    check(same.has_value() && *same == *id);
  }

  if (auto t = parseRFC3339(in)) {
    auto back = parseRFC3339(formatRFC3339Nano(*t, Zone::UTC));
    check(back.has_value() && *back == *t);
  }
  // Valid UTF-8 survives the trip through UTF-16 unchanged.
  if (toValidUtf8(in) == in) check(utf16ToUtf8(utf8ToUtf16(in)) == in);
  // Any units give valid UTF-8, which comes back as the same units (an
  // unpaired surrogate as U+FFFD).
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  const std::string text = utf16ToUtf8(units);
  check(toValidUtf8(text) == text);
  check(utf8ToUtf16(text) == pairedOnly(units));

  // Any bytes make a JSON string that reads back as their valid form.
  std::string quoted;
  appendJsonString(quoted, in);
  auto parsed = json::parse(quoted);
  check(parsed.has_value() && parsed->is_string() && parsed->get<std::string>() == toValidUtf8(in));
  return 0;
}
