#pragma once
// The process's memory allocator: its figures, and handing memory the
// process no longer uses back to the system.
//
// Release builds use jemalloc (its size classes and per-thread caches cost
// the polls a quarter less processor than glibc's malloc, whose frees
// consolidate and unlink chunks, and keep less resident); sanitizer builds
// use the sanitizer's allocator; builds without jemalloc use glibc's.

#include <cstdint>

namespace tolvane::platform {

// Hands free pages back to the system: with glibc every free page of every
// arena (malloc_trim: after a burst of large pages rendered by many web
// workers the resident size would otherwise stay at its peak), with
// jemalloc those its decay has made due. Cheap when there is little to give
// back; call it every few seconds at most, not per request.
void releaseFreeMemory();

struct AllocatorFigures {
  uint64_t allocated = 0;  // handed out and not yet freed
  uint64_t heap = 0;       // of which in the allocator's arenas
  uint64_t heapSys = 0;    // taken from the system for the allocator
};
AllocatorFigures allocatorFigures();

}  // namespace tolvane::platform
