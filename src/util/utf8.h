#pragma once
// UTF-8 and UTF-16 conversions for the wire formats that carry UTF-16 text
// (ODBC wide characters, TDS). Invalid input never fails: a bad byte or an
// unpaired surrogate becomes U+FFFD. Thread-safe (pure functions).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane {

// Decodes one UTF-8 sequence at s[i] into cp; returns its length, or 0 when
// the bytes there are not a valid sequence (bad lead or continuation byte,
// truncated, overlong, a surrogate or past U+10FFFF).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// `s` with every byte that does not start a valid sequence replaced by
// U+FFFD (one per byte); `replaced` counts them. Valid text is unchanged.
std::string toValidUtf8(std::string_view s, size_t* replaced = nullptr);

std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);
inline std::string utf16ToUtf8(const char16_t* s, size_t n) {
  return utf16ToUtf8(std::u16string_view(s, n));
}

}  // namespace tolvane
