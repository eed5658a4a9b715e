/*
 * Turns dotted version texts into fixed-width digits, so that plain text comparison orders them by
 * number.
 */
#include "collect/mssql/version.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <vector>

namespace tolvane::mssql {

std::string VersionToString(std::string_view version) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = version.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(version.substr(start));
      break;
    }
    parts.push_back(version.substr(start, dot - start));
    start = dot + 1;
  }
  std::string out;
  out.reserve(32);
  // Parts after the fourth are ignored.
  for (size_t i = 0; i < 4; ++i) {
    std::string_view part = i < parts.size() ? parts[i] : std::string_view("0");
    int64_t n = 0;
    std::string_view digits = part;
    // std::from_chars does not accept a leading plus sign.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The number must fill the whole part, so "5a" counts as non-numeric.
    bool ok = !digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size();
    out += ok ? fmt::format("{:08d}", n) : std::string("00000000");
  }
  return out;
}

}  // namespace tolvane::mssql
