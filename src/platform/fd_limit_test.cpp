/*
 * Lowers the soft limit, raises it through the function under test and compares it with the saved
 * hard limit.
 */
#include "platform/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tolvane::platform {
namespace {

TEST(FdLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = raiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Checked only after the saved limits are back, since a failing ASSERT returns at once.
  ASSERT_TRUE(raised) << raised.error().text();
  EXPECT_EQ(*raised, static_cast<uint64_t>(saved.rlim_max));
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

}  // namespace
}  // namespace tolvane::platform
