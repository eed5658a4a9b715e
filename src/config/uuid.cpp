/*
 * Makes and reads UUID texts by way of 16 raw bytes. Both public functions fill such an array and
 * hand it to one formatter, so whatever spelling comes in, the text that goes out has the same
 * shape.
 */
#include "config/uuid.h"

#include <openssl/rand.h>

#include <random>

namespace tolvane::settings {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string format(const unsigned char (&b)[16]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

}  // namespace

std::string newUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Stamps version 4 into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return format(b);
}

Result<std::string> parseUUID(std::string_view s) {
  // Either wrapper leaves 36 characters. Braces around 32 bare digits make 34 and fail by length.
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
      return fail("invalid UUID format");
    }
    for (size_t i = 0; i < s.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return fail("invalid UUID length: " + std::to_string(s.size()));
  }
  unsigned char b[16];
  // Both branches leave exactly 32 characters in hex; a misplaced hyphen among them is caught here
  // as a non-digit.
  for (int i = 0; i < 16; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid UUID format");
    b[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return format(b);
}

}  // namespace tolvane::settings
