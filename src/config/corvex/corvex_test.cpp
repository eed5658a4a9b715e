/*
 * Checks driver choice, the writing and parsing of connection strings, and password masking,
 * mostly as tables that compare exact text. Tests that depend on a driver first call
 * installOdbcDrivers, and a later call replaces the list, so the driver chosen in each step is
 * known in advance. Fields rows are turned into a Connection by make(), written by
 * ConnectionString and, in the round-trip test, read back by Parse. The tables name each row
 * through SCOPED_TRACE, and an ASSERT that fails ends the whole test, leaving the remaining rows
 * unrun.
 */
#include "config/corvex/corvex.h"

#include <gtest/gtest.h>

#include "config/cxnstring/cxnstring.h"
#include "config/test_support.h"

namespace tolvane {
namespace {

using corvex::Connection;
using testing::installOdbcDrivers;

// Connection has a private driver, so it takes no designated initialisers.
struct Fields {
  // Designated initialisers must follow declaration order, so the rows below depend on the order
  // of these members: Server, User, Password, Trusted, AppName, Database, MultiSubnetFailover.
  // Moving one stops those rows from compiling. The defaults let a row name just the fields it is
  // about.
  std::string Server{}, User{}, Password{};
  bool Trusted = false;
  std::string AppName{}, Database{};
  bool MultiSubnetFailover = false;
  // The result has no driver set, so the first ConnectionString() call on it has to go through
  // BestDriver().
  Connection make() const {
    Connection c;
    c.Server = Server;
    c.User = User;
    c.Password = Password;
    c.Trusted = Trusted;
    c.AppName = AppName;
    c.Database = Database;
    c.MultiSubnetFailover = MultiSubnetFailover;
    return c;
  }
};

// The order of `installed` must not matter, only the order of KnownDrivers(). With {"SQL Server",
// "SQL Server Native Client 11.0"} the Native Client wins because it stands earlier in that list.
// Names are compared exactly, so "sql server" counts as unknown and a row with just that and
// "PostgreSQL" finds nothing.
TEST(Drivers, BestDriverAndSuggestion) {
  struct Case {
    std::vector<std::string> installed;
    std::string best;        // "" = ErrNoDrivers
    std::string suggestion;  // "" = none
  } cases[] = {
      // One list, newest first, for both.
      {{"ODBC Driver 17 for SQL Server", "SQL Server"},
       "ODBC Driver 17 for SQL Server",
       "ODBC Driver 17 for SQL Server"},
      {{"SQL Server", "SQL Server Native Client 11.0"},
       "SQL Server Native Client 11.0",
       "SQL Server Native Client 11.0"},
      {{"ODBC Driver 11 for SQL Server", "ODBC Driver 13 for SQL Server"},
       "ODBC Driver 13 for SQL Server",
       "ODBC Driver 13 for SQL Server"},
      {{"SQL Server Native Client 10.0", "ODBC Driver 18 for SQL Server"},
       "ODBC Driver 18 for SQL Server",
       "ODBC Driver 18 for SQL Server"},
      // Debian's tdsodbc registers itself as "FreeTDS": known, but last.
      {{"FreeTDS", "sql server", "PostgreSQL"}, "FreeTDS", "FreeTDS"},
      {{"FreeTDS", "SQL Server"}, "SQL Server", "SQL Server"},
      {{"sql server", "PostgreSQL"}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // Indexing an empty vector is undefined behaviour, so the row without drivers gets a fixed
    // label.
    SCOPED_TRACE(c.installed.empty() ? "none" : c.installed[0]);
    installOdbcDrivers(c.installed);
    auto best = corvex::BestDriver();
    if (c.best.empty()) {
      ASSERT_FALSE(best);
      // is() checks which error it is, and the text check shows that BestDriver() passes it on
      // without a "getDrivers: " label in front.
      EXPECT_TRUE(best.error().is(corvex::ErrNoDrivers()));
      EXPECT_EQ(best.error().text(), "corvex: no drivers found");
    } else {
      ASSERT_TRUE(best) << best.error().text();
      EXPECT_EQ(*best, c.best);
    }
    // Runs against the same installed list as BestDriver() above, so the two choices cannot drift
    // apart unnoticed. The failure has its own wording here.
    auto sugg = cxnstring::GetBestDriver();
    if (c.suggestion.empty()) {
      ASSERT_FALSE(sugg);
      EXPECT_EQ(sugg.error().text(), "no suitable SQL Server driver found");
    } else {
      ASSERT_TRUE(sugg) << sugg.error().text();
      EXPECT_EQ(*sugg, c.suggestion);
    }
  }
}

TEST(Drivers, InstalledAndValid) {
  // Deliberately given out of order, so that the sorted results below prove that getDrivers()
  // sorts.
  installOdbcDrivers(
      {"SQL Server", "FreeTDS", "ODBC Driver 17 for SQL Server", "ODBC Driver 13 for SQL Server"});
  auto all = corvex::getDrivers();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"FreeTDS", "ODBC Driver 13 for SQL Server",
                                            "ODBC Driver 17 for SQL Server", "SQL Server"}));
  // All four names are known, so nothing is filtered out. The order stays ascending by bytes and
  // is not the preference order: "FreeTDS" comes first here although BestDriver() would take it
  // last.
  auto known = corvex::InstalledDrivers();
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (std::vector<std::string>{"FreeTDS", "ODBC Driver 13 for SQL Server",
                                              "ODBC Driver 17 for SQL Server", "SQL Server"}));
  EXPECT_TRUE(corvex::ValidDriver("SQL Server"));
  EXPECT_TRUE(corvex::ValidDriver("FreeTDS"));
  // The first name is known but not installed. The next two differ from installed names just in
  // letter case, and the empty name matches nothing.
  for (const char* bad : {"ODBC Driver 18 for SQL Server", "sql server", "freetds", ""}) {
    SCOPED_TRACE(bad);
    auto r = corvex::ValidDriver(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(corvex::ErrInvalidDriver()));
    EXPECT_EQ(r.error().text(), "corvex: invalid driver");
    Connection c;
    // SetDriver() returns before it assigns when the check fails, so the record keeps its empty
    // driver.
    EXPECT_FALSE(c.SetDriver(bad));
    EXPECT_EQ(c.Driver(), "");
  }
}

TEST(ConnectionString, Table) {
  // Native Client 10.0 stands before "SQL Server" in KnownDrivers(), so each expected string
  // starts with it. It follows the ODBC brace rule, under which x}y{ is written as {x}}y{}: the
  // inner '}' is doubled, while '{' is not.
  installOdbcDrivers({"SQL Server", "SQL Server Native Client 10.0"});
  struct Case {
    const char* name;
    Fields f;
    std::string want;
  } cases[] = {
      {"trusted",
       {.Server = "db1", .Trusted = true, .AppName = "Tolvane"},
       "Driver={SQL Server Native Client 10.0}; Server=db1; Trusted_Connection=Yes; App=Tolvane; "},
      {"server only is trusted",
       {.Server = "db1"},
       "Driver={SQL Server Native Client 10.0}; Server=db1; Trusted_Connection=Yes; "},
      {"user with empty password",
       {.Server = "s1", .User = "u"},
       "Driver={SQL Server Native Client 10.0}; Server=s1; UID=u; PWD=; "},
      {"trusted wins over login",
       {.Server = "s1", .User = "u", .Password = "p", .Trusted = true},
       "Driver={SQL Server Native Client 10.0}; Server=s1; Trusted_Connection=Yes; "},
      {"everything",
       {.Server = "h\\inst,1433",
        .User = "sa",
        .Password = "p@ss",
        .AppName = "Tolvane",
        .Database = "master",
        .MultiSubnetFailover = true},
       "Driver={SQL Server Native Client 10.0}; Server=h\\inst,1433; UID=sa; PWD=p@ss; "
       "Database=master; App=Tolvane; "
       "MultiSubnetFailover=Yes; "},
      {"password with separators is braced",
       {.Server = "s1", .User = "u", .Password = "a;b=c"},
       "Driver={SQL Server Native Client 10.0}; Server=s1; UID=u; PWD={a;b=c}; "},
      {"closing brace doubled",
       {.Server = "s1", .User = "u", .Password = "x}y{"},
       "Driver={SQL Server Native Client 10.0}; Server=s1; UID=u; PWD={x}}y{}; "},
      {"edge blanks kept",
       {.Server = "s1", .User = "u", .Password = " p "},
       "Driver={SQL Server Native Client 10.0}; Server=s1; UID=u; PWD={ p }; "},
      {"database that would add an attribute",
       {.Server = "s1", .Database = "x;Trusted_Connection=No"},
       "Driver={SQL Server Native Client 10.0}; Server=s1; Trusted_Connection=Yes; "
       "Database={x;Trusted_Connection=No}; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, because ConnectionString() stores the driver it picked and would
    // reuse it in the next row.
    Connection conn = c.f.make();
    auto s = conn.ConnectionString();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.want);
    EXPECT_EQ(conn.Driver(), "SQL Server Native Client 10.0");  // kept in the record
  }
}

// FreeTDS reads a braced value literally up to "};": a '}' is written once,
// and a value holding "};" is refused, naming the field but not the value.
TEST(ConnectionString, FreeTdsQuoting) {
  // As the sole installed driver, FreeTDS is what BestDriver() returns, and its name alone selects
  // the literal brace form. The value x}y{} becomes {x}y{}}; and reads back whole, since the first
  // "};" in it is the closing one.
  installOdbcDrivers({"FreeTDS"});
  struct Case {
    const char* name;
    Fields f;
    std::string want;  // "" = refused with `err`
    std::string err{};
  } cases[] = {
      {"separators braced",
       {.Server = "s1", .User = "u", .Password = "a;b=c"},
       "Driver={FreeTDS}; Server=s1; UID=u; PWD={a;b=c}; "},
      {"closing brace written once",
       {.Server = "s1", .User = "u", .Password = "x}y{}"},
       "Driver={FreeTDS}; Server=s1; UID=u; PWD={x}y{}}; "},
      {"edge blanks kept",
       {.Server = "s1", .User = "u", .Password = "  p"},
       "Driver={FreeTDS}; Server=s1; UID=u; PWD={  p}; "},
      {"password with };",
       {.Server = "s1", .User = "u", .Password = "a};Server=evil"},
       "",
       "the password holds \"};\", which the FreeTDS driver cannot carry; choose another"},
      {"database with };",
       {.Server = "s1", .Database = "d};"},
       "",
       "the database holds \"};\", which the FreeTDS driver cannot carry; choose another"},
      {"NUL in login",
       {.Server = "s1", .User = std::string("u\0v", 3), .Password = "p"},
       "",
       "the login holds a NUL character, which no driver can carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = c.f.make();
    auto s = conn.ConnectionString();
    // An empty `want` can safely mean refusal, since a successful string starts with "Driver={".
    if (c.want.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.err);
    } else {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(*s, c.want);
    }
  }
}

TEST(ConnectionString, DriverAndServerErrors) {
  installOdbcDrivers({"SQL Server"});
  Connection explicitDriver;
  // SetDriver() checks the installed list, so this has to come before the list is emptied below.
  ASSERT_TRUE(explicitDriver.SetDriver("SQL Server"));
  explicitDriver.Server = "s";
  installOdbcDrivers({});  // the stored driver is reused without a lookup
  auto kept = explicitDriver.ConnectionString();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "Driver={SQL Server}; Server=s; Trusted_Connection=Yes; ");

  // Unlike the record above, this one has no stored driver, so the lookup runs against the empty
  // list and fails.
  Connection none = Fields{.Server = "s"}.make();
  auto r = none.ConnectionString();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(corvex::ErrNoDrivers()));
  EXPECT_EQ(r.error().text(), "corvex: no drivers found");

  installOdbcDrivers({"SQL Server"});
  Connection noServer;
  r = noServer.ConnectionString();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid server");
  EXPECT_EQ(noServer.Driver(), "SQL Server");  // chosen before the server check
}

TEST(Parse, Table) {
  // A text with a Driver key is accepted only if that driver is installed, so the row naming ODBC
  // Driver 17 must fail in SetDriver().
  installOdbcDrivers({"SQL Server"});
  // Rows are filled by position, so new members belong at the end. When keys for one field repeat,
  // the last wins: Address=a;Addr=b gives b. An unclosed brace falls back to splitting at ';', so
  // Database={a;b yields the value a and then the piece b, which has no '='. After a PWD key the
  // same leftover is shown as *****, as it may belong to the password.
  struct Case {
    const char* text;
    std::string err{};  // "" = success
    std::string server{}, user{}, password{}, app{}, database{}, driver{};
    bool trusted = false, msf = false;
  } cases[] = {
      {"Server=s1;UID=u;PWD=p;", "", "s1", "u", "p"},
      {"Server={s1};", "", "s1"},
      {"  server = s1 ; uid = u ; pwd = p ; Trusted_Connection = YES  ", "", "s1", "u", "p", "", "",
       "", true},
      {"Address=a;Addr=b;User ID=u;Password=p;Application "
       "Name=n;Database=d;MultiSubnetFailover=yes",
       "", "b", "u", "p", "n", "d", "", false, true},
      {"Server=s;Trusted_Connection=no;Foo=bar", "", "s"},
      {"Driver={SQL Server}; Server=db1; Trusted_Connection=Yes; App=Tolvane; ", "", "db1", "", "",
       "Tolvane", "", "SQL Server", true},
      {"Server=s;Foo", "bad attrib: Foo"},
      {"Server=s; Foo ;PWD=x", "bad attrib:  Foo "},
      // A password never appears in an error.
      {"Server=s;PWD=a=b", "bad attrib: PWD=*****"},
      {"Server=s; Password =a=b", "bad attrib:  Password =*****"},
      {"Server=s;PWD=secret;rest;UID=u", "bad attrib: *****"},
      {"Server=s;UID=a=b", "bad attrib: UID=a=b"},
      {"", "bad attrib: "},
      {"Server=s;;UID=u", "bad attrib: "},
      {"Server=s;PWD={a};;", "bad attrib: "},
      {"Driver={ODBC Driver 17 for SQL Server};Server=s", "setdriver: corvex: invalid driver"},
      // braced values
      {"Server=s;UID=u;PWD={a;b=c};", "", "s", "u", "a;b=c"},
      {"Server=s;UID=u;PWD={x}}y{}", "", "s", "u", "x}y{"},
      {"Server=s;PWD={ p } ;UID=u", "", "s", "u", " p "},
      {"Server=s;PWD={a}b", "", "s", "", "a}b"},  // not a complete braced value: read as before
      {"Server=s;PWD={a;b", "bad attrib: *****"},
      {"Server=s;Database={a;b", "bad attrib: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = corvex::Parse(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Server, c.server);
    EXPECT_EQ(r->User, c.user);
    EXPECT_EQ(r->Password, c.password);
    EXPECT_EQ(r->AppName, c.app);
    EXPECT_EQ(r->Database, c.database);
    // Parse() does not choose a driver itself, so this is empty unless the text names one.
    EXPECT_EQ(r->Driver(), c.driver);
    EXPECT_EQ(r->Trusted, c.trusted);
    EXPECT_EQ(r->MultiSubnetFailover, c.msf);
  }
}

TEST(Parse, ReadsBackWhatConnectionStringWrites) {
  installOdbcDrivers({"SQL Server"});
  // Values that need braces, or would add an attribute if written bare. For example, }}{{ is
  // written as {}}}}{{}, and Parse() turns each doubled '}' back into one.
  const std::string values[] = {"plain",   "a;b",  "x=y",   "}",      "{",
                                "{}",      "}}{{", " lead", "trail ", "; Trusted_Connection=Yes",
                                "pässwörd"};
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    Connection c =
        Fields{.Server = v, .User = v, .Password = v, .AppName = v, .Database = v}.make();
    auto s = c.ConnectionString();
    ASSERT_TRUE(s);
    auto back = corvex::Parse(*s);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Server, v);
    EXPECT_EQ(back->User, v);
    EXPECT_EQ(back->Password, v);
    EXPECT_EQ(back->AppName, v);
    EXPECT_EQ(back->Database, v);
    // Login and password are both non-empty, so UID and PWD are written. Trusted could become true
    // only if the "; Trusted_Connection=Yes" value escaped its braces.
    EXPECT_FALSE(back->Trusted);
    EXPECT_EQ(back->Driver(), "SQL Server");
  }
}

// Every log path shows connection strings through MaskPasswords: nothing of
// a password, nor anything after its key, survives it.
TEST(MaskPasswords, HidesEverythingFromThePasswordOn) {
  // The key is trimmed and lower-cased for the comparison but copied as written, and the mask
  // starts right after '='. So pwdx is left alone, as is a pwd without '='.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Server=a;PWD=x;User=b", "Server=a;PWD=*****"},
      {"Server=a; Password={p;w}}d};x=1;", "Server=a; Password=*****"},
      {"Server=a;pwd=Secret;Secret-Tail-9;UID=u", "Server=a;pwd=*****"},
      {"UID=u; PassWord = {a=b} ;App=x", "UID=u; PassWord =*****"},
      {"Server=a;pwdx=1;App=x", "Server=a;pwdx=1;App=x"},
      {"Server=a;pwd;x", "Server=a;pwd;x"},
      {"nothing", "nothing"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(corvex::MaskPasswords(c.in), c.want);
  }
  const std::string passwords[] = {"a;Tail-9",  "x=y;z",      "{br}ace}", "}};{",
                                   "  lead;in", "p w ;= {}}", "PWD=again"};
  for (const auto& pw : passwords) {
    SCOPED_TRACE(pw);
    // The password is inserted raw, without doubling any '}', so some of these strings are
    // malformed. The mask must not depend on where the value ends, which is why App=Tolvane
    // disappears too.
    for (const std::string& cs : {"Server=s;UID=u;PWD=" + pw + ";App=Tolvane",
                                  "Server=s;UID=u;PWD={" + pw + "};App=Tolvane"}) {
      const std::string shown = corvex::MaskPasswords(cs);
      EXPECT_EQ(shown, "Server=s;UID=u;PWD=*****");
      auto parsed = corvex::Parse(cs);
      // Some of these strings parse, such as PWD={a;Tail-9}, and then there is no error to
      // inspect. Unbraced, the piece Tail-9 has no '=' and fails, and the error shows it as *****.
      if (!parsed) {
        EXPECT_EQ(parsed.error().text().find(pw), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace tolvane
