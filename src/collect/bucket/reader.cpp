/*
 * Moves the lines of stored ndjson files from a reader task to one consumer, a line at a time.
 * StartReader purges, lists the files and calls readFile for each, and readFile blocks in
 * LineChannel::send until the consumer has called receive. The two sides share one slot, guarded
 * by a mutex, and one condition variable, so the consumer's pace limits how much is read ahead.
 * NewReader reports a bad prefix or folder through Err, which has to be checked before StartReader
 * is run.
 */
#include "collect/bucket/reader.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "collect/bucket/purge.h"
#include "collect/bucket/writer.h"
#include "util/failure.h"

namespace tolvane::bucket {

bool LineChannel::send(std::string line) {
  std::unique_lock lock(mu_);
  // Cancellation is tested in the same predicate as the free slot, so a cancel wakes a sender that
  // would otherwise wait for a receiver that has left.
  cv_.wait(lock, [&] { return cancelled_ || !slot_; });
  if (cancelled_) return false;
  slot_ = std::move(line);
  cv_.notify_all();
  // Unbuffered: the send completes when the receiver has taken the line.
  cv_.wait(lock, [&] { return cancelled_ || !slot_; });
  return !cancelled_;
}

void LineChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void LineChannel::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  // Emptying the slot drops a line that was offered but not taken.
  slot_.reset();
  cv_.notify_all();
}

LineChannel::Recv LineChannel::receive(std::string& out,
                                       std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The predicate is tested once more at the deadline, so Timeout means that there was neither a
  // line nor a close by then.
  if (!cv_.wait_until(lock, deadline, [&] { return slot_.has_value() || closed_; })) {
    return Recv::Timeout;
  }
  // The slot is looked at before closed_, so a line still pending when the channel closes is
  // delivered first.
  if (slot_) {
    out = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return Recv::Line;
  }
  return Recv::Closed;
}

BucketReader::BucketReader(std::string prefix, std::string path, const EventFileSystem& fs)
    : prefix_(std::move(prefix)), path_(std::move(path)), fs_(fs) {}

std::optional<Error> BucketReader::Err() const {
  std::lock_guard lock(errMu_);
  return err_;
}

void BucketReader::setErr(Error e) {
  std::lock_guard lock(errMu_);
  err_ = std::move(e);
}

std::shared_ptr<BucketReader> NewReader(const std::string& prefix, const std::string& path,
                                        const EventFileSystem& fs) {
  auto r = std::make_shared<BucketReader>(prefix, path, fs);
  if (prefix.empty()) {
    r->setErr(Error("prefix is required"));
  } else if (auto st = fs.Stat(path.empty() ? std::string(".") : path); !st) {
    // The reader is returned even when it carries an error, so callers test Err() and not the
    // pointer.
    r->setErr(wrap("fs.stat", st.error()));
  }
  return r;
}

std::shared_ptr<BucketReader> NewReader(const std::string& prefix, const std::string& path) {
  return NewReader(prefix, path, realEventFileSystem());
}

bool BucketReader::readFile(const std::string& name) {
  spdlog::debug("startreader: reader: file: {}", name);
  auto file = fs_.OpenRead(name);
  if (!file) {
    spdlog::error("startreader: br.fs.open: {}", file.error().text());
    setErr(wrap("br.fs.open", file.error()));
    return false;
  }
  std::vector<char> buf(1 << 20);
  // Holds the start of a line that a read cut off. If one read ends in "ab\ncd" and the next
  // brings "ef\n", "ab\n" is sent, "cd" waits here, and "cdef\n" is sent after the second read.
  std::string partial;
  bool ok = true;
  for (;;) {
    auto n = (*file)->Read(buf.data(), buf.size());
    if (!n) {
      spdlog::error("startreader: rdr.readstring: {}", n.error().text());
      setErr(wrap("rdr.readstring", n.error()));
      ok = false;
      break;
    }
    if (*n == 0) break;  // text after the last LF is not delivered
    size_t start = 0;
    const char* data = buf.data();
    while (start < *n) {
      const void* nl = std::memchr(data + start, '\n', *n - start);
      if (!nl) break;
      const size_t i = static_cast<size_t>(static_cast<const char*>(nl) - data);
      // Room past the end lets the consumer parse the line in place.
      std::string line;
      // Reserving once for the carried text, the new bytes with their LF and the padding means the
      // appends below need no further allocation.
      line.reserve(partial.size() + (i + 1 - start) + kLinePadding);
      line.append(partial);
      partial.clear();
      line.append(data + start, i + 1 - start);
      start = i + 1;
      // The length is taken before the move, since the string's content is unspecified afterwards.
      size_t len = line.size();
      if (!Results->send(std::move(line))) {
        ok = false;  // the consumer gave up
        break;
      }
      spdlog::trace("sent bytes: {}", len);
    }
    if (!ok) break;
    partial.append(data + start, *n - start);
  }
  spdlog::debug("startreader: reader: closing: {}", name);
  // The file is closed after a read error or a cancel too. A failed close ends the replay even if
  // every line was sent.
  if (auto st = (*file)->Close(); !st) {
    spdlog::error("startreader: fi.close: {}", st.error().text());
    setErr(wrap("fi.close", st.error()));
    return false;
  }
  return ok;
}

void BucketReader::StartReader() {
  failure::Guard([&] {
    std::string dir = path_.empty() ? std::string(".") : path_;
    // Purging comes before the listing so that expired files are not replayed. A failed purge is
    // only logged: it does not set Err, and the replay goes on.
    if (auto st = purgeFilesPath(fs_, realClock(), dir, prefix_, "ndjson", kRetain); !st) {
      spdlog::error("{}", wrap("purgefilespath", st.error()).text());
    }
    auto names = fs_.Glob(dir, prefix_ + "_*.ndjson");
    if (!names) {
      Error e = wrap("fs.glob: " + prefix_ + "_*.ndjson", names.error());
      spdlog::error("{}", e.text());
      setErr(e);
    } else {
      for (const auto& name : *names) {
        // A file that can't be opened, read or closed stops the replay, as does a cancel; later
        // files are not tried.
        if (!readFile(name)) break;
      }
    }
  });
  spdlog::debug("startreader: closing channel");
  // Closing comes last, after any setErr above, so a consumer that has seen Closed finds the error
  // already in Err().
  Results->close();
}

}  // namespace tolvane::bucket
