#pragma once
// File helpers shared by the settings and connections files (internal to
// src/config). Error texts name the operation and the path, never content.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::settings::detail {

// The whole file.
Result<std::string> readFile(const std::filesystem::path& p);
// Creates or truncates `p` and writes `body`, leaving the file with owner
// read and write permission only (0600), whatever its mode was before.
Status writeFile0600(const std::filesystem::path& p, std::string_view body);

}  // namespace tolvane::settings::detail
