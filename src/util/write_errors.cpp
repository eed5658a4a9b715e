/*
 * Keeps a count and the newest error for each kind of file in one process-wide table, created on
 * first use and guarded by a single mutex.
 */
#include "util/write_errors.h"

#include <mutex>

namespace tolvane {
namespace {

struct Registry {
  std::mutex mu;
  std::array<WriteErrors, kOwnFiles.size()> kinds;
};

Registry& registry() {
  static Registry r;
  return r;
}

size_t indexOf(OwnFile f) { return static_cast<size_t>(f); }

}  // namespace

std::string_view ownFileLabel(OwnFile f) { return f == OwnFile::Cache ? "cache" : "waits"; }

void countWriteError(OwnFile f, const Error& e) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  WriteErrors& k = r.kinds[indexOf(f)];
  ++k.count;
  k.lastError = e.text();
  k.lastAt = Time::now();
}

WriteErrors writeErrors(OwnFile f) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The copy is made before the lock is released, so count, text and time belong together.
  return r.kinds[indexOf(f)];
}

}  // namespace tolvane
