// libFuzzer target: the readers of settings.json and connections.json. The
// file text goes through the stray-byte repair and then each decoder; what
// decodes must come back the same through the writer and the reader again.
// Built and run by scripts/fuzz.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/connections.h"
#include "config/fileio.h"
#include "config/settings.h"
#include "util/utf8.h"

namespace {

using namespace tolvane;
using namespace tolvane::settings;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string text = detail::validText(in, "fuzz.json");
  check(toValidUtf8(text) == text);
  if (toValidUtf8(in) == in) check(text == in);

  AppConfig c;
  if (detail::decodeAppConfig(text, c)) {
    const std::string once = encodeAppConfig(c);
    AppConfig again;
    check(static_cast<bool>(detail::decodeAppConfig(once, again)));
    check(encodeAppConfig(again) == once);
  }

  Connections cs;
  if (detail::decodeConnections(text, cs)) {
    const std::string once = encodeConnections(cs);
    Connections again;
    check(static_cast<bool>(detail::decodeConnections(once, again)));
    check(encodeConnections(again) == once);
  }
  return 0;
}
