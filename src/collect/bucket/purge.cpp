/*
 * Deletes files whose names carry a time stamp older than a retention period. PurgeFiles resolves
 * a folder beside the executable and hands over to purgeFilesPath, which lists candidates with a
 * shell pattern, confirms each with a stricter regular expression and compares the stamp with a
 * single cutoff. The age comes from the name alone, never from the file's modification time. Bad
 * arguments and an unreadable folder end the purge with an error, whereas trouble with a single
 * file does not.
 */
#include "collect/bucket/purge.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "util/log.h"
#include "util/paths.h"

namespace tolvane::bucket {
namespace fs = std::filesystem;

namespace {

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::now(); }
};

class RealFileSystem final : public FileSystem {
 public:
  Result<bool> Exists(const std::string& path) const override {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // A missing path can also set the error code, but that is a valid answer and must come out as
    // false.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return fs::exists(st);
  }

  Result<std::vector<std::string>> Glob(const std::string& dir,
                                        const std::string& pattern) const override {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return fail(ec.message());
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // after it returns the error instead of a partial list.
    for (; it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) out.push_back(dir + "/" + name);
    }
    if (ec) return fail(ec.message());
    // Directory iteration has no defined order; sorting provides the one the interface promises.
    std::sort(out.begin(), out.end());
    return out;
  }

  Status Remove(const std::string& path) const override {
    std::error_code ec;
    // remove also returns false without an error code when the path did not exist, hence the
    // substitute text.
    if (!fs::remove(path, ec)) return fail(ec ? ec.message() : "no such file or directory");
    return {};
  }
};

// Escapes the characters that carry a meaning in a regular expression.
std::string regexQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Whether `name` is reported for the first time: a stray or stuck file is
// logged once per process, not at every purge.
bool firstReport(const std::string& name) {
  // The mutex makes test and insertion one step for concurrent purges. Both kinds of skip share
  // this set, so a name is logged once whatever the reason.
  static std::mutex mu;
  static std::set<std::string> seen;
  std::lock_guard lock(mu);
  return seen.insert(name).second;
}

}  // namespace

const Clock& realClock() {
  static const SystemClock clock;
  return clock;
}

const FileSystem& realFileSystem() {
  static const RealFileSystem fileSystem;
  return fileSystem;
}

Status purgeFilesPath(const FileSystem& fsys, const Clock& clock, std::string path,
                      std::string_view prefix, std::string_view ext, Duration retain) {
  if (prefix.empty()) return fail("prefix can't be empty");
  if (ext.empty()) return fail("extension can't be empty");
  if (path.empty()) path.push_back('.');  // (assigning the literal trips GCC 12's -Wrestrict)

  auto exists = fsys.Exists(path);
  if (!exists) return fail(wrap("fs.stat", exists.error()));
  if (!*exists) return fail(fmt::format("path not found: {}", path));

  // Only a first sieve: for prefix tolvane and extension log it also lists tolvane_old.log, which
  // the pattern below rejects.
  auto names = fsys.Glob(path, fmt::format("{}_*.{}", prefix, ext));
  if (!names) return fail(wrap("filepath.glob", names.error()));

  std::regex stampPattern;
  try {
    // Names arrive as "dir/name", so the prefix must follow a slash or start the string. That
    // separator is group 1, which makes the stamp group 2. The doubled braces are fmt escapes for
    // single ones.
    stampPattern = std::regex(
        fmt::format(R"((^|/){}_(\d{{8}}_\d{{6}})\.{}$)", regexQuote(prefix), regexQuote(ext)));
  } catch (const std::regex_error& e) {
    return fail(wrap("regex.compile", Error(e.what())));
  }

  const Time cutoff = clock.Now().add(-retain);
  for (const std::string& name : *names) {
    std::smatch m;
    if (!std::regex_search(name, m, stampPattern)) continue;
    // A stray name or a file that cannot be removed is skipped: it must not
    // keep the purge from the files after it, nor stop its caller.
    const auto stamp = parseFileStampUTC(m[2].str());
    // The digits can have the right shape and still be no time, such as month 13.
    if (!stamp) {
      if (firstReport(name)) WinLogln("purgefile: skipped (time stamp does not parse):", name);
      continue;
    }
    // A stamp exactly at the cutoff is kept.
    if (!stamp->before(cutoff)) continue;
    spdlog::debug("purgefile: {}", name);
    if (auto st = fsys.Remove(name); !st) {
      if (firstReport(name))
        WinLogln("purgefile: skipped (cannot remove):", name, wrap("fs.remove", st.error()));
    }
  }
  return {};
}

Status PurgeFiles(std::string_view dir, std::string_view prefix, std::string_view ext,
                  Duration retain) {
  auto exe = exeDir();
  if (!exe) return fail(wrap("os.executable", exe.error()));
  return purgeFilesPath(realFileSystem(), realClock(), (*exe / dir).string(), prefix, ext, retain);
}

}  // namespace tolvane::bucket
