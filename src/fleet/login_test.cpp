// Logging in through unixODBC and FreeTDS with passwords that need quoting:
// the connection string built for the configured server carries each one
// intact, under every name FreeTDS may be registered as.
#include <gtest/gtest.h>

#include "config/connections.h"
#include "config/corvex/corvex.h"
#include "fleet/poll.h"
#include "simsql/testing.h"

namespace tolvane {
namespace {

TEST(LoginThroughFreeTds, HostilePasswords) {
  ASSERT_TRUE(simsql::testing::useFreeTds());
  pollTimings() = PollTimings{};
  const std::string passwords[] = {"semi;colon", "close}brace",      "open{brace",
                                   "k=v",        "  leading blanks", "}",
                                   "{}}={ ;}",   "trailing blank "};
  for (const auto& pw : passwords) {
    simsql::InstanceConfig cfg;
    cfg.password = pw;
    simsql::testing::TestInstance sql(cfg);
    for (const char* driver : {"FreeTDS", "ODBC Driver 17 for SQL Server"}) {
      SCOPED_TRACE(pw + " / " + driver);
      corvex::Connection c;
      ASSERT_TRUE(c.SetDriver(driver));
      c.Server = "127.0.0.1," + std::to_string(sql.port());
      c.User = sql.login();
      c.Password = pw;
      c.AppName = "Tolvane";
      auto cs = c.ConnectionString();
      ASSERT_TRUE(cs) << cs.error().text();
      SqlServerWrapper w;
      w.MapKey = "login-test";
      w.ConnectionType = "odbc";
      w.ConnectionString = *cs;
      newpoll(w, true);
      EXPECT_EQ(w.LastPollError, "");
      EXPECT_EQ(w.ServerName, "SIMSQL01");
    }
  }
  // The same path refuses a wrong password, so the logins above prove the
  // password arrived whole.
  simsql::testing::TestInstance sql;
  settings::SQLServer e{.FQDN = "127.0.0.1," + std::to_string(sql.port()),
                        .Login = sql.login(),
                        .Password = sql.password() + ";"};
  auto cs = e.ConnectionString();
  ASSERT_TRUE(cs) << cs.error().text();
  SqlServerWrapper w;
  w.MapKey = "login-test";
  w.ConnectionType = "odbc";
  w.ConnectionString = *cs;
  newpoll(w, true);
  EXPECT_NE(w.LastPollError.find("Login failed"), std::string::npos) << w.LastPollError;
}

}  // namespace
}  // namespace tolvane
