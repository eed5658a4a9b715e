#pragma once
// The wait event writer (package bucket): appends one JSON line per event to
// a rolling set of files "<path>/<prefix>_<YYYYMMDD_HHMMSS>.ndjson" (UTC
// stamp of the moment the file was opened). The first write more than
// fileDuration (10 minutes) after a file was opened closes it, opens the next
// one and purges files of the prefix older than 85 minutes; a quiet period
// therefore writes no empty files.
//
// One writer serves the whole process (globalWaitsBucket). Thread-safe: its
// lock serialises writes, rollovers and the start, so each line is atomic.
// The file system and the clock are seams for tests; they must outlive the
// writer.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "collect/bucket/event_fs.h"
#include "collect/bucket/purge.h"
#include "util/error.h"
#include "util/time.h"

namespace tolvane::bucket {

inline constexpr std::string_view WaitsPrefix = "waits";
inline constexpr Duration kFileDuration = std::chrono::minutes(10);
inline constexpr Duration kRetain = std::chrono::seconds(5100);

class BucketWriter {
 public:
  // Substitutes a file system or clock; call before Start.
  void setFileSystem(const EventFileSystem* fs);
  void setClock(const Clock* clock);

  // Stores path and prefix and opens the first file ("open: ..." on failure).
  Status Start(const std::string& path, const std::string& prefix);
  // Appends {"map_key":mapKey,"payload":payloadJson} and a LF, the whole
  // line or nothing (File::Write). payloadJson must be one encoded JSON
  // value. A line not written is counted (util/write_errors.h, "waits").
  Status Write(std::string_view mapKey, std::string_view payloadJson);

  // The name of the open file, empty when none (tests, status pages).
  std::string currentFile() const;

 private:
  Status openFile();      // under mu_
  Status rolloverFile();  // under mu_

  mutable std::shared_mutex mu_;
  std::string prefix_;
  std::string path_;
  const EventFileSystem* fs_ = nullptr;
  const Clock* clock_ = nullptr;
  std::unique_ptr<File> file_;
  std::string fileName_;
  Time fileStart_;
  Duration fileDuration_ = kFileDuration;
};

}  // namespace tolvane::bucket

namespace tolvane {
// The process's wait event writer, started by the start-up sequence on the
// cache folder with the prefix "waits".
extern bucket::BucketWriter globalWaitsBucket;
}  // namespace tolvane
