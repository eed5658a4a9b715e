#pragma once
// UUID texts as the configuration files keep them: the canonical
// 36-character lower-case hyphenated form. Thread-safe.

#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::settings {

// The zero UUID's text, the key of an entry whose key was never set.
inline constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// A new random (version 4) UUID in canonical form.
std::string newUUID();

// Reads a UUID written as xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (either letter
// case), optionally with a "urn:uuid:" prefix or in braces, or as 32
// hexadecimal digits; returns its canonical form.
Result<std::string> parseUUID(std::string_view text);

}  // namespace tolvane::settings
