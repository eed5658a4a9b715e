#pragma once
// The state of the two configuration files (settings.json and
// connections.json) as the program last met them: whether the last read
// could use the file itself and whether the last save went through. The
// banner of every page, /metrics and the alert engine show it, so that a
// damaged file or a full disk is never met in silence. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "util/time.h"

namespace tolvane::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kConnectionsFileName = "connections.json";

struct ConfigFileState {
  std::string File;        // kSettingsFileName or kConnectionsFileName
  std::string ReadError;   // "" when the last read used the file itself
  std::string WriteError;  // "" when the last save went through
  Time Since;              // when the oldest of the two problems was met
  bool ok() const { return ReadError.empty() && WriteError.empty(); }
  // Both problems in one text ("" when ok).
  std::string problem() const;
};

// Both files, in that order, ok or not.
std::vector<ConfigFileState> configFileStates();

// Records the outcome of a read or a save of `file` ("" error: it went
// well).
void noteConfigRead(std::string_view file, std::string error);
void noteConfigWrite(std::string_view file, std::string error);

}  // namespace tolvane::settings
