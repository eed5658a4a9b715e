/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege, and reports the value
 * in force.
 */
#include "platform/fd_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvane::platform {

Result<uint64_t> raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return fail(fmt::format("getrlimit: {}", std::strerror(errno)));
  // Equal limits need no second system call.
  if (lim.rlim_cur != lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
      return fail(fmt::format("setrlimit: {}", std::strerror(errno)));
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace tolvane::platform
