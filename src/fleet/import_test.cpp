#include "fleet/import.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "config/connections.h"
#include "config/test_support.h"
#include "util/log.h"

namespace tolvane {
namespace {
namespace fs = std::filesystem;

// Counts entries, not occurrences: an entry that holds the text twice adds 1.
int countLog(const std::string& needle) {
  int n = 0;
  for (const auto& e : GLOBAL_RINGLOG.NewestValues())
    if (e.Message.find(needle) != std::string::npos) ++n;
  return n;
}

// regex_match has to cover the whole name, so servers.txt itself or a stamp with other than eight
// and six digits is not counted.
std::vector<std::string> importedFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (std::regex_match(n, std::regex(R"(servers_imported_\d{8}_\d{6}\.txt)"))) out.push_back(n);
  }
  return out;
}

// Six lines give four servers: the comment line and the row with a stray quote produce none.
TEST(ImportTest, ThreeKindsOfRowsAndABadOne) {
  testing::ConfigSandbox box;
  testing::writeText(box.dir() / "servers.txt",
                     "# servers to watch\n"
                     "SQL01\n"
                     "SQL02\\INST, Web Server, \"prod, web\"\n"
                     "bad\"row,x\n"
                     "\"Server=db1,1433;User Id=app;Password=s3cret;\",Parsed,,ignored\n"
                     "\"Server=db2;Trusted_Connection=yes;Pwd=;\",Custom\n");
  ServerList list;
  const int stars = countLog(std::string(57, '*'));
  ASSERT_TRUE(importCSV(list));

  auto c = settings::ReadConnectionsDecrypted();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SQLServers.size(), 4u);
  std::map<std::string, settings::SQLServer> byName;
  // The store's keys are not known in advance, so records are indexed again by address and
  // friendly name. A custom connection string has no address and appears as |Custom.
  for (const auto& [k, s] : c->SQLServers) byName[s.FQDN + "|" + s.FriendlyName] = s;
  ASSERT_TRUE(byName.contains("SQL01|"));
  EXPECT_TRUE(byName["SQL01|"].TrustedConnection);
  ASSERT_TRUE(byName.contains("SQL02\\INST|Web Server"));
  EXPECT_TRUE(byName["SQL02\\INST|Web Server"].TrustedConnection);
  // The quoted field keeps its comma through the CSV reader and is split afterwards, with the
  // space before web removed.
  EXPECT_EQ(byName["SQL02\\INST|Web Server"].Tags, (std::vector<std::string>{"prod", "web"}));
  ASSERT_TRUE(byName.contains("db1,1433|Parsed"));
  EXPECT_EQ(byName["db1,1433|Parsed"].Login, "app");
  EXPECT_EQ(byName["db1,1433|Parsed"].Password, "s3cret");
  EXPECT_FALSE(byName["db1,1433|Parsed"].TrustedConnection);
  ASSERT_TRUE(byName.contains("|Custom"));
  EXPECT_EQ(byName["|Custom"].CustomConnectionString, "Server=db2;Trusted_Connection=yes;Pwd=;");

  EXPECT_FALSE(fs::exists(box.dir() / "servers.txt"));
  EXPECT_EQ(importedFiles(box.dir()).size(), 1u);
  EXPECT_EQ(countLog(std::string(57, '*')), stars + 2);
  EXPECT_EQ(countLog("Bad row in servers.txt: parse error on line 4"), 1);
  EXPECT_EQ(countLog("s3cret"), 0);
  EXPECT_EQ(countLog("Importing a parsed conenction string: db1,1433 Parsed app"), 1);
  EXPECT_EQ(countLog("Importing a custom connection string: Custom"), 1);
  EXPECT_EQ(countLog("PLEASE DELETE THIS IF IT HAS PASSWORDS."), 1);
}

// A missing file succeeds silently, while a file holding just comments and blank lines counts as
// imported: it is renamed and stores nothing.
TEST(ImportTest, CommentsOnlyAndNoFile) {
  testing::ConfigSandbox box;
  ServerList list;
  const int before = countLog("Importing servers.txt...");
  ASSERT_TRUE(importCSV(list));
  EXPECT_EQ(countLog("Importing servers.txt..."), before);

  testing::writeText(box.dir() / "servers.txt", "# nothing\n\n# here\n");
  ASSERT_TRUE(importCSV(list));
  EXPECT_EQ(importedFiles(box.dir()).size(), 1u);
  auto c = settings::ReadConnectionsDecrypted();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->SQLServers.empty());
}

// A byte-order mark before the first row, a row without an address and a
// password holding an unbraced ';': the first row is read as written, the
// empty row is refused with a log line, and no piece of the password is
// logged.
TEST(ImportTest, ByteOrderMarkEmptyAddressAndHostilePassword) {
  testing::ConfigSandbox box;
  testing::writeText(box.dir() / "servers.txt",
                     "\xEF\xBB\xBFSQL01,First\n"
                     "  ,No Address\n"
                     "\"Server=db3;UID=u;PWD=abc;Secret-Tail-9;\",Tail\n");
  ServerList list;
  const int skipped = countLog("with an empty server address; friendly name: No Address");
  ASSERT_TRUE(importCSV(list));
  auto c = settings::ReadConnectionsDecrypted();
  ASSERT_TRUE(c);
  std::set<std::string> names;
  for (const auto& [k, s] : c->SQLServers) names.insert(s.FQDN + "|" + s.FriendlyName);
  // Had the mark stayed in the stream, the first address would begin with its three bytes and not
  // equal SQL01. The third row does not parse, so it is kept as a custom string without an
  // address.
  EXPECT_EQ(names, (std::set<std::string>{"SQL01|First", "|Tail"}));
  EXPECT_EQ(countLog("with an empty server address; friendly name: No Address"), skipped + 1);
  // The mask runs from the password to the end of the string, since after an unbraced semicolon
  // the rest may still belong to it.
  EXPECT_EQ(countLog("Error parsing connection string: Server=db3;UID=u;PWD=*****. Imported as "
                     "custom connection string."),
            1);
  EXPECT_EQ(countLog("Secret-Tail-9"), 0);
  EXPECT_EQ(countLog("abc;"), 0);
}

// A thousand rows, malformed and address-less ones among them, cost one
// read and one save of the connections file; every good row lands with its
// own key and the bad ones are skipped.
TEST(ImportTest, ThousandRowsOneReadOneSave) {
  testing::ConfigSandbox box;
  ASSERT_TRUE(settings::ReadConnections());  // the file exists, as at start-up
  constexpr int kRows = 1000;
  std::string text;
  std::set<std::string> want;
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    // Per ten rows, one is malformed, one lacks an address, one is a connection string and seven
    // are plain addresses. A thousand rows therefore give 700 + 100 = 800 expected servers.
    switch (i % 10) {
      case 3:
        text += "bad\"row" + n + ",x\n";
        break;
      case 7:
        text += " ,NoAddress" + n + "\n";
        break;
      case 5:
        text += "\"Server=db" + n + ";UID=u;PWD=pw" + n + ";\",Parsed" + n + "\n";
        want.insert("db" + n + "|Parsed" + n);
        break;
      default:
        text += "SQL" + n + ",Name" + n + ",\"t" + std::to_string(i % 4) + "\"\n";
        want.insert("SQL" + n + "|Name" + n);
    }
  }
  testing::writeText(box.dir() / "servers.txt", text);
  ServerList list;
  const auto before = settings::detail::connectionsFileCounts();
  ASSERT_TRUE(importCSV(list));
  // Taken before the connections are read back below, so that this read cannot enter the
  // difference.
  const auto after = settings::detail::connectionsFileCounts();
  EXPECT_EQ(after.reads - before.reads, 1u);
  EXPECT_EQ(after.saves - before.saves, 1u);

  auto c = settings::ReadConnectionsDecrypted();
  ASSERT_TRUE(c);
  std::set<std::string> got;
  for (const auto& [k, s] : c->SQLServers) {
    EXPECT_EQ(k, s.ServerKey);
    got.insert(s.FQDN + "|" + s.FriendlyName);
  }
  // The size is checked as well as the set, because a set would hide a server stored twice.
  EXPECT_EQ(c->SQLServers.size(), want.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(importedFiles(box.dir()).size(), 1u);
}

// A connections file that cannot be saved stores none of the rows and
// leaves servers.txt in place for the next start.
TEST(ImportTest, FailedSaveStoresNothing) {
  testing::ConfigSandbox box;
  ASSERT_TRUE(settings::ReadConnections());
  const std::string before = testing::readText(box.configFile("connections.json"));
  testing::writeText(box.dir() / "servers.txt", "SQL01\nSQL02\n");
  ServerList list;
  Status st;
  {
    // The limit ends with this block. servers.txt is written before it, and the checks run after
    // it.
    testing::FileSizeLimit full(8);
    st = importCSV(list);
  }
  ASSERT_FALSE(st);
  // The first prefix comes from importCSV and the second from the store, which shows that the save
  // failed rather than the read.
  EXPECT_EQ(st.error().text().rfind("addsqlserver: save: ", 0), 0u) << st.error().text();
  EXPECT_EQ(testing::readText(box.configFile("connections.json")), before);
  EXPECT_TRUE(fs::exists(box.dir() / "servers.txt"));
  // The store's error returns before the rename is reached.
  EXPECT_TRUE(importedFiles(box.dir()).empty());
}

// Rows whose address no server can have are skipped with a line saying so;
// a file with no usable row at all is not imported and stays in place.
TEST(ImportTest, UnusableRowsAndFiles) {
  testing::ConfigSandbox box;
  testing::writeText(box.dir() / "servers.txt",
                     "SQL01\x01x\n"
                     "\xff\xfeSQL\n"
                     "\"Uid=a;Pwd=b;\",No server\n"
                     "SQL03\n");
  ServerList list;
  ASSERT_TRUE(importCSV(list));
  auto c = settings::ReadConnections();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->SQLServers.size(), 1u);
  EXPECT_EQ(c->SQLServers.begin()->second.FQDN, "SQL03");
  EXPECT_EQ(countLog("Skipped row 1 of servers.txt: its server address holds control characters"),
            1);
  EXPECT_EQ(countLog("Skipped row 2 of servers.txt: its server address is not valid UTF-8"), 1);
  EXPECT_EQ(countLog("Skipped row 3 of servers.txt: its connection string names no server"), 1);

  const std::string before = testing::readText(box.configFile("connections.json"));
  const std::string junk = "\x01\x02\x03\n\xff\xfe\x80\n";
  testing::writeText(box.dir() / "servers.txt", junk);
  auto st = importCSV(list);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "servers.txt was not imported: none of its 2 rows names a server");
  EXPECT_EQ(importNotice(), st.error().text());
  EXPECT_EQ(testing::readText(box.dir() / "servers.txt"), junk);
  EXPECT_EQ(testing::readText(box.configFile("connections.json")), before);
}

// A file this account cannot rename would be imported again at every
// start: it is not imported at all, and the polling page says why.
TEST(ImportTest, FileThatCannotBeRenamedIsNotImported) {
  testing::ConfigSandbox box;
  ASSERT_TRUE(settings::ReadConnections());
  const std::string before = testing::readText(box.configFile("connections.json"));
  testing::writeText(box.dir() / "servers.txt", "SQL01\n");
  // A read-only view of the folder: nothing in it can be renamed, not even
  // by root.
  const std::string dir = box.dir().string();
  if (::system(("mount --bind " + dir + " " + dir + " 2>/dev/null && mount -o remount,ro,bind " +
                dir + " " + dir + " 2>/dev/null")
                   .c_str()) != 0) {
    (void)::system(("umount " + dir + " 2>/dev/null").c_str());
    GTEST_SKIP() << "no read-only bind mount can be made here";
  }
  ServerList list;
  auto st = importCSV(list);
  (void)::system(("umount " + dir).c_str());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("rename: ")) << st.error().text();
  EXPECT_TRUE(importNotice().starts_with("servers.txt was not imported: it cannot be renamed ("))
      << importNotice();
  EXPECT_NE(importNotice().find("It still holds its passwords"), std::string::npos);
  EXPECT_EQ(testing::readText(box.configFile("connections.json")), before);
  EXPECT_TRUE(fs::exists(box.dir() / "servers.txt"));
}

}  // namespace
}  // namespace tolvane
