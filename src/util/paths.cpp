/*
 * Finds the running executable through /proc/self/exe and hands out its parent folder. One mutex
 * guards both stored folders; the override wins over the resolved one, and a failed lookup is not
 * stored, so the next call tries again.
 */
#include "util/paths.h"

#include <mutex>
#include <optional>

namespace tolvane {
namespace {
std::mutex mu;
std::optional<std::filesystem::path> overrideDir;
std::optional<std::filesystem::path> resolvedDir;  // the first answer that worked
}  // namespace

Result<std::filesystem::path> exePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("os.Executable: " + ec.message());
  return p;
}

Result<std::filesystem::path> exeDir() {
  std::lock_guard lock(mu);
  if (overrideDir) return *overrideDir;
  if (!resolvedDir) {
    auto p = exePath();
    if (!p) return fail(p.error());
    resolvedDir = p->parent_path();
  }
  return *resolvedDir;
}

void setExeDirForTest(const std::filesystem::path& dir) {
  std::lock_guard lock(mu);
  overrideDir = dir;
}

}  // namespace tolvane
