/*
 * Decides whether a request may save settings, and reads and writes the signed cookie that carries
 * a login between requests. CanSave goes from the policy to the client's address and then to the
 * session, stopping at the first step that settles the answer. The cookie functions work on a key
 * and a time passed in, while GetSession and saveSession supply the key from the environment and
 * the current clock. Addresses are compared as text, which is why they pass through one canonical
 * spelling. The cross-site check stands apart and looks only at the request's method and headers.
 */
#include "admin/access.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "util/base64.h"

namespace tolvane::settings {

namespace {

constexpr size_t kKeySize = 32;

// The result is a view into the caller's buffer and must not outlive it. The casts matter because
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
  // port may be empty, since only the colon is required.
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 >= s.size() || s[end + 1] != ':') return false;
    host = s.substr(1, end - 1);
    port = s.substr(end + 2);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    // Splitting at the last colon leaves a colon in the host of a bare IPv6 address: "::1" gives
    // the host ":" and is refused, so parseIP goes on to treat it as a plain address.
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
    // An IPv4 client on an IPv6 socket appears in mapped form, with its address in the last 4 of
    // 16 bytes. Unwrapping it lets it match the IPv4 text of a local interface.
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      return ipText(AF_INET, reinterpret_cast<const unsigned char*>(a6->s6_addr) + 12);
    }
  }
  if (::inet_ntop(family, addr, buf, sizeof buf) == nullptr) return "";
  return buf;
}

// Returns the raw 32 bytes, not hex, or an empty string on failure; encode and decode both treat
// empty as an error.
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

// Both encode and decode build the signed text here, so any change to it invalidates the cookies
// already issued. Including the cookie name ties a signature to this one cookie.
std::string signedPart(std::string_view stamp, std::string_view payload) {
  return fmt::format("{}|{}|{}", CookieSession, stamp, payload);
}

// The unprotected session key from the environment.
Result<std::string> sessionKey() {
  const char* env = std::getenv(kSessionKeyEnv);
  auto key = DecryptString(env ? env : "");
  if (!key) return fail(wrap("settings.decryptstring", key.error()));
  if (key->size() != kKeySize) {
    return fail(wrap("settings.decryptstring", Error("the session key is not 32 bytes")));
  }
  return key;
}

// The value of the first cookie named `name` in the request, if any.
bool requestCookie(const HttpRequest& r, std::string_view name, std::string& value) {
  for (const auto& [k, v] : r.headers.fields()) {
    if (!equalFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      // Advances before the checks below, because their continue would otherwise examine the same
      // part forever.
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
  // The forwarded header counts only when the peer itself is on loopback; from any other peer it
  // is ignored and the answer is false.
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
  return !authority.empty() && authority.find('@') == std::string::npos;
}

// Under https, "example.com:443" becomes "example.com" while "example.com:80" stays as it is. The
// size test keeps a bare ":443" from shrinking to nothing.
std::string withoutDefaultPort(std::string hostPort, std::string_view scheme) {
  std::string_view def = scheme == "https" ? ":443" : ":80";
  if (hostPort.size() > def.size() && hostPort.ends_with(def)) {
    hostPort.resize(hostPort.size() - def.size());
  }
  return hostPort;
}

}  // namespace

std::string Session::text(std::string_view key) const {
  auto it = Values.find(key);
  if (it == Values.end()) return "";
  if (const bool* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  return std::get<std::string>(it->second);
}

// The text "true" does not count as set; only a stored boolean does, and CanSave relies on this
// for "admin".
bool Session::flag(std::string_view key) const {
  auto it = Values.find(key);
  if (it == Values.end()) return false;
  const bool* b = std::get_if<bool>(&it->second);
  return b != nullptr && *b;
}

// The copy supplies the terminating null that inet_pton needs. Parsing and printing again folds
// spellings together, so "0:0:0:0:0:0:0:1" becomes "::1".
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

Result<std::string> IPFromRequest(const HttpRequest& req) {
  std::string_view host, port;
  std::string a;
  if (splitHostPort(req.remoteAddr, host, port)) a = canonicalIP(host);
  if (a.empty()) {
    // Dumping as JSON quotes and escapes the peer text, and the replace handler substitutes
    // invalid UTF-8 instead of throwing.
    std::string quoted = nlohmann::json(req.remoteAddr)
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fail(fmt::format("userip: {} is not IP:port", quoted));
  }
  // A peer that is not on loopback is the client itself, so its forwarding headers are never read.
  if (!isLoopbackText(a)) return a;
  for (std::string_view name : {"X-Forwarded-For", "X-Real-Ip"}) {
    std::string value = req.headers.get(name);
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
  }
  // With no usable forwarded entry the loopback address stands, and CanSave then finds it among
  // the local addresses if the loopback interface has it.
  return a;
}

Result<std::vector<std::string>> GetLocalIPs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return fail(wrap("net.interfaces", Error(std::strerror(errno))));
  }
  std::vector<std::string> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs also lists interfaces without an address, and these carry a null pointer.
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

// The value is "stamp|payload|mac", with payload and mac in base64. Neither digits nor base64
// contain '|', so decode can split on the bars without escaping.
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
  // The same limit as in decode, so a cookie that would be refused for its length is never issued.
  if (value.size() > kMaxCookieValue) return fail("securecookie: the value is too long");
  return value;
}

Result<Session> decode(std::string_view key, std::string_view value, int64_t now) {
  if (value.size() > kMaxCookieValue) return fail("securecookie: the value is too long");
  size_t bar1 = value.find('|');
  // Without a first bar, bar2 takes over npos, and the single test below covers both missing
  // separators.
  size_t bar2 = bar1 == std::string_view::npos ? bar1 : value.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) return fail("securecookie: the value is not valid");
  std::string_view stamp = value.substr(0, bar1);
  std::string_view payload = value.substr(bar1 + 1, bar2 - bar1 - 1);
  auto mac = decodeBase64(value.substr(bar2 + 1));
  const std::string want = hmacSha256(key, signedPart(stamp, payload));
  // The lengths must match first, since CRYPTO_memcmp reads want.size() bytes from both sides. It
  // takes the same time wherever the bytes differ, unlike an ordinary comparison.
  if (!mac || want.empty() || mac->size() != want.size() ||
      CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0) {
    return fail("securecookie: the value is not valid");
  }
  // Signed by us from here on; still read defensively.
  int64_t t = 0;
  for (char c : stamp) {
    // The bound is tested before multiplying, so t * 10 + 9 still fits in an int64_t.
    if (c < '0' || c > '9' || t > (INT64_MAX - 9) / 10) {
      return fail("securecookie: invalid timestamp");
    }
    t = t * 10 + (c - '0');
  }
  if (stamp.empty()) return fail("securecookie: invalid timestamp");
  // With now at 3,000,000 the oldest accepted stamp is 408,000; 407,999 has expired.
  if (t < now - kSessionMaxAge.count()) return fail("securecookie: expired timestamp");
  auto json = decodeBase64(payload);
  if (!json) return fail("securecookie: the value is not valid");
  Session s;
  s.IsNew = false;
  try {
    auto doc = nlohmann::json::parse(*json);
    if (!doc.is_object()) return fail("securecookie: the value is not valid");
    // Values that are neither boolean nor string are dropped without an error, as Session can hold
    // only these two types.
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

Result<Session> GetSession(const HttpRequest& r) {
  // The key is read before the cookie is looked for, so an unusable key is reported even for a
  // request that has no cookie.
  auto key = sessionKey();
  if (!key) return fail(key.error());
  std::string value;
  if (!requestCookie(r, CookieSession, value)) return Session{};
  auto s = cookie::decode(*key, value, unixNow());
  OPENSSL_cleanse(key->data(), key->size());
  if (!s) return fail(wrap("store.get", s.error()));
  return s;
}

Status saveSession(const HttpRequest& r, ResponseWriter& w, const Session& s) {
  std::string attrs = "; Path=/";
  std::string value;
  // Deleting needs no signature, so a logout succeeds even when the session key cannot be read.
  if (s.MaxAge < 0) {
    attrs += "; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0";
  } else {
    auto key = sessionKey();
    if (!key) return fail(key.error());
    const int64_t now = unixNow();
    // Each save signs the current time, so saving an existing session again restarts its lifetime.
    auto encoded = cookie::encode(*key, s, now);
    // Wiped before the result is checked, so that the error return below cannot skip it.
    OPENSSL_cleanse(key->data(), key->size());
    if (!encoded) return fail(encoded.error());
    value = std::move(*encoded);
    // A MaxAge of zero writes neither attribute, which leaves a cookie the browser drops when its
    // session ends. The signed stamp still limits its age.
    if (s.MaxAge > 0) {
      attrs += fmt::format("; Expires={}; Max-Age={}", httpDate(now + s.MaxAge), s.MaxAge);
    }
  }
  attrs += "; HttpOnly; SameSite=Lax";
  if (cameOverTLS(r)) attrs += "; Secure";
  w.header().add("Set-Cookie", std::string(CookieSession) + "=" + value + attrs);
  return {};
}

// The order decides which failures can surface: the open policy answers before any address is
// examined, and a local client before the session is read, so a damaged cookie gives an error only
// to other clients.
Result<bool> CanSave(const HttpRequest& r) {
  auto cfg = ReadConfig();
  if (!cfg) return fail(wrap("readconfig", cfg.error()));
  if (cfg->SecurityPolicy == kSecurityPolicyOpen) return true;
  auto ip = IPFromRequest(r);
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
  // Referer is consulted only when Origin is absent or blank; an Origin that names another site is
  // not rescued by a matching Referer.
  if (source.empty()) {
    header = "Referer";
    source = std::string(trimSpace(r.headers.get("Referer")));
    if (source.empty()) return {};
  }
  const std::string refused =
      fmt::format("cross-site request refused: the {} header names another site", header);
  std::string scheme, authority;
  if (!originOf(source, scheme, authority)) return fail(refused);
  const std::string host = lower(trimSpace(r.headers.get("Host")));
  if (host.empty() || withoutDefaultPort(authority, scheme) != withoutDefaultPort(host, scheme)) {
    return fail(refused);
  }
  return {};
}

}  // namespace tolvane::settings
