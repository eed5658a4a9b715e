#include "util/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace tolvane {

size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

namespace {

static_assert(std::endian::native == std::endian::little, "the ASCII paths move text in words");

// True when every unit is below U+0080.
bool isAscii(std::u16string_view s) {
  uint64_t seen = 0;
  size_t i = 0;
  for (; i + 4 <= s.size(); i += 4) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    seen |= w;
  }
  for (; i < s.size(); ++i) seen |= s[i];
  return (seen & 0xff80ff80ff80ff80) == 0;
}

// Writes the four ASCII bytes of `b` (the first in its low byte) as four
// units.
void widenAscii(char16_t* o, uint32_t b) {
  uint64_t x = b;
  x = (x | (x << 16)) & 0x0000ffff0000ffff;
  x = (x | (x << 8)) & 0x00ff00ff00ff00ff;
  std::memcpy(o, &x, sizeof x);
}

// Writes four units below U+0080 as their four bytes.
void narrowAscii(char* o, const char16_t* units) {
  uint64_t w;
  std::memcpy(&w, units, sizeof w);
  const auto b = static_cast<uint32_t>((w & 0xff) | ((w >> 8) & 0xff00) | ((w >> 16) & 0xff0000) |
                                       ((w >> 24) & 0xff000000));
  std::memcpy(o, &b, sizeof b);
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view s) {
  const size_t n = s.size();
  std::string out;
  // ASCII (nearly every text the instances send) is checked and narrowed
  // four units at a time.
  if (isAscii(s)) {
    out.resize_and_overwrite(n, [s, n](char* buf, size_t) {
      size_t i = 0;
      for (; i + 4 <= n; i += 4) narrowAscii(buf + i, s.data() + i);
      for (; i < n; ++i) buf[i] = static_cast<char>(s[i]);
      return n;
    });
    return out;
  }
  // The length first (exact below U+0800: at most three bytes per unit, a
  // pair of units makes four), so that a short text stays in the string's
  // own buffer and a long one gets no more than it needs.
  size_t bytes = 0;
  for (char16_t u : s) bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
  out.resize_and_overwrite(bytes, [s, n](char* buf, size_t) {
    char* o = buf;
    for (size_t i = 0; i < n; ++i) {
      uint32_t cp = s[i];
      if (cp < 0x80) {
        *o++ = static_cast<char>(cp);
        continue;
      }
      if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (s[i + 1] - 0xdc00);
        ++i;
      } else if (cp >= 0xd800 && cp < 0xe000) {
        cp = 0xfffd;
      }
      if (cp < 0x800) {
        *o++ = static_cast<char>(0xc0 | (cp >> 6));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        *o++ = static_cast<char>(0xe0 | (cp >> 12));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        *o++ = static_cast<char>(0xf0 | (cp >> 18));
        *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *o++ = static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    return static_cast<size_t>(o - buf);
  });
  return out;
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // At most one unit per byte (four bytes make two units).
  out.resize_and_overwrite(s.size(), [s](char16_t* buf, size_t) {
    char16_t* o = buf;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      uint32_t cp;
      size_t n;
      if (c < 0x80) {
        // Runs of ASCII (statement texts are nothing else) widen eight
        // bytes at a time.
        if (i + 8 <= s.size()) {
          uint64_t w;
          std::memcpy(&w, s.data() + i, sizeof w);
          if ((w & 0x8080808080808080) == 0) {
            widenAscii(o, static_cast<uint32_t>(w));
            widenAscii(o + 4, static_cast<uint32_t>(w >> 32));
            o += 8;
            i += 8;
            continue;
          }
        }
        *o++ = c;
        ++i;
        continue;
      } else if ((c >> 5) == 6) {
        cp = c & 0x1f;
        n = 2;
      } else if ((c >> 4) == 14) {
        cp = c & 0x0f;
        n = 3;
      } else if ((c >> 3) == 30) {
        cp = c & 0x07;
        n = 4;
      } else {
        *o++ = u'\xfffd';
        ++i;
        continue;
      }
      if (i + n > s.size()) {
        *o++ = u'\xfffd';
        break;
      }
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      i += n;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        *o++ = static_cast<char16_t>(0xd800 + (cp >> 10));
        *o++ = static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
      } else {
        *o++ = static_cast<char16_t>(cp);
      }
    }
    return static_cast<size_t>(o - buf);
  });
  return out;
}

std::string toValidUtf8(std::string_view s, size_t* replaced) {
  std::string out;
  out.reserve(s.size());
  size_t bad = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++bad;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  if (replaced) *replaced = bad;
  return out;
}

}  // namespace tolvane
