#pragma once
// File helpers shared by the settings and connections files (internal to
// src/config). Error texts name the operation and the path, never content.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::settings {
struct AppConfig;
struct Connections;
}  // namespace tolvane::settings

namespace tolvane::settings::detail {

// The largest configuration file read: far above any real fleet's (a
// connections file of 10,000 servers is a few MB), so that a runaway file
// costs a clear error instead of the memory to parse it.
inline constexpr int64_t kMaxConfigFileBytes = int64_t{64} << 20;

// The whole file; fails on a file larger than kMaxConfigFileBytes.
Result<std::string> readFile(const std::filesystem::path& p);
// The text of a configuration file without a leading byte-order mark and
// with bytes that are not valid UTF-8 (a Latin-1 name typed by hand)
// replaced by U+FFFD; logs a warning naming the file when it replaced any.
std::string validText(std::string_view text, std::string_view fileName);

// Decodes a settings document over `c`. The document must be an object (or
// null, which changes nothing); unknown keys are ignored.
Status decodeAppConfig(std::string_view text, AppConfig& c);
// Decodes a connections document into `c` (the stored form: secrets stay
// protected). Null entries are dropped.
Status decodeConnections(std::string_view text, Connections& c);

// Replaces `p` with `body` atomically (temporary file, fsync, rename, folder
// fsync), mode 0600. A failure leaves the old file whole.
Status writeFile0600(const std::filesystem::path& p, std::string_view body);

// The last good copy kept beside a configuration file: "<name>.lastgood".
std::filesystem::path lastGoodPath(const std::filesystem::path& p);

// Saves a configuration file (writeFile0600) and then its last good copy,
// and notes the outcome (noteConfigWrite). A failed copy is logged; the
// save itself stands.
Status writeConfigFile(const std::filesystem::path& p, std::string_view name,
                       std::string_view body);

// Reads a configuration file through `decode` (which starts from a fresh
// record each time it is called). When the file cannot be read ("readfile")
// or decoded, its last good copy is decoded instead; the outcome is noted
// (noteConfigRead) either way. Fails with the file's own error when the
// copy does not help either.
Status readConfigFile(const std::filesystem::path& p, std::string_view name,
                      const std::function<Status(std::string_view text)>& decode);

}  // namespace tolvane::settings::detail
