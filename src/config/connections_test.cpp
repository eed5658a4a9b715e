/*
 * Drives the connections store end to end against a real file in a sandbox folder. Records with
 * plain secrets go in through the add and save calls, the raw file text is checked for layout and
 * for leaked secrets, and the records are read back with their secrets in plain. Error texts are
 * compared literally, label prefixes included, so rewording an error breaks tests here. The later
 * tests put the file under stress with parallel readers and writers, a failing write and a killed
 * process, and then check that the file is still whole.
 */
#include "config/connections.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "config/settings.h"
#include "config/test_support.h"
#include "platform/protect_keyfile.h"

namespace tolvane {
namespace {

using settings::SQLCredential;
using settings::SQLServer;
using testing::ConfigSandbox;
using testing::installOdbcDrivers;
using testing::readText;
using testing::writeText;

// GoogleTest builds a new fixture object for each test, so box_ gives each one its own config
// folder and no test sees another's entries. box_ is constructed before SetUp runs.
class ConnectionsTest : public ::testing::Test {
 protected:
  // The expected connection strings name this driver; a different list here would change the
  // "Driver={SQL Server}" part.
  void SetUp() override { installOdbcDrivers({"SQL Server"}); }
  // Reads the raw bytes from disk rather than going through the settings functions, so a test can
  // compare exact text before and after an operation.
  std::string file() const { return readText(box_.configFile("connections.json")); }
  void setFile(const std::string& text) { writeText(box_.configFile("connections.json"), text); }
  ConfigSandbox box_;
};

// Leaves TrustedConnection false and the credential and custom string empty, so
// configureConnection settles on the login, provided both login and password are non-empty.
// Passing an empty password is how tests get a record that is refused.
SQLServer loginServer(std::string fqdn, std::string login, std::string password) {
  SQLServer s;
  s.FQDN = std::move(fqdn);
  s.Login = std::move(login);
  s.Password = std::move(password);
  return s;
}

TEST_F(ConnectionsTest, MissingFileIsCreatedEmpty) {
  auto c = settings::ReadConnections();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->SQLServers.empty());
  EXPECT_TRUE(c->SQLCredentials.empty());
  // An empty credentials map leaves its member out of the text, while "servers" is written even
  // when empty.
  EXPECT_EQ(file(), "{\n\t\"servers\": {}\n}");
  struct stat st {};
  ASSERT_EQ(::stat(box_.configFile("connections.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConnectionsTest, MissingConfigFolder) {
  // With the folder gone, ReadConnections finds no file, tries to create the empty one and fails
  // there. That is why a read reports an error labelled as a save.
  std::filesystem::remove_all(box_.dir() / "config");
  auto c = settings::ReadConnections();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text().rfind("save: writefile: create ", 0), 0u) << c.error().text();
}

TEST_F(ConnectionsTest, RoundTripKeepsSecretsProtected) {
  auto cred = settings::AddSQLCredential("Shared", "monitor", "cred-pw;}");
  ASSERT_TRUE(cred) << cred.error().text();

  SQLServer trusted;
  trusted.FQDN = "db1";
  trusted.FriendlyName = "Primary <&>";
  trusted.TrustedConnection = true;
  // TrustedConnection wins in configureConnection, so this login and password are emptied before
  // the record is stored. The same happens to the custom server's login below.
  trusted.Login = "ignored";
  trusted.Password = "ignored-pw";
  trusted.Tags = {"prod", "east"};
  SQLServer custom;
  custom.FQDN = "db2";
  custom.CustomConnectionString = "Driver={SQL Server}; Server=db2; UID=x; PWD=custom-pw; ";
  custom.Login = "dropped";
  SQLServer viaCred;
  viaCred.FQDN = "db3";
  viaCred.CredentialKey = *cred;
  const SQLServer viaLogin = loginServer("db4,1433", "sa", "server-pw");

  std::vector<std::string> keys;
  // Adds the servers in a fixed order, so keys[0] is trusted, keys[1] custom, keys[2] by
  // credential and keys[3] by login. AddSQLServer takes its argument by value, so the originals
  // keep their plain secrets for the comparisons further down.
  for (const auto& s : {trusted, custom, viaCred, viaLogin}) {
    auto k = settings::AddSQLServer(s);
    ASSERT_TRUE(k) << k.error().text();
    ASSERT_TRUE(settings::parseUUID(*k));
    keys.push_back(*k);
  }

  const std::string text = file();
  // The first three must be missing because they are stored protected. "ignored" and "dropped"
  // must be missing because those fields were emptied; logins are not protected, so a login that
  // was kept would show up here.
  for (const char* secret : {"cred-pw", "custom-pw", "server-pw", "ignored", "dropped"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("\"friendlyName\": \"Primary \\u003c\\u0026\\u003e\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  // The stored form, written back unchanged, gives the same text.
  auto stored = settings::ReadConnections();
  ASSERT_TRUE(stored);
  // ReadConnections returns the protected forms and Save writes fields as they stand. If either
  // one protected or unprotected a field on the way, the text would no longer match byte for byte.
  ASSERT_TRUE(stored->Save());
  EXPECT_EQ(file(), text);
  EXPECT_EQ(settings::encodeConnections(*stored), text);

  auto plain = settings::ReadConnectionsDecrypted();
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_EQ(plain->SQLServers.size(), 4u);
  const auto& t = plain->SQLServers.at(keys[0]);
  EXPECT_TRUE(t.TrustedConnection);
  EXPECT_EQ(t.Login, "");
  EXPECT_EQ(t.Password, "");
  EXPECT_EQ(t.Tags, (std::vector<std::string>{"prod", "east"}));
  EXPECT_EQ(plain->SQLServers.at(keys[1]).CustomConnectionString, custom.CustomConnectionString);
  EXPECT_EQ(plain->SQLServers.at(keys[1]).Login, "");
  EXPECT_EQ(plain->SQLServers.at(keys[2]).CredentialKey, *cred);
  EXPECT_EQ(plain->SQLServers.at(keys[3]).Password, "server-pw");
  EXPECT_EQ(plain->SQLCredentials.at(*cred).Password, "cred-pw;}");
  EXPECT_EQ(plain->SQLServers.at(keys[3]).Key(), keys[3]);

  auto got = settings::GetSQLServer(keys[1]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CustomConnectionString, custom.CustomConnectionString);
  auto gotCred = settings::GetSQLCredential(*cred);
  ASSERT_TRUE(gotCred);
  EXPECT_EQ(gotCred->Name, "Shared");
  EXPECT_EQ(gotCred->Login, "monitor");
  EXPECT_EQ(gotCred->Password, "cred-pw;}");
}

// Pins the exact text of the file. Empty optional fields are left out: the second server has no
// friendlyName, credentialKey or tags line. trustedConnection is written even when false, as the
// first server shows. The password goes through unchanged, because encodeConnections does no
// protecting of its own.
TEST_F(ConnectionsTest, FileLayout) {
  settings::Connections c;
  SQLCredential cred;
  cred.CredentialKey = "11111111-1111-4111-8111-111111111111";
  cred.Name = "n";
  cred.Login = "l";
  cred.Password = "cA==";
  c.SQLCredentials[cred.Key()] = cred;
  SQLServer b;
  b.ServerKey = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  b.FQDN = "h2";
  b.TrustedConnection = true;
  SQLServer a;
  a.ServerKey = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  a.FQDN = "h1";
  a.FriendlyName = "f";
  a.CredentialKey = cred.Key();
  a.Tags = {"t"};
  // Inserted in the order b, a but expected as a, b: the map's key order decides the output, not
  // the order of insertion.
  c.SQLServers[b.Key()] = b;
  c.SQLServers[a.Key()] = a;
  EXPECT_EQ(settings::encodeConnections(c),
            "{\n"
            "\t\"credentials\": {\n"
            "\t\t\"11111111-1111-4111-8111-111111111111\": {\n"
            "\t\t\t\"credentialKey\": \"11111111-1111-4111-8111-111111111111\",\n"
            "\t\t\t\"name\": \"n\",\n"
            "\t\t\t\"login\": \"l\",\n"
            "\t\t\t\"password\": \"cA==\"\n"
            "\t\t}\n"
            "\t},\n"
            "\t\"servers\": {\n"
            "\t\t\"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\": {\n"
            "\t\t\t\"serverKey\": \"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\",\n"
            "\t\t\t\"FQDN\": \"h1\",\n"
            "\t\t\t\"friendlyName\": \"f\",\n"
            "\t\t\t\"trustedConnection\": false,\n"
            "\t\t\t\"credentialKey\": \"11111111-1111-4111-8111-111111111111\",\n"
            "\t\t\t\"tags\": [\n"
            "\t\t\t\t\"t\"\n"
            "\t\t\t]\n"
            "\t\t},\n"
            "\t\t\"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb\": {\n"
            "\t\t\t\"serverKey\": \"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb\",\n"
            "\t\t\t\"FQDN\": \"h2\",\n"
            "\t\t\t\"trustedConnection\": true\n"
            "\t\t}\n"
            "\t}\n"
            "}");
}

TEST_F(ConnectionsTest, HandEditedFileIsReadTolerantly) {
  // Member names match whatever their case, unknown members are skipped, and a null server ("k2")
  // yields no entry. The map key "k1" is kept even though it differs from the serverKey inside,
  // and the UUID is brought to lower case.
  setFile(R"({"SERVERS": {"k1": {"ServerKey": "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA",
      "fqdn": "h", "TRUSTEDCONNECTION": true, "extra": {"x": 1}}, "k2": null}, "other": 5})");
  auto c = settings::ReadConnections();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->SQLServers.size(), 1u);
  const auto& s = c->SQLServers.at("k1");
  EXPECT_EQ(s.Key(), "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(s.FQDN, "h");
  EXPECT_TRUE(s.TrustedConnection);
  // Saving rewrites the file in the standard layout, so the unknown members "extra" and "other"
  // and the null entry are gone afterwards.
  ASSERT_TRUE(c->Save());
  EXPECT_EQ(file(),
            "{\n\t\"servers\": {\n\t\t\"k1\": {\n"
            "\t\t\t\"serverKey\": \"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\",\n"
            "\t\t\t\"FQDN\": \"h\",\n\t\t\t\"trustedConnection\": true\n\t\t}\n\t}\n}");
}

TEST_F(ConnectionsTest, UndecodableFileIsNeverOverwritten) {
  // In order: text cut off midway, an array where an object belongs, a malformed UUID, a string
  // for a boolean and a number for a password. One bad field makes the whole file undecodable;
  // there is no partial read.
  const std::string cases[] = {
      "{\"servers\": {",
      R"({"servers": []})",
      R"({"servers": {"k": {"serverKey": "not-a-uuid"}}})",
      R"({"servers": {"k": {"trustedConnection": "yes"}}})",
      R"({"credentials": {"k": {"password": 5}}, "servers": {}})",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    setFile(text);
    // The change operations report the read failure with a lower-case label, whereas
    // ReadConnectionsDecrypted uses "ReadConnections: " with capitals. Both spellings are pinned
    // below.
    const std::string prefix = "readconnections: unmarshal: ";
    auto expectRefused = [&](const Error& e) {
      EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
    };
    // The server and credential added here are valid in themselves, so the refusal can come only
    // from reading the file. Were the failed read treated as an empty record, the save would wipe
    // out the user's entries.
    auto k = settings::AddSQLServer(loginServer("h", "u", "p"));
    ASSERT_FALSE(k);
    expectRefused(k.error());
    auto ck = settings::AddSQLCredential("n", "l", "p");
    ASSERT_FALSE(ck);
    expectRefused(ck.error());
    auto d = settings::DeleteSQLServer("k");
    ASSERT_FALSE(d);
    expectRefused(d.error());
    d = settings::DeleteSQLCredential("k");
    ASSERT_FALSE(d);
    expectRefused(d.error());
    auto r = settings::ReadConnectionsDecrypted();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("ReadConnections: unmarshal: ", 0), 0u);
    // Runs after the four change attempts and the decrypting read, so it covers the lot: the
    // broken text must still be there, byte for byte, for someone to repair by hand.
    EXPECT_EQ(file(), text);
  }
}

TEST_F(ConnectionsTest, ConfigureConnection) {
  // An empty err means success. The remaining members give the record expected after the call, and
  // those not listed default to false or empty, so a case also checks that the losing ways to log
  // in were cleared.
  struct Case {
    const char* name;
    SQLServer in;
    std::string err{};
    bool trusted = false;
    std::string custom{}, cred{}, login{}, password{};
  } cases[] = {
      {"trusted wins",
       {.TrustedConnection = true,
        .CredentialKey = "c",
        .Login = "l",
        .Password = "p",
        .CustomConnectionString = "s"},
       "",
       true},
      {"custom string next",
       {.CredentialKey = "c", .Login = "l", .Password = "p", .CustomConnectionString = "s"},
       "",
       false,
       "s"},
      {"credential next",
       {.CredentialKey = "c", .Login = "l", .Password = "p"},
       "",
       false,
       "",
       "c"},
      {"login with password", {.Login = "l", .Password = "p"}, "", false, "", "", "l", "p"},
      {"login without password", {.Login = "l"}, "no way to log in", false, "", "", "l"},
      {"password without login", {.Password = "p"}, "no way to log in", false, "", "", "", "p"},
      {"nothing", {}, "no way to log in"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // configureConnection changes the record in place, so it works on a copy and the case table
    // stays as written.
    SQLServer s = c.in;
    auto r = s.configureConnection();
    if (c.err.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
    EXPECT_EQ(s.TrustedConnection, c.trusted);
    EXPECT_EQ(s.CustomConnectionString, c.custom);
    EXPECT_EQ(s.CredentialKey, c.cred);
    EXPECT_EQ(s.Login, c.login);
    EXPECT_EQ(s.Password, c.password);
  }
}

TEST_F(ConnectionsTest, AddServerChecks) {
  // Creates the empty file first, so that `before` holds real text to compare with after the
  // refusals.
  ASSERT_TRUE(settings::ReadConnections());
  const std::string before = file();
  auto r = settings::AddSQLServer(loginServer("h", "u", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "configureConnection: no way to log in");
  SQLServer s;
  s.FQDN = "h";
  // A well-formed UUID that names no stored credential. The record passes configureConnection, and
  // the add then fails because the key is looked up among the stored credentials.
  s.CredentialKey = "99999999-9999-4999-8999-999999999999";
  r = settings::AddSQLServer(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid credential");
  EXPECT_EQ(file(), before);

  // A key the caller set is replaced.
  s = loginServer("h", "u", "p");
  s.ServerKey = "99999999-9999-4999-8999-999999999999";
  r = settings::AddSQLServer(s);
  ASSERT_TRUE(r);
  // `s` was passed by value and still holds the key the caller set, so the returned key can be
  // compared with it.
  EXPECT_NE(*r, s.ServerKey);
}

// A batch is stored with one read and one save; refused entries are
// reported in place and left out, the others are stored as AddSQLServer
// would store them.
TEST_F(ConnectionsTest, AddServersInOneSave) {
  auto cred = settings::AddSQLCredential("Shared", "monitor", "cred-pw");
  ASSERT_TRUE(cred) << cred.error().text();
  SQLServer trusted, viaCred, badCred, custom;
  trusted.FQDN = "t1";
  trusted.TrustedConnection = true;
  trusted.Login = "dropped";
  viaCred.FQDN = "c1";
  viaCred.CredentialKey = *cred;
  badCred.FQDN = "c2";
  badCred.CredentialKey = "99999999-9999-4999-8999-999999999999";
  custom.CustomConnectionString = "Server=x;PWD=custom-secret;";
  custom.FriendlyName = "Custom";
  // Serves as input and expectation at once: the answers come back in batch order, so the result
  // at index i belongs to cases[i].
  const struct {
    SQLServer in;
    const char* refusal;  // nullptr: stored
  } cases[] = {
      {loginServer("l1", "u", "batch-secret"), nullptr},
      {loginServer("l2", "u", ""), "configureConnection: no way to log in"},
      {trusted, nullptr},
      {viaCred, nullptr},
      {badCred, "invalid credential"},
      {custom, nullptr},
  };
  std::vector<SQLServer> batch;
  for (const auto& c : cases) batch.push_back(c.in);
  // The counters run for the whole process and earlier tests add to them, so only differences mean
  // anything. The second reading must come before the GetSQLServer calls in the loop, which read
  // the file themselves.
  const auto before = settings::detail::connectionsFileCounts();
  auto keys = settings::AddSQLServers(batch);
  const auto after = settings::detail::connectionsFileCounts();
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(after.reads - before.reads, 1u);
  EXPECT_EQ(after.saves - before.saves, 1u);
  ASSERT_EQ(keys->size(), std::size(cases));
  std::set<std::string> stored;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& k = (*keys)[i];
    if (cases[i].refusal != nullptr) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().text(), cases[i].refusal);
      continue;
    }
    ASSERT_TRUE(k) << k.error().text();
    stored.insert(*k);
    auto s = settings::GetSQLServer(*k);
    ASSERT_TRUE(s) << s.error().text();
    // Builds the expected record by running the input through configureConnection, as the add
    // does. For `trusted` this turns the login "dropped" into an empty one. GetSQLServer returns
    // plain secrets, so the passwords can be compared directly.
    SQLServer want = cases[i].in;
    want.ServerKey = *k;
    ASSERT_TRUE(want.configureConnection());
    EXPECT_EQ(s->FQDN, want.FQDN);
    EXPECT_EQ(s->FriendlyName, want.FriendlyName);
    EXPECT_EQ(s->TrustedConnection, want.TrustedConnection);
    EXPECT_EQ(s->CredentialKey, want.CredentialKey);
    EXPECT_EQ(s->Login, want.Login);
    EXPECT_EQ(s->Password, want.Password);
    EXPECT_EQ(s->CustomConnectionString, want.CustomConnectionString);
  }
  // Six entries less two refused gives four. Counting through a set also shows that the new keys
  // differ from one another.
  EXPECT_EQ(stored.size(), 4u);
  auto all = settings::ReadConnections();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->SQLServers.size(), 4u);
  EXPECT_EQ(file().find("batch-secret"), std::string::npos);
  EXPECT_EQ(file().find("custom-secret"), std::string::npos);

  // Nothing to add: the file is neither read nor written.
  const auto idle = settings::detail::connectionsFileCounts();
  auto none = settings::AddSQLServers({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto idleAfter = settings::detail::connectionsFileCounts();
  EXPECT_EQ(idleAfter.reads, idle.reads);
  EXPECT_EQ(idleAfter.saves, idle.saves);
}

TEST_F(ConnectionsTest, SaveGetDeleteServer) {
  auto key = settings::AddSQLServer(loginServer("h", "u", "p1"));
  ASSERT_TRUE(key);
  auto s = settings::GetSQLServer(*key);
  ASSERT_TRUE(s);
  s->Password = "p2";
  s->FriendlyName = "F";
  ASSERT_TRUE(settings::SaveSQLServer(*key, *s));
  EXPECT_NE(s->Password, "p2");  // the caller's record holds the stored form
  // Reads the record again rather than reusing `s`, whose secrets are now in stored form.
  // SaveSQLServer expects plain ones, so a further edit should likewise start from a fresh read.
  auto again = settings::GetSQLServer(*key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Password, "p2");
  EXPECT_EQ(again->FriendlyName, "F");

  SQLServer nobody = loginServer("x", "u", "p");
  // This record's own key differs from the key passed in as well, yet the answer is "Not Found": a
  // missing entry is reported ahead of a key mismatch.
  auto r = settings::SaveSQLServer("00000000-0000-4000-8000-000000000000", nobody);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(settings::ErrNotFound()));
  auto g = settings::GetSQLServer("nope");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(settings::ErrNotFound()));
  EXPECT_EQ(g.error().text(), "Not Found");

  const std::string before = file();
  // Deleting an unknown key counts as success and leaves the text unchanged, so repeating a delete
  // does no harm.
  EXPECT_TRUE(settings::DeleteSQLServer("nope"));
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(settings::DeleteSQLServer(*key));
  EXPECT_TRUE(settings::ReadConnections()->SQLServers.empty());
}

TEST_F(ConnectionsTest, CredentialOperations) {
  auto key = settings::AddSQLCredential("Name", "login", "");
  ASSERT_TRUE(key);
  auto stored = settings::ReadConnections();
  ASSERT_TRUE(stored);
  const std::string storedPw = stored->SQLCredentials.at(*key).Password;
  EXPECT_FALSE(storedPw.empty());  // an empty password is protected too

  // The empty password means "keep the stored one". The stored text is compared below without
  // decrypting, which shows that it was carried over and not protected anew.
  SQLCredential c{.CredentialKey = *key, .Name = "New", .Login = "login2", .Password = ""};
  ASSERT_TRUE(settings::SaveSQLCredential(c));
  auto after = settings::ReadConnections();
  EXPECT_EQ(after->SQLCredentials.at(*key).Password, storedPw);
  EXPECT_EQ(after->SQLCredentials.at(*key).Name, "New");
  EXPECT_EQ(after->SQLCredentials.at(*key).Login, "login2");

  // Each case has a single fault. The unknown key comes with a valid name and login, so its "Not
  // Found" can only be due to the key.
  struct Bad {
    SQLCredential c;
    std::string err;
  } bad[] = {
      {{.CredentialKey = *key, .Name = "", .Login = "l", .Password = ""}, "name must have a value"},
      {{.CredentialKey = *key, .Name = "n", .Login = "", .Password = ""},
       "Login must have a value"},
      {{.CredentialKey = "unknown", .Name = "n", .Login = "l", .Password = ""}, "Not Found"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.err);
    auto r = settings::SaveSQLCredential(b.c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), b.err);
  }

  SQLServer s;
  s.FQDN = "h";
  s.CredentialKey = *key;
  auto sk = settings::AddSQLServer(s);
  ASSERT_TRUE(sk);
  EXPECT_TRUE(*settings::GetSQLCredential(*key)->IsUsed());
  // A credential cannot be deleted while a server refers to it, since that server would lose its
  // way to log in. The server has to go first, as the steps below do.
  auto d = settings::DeleteSQLCredential(*key);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "Credential is used");

  const std::string before = file();
  EXPECT_TRUE(settings::DeleteSQLCredential("unknown"));
  EXPECT_EQ(file(), before);

  ASSERT_TRUE(settings::DeleteSQLServer(*sk));
  EXPECT_FALSE(*settings::GetSQLCredential(*key)->IsUsed());
  ASSERT_TRUE(settings::DeleteSQLCredential(*key));
  // With the last credential gone, the "credentials" member disappears and the text is the same as
  // that of a newly created file.
  EXPECT_EQ(file(), "{\n\t\"servers\": {}\n}");
}

TEST_F(ConnectionsTest, ConnectionStrings) {
  auto cred = settings::AddSQLCredential("c", "clogin", "cpw");
  ASSERT_TRUE(cred);
  const std::string id = "12345678-1234-4234-8234-123456789abc";
  // These records go straight to ConnectionString without passing through configureConnection. A
  // custom string is returned as it is, without driver, server or application name. The password
  // p;w is wrapped in braces because a bare semicolon would end the value.
  struct Case {
    const char* name;
    SQLServer s;
    std::string want{};
    std::string err{};
  } cases[] = {
      {"trusted",
       {.FQDN = "db1", .TrustedConnection = true},
       "Driver={SQL Server}; Server=db1; Trusted_Connection=Yes; App=Tolvane; "},
      {"custom", {.FQDN = "db1", .CustomConnectionString = "DSN=x;"}, "DSN=x;"},
      {"login",
       {.FQDN = "db1", .Login = "u", .Password = "p;w"},
       "Driver={SQL Server}; Server=db1; UID=u; PWD={p;w}; App=Tolvane; "},
      {"credential",
       {.FQDN = "db1", .CredentialKey = *cred},
       "Driver={SQL Server}; Server=db1; UID=clogin; PWD=cpw; App=Tolvane; "},
      {"deleted credential",
       {.FQDN = "db1", .CredentialKey = "gone"},
       "",
       "getsqlcredential: Not Found"},
      {"no way",
       {.ServerKey = id, .FQDN = "db1"},
       "",
       "can't determine connection string (" + id + ")"},
      {"no server", {.TrustedConnection = true}, "", "connectionString: invalid server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.s.ConnectionString();
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
  // Must follow the loop, whose cases need the "SQL Server" driver. With an empty driver list even
  // a valid trusted server yields an error, not a string without a driver.
  installOdbcDrivers({});
  auto r = SQLServer{.FQDN = "db1", .TrustedConnection = true}.ConnectionString();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connectionString: corvex: no drivers found");
}

// Each record leaves out one more field than the one before, which takes the name from FQDN to
// FriendlyName to the key.
TEST_F(ConnectionsTest, LinkName) {
  EXPECT_EQ((SQLServer{.FQDN = "f", .FriendlyName = "n"}).LinkName(), "f");
  EXPECT_EQ((SQLServer{.FriendlyName = "n"}).LinkName(), "n");
  EXPECT_EQ((SQLServer{.ServerKey = "k"}).LinkName(), "k");
}

TEST_F(ConnectionsTest, AnotherAccountCannotReadSecrets) {
  auto key = settings::AddSQLServer(loginServer("h", "u", "topsecret"));
  ASSERT_TRUE(key);
  // Stands in for another account by switching to a protector with a different key file after the
  // secret was stored. The stored text is intact but can no longer be unprotected.
  platform::setDataProtectorForTest(std::make_shared<platform::KeyFileProtector>(
      box_.dir() / "other" / "vaultine.key", ::geteuid()));
  auto g = settings::GetSQLServer(*key);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text().rfind("decrypt: decryptbytes: procdecryptdata: ", 0), 0u)
      << g.error().text();
  auto all = settings::ReadConnectionsDecrypted();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text().rfind("Decrypt: decryptbytes: procdecryptdata: ", 0), 0u);
  // The error text must not carry the secret, as such texts may end up in logs or on screen.
  EXPECT_EQ(all.error().text().find("topsecret"), std::string::npos);
  // Reading the stored form still works.
  EXPECT_TRUE(settings::ReadConnections());
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// Reads share the file lock and a save takes it alone, so a read never sees
// a half-written file.
TEST_F(ConnectionsTest, ReadsNeverSeeAPartialSave) {
  auto c = settings::ReadConnections();
  ASSERT_TRUE(c);
  for (int i = 0; i < 200; ++i) {
    SQLServer s;
    s.ServerKey = settings::newUUID();
    s.FQDN = "host-" + std::to_string(i);
    s.TrustedConnection = true;
    c->SQLServers[s.Key()] = s;
  }
  // Puts the 200 servers in the file before any reader starts. Each later save writes the same
  // 200, so any other count means a reader caught a file in between.
  ASSERT_TRUE(c->Save());
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = settings::ReadConnections();
        // Counts failures in an atomic and checks them after the join, because a fatal assertion
        // inside the lambda would end just that thread's function and not the test.
        if (!r || r->SQLServers.size() != 200) ++failures;
      }
    });
  }
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c->Save());
  // Must come before the joins: the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

using testing::FileSizeLimit;
using testing::folderEntries;

// Drops the key and keeps the error, so that adds, deletes and saves fit the one
// std::function<Status()> in the table below.
Status dropValue(const Result<std::string>& r) {
  if (!r) return fail(r.error());
  return {};
}

// A save on a full disk reports the failure and leaves the previous file
// whole and readable, with no temporary file left behind.
TEST_F(ConnectionsTest, FullDiskLeavesTheOldFileWhole) {
  auto first = settings::AddSQLServer(loginServer("db1", "u", "pw"));
  ASSERT_TRUE(first) << first.error().text();
  const std::string before = file();
  ASSERT_TRUE(settings::ReadConfig());
  struct Case {
    const char* name;
    std::function<Status()> change;
  } cases[] = {
      {"add server",
       [] { return dropValue(settings::AddSQLServer(loginServer("db2", "u", "pw"))); }},
      {"add servers",
       [] {
         auto r = settings::AddSQLServers(
             {loginServer("db3", "u", "pw"), loginServer("db4", "u", "pw")});
         // Both returns name Status outright, because a lambda without a declared return type
         // needs the same type from each return.
         if (!r) return Status(fail(r.error()));
         return Status();
       }},
      {"add credential", [] { return dropValue(settings::AddSQLCredential("c", "l", "p")); }},
      {"delete server", [&] { return settings::DeleteSQLServer(*first); }},
      {"save settings", [] { return settings::newAppConfig().Save(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = folderEntries(box_.dir() / "config");
    const std::string settingsBefore = readText(box_.configFile("settings.json"));
    Status st;
    {
      // The inner block keeps the limit to the change alone. `st` is declared outside it so that
      // the outcome can be checked once the limit is gone.
      FileSizeLimit full(8);
      st = c.change();
    }
    ASSERT_FALSE(st);
    // The write is stopped by a file size limit, so the system's text is "File too large" rather
    // than the one for a full disk. Finding it here shows that the cause reaches the caller.
    EXPECT_NE(st.error().text().find("File too large"), std::string::npos) << st.error().text();
    EXPECT_EQ(file(), before);
    EXPECT_EQ(readText(box_.configFile("settings.json")), settingsBefore);
    // The folder listing must match the one taken before the change, which rules out a leftover
    // temporary file.
    EXPECT_EQ(folderEntries(box_.dir() / "config"), entries);
    auto again = settings::ReadConnections();
    ASSERT_TRUE(again) << again.error().text();
    // Holds for the delete case as well: the server is still there because the save that would
    // have removed it failed.
    EXPECT_EQ(again->SQLServers.size(), 1u);
  }
}

// Each change holds one lock from its read to its save: changes made at the
// same moment all land.
TEST_F(ConnectionsTest, ConcurrentChangesAllLand) {
  constexpr int kThreads = 6, kEach = 8;
  std::vector<std::thread> writers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop goes on changing it while the thread runs. Even
    // threads add servers and odd ones add credentials, so both kinds of change compete for the
    // same file.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t % 2 == 0) {
          if (!settings::AddSQLServer(loginServer("h" + std::to_string(i), "u", "p"))) ++failures;
        } else if (!settings::AddSQLCredential("c" + std::to_string(t * kEach + i), "l", "p")) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  auto c = settings::ReadConnections();
  ASSERT_TRUE(c);
  // Three of the six threads add eight servers each, so 24, and the other three add 24
  // credentials. If two changes read the same state, the later save would drop the other's entry
  // and a count would fall short.
  EXPECT_EQ(c->SQLServers.size(), size_t{kThreads / 2 * kEach});
  EXPECT_EQ(c->SQLCredentials.size(), size_t{kThreads / 2 * kEach});
}

// A process killed (SIGKILL) in the middle of a burst of saves leaves the
// file whole: readable, every secret unprotectable, and holding exactly the
// saves that returned (or one more, when the kill fell between the rename
// and the report). Each round kills at a different point of a save.
TEST_F(ConnectionsTest, KillDuringSavesNeverTearsTheFile) {
  ASSERT_TRUE(settings::AddSQLCredential("shared", "mon", "pw"));
  // The number of servers known to be in the file, carried over from round to round because the
  // rounds share one file.
  size_t acknowledged = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      for (int i = 0;; ++i) {
        // A long secret makes each save large enough to be cut mid-write.
        SQLServer s = loginServer("host-" + std::to_string(i), "u", std::string(1000, 'p'));
        // The child leaves with _exit so that it never runs the test program's own exit handlers
        // or the rest of the tests. The codes 2 and 3 tell a failed add from a failed
        // acknowledgement.
        if (!settings::AddSQLServer(s)) ::_exit(2);
        // Sent only after AddSQLServer has returned, so a byte in the pipe proves a finished save.
        // A kill between the two leaves one save without its byte.
        if (::write(fds[1], "+", 1) != 1) ::_exit(3);
      }
    }
    ::close(fds[1]);
    char ack = 0;
    // Waits for the first finished save, so the kill lands in the running burst and not during
    // start-up. The delay that follows varies by round: 0 microseconds in round 0, 7097 in round
    // 1, 1194 in round 2.
    ASSERT_EQ(::read(fds[0], &ack, 1), 1);  // the child is saving
    ::usleep(static_cast<useconds_t>((round * 7 % 13) * 1000 + round * 97));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Fails if the child left through _exit, since the round would then not have tested a kill at
    // all.
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
    // Starts at one for the byte already read above.
    size_t acks = 1;
    char buf[256];
    // Bytes written before the kill stay in the pipe and are counted here. The loop ends because
    // the parent closed its own write end earlier and the child is dead; with a write end still
    // open, read would block forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) acks += static_cast<size_t>(n);
    ::close(fds[0]);
    acknowledged += acks;

    auto c = settings::ReadConnectionsDecrypted();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->SQLCredentials.size(), 1u);
    // A smaller count would mean that a save reported as done was lost.
    EXPECT_GE(c->SQLServers.size(), acknowledged);
    EXPECT_LE(c->SQLServers.size(), acknowledged + 1);
    // Takes the count found in the file, not the acknowledged one. If 5 saves were acknowledged
    // but 6 are stored, the next round must start from 6, or its upper bound could be one too low.
    acknowledged = c->SQLServers.size();
  }
}

// A record whose own key differs from the key it is saved under is refused;
// it never becomes a second entry.
TEST_F(ConnectionsTest, SaveUnderAnotherKeyIsRefused) {
  auto a = settings::AddSQLServer(loginServer("a", "u", "p"));
  auto b = settings::AddSQLServer(loginServer("b", "u", "p"));
  ASSERT_TRUE(a && b);
  const std::string before = file();
  auto s = settings::GetSQLServer(*b);
  ASSERT_TRUE(s);
  s->FQDN = "changed";
  // Both keys exist, so the refusal is due to the mismatch alone. Without the check, b's record
  // would replace a's entry while still carrying b's key.
  auto st = settings::SaveSQLServer(*a, *s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "server key mismatch: " + *b + " is saved under " + *a);
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace tolvane
