/*
 * Converts between bytes and Base64 text in groups of three bytes and four characters, through a
 * 24-bit value. The decoder looks characters up in a table built at compile time and stops at the
 * first illegal one.
 */
#include "util/base64.h"

#include <array>

namespace tolvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet map to -1. That includes "=", so padding in the first two places
// of a group is rejected by the ordinary lookup.
constexpr std::array<int, 256> decodeTable() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = decodeTable();

Error illegalAt(size_t i) {
  return Error("illegal base64 data at input byte " + std::to_string(i));
}

}  // namespace

std::string encodeBase64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47: "Zm9v".
    const uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // A single "f" (0x66) gives 25 and 32, hence "Zg==".
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int q[4];
    size_t pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      // Text that ends inside a group is reported at the group's start: "Zm9" gives byte 0.
      if (i + j >= text.size()) return fail(illegalAt(i + j == text.size() ? i : i + j));
      const auto c = static_cast<unsigned char>(text[i + j]);
      if (c == '=' && j >= 2) {
        // Padding only at the very end of the text.
        if (i + 4 != text.size()) return fail(illegalAt(i + j));
        if (j == 2 && text[i + 3] != '=') return fail(illegalAt(i + 3));
        // "=" in the third place means two padding characters, in the fourth place one.
        pad = 4 - j;
        break;
      }
      q[j] = kDecode[c];
      if (q[j] < 0) return fail(illegalAt(i + j));
    }
    // The padded entries of q were not set, so they are read only when pad allows it.
    const uint32_t v = static_cast<uint32_t>(q[0]) << 18 | static_cast<uint32_t>(q[1]) << 12 |
                       (pad < 2 ? static_cast<uint32_t>(q[2]) << 6 : 0) |
                       (pad < 1 ? static_cast<uint32_t>(q[3]) : 0);
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace tolvane
