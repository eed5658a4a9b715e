#pragma once
// Handing memory the process no longer uses back to the system.
//
// glibc's allocator keeps the pages of freed blocks in its heaps (one per
// thread arena) unless they sit at a heap's very top. After a burst of large
// pages rendered at once by many web workers, the resident size then stays
// at its peak although the blocks are free. A periodic release brings it
// back down.

namespace tolvane::platform {

// Returns the free pages of every allocator arena to the system
// (malloc_trim). Cheap when there is little to give back; call it every few
// seconds at most, not per request.
void releaseFreeMemory();

}  // namespace tolvane::platform
