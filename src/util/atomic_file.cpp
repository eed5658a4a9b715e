/*
 * Replaces whole files by preparing the new text under another name in the same folder and then
 * moving it into place, so a reader opening the path finds either the old or the new content.
 * writeFileAtomic uses a fresh temporary file and flushes it, while swapFileContent reuses one
 * sibling and flushes nothing. removeStaleTempFiles recognises leftovers by the name pattern
 * writeFileAtomic gives them.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tolvane {
namespace {

Error pathError(std::string_view op, const std::filesystem::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

// Goes on after a short write: if 4 of 10 bytes are taken, the next call starts at byte 4 with 6
// left.
Status writeAll(int fd, std::string_view body, const std::filesystem::path& p) {
  size_t done = 0;
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", p, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// A bare file name has an empty parent, which could not be opened as a folder, so "." is used.
std::filesystem::path folderOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : ".";
}

}  // namespace

constexpr std::string_view kTempMark = ".tmp-";

Status writeFileAtomic(const std::filesystem::path& path, std::string_view body, mode_t mode) {
  const std::filesystem::path dir = folderOf(path);
  std::string tmpl =
      (dir / ("." + path.filename().string() + std::string(kTempMark) + "XXXXXX")).string();
  // mkostemp writes the final name into tmpl, so tmp may only be copied from it afterwards.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("create", path, errno));
  const std::filesystem::path tmp = tmpl;
  // Callers build the Error first, so errno is read before close and unlink can change it.
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, mode) != 0) return abandon(pathError("chmod", tmp, errno));
  if (auto st = writeAll(fd, body, tmp); !st) return abandon(st.error());
  // Must come before the rename, or a power cut could leave the new name on incomplete data.
  if (::fsync(fd) != 0) return abandon(pathError("fsync", tmp, errno));
  // Does not go through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("rename", path, err));
  }
  // The new name is in place; flushing the folder makes it durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(pathError("open folder", dir, errno));
  const bool synced = ::fsync(dfd) == 0;
  const int err = errno;
  ::close(dfd);
  if (!synced) return fail(pathError("fsync folder", dir, err));
  return {};
}

int removeStaleTempFiles(const std::filesystem::path& folder) {
  int removed = 0;
  std::error_code ec;
  // A folder that cannot be opened gives an empty loop and a result of 0.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    const size_t mark = name.rfind(kTempMark);
    // ".<name>.tmp-" and the six characters mkostemp put in place of XXXXXX.
    if (!name.starts_with('.') || mark == std::string::npos ||
        mark + kTempMark.size() + 6 != name.size() || !e.is_regular_file(ec)) {
      continue;
    }
    if (std::filesystem::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

Status swapFileContent(const std::filesystem::path& path, std::string_view body, mode_t mode) {
  const std::filesystem::path sibling = folderOf(path) / ("." + path.filename().string() + ".swap");
  // Opened without O_TRUNC, so the old blocks are reused.
  int fd = ::open(sibling.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // The mode as asked for, whatever the process's umask.
    if (fd >= 0 && ::fchmod(fd, mode) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(sibling.c_str());
      return fail(pathError("chmod", sibling, err));
    }
  }
  if (fd < 0) return fail(pathError("create", sibling, errno));
  auto st = writeAll(fd, body, sibling);
  // Cuts off the old tail: 60 bytes written over 100 would otherwise leave 40 stale ones.
  if (st && ::ftruncate(fd, static_cast<off_t>(body.size())) != 0)
    st = fail(pathError("truncate", sibling, errno));
  if (::close(fd) != 0 && st) st = fail(pathError("close", sibling, errno));
  if (!st) {
    ::unlink(sibling.c_str());  // half written: of no use, and its room is freed
    return st;
  }
  if (::renameat2(AT_FDCWD, sibling.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
    return {};
  // The first write (nothing to trade places with yet), or a file system
  // that cannot exchange: the sibling takes the name.
  if ((errno == ENOENT || errno == EINVAL) && ::rename(sibling.c_str(), path.c_str()) == 0)
    return {};
  // The sibling stays, fully written, and the next call writes over it.
  return fail(pathError("rename", path, errno));
}

}  // namespace tolvane
