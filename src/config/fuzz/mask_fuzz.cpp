// libFuzzer target: the connection-string parser and the password masking
// of log lines and errors. Two inputs in one:
//  - the bytes as a connection string: parsing and masking never crash, the
//    mask is stable and keeps nothing after a password key;
//  - a built string "<before>;<key>=<password>;<after>" with the password
//    written in braces where it needs them: neither the mask nor a parse
//    error shows a byte of it that appears nowhere else, the mask never
//    shows it whole, and alone it parses back to the same password.
// Input layout: before "\x01" password "\x01" after "\x01" key choice.
// Built and run by scripts/fuzz.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/corvex/corvex.h"

namespace {

using namespace tolvane;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string_view part(std::string_view& in) {
  const size_t cut = in.find('\x01');
  const std::string_view p = in.substr(0, cut);
  in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  return p;
}

constexpr std::string_view kMask = "*****";

// The mask is `text` up to some point, then "*****" (or `text` unchanged).
// Returns the length of the kept part.
size_t keptLength(std::string_view text, std::string_view masked) {
  if (masked == text) return text.size();
  check(masked.ends_with(kMask));
  const size_t kept = masked.size() - kMask.size();
  check(kept <= text.size() && text.substr(0, kept) == masked.substr(0, kept));
  return kept;
}

// The ODBC rule: braces when the value needs them, each '}' doubled.
std::string quoted(std::string_view v) {
  const bool plain =
      v.find_first_of(std::string_view(";={} \t\n\v\f\r", 10)) == std::string_view::npos;
  if (plain) return std::string(v);
  std::string out = "{";
  for (char c : v) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The raw bytes.
  const std::string masked = corvex::MaskPasswords(in);
  keptLength(in, masked);
  check(corvex::MaskPasswords(masked) == masked);
  (void)corvex::Parse(in);

  // A password at a known place.
  std::string_view rest = in;
  const std::string_view before = part(rest);
  const std::string_view password = part(rest);
  const std::string_view after = part(rest);
  const std::string_view choice = part(rest);
  static const char* kKeys[] = {"pwd", "PWD", "Password", " password ", "PassWord"};
  const std::string key = kKeys[choice.empty() ? 0 : static_cast<uint8_t>(choice[0]) % 5];
  if (password.empty()) return 0;
  std::string text(before);
  if (!text.empty()) text += ';';
  const size_t valueAt = text.size() + key.size() + 1;
  text += key + "=" + quoted(password) + ";" + std::string(after);

  const std::string m = corvex::MaskPasswords(text);
  check(keptLength(text, m) <= valueAt);
  // The whole password may show only where the visible text holds it anyway.
  const std::string visible = text.substr(0, valueAt) + std::string(kMask);
  if (visible.find(password) == std::string::npos) check(m.find(password) == std::string::npos);
  // Bytes of the password found nowhere else (not in the rest of the text,
  // the quoting or the fixed words of an error) must not show at all.
  const std::string elsewhere = std::string(before) + key + std::string(after) +
                                "{};= bad attrib: *****setdriver: corvex: invalid driver";
  std::string rare;
  for (char c : password) {
    if (elsewhere.find(c) == std::string::npos && rare.find(c) == std::string::npos) rare += c;
  }
  auto parsed = corvex::Parse(text);
  for (char c : rare) {
    check(m.find(c) == std::string::npos);
    if (!parsed) check(parsed.error().text().find(c) == std::string::npos);
  }
  if (before.empty() && after.empty()) check(parsed && parsed->Password == password);
  return 0;
}
