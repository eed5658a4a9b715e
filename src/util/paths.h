#pragma once
// The executable's folder, beside which every file of the program lives
// (config, cache, log, dump files). Resolved once from /proc/self/exe;
// tests point it elsewhere with setExeDirForTest. Thread-safe.

#include <filesystem>

#include "util/error.h"

namespace tolvane {

Result<std::filesystem::path> exeDir();
// Full path of the running executable.
Result<std::filesystem::path> exePath();
void setExeDirForTest(const std::filesystem::path& dir);

}  // namespace tolvane
