// The shared-credential pages over the route table: validation and error
// texts, the in-use check, the hiding rules for a caller who may not save,
// and no password (plain or stored form) in any response.
#include "admin/credentials.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/page_test_client.h"
#include "admin/servers.h"
#include "config/connections.h"
#include "config/settings.h"
#include "config/test_support.h"
#include "fleet/server_list.h"
#include "util/log.h"
#include "web/webserver.h"

namespace tolvane {
namespace {

using testing::ConfigSandbox;

// Sender of each request that names no other; the policy loaded in SetUp lets it save.
constexpr std::string_view kLocal = "127.0.0.1:40000";
constexpr std::string_view kRemote = "192.0.2.7:40000";  // not an address of this machine
// Both secrets are unusual enough not to appear in a page by chance, since TearDown searches each
// response for them. They hold no character with a special meaning in a form body, so tests append
// them without encoding.
const std::string kSecret = "Cr3d-S3cret!";
const std::string kNewSecret = "Fr3sh-Pa55-w0rd";

// Each test has its own sandbox directory and router, while the hooks and the live server list
// belong to the whole process. TearDown adds a password search to every test that uses this
// fixture.
class CredentialPagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setStateChangeCheck(settings::checkStateChange);
    // The server pages are needed as well, because one test saves a server through its edit form.
    admin::registerServerPages();
    admin::registerCredentialPages();
    admin::setSaveWaitForTest(0);
    // Does nothing, so a server saved by a test is not polled in the background.
    admin::setPollStarterForTest([](const std::shared_ptr<SqlServerWrapper>&) {});
    testing::installOdbcDrivers({"SQL Server"});
  }
  void SetUp() override {
    ASSERT_TRUE(settings::ReadConfig());  // "localhost" policy
    router_ = newRouter(box_.dir(), false);
  }
  void TearDown() override {
    // The live server list outlasts the test, so leftover entries would show up in the next one.
    for (const auto& k : servers.Keys()) (void)servers.Delete(k);
    // Neither the plain password nor its stored form ever left the program.
    std::vector<std::string> secrets = {kSecret, kNewSecret};
    // This read leaves passwords in their stored form, which is searched for beside the plain
    // text. If the file is unreadable, as in the test that breaks it, the two plain secrets are
    // still checked.
    if (auto c = settings::ReadConnections()) {
      for (const auto& [k, cred] : c->SQLCredentials) secrets.push_back(cred.Password);
    }
    // Covers the bodies collected through send, so new tests should make their requests with it.
    for (const auto& body : seen_) {
      for (const auto& s : secrets) EXPECT_EQ(body.find(s), std::string::npos) << s;
    }
  }

  using Answer = testing::PageAnswer;
  Answer send(std::string method, std::string path, std::string body = "",
              std::string_view remote = kLocal, std::string origin = "") {
    return testing::sendToPages(*router_, seen_, std::move(method), std::move(path),
                                std::move(body), remote, origin);
  }
  // Stores directly through the settings, so that tests of the other pages do not depend on the
  // add form. A failure is reported and gives an empty key.
  static std::string addCredential(const std::string& name, const std::string& login = "mon") {
    auto key = settings::AddSQLCredential(name, login, kSecret);
    EXPECT_TRUE(key) << (key ? "" : key.error().text());
    return key.value_or("");
  }
  // Changes the settings only; a test that needs the server in the live list has to add it there
  // itself.
  static std::string addServer(const std::string& fqdn, const std::string& credential) {
    settings::SQLServer s;
    s.FQDN = fqdn;
    s.CredentialKey = credential;
    auto key = settings::AddSQLServer(s);
    EXPECT_TRUE(key) << (key ? "" : key.error().text());
    return key.value_or("");
  }
  // Gives passwords in plain form, unlike ReadConnections. A read error fails the test and yields
  // an empty set, so callers can go on without a check.
  static settings::Connections stored() {
    auto c = settings::ReadConnectionsDecrypted();
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c.value_or(settings::Connections{});
  }
  static bool has(const std::string& body, std::string_view text) {
    return body.find(text) != std::string::npos;
  }
  // Compares the whole message, not a part of it, so a test has to give the exact logged text.
  static bool inRing(std::string_view text) {
    auto events = GLOBAL_RINGLOG.NewestValues();
    return std::any_of(events.begin(), events.end(),
                       [&](const RingLogEvent& e) { return e.Message == text; });
  }

  ConfigSandbox box_;
  std::unique_ptr<Router> router_;
  std::vector<std::string> seen_;  // every response body of the test
};

// Refused forms first, then one that succeeds, and last the list that shows the result. The two
// credentials added at the start are there for the name clashes: "DBA Login" folds to "dba login".
TEST_F(CredentialPagesTest, AddValidatesStoresAndLists) {
  addCredential("dba login");
  addCredential("ss");
  struct Case {
    std::string body, message;
  };
  // The first three bodies leave out password, login and name in turn. Expected messages are
  // written as they stand in the HTML, with apostrophes escaped.
  const std::vector<Case> cases = {
      {"credentialName=n&login=l&password=", "All fields must have a value"},
      {"credentialName=n&login=&password=p", "All fields must have a value"},
      {"login=l&password=p", "All fields must have a value"},
      // Fields are read from the body only, by their exact names.
      {"CredentialName=n&login=l&password=p", "All fields must have a value"},
      {"credentialName=DBA+Login&login=l&password=p",
       "A credential named &#39;DBA Login&#39; already exists"},
      // Unicode case folding: "ß" folds to "ss".
      {"credentialName=%C3%9F&login=l&password=p",
       "A credential named &#39;\xC3\x9F&#39; already exists"},
      {"credentialName=%zz&login=l&password=p", "error parsing form: "},
  };
  for (const auto& c : cases) {
    auto a = send("POST", "/settings/credentials/add", c.body);
    // A refusal is the form rendered again, hence 200 and not an error status.
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_TRUE(has(a.body, c.message)) << c.body << "\n" << a.body;
    EXPECT_TRUE(has(a.body, "bg-danger")) << c.body;
    // The password box comes back empty even when a password was typed.
    EXPECT_TRUE(has(a.body, "name=\"password\" value=\"\"")) << c.body;
  }
  EXPECT_EQ(stored().SQLCredentials.size(), 2u);  // none of the above was stored
  // A parse error goes to the event ring as well as to the page, and there it is plain text
  // without HTML escaping.
  EXPECT_TRUE(inRing("error parsing form: invalid URL escape \"%zz\""));

  auto a = send("POST", "/settings/credentials/add",
                "credentialName=Monitor&login=tolvane_mon&password=" + kSecret);
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location, "/settings/credentials");
  const auto conns = stored();
  ASSERT_EQ(conns.SQLCredentials.size(), 3u);
  // The redirect does not tell the new key, so it is found by the name just stored.
  std::string key;
  for (const auto& [k, cred] : conns.SQLCredentials) {
    if (cred.Name == "Monitor") key = k;
  }
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(conns.SQLCredentials.at(key).Login, "tolvane_mon");
  EXPECT_EQ(conns.SQLCredentials.at(key).Password, kSecret);

  auto list = send("GET", "/settings/credentials");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(has(list.body, "Settings - Shared SQL Server Credentials"));
  EXPECT_TRUE(has(list.body, "href=\"/settings/credentials/add\""));
  EXPECT_TRUE(has(list.body, "<a href=\"/settings/credentials/edit/" + key + "\">Monitor</a>"));
  EXPECT_TRUE(has(list.body, "href=\"/settings/credentials/delete/" + key + "\""));
  EXPECT_TRUE(has(list.body, "<td>tolvane_mon</td>"));
  // Rows in ascending order of key text.
  std::vector<size_t> at;
  // Walks the map in its own key order, so the collected offsets ascend only if the page lists its
  // rows in that order.
  for (const auto& [k, cred] : conns.SQLCredentials) {
    at.push_back(list.body.find("/settings/credentials/edit/" + k));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(send("GET", "/settings/credentials/add").status, 200);
}

// The same broken file is met on two pages: the list shows the read error as it is, while the add
// page puts "readConnections: " in front of it.
TEST_F(CredentialPagesTest, ListShowsAnUnreadableFile) {
  testing::writeText(box_.configFile("connections.json"), "{not json");
  auto a = send("GET", "/settings/credentials");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "bg-danger"));
  EXPECT_TRUE(has(a.body, "unmarshal")) << a.body;
  // The form itself is complete, so the error can only come from reading the file.
  a = send("POST", "/settings/credentials/add", "credentialName=n&login=l&password=p");
  EXPECT_TRUE(has(a.body, "readConnections: ")) << a.body;
}

// The posts run one after another on a single credential, and each starts from what the one before
// it left stored.
TEST_F(CredentialPagesTest, EditTextsAndKeptPassword) {
  const std::string key = addCredential("Monitor", "mon");
  addCredential("Other");
  // The stored form, not the plain text. Comparing it later shows that an edit with an empty
  // password box carries the old value over untouched.
  const std::string before = settings::ReadConnections()->SQLCredentials.at(key).Password;
  const std::string editPath = "/settings/credentials/edit/" + key;

  auto page = send("GET", editPath);
  EXPECT_TRUE(has(page.body, "Shared SQL Server Credential"));
  EXPECT_TRUE(has(page.body, "name=\"credentialName\" value=\"Monitor\""));
  EXPECT_TRUE(has(page.body, "name=\"login\" value=\"mon\""));
  EXPECT_TRUE(has(page.body, "name=\"password\" value=\"\""));
  EXPECT_FALSE(has(page.body, "id=\"save\" disabled"));

  struct Case {
    std::string body, message;
  };
  // No body has a password field, which edit accepts, so each fails only for the reason beside it.
  // "OTHER" clashes with the second credential despite its letter case.
  for (const Case& c : std::vector<Case>{
           {"credentialName=&login=l", "Name and Login must have values"},
           {"credentialName=n&login=", "Name and Login must have values"},
           {"credentialName=OTHER&login=l", "A credential named &#39;OTHER&#39; already exists"},
           {"credentialName=%zz&login=l", "error parsing form: "},
       }) {
    auto a = send("POST", editPath, c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, c.message)) << c.body << "\n" << a.body;
    EXPECT_TRUE(has(a.body, "bg-danger"));
  }
  // The original name shows that no refused form was saved.
  EXPECT_EQ(stored().SQLCredentials.at(key).Name, "Monitor");

  // A change of letter case alone, password box empty: saved, the key shown,
  // the stored password unchanged byte for byte.
  auto a = send("POST", editPath, "credentialName=MONITOR&login=mon2&password=");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "Credential &#39;" + key + "&#39; saved")) << a.body;
  EXPECT_TRUE(has(a.body, "bg-success"));
  EXPECT_TRUE(has(a.body, "value=\"MONITOR\""));
  EXPECT_TRUE(has(a.body, "value=\"mon2\""));
  auto raw = settings::ReadConnections();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->SQLCredentials.at(key).Password, before);
  EXPECT_EQ(raw->SQLCredentials.at(key).Login, "mon2");

  // Name and login are repeated as stored, so the password is all that changes.
  a = send("POST", editPath, "credentialName=MONITOR&login=mon2&password=" + kNewSecret);
  EXPECT_TRUE(has(a.body, "saved"));
  EXPECT_EQ(stored().SQLCredentials.at(key).Password, kNewSecret);

  // An unknown key gives the message alone, without a form that could be posted.
  for (const std::string& path : {std::string("/settings/credentials/edit/nokey"),
                                  std::string("/settings/credentials/delete/nokey")}) {
    a = send("GET", path);
    EXPECT_TRUE(has(a.body, "Credential &#39;nokey&#39; doesn&#39;t exist")) << path;
    EXPECT_FALSE(has(a.body, "<form")) << path;
  }
}

// The settings and the live server list are separate copies: editing the credential changes the
// first, and saving the server carries the new password into the second.
TEST_F(CredentialPagesTest, EditedPasswordReachesServerAtItsNextSave) {
  const std::string cred = addCredential("Monitor", "mon");
  const std::string key = addServer("127.0.0.1,1", cred);
  settings::SQLServer entry = *settings::GetSQLServer(key);
  ASSERT_TRUE(servers.AddFromSettings(key, entry, {}));
  // Fetches the connection string anew on each call, so the checks before and after a save see the
  // current one.
  auto live = [&] { return servers.CloneOne(key).first.ConnectionString; };
  // The old password has to be in use at the start, or the later checks would show no change.
  ASSERT_TRUE(has(live(), kSecret));

  ASSERT_TRUE(has(send("POST", "/settings/credentials/edit/" + cred,
                       "credentialName=Monitor&login=mon&password=" + kNewSecret)
                      .body,
                  "saved"));
  EXPECT_TRUE(has(live(), kSecret));  // not before the server is saved
  // Posts the address and credential the server already has, with %2C for the comma, so it is the
  // save itself that brings in the new password.
  auto a = send("POST", "/settings/servers/edit/" + key,
                "fqdn=127.0.0.1%2C1&connection=credential&credentialKey=" + cred);
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_TRUE(has(live(), kNewSecret));
  EXPECT_FALSE(has(live(), kSecret));
}

// Two servers share the credential, so the number in the message is tested as well as the refusal.
TEST_F(CredentialPagesTest, DeleteRefusedWhileUsed) {
  const std::string used = addCredential("Used");
  const std::string unused = addCredential("Unused");
  addServer("127.0.0.1,1", used);
  addServer("127.0.0.1,2", used);

  // The use check runs before the method is looked at, so a POST gets the same page as a GET and
  // status 200 in place of a redirect.
  for (const std::string method : {"GET", "POST"}) {
    auto a = send(method, "/settings/credentials/delete/" + used);
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_TRUE(has(a.body, "This credential is used by 2 server(s)")) << method << a.body;
    EXPECT_TRUE(has(a.body, "id=\"delete\" disabled")) << method;
    EXPECT_TRUE(has(a.body, "value=\"Used\" disabled")) << method;
  }
  EXPECT_TRUE(stored().SQLCredentials.contains(used));

  auto a = send("GET", "/settings/credentials/delete/" + unused);
  EXPECT_TRUE(has(a.body, "DELETE SQL Server Credential"));
  EXPECT_FALSE(has(a.body, "id=\"delete\" disabled"));
  // Needs no body, because the key comes from the path.
  a = send("POST", "/settings/credentials/delete/" + unused);
  EXPECT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location, "/settings/credentials");
  EXPECT_FALSE(stored().SQLCredentials.contains(unused));

  a = send("GET", "/settings/credentials/delete/nokey");
  EXPECT_TRUE(has(a.body, "Credential &#39;nokey&#39; doesn&#39;t exist"));
}

// A remote caller can still open the pages but finds the button disabled. A post all the same
// gives the page with a refusal, which is also put in the event ring.
TEST_F(CredentialPagesTest, CallerWhoMayNotSave) {
  const std::string key = addCredential("Monitor");
  // The connections as one text, so the single comparison at the end notices a change to any
  // entry.
  const std::string before = settings::encodeConnections(*settings::ReadConnections());
  struct Case {
    std::string path, disabled, refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"/settings/credentials/add", "id=\"save\" disabled", "credential: post but can't save"},
           {"/settings/credentials/edit/" + key, "id=\"save\" disabled",
            "credential: post but can't save"},
           {"/settings/credentials/delete/" + key, "id=\"delete\" disabled",
            "credential (delete): post but can't save"},
       }) {
    auto a = send("GET", c.path, "", kRemote);
    EXPECT_TRUE(has(a.body, c.disabled)) << c.path;
    // Complete for add and edit, and not read by delete, so the refusal is due to the caller
    // alone.
    a = send("POST", c.path, "credentialName=X&login=x&password=x", kRemote);
    EXPECT_EQ(a.status, 200) << c.path;
    std::string shown = c.refusal;
    // The page holds the apostrophe of "can't" in escaped form, while the ring keeps it plain.
    // Each refusal has just one, so a single replacement is enough.
    shown.replace(shown.find('\''), 1, "&#39;");
    EXPECT_TRUE(has(a.body, shown)) << c.path << "\n" << a.body;
    EXPECT_TRUE(inRing(c.refusal)) << c.path;
  }
  EXPECT_EQ(settings::encodeConnections(*settings::ReadConnections()), before);
}

// The caller is local and may save, so the 403 comes from the foreign origin alone.
TEST_F(CredentialPagesTest, CrossSitePostIsRefused) {
  const std::string key = addCredential("Monitor");
  const std::string before = settings::encodeConnections(*settings::ReadConnections());
  for (const std::string& path :
       {std::string("/settings/credentials/add"), "/settings/credentials/edit/" + key,
        "/settings/credentials/delete/" + key}) {
    auto a =
        send("POST", path, "credentialName=X&login=x&password=x", kLocal, "http://evil.example");
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_TRUE(has(a.body, "cross-site request refused")) << path;
  }
  // Equal text before and after shows that none of the three posts reached the stored connections.
  EXPECT_EQ(settings::encodeConnections(*settings::ReadConnections()), before);
}

}  // namespace
}  // namespace tolvane
