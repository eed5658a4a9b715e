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
// The text of a configuration file with bytes that are not valid UTF-8
// (a Latin-1 name typed by hand) replaced by U+FFFD; logs a warning naming
// the file when it replaced any.
std::string validText(std::string_view text, std::string_view fileName);

// Replaces `p` with `body` atomically (temporary file, fsync, rename, folder
// fsync), mode 0600. A failure leaves the old file whole.
Status writeFile0600(const std::filesystem::path& p, std::string_view body);

}  // namespace tolvane::settings::detail
