#include "config/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "config/file_health.h"
#include "util/atomic_file.h"
#include "util/utf8.h"

namespace tolvane::settings::detail {
namespace {

Error pathError(std::string_view op, const std::filesystem::path& p, int err) {
  return Error(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", p, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > kMaxConfigFileBytes) {
    ::close(fd);
    return fail(fmt::format("read {}: the file is larger than {} MB", p.string(),
                            kMaxConfigFileBytes >> 20));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(pathError("read", p, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string validText(std::string_view text, std::string_view fileName) {
  // A Windows editor may start the file with a UTF-8 byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t replaced = 0;
  std::string out = toValidUtf8(text, &replaced);
  if (replaced > 0) {
    spdlog::warn("{}: {} byte(s) that are not valid UTF-8 read as U+FFFD", fileName, replaced);
  }
  return out;
}

Status writeFile0600(const std::filesystem::path& p, std::string_view body) {
  return writeFileAtomic(p, body, 0600);
}

std::filesystem::path lastGoodPath(const std::filesystem::path& p) {
  return std::filesystem::path(p).concat(".lastgood");
}

Status writeConfigFile(const std::filesystem::path& p, std::string_view name,
                       std::string_view body) {
  if (auto st = writeFile0600(p, body); !st) {
    noteConfigWrite(name, st.error().text());
    return st;
  }
  noteConfigWrite(name, "");
  if (auto st = writeFile0600(lastGoodPath(p), body); !st) {
    spdlog::warn("{}: the last good copy was not written: {}", name, st.error().text());
  }
  return {};
}

Status readConfigFile(const std::filesystem::path& p, std::string_view name,
                      const std::function<Status(std::string_view text)>& decode) {
  auto text = readFile(p);
  Status st = text ? decode(validText(*text, name)) : Status(fail(wrap("readfile", text.error())));
  if (st) {
    noteConfigRead(name, "");
    return st;
  }
  const auto copy = lastGoodPath(p);
  if (auto saved = readFile(copy); saved && decode(validText(*saved, name))) {
    const std::string problem =
        fmt::format("{}; using its last good copy {}", st.error().text(), copy.filename().string());
    noteConfigRead(name, problem);
    spdlog::error("{}: {}", name, problem);
    return {};
  }
  noteConfigRead(name, st.error().text());
  return st;
}

}  // namespace tolvane::settings::detail
