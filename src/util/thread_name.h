#pragma once
// Names the calling thread as top -H, ps and /proc show it (the kernel keeps
// at most 15 characters), so that an operator can see which part of the
// program uses the processor.

#include <pthread.h>

namespace tolvane {

inline void nameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }

}  // namespace tolvane
