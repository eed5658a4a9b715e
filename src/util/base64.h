#pragma once
// Standard Base64 (RFC 4648 alphabet A-Z a-z 0-9 + /, "=" padding), the
// stored form of protected values. Decoding is strict: padding is required,
// no white space or other characters are accepted, and the error names the
// offending input byte as "illegal base64 data at input byte N".

#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane {

std::string encodeBase64(std::string_view data);
Result<std::string> decodeBase64(std::string_view text);

}  // namespace tolvane
