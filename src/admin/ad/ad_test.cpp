/*
 * Tests the directory login, mostly by running whole logins against a TestDirectory on localhost;
 * the port parser and the group rule are called directly, without a connection. The port is
 * process-wide and outlives a test, so each test that logs in sets it first, either to its own
 * directory's port or to port 1 for a directory that cannot be reached. Errors are compared as
 * whole texts where this program words them, and by their leading labels where libldap supplies
 * the rest.
 */
#include "admin/ad/ad.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <string>

#include "admin/ad/test_directory.h"

namespace tolvane {
namespace {

using testing::TestDirectory;

// The test directory's domain.
const std::vector<std::string> kDomains = {"localhost"};

// A raw StartTLS connection with libldap's defaults and the certificate
// checked, to show what the directory itself accepts.
std::string rawStartTLS(int port, std::string* version) {
  // Returns "" on success, else the error text, and writes version only on success. Unlike
  // getLdapConnection it sets no lowest TLS version, which is what lets it reach a TLS 1.1
  // directory.
  LDAP* ld = nullptr;
  const std::string uri = "ldap://localhost:" + std::to_string(port);
  if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return "init";
  const int v3 = LDAP_VERSION3, demand = LDAP_OPT_X_TLS_DEMAND, zero = 0;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ad::inheritTrustedRoots(ld);
  ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  // Follows the other TLS options because the new context is built from them.
  ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &zero);
  int rc = ldap_start_tls_s(ld, nullptr, nullptr);
  char* agreed = nullptr;
  if (rc == LDAP_SUCCESS && ldap_get_option(ld, LDAP_OPT_X_TLS_VERSION, &agreed) == 0 && agreed) {
    *version = agreed;
    ldap_memfree(agreed);
  }
  // Reached after a failed StartTLS too, so the handle is freed either way.
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return rc == LDAP_SUCCESS ? "" : ldap_err2string(rc);
}

// Zero can mark a refusal because it is not a valid port itself. The refused values fail at
// different checks: "65536" is all digits but out of range, "+636" and "636 " hold a character
// that is no digit, and "0000636" is longer than five characters although its number would be in
// range.
TEST(DirectoryLogin, PortSetting) {
  struct Case {
    const char* value;
    int port;  // 0: refused
  } cases[] = {
      {nullptr, 389},   {"", 389},   {"389", 389},   {"1636", 1636},
      {"65535", 65535}, {"1", 1},    {"0", 0},       {"65536", 0},
      {"-1", 0},        {"+636", 0}, {" 636", 0},    {"636 ", 0},
      {"636x", 0},      {"x", 0},    {"0000636", 0}, {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto port = ad::parseLdapPort(c.value);
    if (c.port == 0) {
      ASSERT_FALSE(port);
      // The message has to name the variable and quote the value, so that whoever set it can find
      // it.
      EXPECT_TRUE(port.error().text().starts_with("TOLVANE_LDAP_PORT \"")) << port.error().text();
    } else {
      ASSERT_TRUE(port) << port.error().text();
      EXPECT_EQ(*port, c.port);
    }
  }
}

TEST(DirectoryLogin, AgainstARealDirectory) {
  TestDirectory dir;
  ASSERT_EQ(dir.error(), "");
  ad::setLdapPort(dir.port());

  // The admin and cn fields are read only for successful logins. The injection and wildcard users
  // have passwords the directory accepts; otherwise the bind would end them with "invalid
  // credentials" and the escaping of the search filter would go untested. Unescaped,
  // "uid=*@localhost" would be a pattern matching other users' entries.
  struct Case {
    std::string name, user, password, group;
    std::string error;  // "" = success
    bool admin;
    std::string cn;
  } cases[] = {
      {"administrator (group compared case-folded)", "uid=ann@localhost", "ann-Secret-1",
       "SQL Admins", "", true, "Ann Admin"},
      {"member of another group", "uid=bob@localhost", "bob-Secret-1", "SQL Admins", "", false,
       "Bob Reader"},
      {"empty group setting names nobody", "uid=ann@localhost", "ann-Secret-1", "", "", false,
       "Ann Admin"},
      {"wrong password", "uid=ann@localhost", "ann-Secret-2", "SQL Admins", "invalid credentials",
       false, ""},
      {"empty password never binds", "uid=ann@localhost", "", "SQL Admins", "invalid credentials",
       false, ""},
      {"unknown user", "uid=nobody@localhost", "x", "SQL Admins", "invalid credentials", false, ""},
      {"filter injection finds nothing", "uid=*)(userPrincipalName=*@localhost", "eve-Secret-1",
       "SQL Admins", "no directory entry has this userPrincipalName", false, ""},
      {"wildcard finds nothing", "uid=*@localhost", "eve-Secret-2", "SQL Admins",
       "no directory entry has this userPrincipalName", false, ""},
      {"two entries", "uid=dup@localhost", "dup-Secret-1", "SQL Admins",
       "multiple ldap entries: cn=Dup One,OU=People,DC=localhost, cn=Dup Two,OU=People,"
       "DC=localhost",
       false, ""},
      {"no domain", "ann", "ann-Secret-1", "SQL Admins",
       "parsename: expected username@domain format", false, ""},
      {"domain that is not configured", "uid=ann@localhost/x", "ann-Secret-1", "SQL Admins",
       "the domain \"localhost/x\" is not one of this server's directory domains", false, ""},
      {"group of that name outside the domain", "uid=mal@localhost", "mal-Secret-1", "SQL Admins",
       "", false, "Mal Outsider"},
      {"full DN of the group", "uid=ann@localhost", "ann-Secret-1",
       "cn=SQL Admins, ou=groups, dc=LOCALHOST", "", true, "Ann Admin"},
      {"full DN of another group", "uid=ann@localhost", "ann-Secret-1",
       "CN=sql admins,OU=Other,DC=localhost", "", false, "Ann Admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ad::Validate(c.user, c.password, c.group, kDomains);
    if (!c.error.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().text(), c.error);
      // No error may contain the password. An empty password would be found at position 0 of any
      // text, so a byte that does not occur in these messages is searched for instead.
      EXPECT_EQ(u.error().text().find(c.password.empty() ? "\x01" : c.password), std::string::npos);
      continue;
    }
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->Account, c.user);
    EXPECT_EQ(u->Name, c.cn);
    EXPECT_EQ(u->Admin, c.admin);
  }

  // The directory would take the empty password as an anonymous bind that
  // may read the tree: Validate must not send it.
  auto conn = ad::getLdapConnection("localhost", dir.port());
  // The handle belongs to this test from here on, hence the unbind at the end.
  ASSERT_TRUE(conn) << conn.error().text();
  berval empty{0, nullptr};
  EXPECT_EQ(ldap_sasl_bind_s(*conn, "uid=ann@localhost", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr,
                             nullptr),
            LDAP_SUCCESS);
  ldap_unbind_ext_s(*conn, nullptr, nullptr);
}

TEST(DirectoryLogin, OnlyConfiguredDomainsAreAsked) {
  TestDirectory dir;
  ASSERT_EQ(dir.error(), "");
  ad::setLdapPort(dir.port());
  struct Case {
    std::string name;
    std::vector<std::string> domains;
    std::string error;  // "" = the directory answers
  } cases[] = {
      {"configured (case and final dot do not matter)", {"corp.example", "LOCALHOST."}, ""},
      {"another domain",
       {"corp.example"},
       "the domain localhost is not one of this server's directory domains"},
      {"none configured", {}, std::string(ad::kNoDomainsText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // User, password and group stay the same, so only the domain list can change the outcome. An
    // administrator in the result shows that the login went through to the group check.
    auto u = ad::Validate("uid=ann@localhost", "ann-Secret-1", "SQL Admins", c.domains);
    if (c.error.empty()) {
      ASSERT_TRUE(u) << u.error().text();
      EXPECT_TRUE(u->Admin);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().text(), c.error);
    }
  }
  // Refused before any connection: with the directory's port closed the
  // answer is still the refusal, not a failed dial.
  ad::setLdapPort(1);
  auto u = ad::Validate("uid=ann@localhost", "ann-Secret-1", "SQL Admins", {"corp.example"});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "the domain localhost is not one of this server's directory domains");
}

// For corp.example a group's DN has to end with dc=corp,dc=example. A DN with only the parent's
// DC=example is too short, and DC=evilcorp,DC=example shares the ending "corp,dc=example" but not
// the whole component. The DC=vm case with a full DN shows that an exact match does not help a
// group outside the domain.
TEST(DirectoryLogin, AdminGroupLiesInTheUsersDomain) {
  struct Case {
    std::string memberOf, group, domain;
    bool admin;
  } cases[] = {
      {"CN=SQL Admins,OU=Groups,DC=corp,DC=example", "sql admins", "corp.example", true},
      {"CN=SQL Admins,OU=Anything,DC=vm", "SQL Admins", "corp.example", false},
      {"CN=SQL Admins,DC=example", "SQL Admins", "corp.example", false},
      {"CN=SQL Admins,OU=G,DC=evilcorp,DC=example", "SQL Admins", "corp.example", false},
      {"CN=SQL Admins,OU=G,DC=corp,DC=example", "CN=SQL Admins,OU=G,DC=corp,DC=example",
       "corp.example", true},
      {"CN=SQL Admins,OU=G,DC=corp,DC=example", "CN=SQL Admins,OU=H,DC=corp,DC=example",
       "corp.example", false},
      {"CN=SQL Admins,OU=G,DC=vm", "CN=SQL Admins,OU=G,DC=vm", "corp.example", false},
      {"CN=Readers,OU=G,DC=corp,DC=example", "SQL Admins", "corp.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.memberOf + " / " + c.group);
    EXPECT_EQ(ad::isAdminGroup(c.memberOf, c.group, c.domain), c.admin);
  }
}

TEST(DirectoryLogin, RefusesACertificateForAnotherName) {
  // The directory is still reached as localhost, a name this certificate does not carry.
  TestDirectory dir({.certNames = {"ldap.other.test"}, .tlsPriority = ""});
  ASSERT_EQ(dir.error(), "");
  ad::setLdapPort(dir.port());
  auto u = ad::Validate("uid=ann@localhost", "ann-Secret-1", "SQL Admins", kDomains);
  ASSERT_FALSE(u);
  // The conn.starttls label shows that the directory was reached and the TLS upgrade failed,
  // before a password could be sent.
  EXPECT_TRUE(u.error().text().starts_with("getddapconnection: conn.starttls: "))
      << u.error().text();
}

TEST(DirectoryLogin, RefusesTLS11) {
  // The priority string removes all protocol versions and adds back TLS 1.1 alone.
  TestDirectory dir({.certNames = {}, .tlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.1"});
  ASSERT_EQ(dir.error(), "");
  // The directory does speak TLS 1.1 to a client that allows it.
  std::string version;
  // Without this control the refusal below could just as well come from a directory that does not
  // work at all.
  ASSERT_EQ(rawStartTLS(dir.port(), &version), "");
  ASSERT_EQ(version, "TLS1.1");

  ad::setLdapPort(dir.port());
  auto u = ad::Validate("uid=ann@localhost", "ann-Secret-1", "SQL Admins", kDomains);
  ASSERT_FALSE(u);
  // The prefix is the same whether the handshake fails on the lowest version or the check of the
  // agreed version refuses it afterwards, so the test holds for either TLS backend.
  EXPECT_TRUE(u.error().text().starts_with("getddapconnection: conn.starttls: "))
      << u.error().text();
}

TEST(DirectoryLogin, UnreachableDirectory) {
  TestDirectory dir;  // for the CA only; its port is then closed
  ASSERT_EQ(dir.error(), "");
  ad::setLdapPort(1);
  // The domain is a configured one, so the login gets past the domain check and fails at the dial,
  // unlike the port 1 login in OnlyConfiguredDomainsAreAsked.
  auto u = ad::Validate("uid=ann@localhost", "ann-Secret-1", "SQL Admins", kDomains);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().text().starts_with("getddapconnection: ldap.dial: ")) << u.error().text();
}

}  // namespace
}  // namespace tolvane
