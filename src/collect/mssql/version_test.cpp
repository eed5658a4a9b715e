/*
 * Checks the sortable version form for complete, short, empty and partly non-numeric texts.
 */
#include "collect/mssql/version.h"

#include <gtest/gtest.h>

namespace tolvane::mssql {
namespace {

TEST(VersionToString, Table) {
  // In "13.0.x.7.9" the x becomes zeros without shifting the 7, and the fifth part is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"15.0.2000.5", "00000015000000000000200000000005"},
      {"11.0", "00000011" + std::string(24, '0')},
      {"", std::string(32, '0')},
      {"13.0.x.7.9",
       "000000130000000000000000"
       "00000007"},
      {"9.00.5000.00", "00000009000000000000500000000000"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(VersionToString(in), want);
    EXPECT_EQ(VersionToString(in).size(), 32u);
  }
}

}  // namespace
}  // namespace tolvane::mssql
