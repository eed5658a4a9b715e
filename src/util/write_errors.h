#pragma once
// Failed writes of the program's own files, counted by kind: a server's
// cache file ("cache") and the wait event files ("waits"). The polling page
// shows them and /metrics exports them as tolvane_write_errors_total.
// Thread-safe.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace tolvane {

enum class OwnFile { Cache, Waits };
inline constexpr std::array<OwnFile, 2> kOwnFiles = {OwnFile::Cache, OwnFile::Waits};

// The short, stable label of a kind: "cache", "waits".
std::string_view ownFileLabel(OwnFile f);

// Counts a failed write of a file of the kind and keeps its error as the
// newest.
void countWriteError(OwnFile f, const Error& e);

struct WriteErrors {
  uint64_t count = 0;     // since the start
  std::string lastError;  // of the newest failure
  Time lastAt;            // zero when none
};
WriteErrors writeErrors(OwnFile f);

}  // namespace tolvane
