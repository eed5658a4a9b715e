/*
 * Puts the wait event files on POSIX descriptors. The open calls hand out an FdFile that owns its
 * descriptor, while existence tests, listings and removals are passed on to the purge's file
 * system. FdFile remembers between writes whether a fragment was left at the end, so that
 * knowledge lasts only as long as the object does.
 */
#include "collect/bucket/event_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tolvane::bucket {
namespace {

// Takes the error number as an argument because building the message may itself change errno.
Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

class FdFile final : public File {
 public:
  FdFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(std::string_view data) override {
    // The end of the file's last whole write: a failed one is cut back to it.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    // Declared outside the branch because data may point into it for the whole loop below.
    std::string ended;
    if (torn_) {
      // A cut that failed left part of a line: end it, so that this one
      // starts a line of its own.
      ended.reserve(data.size() + 1);
      ended.push_back('\n');
      ended.append(data);
      data = ended;
    }
    // write() may take only part of the data, so the loop goes on from off. Say the file ends at
    // 12000 and the disk takes 288 bytes of a 1100-byte line: the next call fails with off at 288,
    // and the file is cut back to 12000.
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        // With off at 0 nothing reached the file, so there is nothing to cut. A successful cut
        // leaves torn_ as it was, since an older fragment before end would still be there.
        if (off > 0 && (end < 0 || ::ftruncate(fd_, end) != 0)) torn_ = true;
        return std::unexpected(sysError("write", path_, err));
      }
      off += static_cast<size_t>(n);
    }
    torn_ = false;
    return {};
  }
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(sysError("read", path_, errno));
      }
      return static_cast<size_t>(r);
    }
  }
  Status Close() override {
    int fd = fd_;
    // Cleared before closing, so neither the destructor nor a second Close touches a number the
    // system may have given out again.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(sysError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
  bool torn_ = false;  // the file ends in part of a line
};

class RealEventFileSystem final : public EventFileSystem {
 public:
  Result<bool> Exists(const std::string& path) const override {
    return realFileSystem().Exists(path);
  }
  Result<std::vector<std::string>> Glob(const std::string& dir,
                                        const std::string& pattern) const override {
    return realFileSystem().Glob(dir, pattern);
  }
  Status Remove(const std::string& path) const override { return realFileSystem().Remove(path); }

  Status MkdirAll(const std::string& path) const override {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return fail("mkdir " + path + ": " + ec.message());
    return {};
  }
  Result<std::unique_ptr<File>> OpenAppend(const std::string& path) const override {
    // O_APPEND also matters after a cut: each write goes to the new end instead of an old offset,
    // which would leave a gap of zero bytes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    return std::make_unique<FdFile>(fd, path);
  }
  Result<std::unique_ptr<File>> OpenRead(const std::string& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(sysError("open", path, errno));
    return std::make_unique<FdFile>(fd, path);
  }
  Status Stat(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(sysError("stat", path, errno));
    return {};
  }
};

}  // namespace

const EventFileSystem& realEventFileSystem() {
  static const RealEventFileSystem fs;
  return fs;
}

}  // namespace tolvane::bucket
