/*
 * Appends each event to the current file and changes files from within Write; no timer is
 * involved. Start keeps its settings even when the first open fails, so a later Write finds no
 * file and tries the open again. The public methods take the lock, and the two private helpers
 * rely on their caller holding it.
 */
#include "collect/bucket/writer.h"

#include <fmt/format.h>

#include <mutex>

#include "collect/bucket/server_event.h"
#include "util/write_errors.h"

namespace tolvane {
bucket::BucketWriter globalWaitsBucket;
}  // namespace tolvane

namespace tolvane::bucket {

void BucketWriter::setFileSystem(const EventFileSystem* fs) {
  std::unique_lock lock(mu_);
  fs_ = fs;
}

void BucketWriter::setClock(const Clock* clock) {
  std::unique_lock lock(mu_);
  clock_ = clock;
}

Status BucketWriter::Start(const std::string& path, const std::string& prefix) {
  std::unique_lock lock(mu_);
  if (!fs_) fs_ = &realEventFileSystem();
  if (!clock_) clock_ = &realClock();
  prefix_ = prefix;
  path_ = path;
  fileDuration_ = kFileDuration;
  if (auto st = openFile(); !st) return std::unexpected(wrap("open", st.error()));
  return {};
}

Status BucketWriter::openFile() {
  if (!path_.empty() && path_ != ".") {
    if (auto st = fs_->MkdirAll(path_); !st) return std::unexpected(wrap("mkdirall", st.error()));
  }
  // The stamp has a resolution of one second. A second open within that second yields the same
  // name and continues the file, because it is opened for appending.
  std::string name =
      fmt::format("{}/{}_{}.ndjson", path_, prefix_, fileStamp(clock_->Now(), Zone::UTC));
  auto file = fs_->OpenAppend(name);
  if (!file) return std::unexpected(wrap("openfile", file.error()));
  file_ = std::move(*file);
  fileName_ = std::move(name);
  fileStart_ = clock_->Now();
  return {};
}

Status BucketWriter::rolloverFile() {
  if (file_) {
    auto st = file_->Close();
    // Dropped even when Close failed, so the next Write sees no open file and opens a new one.
    file_.reset();
    fileName_.clear();
    if (!st) return std::unexpected(wrap("close", st.error()));
  }
  if (auto st = openFile(); !st) return std::unexpected(wrap("open", st.error()));
  // The writer's own clock, so that a simulated clock drives the retention
  // as well as the rollover.
  if (auto st = purgeFilesPath(*fs_, *clock_, path_, prefix_, "ndjson", kRetain); !st) {
    return std::unexpected(wrap("purgeFilesPath", st.error()));
  }
  return {};
}

Status BucketWriter::Write(std::string_view mapKey, std::string_view payloadJson) {
  // Encoded before the lock is taken, so that other writers don't wait for it.
  std::string line = marshalServerEvent(mapKey, payloadJson);
  line.push_back('\n');

  std::unique_lock lock(mu_);
  if (!fs_ || !clock_) return fail("bw.rolloverfile: writer not started");
  Status rolled;
  // Strictly after: at exactly ten minutes the line still goes to the old file.
  if (!file_ || clock_->Now().after(fileStart_.add(fileDuration_))) {
    rolled = rolloverFile();
    // A failed purge leaves the new file open: the event still goes there.
    if (!rolled && !file_) {
      Error e = wrap("bw.rolloverfile", rolled.error());
      countWriteError(OwnFile::Waits, e);
      return std::unexpected(std::move(e));
    }
  }
  // One write of the line and its LF, which the file takes whole or not at all.
  if (auto st = file_->Write(line); !st) {
    Error e = wrap("write", st.error());
    countWriteError(OwnFile::Waits, e);
    return std::unexpected(std::move(e));
  }
  // The line is stored by now, so this error reports only the failed purge and is not counted as a
  // lost line. If the write failed too, its error was returned instead.
  if (!rolled) return std::unexpected(wrap("bw.rolloverfile", rolled.error()));
  return {};
}

std::string BucketWriter::currentFile() const {
  std::shared_lock lock(mu_);
  return fileName_;
}

}  // namespace tolvane::bucket
