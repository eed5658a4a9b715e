#pragma once
// The file-system seam of the wait event files: the purge's operations plus
// folder creation, appending to a file and reading one back. The real one is
// a process-wide singleton; tests substitute their own to force failures.
// Implementations are thread-safe; a File is used by one task at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "collect/bucket/purge.h"
#include "util/error.h"

namespace tolvane::bucket {

class File {
 public:
  virtual ~File() = default;
  // Appends all of data or none of it: after a failed write (a short one, a
  // full disk) the file is cut back to where it ended before the call, so
  // the next write never continues a fragment. Should even the cut fail,
  // the next write first ends the fragment with a LF.
  virtual Status Write(std::string_view data) = 0;
  // Up to n bytes into buf; 0 at the end of the file.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() = 0;
};

class EventFileSystem : public FileSystem {
 public:
  // Creates the folder and its parents when missing.
  virtual Status MkdirAll(const std::string& path) const = 0;
  // Opens for writing, creating when missing and appending when present.
  virtual Result<std::unique_ptr<File>> OpenAppend(const std::string& path) const = 0;
  virtual Result<std::unique_ptr<File>> OpenRead(const std::string& path) const = 0;
  // Succeeds when the status of path can be read.
  virtual Status Stat(const std::string& path) const = 0;
};

const EventFileSystem& realEventFileSystem();

}  // namespace tolvane::bucket
