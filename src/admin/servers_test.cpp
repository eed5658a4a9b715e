// The server administration pages over the route table: validation and
// error texts, hiding rules for a caller who may not save, the live list
// kept in step, and the stored password never reaching a response.
#include "admin/servers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "admin/page_test_client.h"
#include "config/connections.h"
#include "config/settings.h"
#include "config/test_support.h"
#include "fleet/server_list.h"
#include "util/paths.h"
#include "web/webserver.h"

namespace tolvane {
namespace {

using testing::ConfigSandbox;

// A loopback peer, which the "localhost" policy of the sandbox allows to save.
constexpr std::string_view kLocal = "127.0.0.1:40000";
constexpr std::string_view kRemote = "192.0.2.7:40000";  // not an address of this machine
// Searched for in response bodies, so it must not occur in a page by chance. It has no "&", "%" or
// "+" and can go into a form body unescaped, and HTML escaping would leave it unchanged.
const std::string kSecret = "S3cr3t-Pa55word!";
// The further "=" signs need no escaping in a post, because postedFields splits a field at its
// first one. Must stay below kSecret, which has to be initialised first.
const std::string kCustom = "Server=127.0.0.1,1;UID=sa;PWD=" + kSecret;

class ServerPagesTest : public ::testing::Test {
 protected:
  // Runs once for the suite: the hooks set here are process-wide and stay in place for all its
  // tests.
  static void SetUpTestSuite() {
    setStateChangeCheck(settings::checkStateChange);
    admin::registerServerPages();
    // Without this each successful add or edit would block for the default delay.
    admin::setSaveWaitForTest(0);
    // Counts the starts in place of polling, so no test contacts a server through an add.
    admin::setPollStarterForTest([](const std::shared_ptr<SqlServerWrapper>&) { ++started_; });
    testing::installOdbcDrivers({"SQL Server"});
  }
  void SetUp() override {
    ASSERT_TRUE(settings::ReadConfig());  // creates the settings file ("localhost" policy)
    // Built anew for each test on that test's own sandbox directory.
    router_ = newRouter(box_.dir(), false);
  }
  void TearDown() override {
    // The live list is shared by the whole process, so entries left here would show up in the next
    // test.
    for (const auto& k : servers.Keys()) (void)servers.Delete(k);
  }

  using Answer = testing::PageAnswer;
  // The defaults describe a local caller on the server's own host with no Origin. Tests override
  // the last three arguments to play a remote or cross-site caller.
  Answer send(std::string method, std::string path, std::string body = "",
              std::string_view remote = kLocal, std::string origin = "",
              std::string_view host = "localhost:8143") {
    return testing::sendToPages(*router_, seen_, std::move(method), std::move(path),
                                std::move(body), remote, origin, host);
  }
  // Stores the entry in the file only, past the pages and the live list. Tests that need it live
  // call AddFromSettings themselves. On failure the test is marked as failed and the key is empty.
  std::string add(settings::SQLServer s) {
    auto key = settings::AddSQLServer(std::move(s));
    EXPECT_TRUE(key) << (key ? "" : key.error().text());
    return key.value_or("");
  }
  static bool has(const std::string& body, std::string_view text) {
    return body.find(text) != std::string::npos;
  }

  // Declared before the router, so it is created first and destroyed last.
  ConfigSandbox box_;
  std::unique_ptr<Router> router_;
  std::vector<std::string> seen_;  // every response body of the test
  // Static because the starter lambda captures nothing and outlives each fixture object. It is not
  // reset between tests, so compare differences, not totals.
  static inline std::atomic<int> started_{0};
};

TEST_F(ServerPagesTest, AddValidationTexts) {
  settings::SQLServer prod;
  prod.FQDN = "127.0.0.1,1";
  prod.FriendlyName = "prod";
  prod.TrustedConnection = true;
  // Takes the name "prod", which the case with "Prod" below must clash with despite its capital
  // letter.
  add(prod);
  struct Case {
    std::string body, message;
  };
  // Each body is meant to stop at the check whose text stands beside it. Quotes are expected in
  // their HTML-escaped form, as the page prints them. In "x=1&y=2&fqdn=a" two names are unknown,
  // hence one other error; "x=1&y=2&z=3" has three, hence two.
  const std::vector<Case> cases = {
      {"fqdn=&connection=trusted", "FQDN is required for Trusted and SQL Logins"},
      {"fqdn=a&connection=credential&credentialKey=", "Please choose a credential"},
      {"fqdn=a&connection=userpass&Login=", "Please enter a login name and password"},
      {"fqdn=a&connection=custom&ConnectionString=", "Please enter a connection string"},
      {"fqdn=a&connection=smoke", "Invalid conenction type: smoke"},
      {"fqdn=a&friendlyName=Prod&connection=trusted",
       "A SQL Server named &#39;Prod&#39; already exists"},
      {"fqdn=a&bogus=1&connection=trusted",
       "parse decode error: schema: invalid path &#34;bogus&#34;"},
      {"x=1&y=2&fqdn=a", "(and 1 other error)"},
      {"x=1&y=2&z=3", "(and 2 other errors)"},
      {"fqdn=%zz", "parse form error: "},
      {"fqdn=a&connection=userpass&Login=sa&Password=",
       "error saving server: configureConnection: no way to log in"},
  };
  for (const auto& c : cases) {
    auto a = send("POST", "/settings/servers/add", c.body);
    // A refused form comes back as a normal page with status 200 and a message, not as an HTTP
    // error.
    EXPECT_EQ(a.status, 200) << c.body;
    EXPECT_TRUE(has(a.body, c.message)) << c.body << "\n" << a.body;
    EXPECT_TRUE(has(a.body, "bg-danger")) << c.body;
  }
  auto conns = settings::ReadConnections();
  ASSERT_TRUE(conns);
  // The one entry is "prod", stored before the loop.
  EXPECT_EQ(conns->SQLServers.size(), 1u);  // none of the above was stored
}

TEST_F(ServerPagesTest, AddStoresTagsStartsPollingAndRedirects) {
  // Remembered because other tests in the same process may already have raised the counter.
  const int before = started_.load();
  auto a = send("POST", "/settings/servers/add",
                "FQDN=127.0.0.1%2C1&friendlyName=Alpha&connection=userpass&login=sa&password=" +
                    kSecret + "&tags=+prod+usa+%2C+%2Cdev");
  // The posted tags decode to " prod usa , ,dev", so the blank middle part must vanish and the
  // inner space become a dash.
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.location, "/settings/servers");
  // The decrypted read is needed to compare the password with its plain text.
  auto conns = settings::ReadConnectionsDecrypted();
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->SQLServers.size(), 1u);
  // Both names refer into `conns`, which must therefore stay alive while `key` is used further
  // down.
  const auto& [key, s] = *conns->SQLServers.begin();
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"prod-usa", "dev"}));
  EXPECT_EQ(s.Login, "sa");
  EXPECT_EQ(s.Password, kSecret);
  // Exactly one start for the one server added so far.
  EXPECT_EQ(started_.load(), before + 1);
  auto [live, ok] = servers.CloneOne(key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(live.FriendlyName, "Alpha");

  // Empty FQDN with a custom connection string is accepted.
  a = send("POST", "/settings/servers/add", "connection=custom&ConnectionString=" + kCustom);
  EXPECT_EQ(a.status, 303) << a.body;

  auto list = send("GET", "/settings/servers");
  // The two descriptions belong to the two entries just added, one by login and one by connection
  // string.
  EXPECT_TRUE(has(list.body, "SQL Login: sa"));
  EXPECT_TRUE(has(list.body, "Conn String"));
  EXPECT_TRUE(has(list.body, "/settings/servers/edit/" + key));
  auto slugs = send("GET", "/slugs");
  EXPECT_TRUE(has(slugs.body, "127.0.0.1,1"));
  // Covers the answers to the posts as well as both lists.
  for (const auto& body : seen_) EXPECT_FALSE(has(body, kSecret));
}

TEST_F(ServerPagesTest, EditAndDeleteKeyChecks) {
  // A well-formed id that was never stored: it passes the key check and fails only at the lookup.
  const std::string missing = "0b9e3f8c-2d4e-4c41-9a0e-6f1f2a3b4c5d";
  struct Case {
    std::string path, message;
  };
  for (const Case& c : std::vector<Case>{
           {"/settings/servers/edit/not-a-key", "server key isn&#39;t uuid"},
           {"/settings/servers/delete/not-a-key", "server key isn&#39;t uuid"},
           {"/settings/servers/edit/" + missing,
            "Server &#39;" + missing + "&#39; doesn&#39;t exist"},
           {"/settings/servers/delete/" + missing,
            "Server &#39;" + missing + "&#39; doesn&#39;t exist"},
       }) {
    auto a = send("GET", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, c.message)) << c.path << "\n" << a.body;
    EXPECT_FALSE(has(a.body, "<form")) << c.path;  // an early failure shows no form
  }
}

TEST_F(ServerPagesTest, EditKeepsStoredPasswordAndUpdatesLiveList) {
  settings::SQLServer s;
  s.FQDN = "127.0.0.1,1";
  s.FriendlyName = "Beta";
  s.Login = "sa";
  s.Password = kSecret;
  const std::string key = add(s);
  s.ServerKey = key;
  // Put into the live list by hand, because add() writes only the file and the test later checks
  // what the edit did to the live entry.
  ASSERT_TRUE(servers.AddFromSettings(key, s, {}));

  auto page = send("GET", "/settings/servers/edit/" + key);
  EXPECT_TRUE(has(page.body, "value=\"sa\""));
  EXPECT_FALSE(has(page.body, "The password is hidden"));  // an administrator

  // The stored password goes only to the address and login it was typed
  // for: a new address or login with the box left empty is refused.
  for (const std::string& peer :
       {std::string("fqdn=127.0.0.1%2C9&Login=sa"), std::string("fqdn=127.0.0.1%2C1&Login=sa2")}) {
    // Names the failing case, as the first peer changes only the address and the second only the
    // login.
    SCOPED_TRACE(peer);
    auto a = send("POST", "/settings/servers/edit/" + key,
                  peer + "&friendlyName=Gamma&connection=userpass&Password=");
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(has(a.body, "enter the password again for the new address")) << a.body;
    // Read back from the file to show that a refused edit, including its new friendly name,
    // changed nothing there.
    auto got = settings::GetSQLServer(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->FQDN, "127.0.0.1,1");
    EXPECT_EQ(got->Login, "sa");
  }
  // The same address (any letter case) and login keep it.
  auto a = send("POST", "/settings/servers/edit/" + key,
                "fqdn=127.0.0.1%2C1&friendlyName=Gamma&connection=userpass&Login=sa&Password="
                "&Tags=a+b");
  ASSERT_EQ(a.status, 303) << a.body;
  auto got = settings::GetSQLServer(key);
  ASSERT_TRUE(got);
  // The password box was posted empty, so this value can only be the stored one.
  EXPECT_EQ(got->Password, kSecret);
  EXPECT_EQ(got->Tags, std::vector<std::string>{"a-b"});
  // A new address with the password typed again.
  a = send("POST", "/settings/servers/edit/" + key,
           "fqdn=127.0.0.1%2C9&friendlyName=Gamma&connection=userpass&Login=sa2&Password=N3w-pw"
           "&Tags=a+b");
  ASSERT_EQ(a.status, 303) << a.body;
  got = settings::GetSQLServer(key);
  ASSERT_TRUE(got);
  // A typed password replaces the stored one, and with it the new address and login are accepted.
  EXPECT_EQ(got->Password, "N3w-pw");
  EXPECT_EQ(got->Login, "sa2");
  // The live entry is read directly, without a page, to show that both accepted edits reached it.
  auto [live, ok] = servers.CloneOne(key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(live.FriendlyName, "Gamma");
  EXPECT_EQ(live.FQDN, "127.0.0.1,9");  // the list shows the new address at once

  // Another entry may not take the name, but the entry itself may keep it.
  settings::SQLServer other;
  other.FQDN = "127.0.0.1,2";
  other.FriendlyName = "Other";
  other.TrustedConnection = true;
  // A second stored entry, whose attempt to take the name follows.
  const std::string otherKey = add(other);
  a = send("POST", "/settings/servers/edit/" + otherKey,
           "fqdn=x&friendlyName=GAMMA&connection=trusted");
  // The first entry is called "Gamma" by now, and "GAMMA" folds to the same text.
  EXPECT_TRUE(has(a.body, "A SQL Server named &#39;GAMMA&#39; already exists")) << a.body;
  a = send("POST", "/settings/servers/edit/" + key,
           "fqdn=127.0.0.1%2C1&friendlyName=gamma&connection=credential&credentialKey=");
  // This answer comes from Validate, which the edit page runs before it looks for a clashing name.
  EXPECT_TRUE(has(a.body, "Please choose a credential")) << a.body;
  a = send("POST", "/settings/servers/edit/" + key,
           "fqdn=127.0.0.1%2C1&friendlyName=gamma&connection=odd");
  // Gets past Validate, which knows no type "odd", and past the name check, since "gamma" is the
  // entry's own name. It stops in the last branch of the edit page.
  EXPECT_TRUE(has(a.body, "Invalid authentication (server edit page)")) << a.body;
  for (const auto& body : seen_) EXPECT_FALSE(has(body, kSecret));
}

// Runs the form pages as a remote caller, with one entry that holds a connection string and one
// that holds a password, since each has its own hint.
TEST_F(ServerPagesTest, CallerWhoMayNotSave) {
  settings::SQLServer custom;
  custom.CustomConnectionString = kCustom;
  custom.FriendlyName = "Custom";
  const std::string customKey = add(custom);
  settings::SQLServer login;
  login.FQDN = "127.0.0.1,1";
  login.Login = "sa";
  login.Password = kSecret;
  const std::string loginKey = add(login);

  auto a = send("GET", "/settings/servers/add", "", kRemote);
  // A caller without the right to save still sees the fresh form, with its default type selected
  // and the save button disabled.
  EXPECT_TRUE(has(a.body, "<option value=\"trusted\" selected>"));
  EXPECT_TRUE(has(a.body, "id=\"save\" disabled"));
  a = send("POST", "/settings/servers/add", "fqdn=x&connection=trusted", kRemote);
  // Refused before the form is read, although the posted fields would be valid.
  EXPECT_TRUE(has(a.body, "server (add): post but can&#39;t save")) << a.body;

  a = send("GET", "/settings/servers/edit/" + customKey, "", kRemote);
  EXPECT_TRUE(has(a.body, "The connection string is hidden")) << a.body;
  EXPECT_TRUE(has(a.body, "bg-warning"));
  EXPECT_TRUE(has(a.body, "id=\"save\" disabled"));
  a = send("GET", "/settings/servers/edit/" + loginKey, "", kRemote);
  EXPECT_TRUE(has(a.body, "The password is hidden")) << a.body;
  a = send("GET", "/settings/servers/delete/" + customKey, "", kRemote);
  EXPECT_TRUE(has(a.body, "The connection string is hidden")) << a.body;
  EXPECT_TRUE(has(a.body, "id=\"delete\" disabled"));

  // The two pages share loadEntry and fillForm but each does its own check for the right to save.
  for (const char* page : {"edit", "delete"}) {
    a = send("POST", std::string("/settings/servers/") + page + "/" + customKey,
             "fqdn=x&connection=trusted", kRemote);
    EXPECT_TRUE(has(a.body, "Save not allowed")) << page;
  }
  auto conns = settings::ReadConnectionsDecrypted();
  ASSERT_TRUE(conns);
  // Neither post may have removed or changed an entry, so both are still there and the connection
  // string is intact.
  EXPECT_EQ(conns->SQLServers.size(), 2u);
  EXPECT_EQ(conns->SQLServers.at(customKey).CustomConnectionString, kCustom);
  for (const auto& body : seen_) {
    EXPECT_FALSE(has(body, kSecret));
    // Stricter than the password search: the rest of the connection string must not reach this
    // caller either.
    EXPECT_FALSE(has(body, "UID=sa"));
  }
}

// The administrator sees a custom connection string with its password
// masked; posting the masked text back keeps the stored string, a new text
// replaces it.
TEST_F(ServerPagesTest, CustomStringPasswordIsMasked) {
  settings::SQLServer custom;
  custom.CustomConnectionString = kCustom;
  custom.FriendlyName = "Custom";
  const std::string key = add(custom);
  custom.ServerKey = key;
  ASSERT_TRUE(servers.AddFromSettings(key, custom, {}));
  const std::string path = "/settings/servers/edit/" + key;
  // Both pages fill their form through fillForm, so the mask has to appear on each.
  for (const char* page : {"edit", "delete"}) {
    auto a = send("GET", std::string("/settings/servers/") + page + "/" + key);
    EXPECT_TRUE(has(a.body, "value=\"Server=127.0.0.1,1;UID=sa;PWD=*****\"")) << page << a.body;
  }
  // `stored` is the text expected after the post. The cases share one entry and build on each
  // other: the first two leave it as it was and only the last replaces it, so their order matters.
  struct Case {
    std::string posted, stored;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"Server=127.0.0.1,1;UID=sa;PWD=*****", kCustom, 303},
           // Edited, but the mask left in: refused, not stored as the password.
           {"Server=127.0.0.1,9;UID=sa;PWD=*****", kCustom, 200},
           {"Server=127.0.0.1,2;UID=sa;PWD=other", "Server=127.0.0.1,2;UID=sa;PWD=other", 303},
       }) {
    // Escaped here because the text is a field value of its own, and the page must compare exactly
    // what was posted.
    auto a =
        send("POST", path,
             "friendlyName=Custom&connection=custom&ConnectionString=" + queryEscape(c.posted));
    ASSERT_EQ(a.status, c.status) << c.posted << a.body;
    if (c.status == 200) {
      EXPECT_TRUE(has(a.body, "enter the password of the changed connection string again"));
    }
    auto got = settings::GetSQLServer(key);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->CustomConnectionString, c.stored) << c.posted;
    // The live list holds the string with its real password, and a refused post must leave it
    // alone too.
    EXPECT_EQ(servers.CloneOne(key).first.ConnectionString, c.stored) << c.posted;
  }
  for (const auto& body : seen_) EXPECT_FALSE(has(body, kSecret));
}

// Posts that would be accepted from the same site are sent with a foreign Origin from an address
// that may save, so only the origin check can stop them.
TEST_F(ServerPagesTest, CrossSitePostIsRefused) {
  settings::SQLServer s;
  s.FQDN = "127.0.0.1,1";
  s.TrustedConnection = true;
  const std::string key = add(s);
  for (const std::string& path :
       {std::string("/settings/servers/add"), "/settings/servers/edit/" + key,
        "/settings/servers/delete/" + key}) {
    // Origin and Host disagree here: the Host is the default local one.
    auto a = send("POST", path, "fqdn=y&connection=trusted", kLocal, "http://evil.example");
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_TRUE(has(a.body, "cross-site request refused")) << path;
    // A rebound name: Host and Origin both name the other site.
    a = send("POST", path, "fqdn=y&connection=trusted", kLocal, "http://evil.example",
             "evil.example");
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_TRUE(has(a.body, "is not one of this server")) << path;
  }
  auto conns = settings::ReadConnections();
  ASSERT_TRUE(conns);
  // A single entry with its old address shows that add, edit and delete all had no effect.
  ASSERT_EQ(conns->SQLServers.size(), 1u);
  EXPECT_EQ(conns->SQLServers.begin()->second.FQDN, "127.0.0.1,1");
}

TEST_F(ServerPagesTest, DeleteLeavesFileAndLiveList) {
  settings::SQLServer s;
  s.FQDN = "127.0.0.1,1";
  s.TrustedConnection = true;
  const std::string key = add(s);
  s.ServerKey = key;
  // The first half needs the entry in both places, so that the delete can be seen to clear each.
  ASSERT_TRUE(servers.AddFromSettings(key, s, {}));
  auto a = send("POST", "/settings/servers/delete/" + key);
  EXPECT_EQ(a.status, 303) << a.body;
  // The second member tells whether the key was found in the live list.
  EXPECT_FALSE(servers.CloneOne(key).second);
  EXPECT_TRUE(settings::GetSQLServer(key).error().is(settings::ErrNotFound()));

  // Not in the live list: the file entry goes, the page says why.
  const std::string key2 = add(s);
  a = send("POST", "/settings/servers/delete/" + key2);
  EXPECT_TRUE(has(a.body, "error deleting from polling: key not found")) << a.body;
  // The file entry is gone in spite of the reported error, because the file is changed before the
  // live list.
  EXPECT_FALSE(settings::GetSQLServer(key2));
}

}  // namespace
}  // namespace tolvane
