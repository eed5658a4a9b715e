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
// Replaces `p` with `body` atomically (temporary file, fsync, rename, folder
// fsync), mode 0600. A failure leaves the old file whole.
Status writeFile0600(const std::filesystem::path& p, std::string_view body);

}  // namespace tolvane::settings::detail
