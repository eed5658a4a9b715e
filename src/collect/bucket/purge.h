#pragma once
// Age-based purge of time-stamped files (package bucket).
//
// A purged file is named prefix, "_", a "YYYYMMDD_HHMMSS" stamp, ".", ext;
// the stamp is read as a UTC time and the file is deleted when that time is
// before now - retain. Used for the old log files at start-up and for the
// wait event files at every rollover and replay.
//
// The clock and the file system are seams so that tests can fake the time
// and watch the deletions; the real ones are process-wide singletons.
// Thread-safe: the functions keep no state of their own.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

namespace tolvane::bucket {

// Source of the current time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};
// The system clock.
const Clock& realClock();

// The file-system operations the purge needs.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whether path exists (file or folder); an error when the test itself fails.
  virtual Result<bool> Exists(const std::string& path) const = 0;
  // Full paths ("dir/name") of the entries of dir whose name matches the
  // shell pattern (*, ?, [...]), sorted ascending.
  virtual Result<std::vector<std::string>> Glob(const std::string& dir,
                                                const std::string& pattern) const = 0;
  virtual Status Remove(const std::string& path) const = 0;
};
// The real file system.
const FileSystem& realFileSystem();

// Deletes from `path` ("" means ".") the files named prefix_YYYYMMDD_HHMMSS.ext
// whose stamp is more than `retain` before fs's clock. Other names are left
// alone. A name whose stamp does not parse and a file that cannot be removed
// are skipped and logged (once per name and process); the argument, folder
// and listing failures are returned.
Status purgeFilesPath(const FileSystem& fs, const Clock& clock, std::string path,
                      std::string_view prefix, std::string_view ext, Duration retain);

// purgeFilesPath on the folder `dir` beside the executable with the real file
// system and clock.
Status PurgeFiles(std::string_view dir, std::string_view prefix, std::string_view ext,
                  Duration retain);

}  // namespace tolvane::bucket
