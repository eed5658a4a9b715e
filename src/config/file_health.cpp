#include "config/file_health.h"

#include <mutex>

namespace tolvane::settings {

namespace {

std::mutex mu;
std::vector<ConfigFileState>& states() {
  static std::vector<ConfigFileState> s = {{std::string(kSettingsFileName), "", "", {}},
                                           {std::string(kConnectionsFileName), "", "", {}}};
  return s;
}

void note(std::string_view file, std::string error, std::string ConfigFileState::*field) {
  std::lock_guard lock(mu);
  for (auto& s : states()) {
    if (s.File != file) continue;
    if (!error.empty() && s.ok()) s.Since = Time::now();
    s.*field = std::move(error);
  }
}

}  // namespace

std::string ConfigFileState::problem() const {
  std::string text = ReadError;
  if (!WriteError.empty()) text += (text.empty() ? "" : "; ") + ("cannot be saved: " + WriteError);
  return text;
}

std::vector<ConfigFileState> configFileStates() {
  std::lock_guard lock(mu);
  return states();
}

void noteConfigRead(std::string_view file, std::string error) {
  note(file, std::move(error), &ConfigFileState::ReadError);
}

void noteConfigWrite(std::string_view file, std::string error) {
  note(file, std::move(error), &ConfigFileState::WriteError);
}

}  // namespace tolvane::settings
