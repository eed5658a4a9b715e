#include "platform/memory.h"

#include <malloc.h>

namespace tolvane::platform {

void releaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace tolvane::platform
