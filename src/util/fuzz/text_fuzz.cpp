// libFuzzer target: base64, UUID and RFC 3339 parsing, with round trips
// through their writers. Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/uuid.h"
#include "util/base64.h"
#include "util/time.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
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
  return 0;
}
