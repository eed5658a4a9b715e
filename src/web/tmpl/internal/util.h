#pragma once
// Text helpers shared by the engine's parts (internal).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "web/tmpl/value.h"

namespace tolvane::tmpl::internal {

void appendUtf8(std::string& out, uint32_t cp);
// Decodes one code point at s[i]; returns the bytes used (1 and U+FFFD for
// an invalid sequence).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// Go's strconv.Quote: "..." with escapes, non-printable runes as \x/\u.
std::string quoteGo(std::string_view s);
// Go's %v of a float64 (shortest digits; exponent form for large/small).
std::string formatFloatV(double d);
// "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone.
std::string formatTimeDefault(Time t);
// Go's Duration.String: 1h2m3.5s, 150ms, 0s.
std::string formatDuration(Duration d);

// fmt.Sprintf for the verbs %v %s %d %q %f %e %g %x %X %o %b %c %t %U %% with
// flags, width and precision.
std::string sprintf(std::string_view format, std::span<const Value> args);
// fmt.Sprint: operands separated by a blank when neither side is text.
std::string sprint(std::span<const Value> args);

}  // namespace tolvane::tmpl::internal
