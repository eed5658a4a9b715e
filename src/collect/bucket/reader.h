#pragma once
// The wait event replay reader (package bucket). StartReader, run as a task
// of its own, purges files older than 85 minutes and then hands every line
// of every "<prefix>_*.ndjson" file in the folder, oldest file first, to the
// consumer through Results, an unbuffered channel: each send waits until the
// consumer takes the line. Results is closed when reading ends, also after
// an error (kept in Err), so the consumer never waits forever. A consumer
// that gives up early cancels the channel, which ends the reader task.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collect/bucket/event_fs.h"
#include "util/error.h"

namespace tolvane::bucket {

// An unbuffered channel of text lines between one sender and one receiver.
// Thread-safe.
class LineChannel {
 public:
  // Waits until the receiver takes the line; false when the channel was
  // cancelled (the line is dropped).
  bool send(std::string line);
  // The sender is done; a receiver sees Closed once no line is pending.
  void close();
  // The receiver is done; pending and later sends return false.
  void cancel();

  enum class Recv { Line, Closed, Timeout };
  // Waits for a line until the deadline.
  Recv receive(std::string& out, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  bool closed_ = false;
  bool cancelled_ = false;
};

// Spare capacity after each delivered line, so that a consumer can parse it
// in place with a parser that reads past the end (simdjson needs 64 bytes).
inline constexpr size_t kLinePadding = 64;

class BucketReader {
 public:
  BucketReader(std::string prefix, std::string path, const EventFileSystem& fs);

  // Runs the replay (see above); call once, on a task of its own.
  void StartReader();

  // The first error met, or none. Set before Results is closed.
  std::optional<Error> Err() const;
  void setErr(Error e);

  const std::shared_ptr<LineChannel> Results = std::make_shared<LineChannel>();

 private:
  // Sends the complete lines of one file; false ends the replay.
  bool readFile(const std::string& name);

  std::string prefix_;
  std::string path_;
  const EventFileSystem& fs_;
  mutable std::mutex errMu_;
  std::optional<Error> err_;
};

// A reader of the real file system. An empty prefix sets Err to
// "prefix is required"; a folder whose status cannot be read sets Err to the
// failure wrapped with "fs.stat". The caller checks Err() before starting it.
std::shared_ptr<BucketReader> NewReader(const std::string& prefix, const std::string& path);
// The same on another file system (tests).
std::shared_ptr<BucketReader> NewReader(const std::string& prefix, const std::string& path,
                                        const EventFileSystem& fs);

}  // namespace tolvane::bucket
