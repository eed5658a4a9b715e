/*
 * Decides whether a request may change settings and whether it comes from a page of this site.
 * Session values travel in a signed cookie, stamp|payload|mac, under a 32-byte key read from the
 * environment at each use; GetSession checks the signature and age, then asks the session store
 * whether the session id is still kept. CanSave tries the open policy first, then a client address
 * belonging to this machine, then the session's admin flag. checkStateChange checks the Host name,
 * then the Origin or Referer and, for POST, a token derived from a second cookie, which formToken
 * must have set when the form was served.
 */
#include "admin/access.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "admin/session_store.h"
#include "config/settings.h"
#include "util/base64.h"

namespace tolvane::settings {

namespace {

constexpr size_t kKeySize = 32;

// The result is a view into the caller's text, which must outlive it. The casts matter because
// isspace is undefined for negative char values.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "host:port" or "[host]:port" as the network address convention
// does; false when there is no port or the host holds a colon unbracketed.
bool splitHostPort(std::string_view s, std::string_view& host, std::string_view& port) {
  // For "[::1]:8080" the bracket closes at index 4, so the host is "::1" and the port "8080". The
  // length test comes before s[end + 1] is read.
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    // Splitting at the last colon makes a bare "::1" give the host ":", which the colon test below
    // refuses; parseIP relies on this to treat such text as an address without a port.
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find_first_of(":[]") != std::string_view::npos) return false;
  }
  return port.find_first_of("[]") == std::string_view::npos;
}

bool isLoopbackText(std::string_view ip) { return ip == "127.0.0.1" || ip == "::1"; }

std::string ipText(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET6) {
    const auto* a6 = static_cast<const in6_addr*>(addr);
    // An IPv4 address mapped into IPv6 is printed as plain IPv4, taken from the last 4 of the 16
    // bytes. Without this, a client on a dual-stack socket would not match the same address in
    // text comparisons.
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      return ipText(AF_INET, reinterpret_cast<const unsigned char*>(a6->s6_addr) + 12);
    }
  }
  if (::inet_ntop(family, addr, buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Returns the raw digest bytes, or "" on failure; callers must treat the empty result as an error
// and not as a signature.
std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The cookie name is part of the signed text, so a signature made for another purpose under the
// same key does not verify as a session. The stamp is covered too, so changing it breaks the
// signature.
std::string signedPart(std::string_view stamp, std::string_view payload) {
  return fmt::format("{}|{}|{}", CookieSession, stamp, payload);
}

// The value of the first cookie named `name` in the request, if any.
bool requestCookie(const HttpRequest& r, std::string_view name, std::string& value) {
  for (const auto& [k, v] : r.headers.fields()) {
    if (!equalFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      // Moves past the current part before the checks below, so that their continue still makes
      // progress.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view val = trimSpace(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
        val = val.substr(1, val.size() - 2);
      }
      value = std::string(val);
      return true;
    }
  }
  return false;
}

// The request reached us over TLS: only a proxy on this machine can say so.
bool cameOverTLS(const HttpRequest& r) {
  std::string_view host, port;
  if (!splitHostPort(r.remoteAddr, host, port) || !isLoopbackText(canonicalIP(host))) {
    return false;
  }
  return equalFold(trimSpace(r.headers.get("X-Forwarded-Proto")), "https");
}

// "scheme://authority/..." -> scheme and authority (lower case); false when
// the text is not an absolute http or https address.
bool originOf(std::string_view url, std::string& scheme, std::string& authority) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  scheme = lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  authority = lower(rest.substr(0, rest.find_first_of("/?#")));
  // An authority with user information before the host is refused, because the text could not then
  // be compared with a Host header.
  return !authority.empty() && authority.find('@') == std::string::npos;
}

// Under https "name:443" becomes "name", while "name:80" stays as it is. The size test keeps a
// bare ":443" from becoming empty.
std::string withoutDefaultPort(std::string hostPort, std::string_view scheme) {
  std::string_view def = scheme == "https" ? ":443" : ":80";
  if (hostPort.size() > def.size() && hostPort.ends_with(def)) {
    hostPort.resize(hostPort.size() - def.size());
  }
  return hostPort;
}

}  // namespace

// The unprotected session key from the environment.
Result<std::string> sessionKeyBytes() {
  // getenv returns null for an unset variable, which must not be turned into a string directly.
  const char* env = std::getenv(kSessionKeyEnv);
  auto key = DecryptString(env ? env : "");
  if (!key) return fail(wrap("settings.decryptstring", key.error()));
  if (key->size() != kKeySize) {
    return fail(wrap("settings.decryptstring", Error("the session key is not 32 bytes")));
  }
  return key;
}

// A missing key and a stored empty text both give "", so callers cannot tell them apart.
std::string Session::text(std::string_view key) const {
  auto it = Values.find(key);
  if (it == Values.end()) return "";
  if (const bool* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  return std::get<std::string>(it->second);
}

// Only a stored boolean true counts; the text "true" gives false.
bool Session::flag(std::string_view key) const {
  auto it = Values.find(key);
  if (it == Values.end()) return false;
  const bool* b = std::get_if<bool>(&it->second);
  return b != nullptr && *b;
}

// Parsing and printing again gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1".
// Anything else, including an address with brackets or a port, gives "". The copy is needed
// because inet_pton wants a terminated string.
std::string canonicalIP(std::string_view s) {
  std::string text(s);
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return ipText(AF_INET, buf);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return ipText(AF_INET6, buf);
  return "";
}

Result<std::string> parseIP(std::string_view s) {
  std::string_view host, port;
  if (splitHostPort(s, host, port)) return std::string(host);
  std::string ip = canonicalIP(s);
  if (ip.empty()) return fail("invalid IP");
  return ip;
}

Result<std::string> IPFromRequest(const HttpRequest& req, std::string_view proxyHeader) {
  std::string_view host, port;
  std::string a;
  if (splitHostPort(req.remoteAddr, host, port)) a = canonicalIP(host);
  if (a.empty()) {
    // Quoting through JSON escapes control characters, and the replace handler keeps invalid UTF-8
    // from throwing.
    std::string quoted = nlohmann::json(req.remoteAddr)
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fail(fmt::format("userip: {} is not IP:port", quoted));
  }
  // The proxy header counts only when the direct peer is loopback, that is, a proxy on this
  // machine. From any other peer the header is ignored, since the client could have written it.
  if (!isLoopbackText(a) || proxyHeader.empty()) return a;
  // Only the header the proxy sets: a client can send the other one too.
  const std::string value = req.headers.get(proxyHeader);
  std::string_view rest = value;
  // Walk the entries from the last (added by the nearest proxy) to the first.
  while (!rest.empty()) {
    size_t comma = rest.rfind(',');
    std::string_view part =
        trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    auto ip = parseIP(part);
    if (!ip || ip->empty() || isLoopbackText(*ip)) continue;
    return *ip;
  }
  return a;
}

Result<std::vector<std::string>> GetLocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(wrap("net.interfaces", Error(std::strerror(errno))));
  }
  std::vector<std::string> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      out.push_back(ipText(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      out.push_back(ipText(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr));
    }
  }
  ::freeifaddrs(list);
  return out;
}

namespace cookie {

// Only Values goes into the cookie; MaxAge is left to saveSession. The stamp is the time of this
// call, so saving a session again renews its age limit.
Result<std::string> encode(std::string_view key, const Session& s, int64_t now) {
  nlohmann::json values = nlohmann::json::object();
  for (const auto& [k, v] : s.Values) {
    if (const bool* b = std::get_if<bool>(&v)) {
      values[k] = *b;
    } else {
      values[k] = std::get<std::string>(v);
    }
  }
  const std::string stamp = std::to_string(now);
  const std::string payload =
      encodeBase64(values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const std::string mac = hmacSha256(key, signedPart(stamp, payload));
  if (mac.empty()) return fail("securecookie: the value could not be signed");
  std::string value = stamp + "|" + payload + "|" + encodeBase64(mac);
  // The same limit as in decode, so a cookie that decode would refuse for its length is not
  // issued.
  if (value.size() > kMaxCookieValue) return fail("securecookie: the value is too long");
  return value;
}

// The signature is checked before the payload is decoded or parsed, so unsigned content does not
// reach the JSON parser.
Result<Session> decode(std::string_view key, std::string_view value, int64_t now) {
  if (value.size() > kMaxCookieValue) return fail("securecookie: the value is too long");
  size_t bar1 = value.find('|');
  // Passes on npos when there is no first bar, so the one test below covers both missing
  // separators.
  size_t bar2 = bar1 == std::string_view::npos ? bar1 : value.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return fail("securecookie: the value is not valid");
  std::string_view stamp = value.substr(0, bar1);
  std::string_view payload = value.substr(bar1 + 1, bar2 - bar1 - 1);
  auto mac = decodeBase64(value.substr(bar2 + 1));
  const std::string want = hmacSha256(key, signedPart(stamp, payload));
  // The sizes must agree first, because CRYPTO_memcmp reads want.size() bytes from both sides; it
  // takes the same time wherever they differ. An empty want means that signing failed, and without
  // that test it would equal an empty signature.
  if (!mac || want.empty() || mac->size() != want.size() ||
      CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0) {
    return fail("securecookie: the value is not valid");
  }
  // Signed by us from here on; still read defensively.
  int64_t t = 0;
  for (char c : stamp) {
    // Stops before t * 10 + 9 could pass INT64_MAX.
    if (c < '0' || c > '9' || t > (INT64_MAX - 9) / 10) {
      return fail("securecookie: invalid timestamp");
    }
    t = t * 10 + (c - '0');
  }
  // An empty stamp runs through the loop untouched and would otherwise be read as time 0.
  if (stamp.empty()) return fail("securecookie: invalid timestamp");
  if (t < now - kSessionMaxAge.count()) return fail("securecookie: expired timestamp");
  auto json = decodeBase64(payload);
  if (!json) return fail("securecookie: the value is not valid");
  Session s;
  s.IsNew = false;
  try {
    auto doc = nlohmann::json::parse(*json);
    if (!doc.is_object()) return fail("securecookie: the value is not valid");
    for (const auto& [k, v] : doc.items()) {
      if (v.is_boolean()) {
        s.Values[k] = v.get<bool>();
      } else if (v.is_string()) {
        s.Values[k] = v.get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception&) {
    return fail("securecookie: the value is not valid");
  }
  return s;
}

}  // namespace cookie

namespace {
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// No cookie, or a session no longer kept, gives an empty Session without an error; a cookie that
// fails decoding gives an error. The key is read first, so a bad key fails even for visitors
// without a cookie.
Result<Session> GetSession(const HttpRequest& r) {
  auto key = sessionKeyBytes();
  if (!key) return fail(key.error());
  std::string value;
  if (!requestCookie(r, CookieSession, value)) return Session{};
  const int64_t now = unixNow();
  auto s = cookie::decode(*key, value, now);
  // Wipes the plain key before the result is examined, so a refused cookie passes here too.
  OPENSSL_cleanse(key->data(), key->size());
  if (!s) return fail(wrap("store.get", s.error()));
  // Signed by us but ended (logged out, or from before session ids were
  // kept): a visitor without a session.
  if (!sessionKept(s->text("sid"), now)) return Session{};
  return s;
}

Status saveSession(const HttpRequest& r, ResponseWriter& w, const Session& s) {
  std::string attrs = "; Path=/";
  std::string value;
  // A negative MaxAge deletes the cookie: empty value, expiry in the past, no key needed. Zero
  // sends no expiry, so the cookie ends with the browser session; a positive value is a lifetime
  // in seconds.
  if (s.MaxAge < 0) {
    attrs += "; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0";
  } else {
    auto key = sessionKeyBytes();
    if (!key) return fail(key.error());
    const int64_t now = unixNow();
    auto encoded = cookie::encode(*key, s, now);
    OPENSSL_cleanse(key->data(), key->size());
    if (!encoded) return fail(encoded.error());
    value = std::move(*encoded);
    if (s.MaxAge > 0) {
      attrs += fmt::format("; Expires={}; Max-Age={}", httpDate(now + s.MaxAge), s.MaxAge);
    }
  }
  attrs += "; HttpOnly; SameSite=Lax";
  // Secure is added only for TLS requests, because browsers do not send such a cookie back over
  // plain HTTP.
  if (cameOverTLS(r)) attrs += "; Secure";
  w.header().add("Set-Cookie", std::string(CookieSession) + "=" + value + attrs);
  return {};
}

// Cheapest proof first: the session is read only when neither the open policy nor a local address
// has settled the matter. A failure on the way is returned as an error, not as false.
Result<bool> CanSave(const HttpRequest& r) {
  auto cfg = ReadConfig();
  if (!cfg) return fail(wrap("readconfig", cfg.error()));
  if (cfg->SecurityPolicy == kSecurityPolicyOpen) return true;
  auto ip = IPFromRequest(r, cfg->ProxyHeader);
  if (!ip) return fail(wrap("ipfromrequest", ip.error()));
  auto local = GetLocalIPs();
  if (!local) return fail(wrap("GetLocalIPs", local.error()));
  for (const auto& l : *local) {
    if (l == *ip) return true;
  }
  auto s = GetSession(r);
  if (!s) return fail(wrap("getsession", s.error()));
  return s->flag("admin");
}

Status checkSameOrigin(const HttpRequest& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return {};
  std::string_view header = "Origin";
  std::string source = std::string(trimSpace(r.headers.get("Origin")));
  if (source.empty()) {
    header = "Referer";
    source = std::string(trimSpace(r.headers.get("Referer")));
    // With neither header there is nothing to compare and the request passes; for a POST,
    // checkStateChange still demands the form token.
    if (source.empty()) return {};
  }
  const std::string refused =
      fmt::format("cross-site request refused: the {} header names another site", header);
  std::string scheme, authority;
  // An Origin of "null" has no "://" and is therefore refused.
  if (!originOf(source, scheme, authority)) return fail(refused);
  const std::string host = lower(trimSpace(r.headers.get("Host")));
  // Host carries no scheme, so the source's scheme decides which default port is dropped on both
  // sides: under https, "name:443" equals "name".
  if (host.empty() || withoutDefaultPort(authority, scheme) != withoutDefaultPort(host, scheme)) {
    return fail(refused);
  }
  return {};
}

namespace {

// The machine's own names: its host name and, where the resolver knows
// one, its fully qualified name. Looked up once.
const std::vector<std::string>& ownNames() {
  // Initialised on the first call and kept, so a host name changed later is not seen until the
  // process restarts.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    char host[256] = {};
    // One byte less than the buffer is offered, so a truncated name still ends in a zero byte.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return out;
    out.push_back(lower(host));
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    // When the resolver fails, the list simply keeps the bare host name.
    if (::getaddrinfo(host, nullptr, &hints, &list) == 0) {
      if (list != nullptr && list->ai_canonname != nullptr)
        out.push_back(lower(list->ai_canonname));
      ::freeaddrinfo(list);
    }
    return out;
  }();
  return names;
}

// The host part of a Host header value, lower case, without a final dot;
// "" when the value is malformed.
std::string hostOnly(std::string_view value) {
  value = trimSpace(value);
  std::string_view host = value;
  if (value.starts_with('[')) {
    const size_t end = value.find(']');
    if (end == std::string_view::npos) return "";
    host = value.substr(1, end - 1);
    std::string_view rest = value.substr(end + 1);
    // Only a port may follow the closing bracket; "[::1]:80" gives "::1".
    if (!rest.empty() && !rest.starts_with(':')) return "";
  } else if (const size_t colon = value.find(':'); colon != std::string_view::npos) {
    // A second colon without brackets means a bare IPv6 address or garbage, since a Host header
    // must bracket IPv6.
    if (value.find(':', colon + 1) != std::string_view::npos) return "";
    host = value.substr(0, colon);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return lower(host);
}

const std::string kFormRefused =
    "this form did not come from a page of this site, or the page is too old: open the page "
    "again and send the form from there";

}  // namespace

bool hostNamesThisMachine(std::string_view hostHeader,
                          const std::vector<std::string>& publicNames) {
  const std::string host = hostOnly(hostHeader);
  if (host.empty()) return false;
  if (host == "localhost") return true;
  // An address is settled in this branch and is not compared with the name lists. If the local
  // addresses cannot be read, the answer is false.
  if (const std::string ip = canonicalIP(host); !ip.empty()) {
    if (ip == "::1" || ip.starts_with("127.")) return true;
    auto local = GetLocalIPs();
    return local && std::find(local->begin(), local->end(), ip) != local->end();
  }
  for (const auto* list : {&ownNames(), &publicNames}) {
    for (const auto& name : *list) {
      // The host has already lost its port and final dot, so a public name listed with either does
      // not match.
      if (lower(name) == host) return true;
    }
  }
  return false;
}

// Nothing is stored for a token: the same cookie value and key give the same token again, which is
// how checkStateChange verifies it. The cookie name in front keeps this text apart from what
// signedPart signs for sessions.
Result<std::string> formTokenFor(std::string_view cookieValue) {
  auto key = sessionKeyBytes();
  if (!key) return fail(key.error());
  std::string token = hmacHex(*key, fmt::format("{}|{}", CookieForm, cookieValue));
  OPENSSL_cleanse(key->data(), key->size());
  if (token.empty()) return fail("formtoken: the token could not be signed");
  return token;
}

Result<std::string> formToken(const HttpRequest& r, ResponseWriter& w) {
  std::string value;
  // The 32 characters are 16 random bytes in hex. An existing cookie of that length is reused, so
  // forms open in several tabs stay valid together.
  if (!requestCookie(r, CookieForm, value) || value.size() != 32) {
    auto random = randomHex(16);
    if (!random) return fail("formtoken: random source failed");
    value = std::move(*random);
    // Lives as long as the browser session; Strict, so that no other site's
    // page can send it.
    std::string attrs = "; Path=/; HttpOnly; SameSite=Strict";
    if (cameOverTLS(r)) attrs += "; Secure";
    w.header().add("Set-Cookie", fmt::format("{}={}{}", CookieForm, value, attrs));
  }
  return formTokenFor(value);
}

Status checkStateChange(const HttpRequest& r) {
  auto cfg = ReadConfig();
  if (!cfg) return fail(wrap("readconfig", cfg.error()));
  const std::string host = std::string(trimSpace(r.headers.get("Host")));
  // Must go with the origin check below, which only compares Origin with Host: a foreign name
  // pointing at this server would agree with itself there, and is stopped here.
  if (!hostNamesThisMachine(host, cfg->PublicNames)) {
    return fail(fmt::format(
        "refused: the host name {} is not one of this server's names. If the site is "
        "reached under that name (a DNS alias, a proxy), add it to \"Public Names\" on the "
        "settings page",
        nlohmann::json(hostOnly(host).empty() ? host : hostOnly(host))
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  if (auto st = checkSameOrigin(r); !st) return st;
  // Other methods are done after the host and origin checks; only POST carries a token.
  if (r.method != "POST") return {};
  std::string cookieValue;
  if (!requestCookie(r, CookieForm, cookieValue)) return fail(kFormRefused);
  auto want = formTokenFor(cookieValue);
  if (!want) return fail(want.error());
  // The token is a field of the url-encoded body.
  std::string sent;
  std::string_view body = r.body;
  // The "=" belongs to the match, so a longer field name with the same beginning is not taken for
  // the token.
  const std::string field = std::string(FormTokenField) + "=";
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (part.starts_with(field)) {
      sent = queryUnescape(part.substr(field.size()));
      break;
    }
  }
  // A missing field leaves sent empty, which fails the size test because formTokenFor does not
  // return an empty token. Equal sizes are also needed before comparing that many bytes of both.
  if (sent.size() != want->size() || CRYPTO_memcmp(sent.data(), want->data(), sent.size()) != 0) {
    return fail(kFormRefused);
  }
  return {};
}

}  // namespace tolvane::settings
