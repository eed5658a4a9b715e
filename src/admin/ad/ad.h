#pragma once
// ad: the directory login. A user name typed as user@domain is checked
// against that domain's directory over LDAP: a StartTLS connection (TLS 1.2
// or newer, the server's certificate verified for the domain name against
// the machine's trusted roots), a simple bind with the typed name and the
// password, and a search for the user's entry and its groups.
//
// Every call opens its own connection and closes it before returning; the
// functions keep no state and are thread-safe. The password is never logged
// and never part of an error text.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

typedef struct ldap LDAP;

namespace tolvane::ad {

// The outcome of a directory check.
struct User {
  std::string Account;  // the name as typed: user@domain
  std::string Name;     // the CN of the user's entry
  bool Admin = false;   // member of the administrator group
};

inline constexpr int kLdapPort = 389;

// The environment variable that moves the directory login to another port
// than 389, for a directory that listens elsewhere (a lab or test
// directory). The program reads it once at start-up. The trusted roots come
// from libldap's own configuration (ldap.conf, LDAPTLS_CACERT).
inline constexpr const char* kLdapPortEnv = "TOLVANE_LDAP_PORT";

// The port a TOLVANE_LDAP_PORT value names: 389 when unset (nullptr) or
// empty; otherwise decimal digits only, 1 to 65535, else an error.
Result<int> parseLdapPort(const char* value);

// Splits user@domain; "expected username@domain format" unless the name
// holds exactly one at-sign.
Status ParseName(std::string_view userName, std::string& user, std::string& domain);

// Checks the name and password against the directory and reports whether
// the user belongs to `group`. The typed domain must be one of `domains`
// (compared without regard to case), else the login is refused before any
// connection: kNoDomainsText when the list is empty, notADomainText
// otherwise. The group must lie inside the user's own domain (its DN ends
// with the domain's dc= components); a group setting holding "=" is a full
// DN and matched as a whole, otherwise by CN with Unicode case folding.
// On failure the User carries only Account. Labels "parsename",
// "getddapconnection", "bind", "search"; a wrong or empty password gives
// "invalid credentials".
Result<User> Validate(std::string_view user, std::string_view password, std::string_view group,
                      const std::vector<std::string>& domains);

inline constexpr std::string_view kNoDomainsText =
    "directory login is not set up: add the domains whose administrators may save to "
    "\"Directory Domains\" on the settings page";
std::string notADomainText(std::string_view domain);

// Two domain names are the same, without regard to case or a final dot.
bool sameDomain(std::string_view a, std::string_view b);

// Whether a memberOf value names the administrator group `group` inside
// `domain` (see Validate).
bool isAdminGroup(std::string_view memberOf, std::string_view group, std::string_view domain);

// A StartTLS connection to `domain` at `port` (labels "ldap.dial",
// "conn.starttls"). The caller releases it with ldap_unbind_ext_s.
Result<LDAP*> getLdapConnection(std::string_view domain, int port);

// Gives a connection the trusted roots of libldap's configuration, which a
// connection with a TLS context of its own does not inherit.
bool inheritTrustedRoots(LDAP* ld);

// corp.example.com -> dc=corp,dc=example,dc=com
std::string domainToDC(std::string_view domain);
// The value of a leading CN component ("CN=DBAs,OU=x" -> "DBAs"; the type
// in any letter case), else "".
std::string parseCN(std::string_view s);
// `value` escaped for use inside an LDAP search filter (RFC 4515).
std::string escapeFilterValue(std::string_view value);
// True when a and b are equal under Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

// The directory port Validate uses (389 until set).
void setLdapPort(int port);

}  // namespace tolvane::ad
