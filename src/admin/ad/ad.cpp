/*
 * Checks a typed user@domain and password against that domain's directory and decides whether the
 * user is an administrator. Validate drives the work: it splits the name, compares the domain with
 * the configured list, opens a StartTLS connection, binds as the user, searches for the user's
 * entry and tests its memberOf values. The order matters, because each step relies on what the one
 * before has established, and the first failure ends the login with an error. Calls share only the
 * port, which setLdapPort changes and Validate reads once per login.
 */
#include "admin/ad/ad.h"

#include <fmt/format.h>
#include <lber.h>
#include <ldap.h>
#include <sys/time.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <vector>

#include "config/settings.h"

namespace tolvane::ad {

namespace {

// Atomic because setLdapPort may run on one thread while logins on others read the port.
std::atomic<int> directoryPort{kLdapPort};

// How long one network step or one operation may take before the login
// gives up on an unresponsive directory.
constexpr int kTimeoutSeconds = 15;

// Builds a text such as: LDAP Result Code -1 "Can't contact LDAP server", followed by the
// diagnostic message stored in the handle, if there is one. Call it before the handle is unbound;
// ld may be null when no handle exists yet.
Error ldapError(LDAP* ld, int rc) {
  std::string text = fmt::format("LDAP Result Code {} \"{}\"", rc, ldap_err2string(rc));
  char* diag = nullptr;
  if (ld != nullptr &&
      ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
      diag != nullptr) {
    if (*diag != '\0') text += fmt::format(": {}", diag);
    // libldap hands out an allocated copy, so it is freed even when the message is empty.
    ldap_memfree(diag);
  }
  return Error(std::move(text));
}

// "TLS1.2", "TLSv1.3" (the two backends' spellings): 1.2 or newer.
bool tlsVersionAtLeast12(std::string_view v) {
  // Traced for "TLSv1.3": the prefixes leave "1.3", the first loop gives major 1, the second minor
  // 3, and the answer is true. Text that does not parse to its end counts as too old: "", "SSLv3",
  // "TLSv1" (no dot) and "TLS1.2x" all give false.
  if (!v.starts_with("TLS")) return false;
  v.remove_prefix(3);
  if (v.starts_with("v")) v.remove_prefix(1);
  int major = 0, minor = 0;
  size_t i = 0;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
    major = major * 10 + (v[i++] - '0');
  if (i == 0 || i >= v.size() || v[i] != '.') return false;
  size_t start = ++i;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])))
    minor = minor * 10 + (v[i++] - '0');
  if (i == start || i != v.size()) return false;
  return major > 1 || (major == 1 && minor >= 2);
}

}  // namespace

bool inheritTrustedRoots(LDAP* ld) {
  // A connection's own TLS context starts without the trusted roots of the
  // library's configuration (ldap.conf, LDAPTLS_CACERT): copy them over.
  for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
    char* value = nullptr;
    if (ldap_get_option(nullptr, option, &value) != LDAP_OPT_SUCCESS) return false;
    // Null means the configuration does not set this option, so the connection's value stays as it
    // is.
    if (value == nullptr) continue;
    const int rc = ldap_set_option(ld, option, value);
    // ldap_set_option keeps its own copy, so ours is freed before the result is looked at, on
    // success and failure alike.
    ldap_memfree(value);
    if (rc != LDAP_OPT_SUCCESS) return false;
  }
  return true;
}

namespace {

// ldap_unbind_ext_s closes the connection and frees the handle, and is the right call even when no
// bind took place.
struct Unbind {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Connection = std::unique_ptr<LDAP, Unbind>;

struct FreeMessage {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

}  // namespace

void setLdapPort(int port) { directoryPort = port; }

Result<int> parseLdapPort(const char* value) {
  if (value == nullptr || *value == '\0') return kLdapPort;
  const std::string_view text(value);
  int port = 0;
  // Five characters at most keep the number below 100000, so the sum cannot overflow. Once ok is
  // false it stays false and the port is no longer built up. "65536" passes the digit test and is
  // caught by the range check after the loop.
  bool ok = text.size() <= 5;
  for (char c : text) {
    ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (ok) port = port * 10 + (c - '0');
  }
  if (!ok || port < 1 || port > 65535) {
    return fail(fmt::format("{} {:?} is not a port number (1 to 65535)", kLdapPortEnv, text));
  }
  return port;
}

Status ParseName(std::string_view userName, std::string& user, std::string& domain) {
  size_t at = userName.find('@');
  if (at == std::string_view::npos || userName.find('@', at + 1) != std::string_view::npos) {
    return fail("expected username@domain format");
  }
  user = std::string(userName.substr(0, at));
  domain = std::string(userName.substr(at + 1));
  return {};
}

std::string domainToDC(std::string_view domain) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    if (!out.empty() || start > 0) out += ",";
    out += "dc=";
    // With no further dot the count is npos, which takes the rest of the text. "corp.example"
    // gives dc=corp with start moving to 5, then dc=example, and the loop ends.
    out += domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string parseCN(std::string_view s) {
  if (s.empty()) return "";
  // Without a comma, find gives npos and the whole text is the first component. "CN=DBAs,OU=x" is
  // cut to "CN=DBAs", whose single equals sign at 2 separates type and value; a second equals sign
  // there gives "".
  std::string_view first = s.substr(0, s.find(','));
  size_t eq = first.find('=');
  if (eq == std::string_view::npos || first.find('=', eq + 1) != std::string_view::npos) return "";
  // Attribute type names in a distinguished name are case-insensitive:
  // Active Directory writes "CN=", other directories "cn=".
  const std::string_view type = first.substr(0, eq);
  if (type.size() != 2 || std::toupper(static_cast<unsigned char>(type[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(type[1])) != 'N') {
    return "";
  }
  return std::string(first.substr(eq + 1));
}

std::string escapeFilterValue(std::string_view value) {
  // The cast only satisfies berval's non-const pointer; the input is read, not written. In the
  // output an asterisk becomes \2a and an opening parenthesis \28, so a typed name cannot change
  // the filter's structure.
  berval in{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval out{0, nullptr};
  if (ldap_bv2escaped_filter_value(&in, &out) != 0 || out.bv_val == nullptr) return "";
  std::string escaped(out.bv_val, out.bv_len);
  ber_memfree(out.bv_val);
  return escaped;
}

bool equalFold(std::string_view a, std::string_view b) {
  icu::UnicodeString ua =
      icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
  icu::UnicodeString ub =
      icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
  // Full case folding can change the length, so "ß" equals "ss"; comparing byte counts first would
  // be wrong here.
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

Result<LDAP*> getLdapConnection(std::string_view domain, int port) {
  // The domain becomes part of the URI, so it has to pass as a host name before the URI is built.
  if (!settings::isHostName(domain)) return fail(wrap("ldap.dial", Error("invalid domain name")));
  const std::string uri = fmt::format("ldap://{}:{}", domain, port);
  LDAP* raw = nullptr;
  int rc = ldap_initialize(&raw, uri.c_str());
  if (rc != LDAP_SUCCESS || raw == nullptr) return fail(wrap("ldap.dial", ldapError(nullptr, rc)));
  // From here on an early return unbinds the handle.
  Connection ld(raw);

  const int version = LDAP_VERSION3;
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int tls12 = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  const int newServerContext = 0;
  timeval timeout{kTimeoutSeconds, 0};
  // NEWCTX has to come last: it builds this connection's TLS context from the TLS options set
  // before it, and zero asks for a client context. Referrals are off so that libldap does not
  // follow the directory to other servers by itself. If one option cannot be set, the connection
  // is given up rather than used with weaker settings.
  if (!inheritTrustedRoots(raw) ||
      ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_X_TLS_PROTOCOL_MIN, &tls12) != LDAP_OPT_SUCCESS ||
      ldap_set_option(raw, LDAP_OPT_X_TLS_NEWCTX, &newServerContext) != LDAP_OPT_SUCCESS) {
    return fail(wrap("ldap.dial", Error("cannot set the connection options")));
  }
  // libldap connects on the first operation: StartTLS opens the TCP
  // connection and then upgrades it.
  rc = ldap_start_tls_s(raw, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    // The label separates a directory that did not answer from one that answered but failed the
    // upgrade.
    const char* label =
        (rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT) ? "ldap.dial" : "conn.starttls";
    return fail(wrap(label, ldapError(raw, rc)));
  }
  // Not every TLS backend of libldap honours the lowest version asked for:
  // check what was agreed before anything is sent over the connection.
  char* agreed = nullptr;
  // Stays empty if libldap cannot name the version, and the check below then refuses the
  // connection.
  std::string tlsVersion;
  if (ldap_get_option(raw, LDAP_OPT_X_TLS_VERSION, &agreed) == LDAP_OPT_SUCCESS && agreed) {
    tlsVersion = agreed;
    ldap_memfree(agreed);
  }
  if (!tlsVersionAtLeast12(tlsVersion)) {
    return fail(wrap("conn.starttls",
                     Error(fmt::format("TLS version \"{}\" is older than TLS 1.2", tlsVersion))));
  }
  // Ownership passes to the caller, who has to unbind the handle.
  return ld.release();
}

std::string notADomainText(std::string_view domain) {
  // A typed text that is no host name is shown quoted, control characters
  // escaped: it reaches the log and the page.
  const std::string shown =
      settings::isHostName(domain) ? std::string(domain) : fmt::format("{:?}", domain);
  return fmt::format("the domain {} is not one of this server's directory domains", shown);
}

bool sameDomain(std::string_view a, std::string_view b) {
  auto bare = [](std::string_view s) {
    if (s.ends_with('.')) s.remove_suffix(1);
    return s;
  };
  a = bare(a);
  b = bare(b);
  // The sizes are compared first because std::equal reads as many characters from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// A distinguished name in one spelling for comparison: lower case, no
// blanks around its separators.
std::string normalDN(std::string_view dn) {
  // Only blanks at the ends of a type or value go; those inside, as in "SQL Admins", stay. "cn=SQL
  // Admins, dc=LOCALHOST" becomes "cn=sql admins,dc=localhost".
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  std::string out;
  for (bool first = true;; first = false) {
    const size_t comma = dn.find(',');
    std::string_view rdn = trim(dn.substr(0, comma));
    if (!first) out += ',';
    const size_t eq = rdn.find('=');
    if (eq == std::string_view::npos) {
      out += rdn;
    } else {
      out += trim(rdn.substr(0, eq));
      out += '=';
      out += trim(rdn.substr(eq + 1));
    }
    if (comma == std::string_view::npos) break;
    dn.remove_prefix(comma + 1);
  }
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool isAdminGroup(std::string_view memberOf, std::string_view group, std::string_view domain) {
  const std::string dn = normalDN(memberOf);
  std::string suffix = normalDN(domainToDC(domain));
  // The leading comma makes the match start at a component boundary: for corp.example,
  // "xdc=corp,dc=example" does not pass. This test comes before both kinds of group comparison, so
  // even an exactly matching full DN is refused outside the domain.
  if (dn != suffix && !dn.ends_with("," + suffix)) return false;
  if (group.find('=') != std::string_view::npos) return dn == normalDN(group);
  const std::string cn = parseCN(memberOf);
  // A DN that does not start with a CN yields "", which must not match an empty group name.
  return !cn.empty() && equalFold(cn, group);
}

Result<User> Validate(std::string_view user, std::string_view password, std::string_view group,
                      const std::vector<std::string>& domains) {
  std::string name, domain;
  auto parsed = ParseName(user, name, domain);
  if (!parsed) return fail(wrap("parsename", parsed.error()));
  // Only a configured directory may grant the right to save: a typed
  // domain names the host we connect to, so anything else is refused
  // before any connection.
  if (std::none_of(domains.begin(), domains.end(),
                   [&](const std::string& d) { return sameDomain(d, domain); })) {
    return fail(domains.empty() ? std::string(kNoDomainsText) : notADomainText(domain));
  }

  auto conn = getLdapConnection(domain, directoryPort.load());
  if (!conn) return fail(wrap("getddapconnection", conn.error()));
  // Takes ownership at once, so each return below closes the connection.
  Connection ld(*conn);

  // An empty password would be an unauthenticated bind, which many
  // directories accept: never send one.
  if (password.empty()) return fail("invalid credentials");

  const std::string account(user);
  // berval needs a writable pointer, which the caller's view does not give, hence a copy.
  std::string secret(password);
  berval cred{static_cast<ber_len_t>(secret.size()), secret.data()};
  int rc = ldap_sasl_bind_s(ld.get(), account.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                            nullptr);
  std::fill(secret.begin(), secret.end(), '\0');
  // The same text as for an empty password and without the server's diagnostics, so the answer
  // does not tell which part was wrong.
  if (rc == LDAP_INVALID_CREDENTIALS) return fail("invalid credentials");
  if (rc != LDAP_SUCCESS) return fail(wrap("bind", ldapError(ld.get(), rc)));

  const std::string base = domainToDC(domain);
  const std::string filter = "(userPrincipalName=" + escapeFilterValue(account) + ")";
  char memberOf[] = "memberOf";
  char* attrs[] = {memberOf, nullptr};
  LDAPMessage* raw = nullptr;
  // Runs with the rights of the user just bound. Only memberOf is requested; the DN comes with
  // each entry anyway.
  rc = ldap_search_ext_s(ld.get(), base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0,
                         nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &raw);
  // Owned before rc is checked, because a failed search can still return a result that has to be
  // freed.
  std::unique_ptr<LDAPMessage, FreeMessage> result(raw);
  if (rc != LDAP_SUCCESS) return fail(wrap("search", ldapError(ld.get(), rc)));

  std::vector<std::string> dns;
  LDAPMessage* entry = nullptr;
  for (LDAPMessage* e = ldap_first_entry(ld.get(), raw); e != nullptr;
       e = ldap_next_entry(ld.get(), e)) {
    char* dn = ldap_get_dn(ld.get(), e);
    dns.emplace_back(dn ? dn : "");
    ldap_memfree(dn);
    // Points into the search result and is valid only as long as that lives.
    entry = e;
  }
  // With several entries it would be unclear whose groups count. Past this check and the next
  // there is exactly one, so dns.front() exists.
  if (dns.size() > 1) {
    return fail(fmt::format("multiple ldap entries: {}", fmt::join(dns, ", ")));
  }
  if (entry == nullptr) return fail("no directory entry has this userPrincipalName");

  User u;
  u.Account = account;
  u.Name = parseCN(dns.front());
  if (u.Name.empty()) return fail("parsecn");

  // An empty group setting names no group: then nobody is an administrator.
  berval** values = ldap_get_values_len(ld.get(), entry, memberOf);
  if (values != nullptr && !group.empty()) {
    // The array ends with a null pointer, and the loop stops at the first group that matches.
    for (berval** v = values; *v != nullptr && !u.Admin; ++v) {
      u.Admin = isAdminGroup(std::string_view((*v)->bv_val, (*v)->bv_len), group, domain);
    }
  }
  if (values != nullptr) ldap_value_free_len(values);
  return u;
}

}  // namespace tolvane::ad
