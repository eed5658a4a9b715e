#include "platform/memory.h"

#if defined(TOLVANE_JEMALLOC)
#include <jemalloc/jemalloc.h>

#include <string>
#else
#include <malloc.h>
#endif

#if !defined(TOLVANE_JEMALLOC) && defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator statistics (GCC ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

namespace tolvane::platform {

#if defined(TOLVANE_JEMALLOC)

namespace {

uint64_t statistic(const char* name) {
  size_t value = 0;
  size_t size = sizeof value;
  return mallctl(name, &value, &size, nullptr, 0) == 0 ? value : 0;
}

}  // namespace

// jemalloc returns freed pages by itself as they age (its decay); this
// hands back those due now rather than at the next allocation.
void releaseFreeMemory() {
  static const std::string decay = "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".decay";
  (void)mallctl(decay.c_str(), nullptr, nullptr, nullptr, 0);
}

AllocatorFigures allocatorFigures() {
  uint64_t epoch = 1;
  size_t size = sizeof epoch;
  (void)mallctl("epoch", &epoch, &size, &epoch, size);  // refreshes the statistics
  AllocatorFigures f;
  f.allocated = statistic("stats.allocated");
  f.heap = f.allocated;
  f.heapSys = statistic("stats.mapped");
  return f;
}

#else

void releaseFreeMemory() { (void)::malloc_trim(0); }

AllocatorFigures allocatorFigures() {
  AllocatorFigures f;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator replaces malloc's and keeps its own figures.
  f.allocated = __sanitizer_get_current_allocated_bytes();
  f.heap = f.allocated;
  f.heapSys = __sanitizer_get_heap_size();
#else
  const struct mallinfo2 mi = ::mallinfo2();
  f.heap = mi.uordblks;
  f.allocated = mi.uordblks + mi.hblkhd;
  f.heapSys = mi.arena + mi.hblkhd;
#endif
  return f;
}

#endif

}  // namespace tolvane::platform
