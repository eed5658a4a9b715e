#pragma once
// Who may save configuration changes: the save decision CanSave, the client
// and local addresses it compares, the signed session cookie that carries a
// logged-in administrator, the sessions the program keeps, and the checks
// every state-changing request passes first (its host, its origin and its
// form's anti-forgery token).
//
// Reading is open to everyone; only saving is guarded. Under the "open"
// policy anyone may save; under "localhost" a request may save when it comes
// from one of the machine's own addresses or carries the cookie of an
// administrator who logged in against the directory.
//
// Everything here works per request: the settings file and the session key
// are read afresh on every call; the one state kept is the list of
// logged-in sessions. Thread-safe.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "web/http.h"

namespace tolvane::settings {

// The name of the session cookie.
inline constexpr std::string_view CookieSession = "tolvane-session";
// Lifetime of a session: the cookie's Max-Age and the bound on the time
// stamp inside the signed value.
inline constexpr std::chrono::seconds kSessionMaxAge{2592000};
// Longest encoded cookie value accepted or written.
inline constexpr size_t kMaxCookieValue = 4096;

// A session: the values of the cookie. A new session has no cookie yet; a
// MaxAge below zero deletes the cookie when the session is saved.
struct Session {
  using Value = std::variant<std::string, bool>;
  std::map<std::string, Value, std::less<>> Values;
  bool IsNew = true;
  int64_t MaxAge = kSessionMaxAge.count();

  // The text of a value ("" when missing; "true"/"false" for a boolean).
  std::string text(std::string_view key) const;
  // A boolean value; false when missing or not a boolean.
  bool flag(std::string_view key) const;
};

// May this request save configuration changes? Labels "readconfig",
// "ipfromrequest", "GetLocalIPs", "getsession".
Result<bool> CanSave(const HttpRequest& r);

// The request's session: new and empty without a cookie. A cookie that does
// not verify (wrong signature, older than 30 days, damaged, too long) gives
// an empty session and an error labelled "store.get"; a session key that
// cannot be unprotected gives "settings.decryptstring".
Result<Session> GetSession(const HttpRequest& r);

// Writes the session's cookie into the response (HttpOnly, SameSite=Lax,
// Path=/, Secure when the request came over TLS through a local proxy). A
// session with MaxAge < 0 deletes the cookie. Fails when the session key
// cannot be unprotected or the encoded value is longer than 4096 bytes.
Status saveSession(const HttpRequest& r, ResponseWriter& w, const Session& s);

// Logged-in sessions end on the server too: a session cookie carries a
// random id ("sid") that the program keeps, in config/sessions.json
// (written atomically, so a restart keeps it), from startSession until
// endSession or the end of its 30 days. A cookie whose id is not kept, or
// that has none, reads as a new session. The kept ids are forgotten all at
// once when the session key changes. Only a digest of each id is stored.
//
// Adds a fresh id to `s` and keeps it. Label "sessions.save".
Status startSession(Session& s);
// Forgets the session's id (nothing when it has none).
Status endSession(const Session& s);

// The client's address: the peer address, or for a peer on the loopback
// address, the rightmost non-loopback entry of `proxyHeader` (the one
// header the local proxy sets, settings' ProxyHeader; "" trusts none).
// Fails with "userip: %q is not IP:port".
Result<std::string> IPFromRequest(const HttpRequest& req, std::string_view proxyHeader);

// The address part of "address" or "host:port". Fails with "invalid IP".
Result<std::string> parseIP(std::string_view s);

// Every IPv4 and IPv6 address of every network interface, down and
// loopback interfaces included, as canonical texts.
Result<std::vector<std::string>> GetLocalIPs();

// The canonical text of an IP address ("::ffff:1.2.3.4" gives "1.2.3.4");
// empty when `s` is not an address.
std::string canonicalIP(std::string_view s);

// Refuses a state-changing request (any method but GET, HEAD and OPTIONS)
// whose Origin header, or without one its Referer header, names another
// host than the request's Host header. A request with neither header passes
// this check (checkStateChange then needs its form token). The error text
// is shown to the user.
Status checkSameOrigin(const HttpRequest& r);

// Whether a Host header value ("name", "name:port", "[::1]:port") names
// this machine: localhost, a loopback address, an address of one of its
// interfaces, its host name or fully qualified name, or one of
// `publicNames`, without regard to case.
bool hostNamesThisMachine(std::string_view host, const std::vector<std::string>& publicNames);

// The cookie that binds the anti-forgery token of the forms to a browser,
// and the form field that carries the token.
inline constexpr std::string_view CookieForm = "tolvane-form";
inline constexpr std::string_view FormTokenField = "formToken";

// The anti-forgery token a page puts into its forms: an HMAC under the
// session key of the browser's form cookie, which is set on `w` when the
// request carries none. Fails when the session key cannot be unprotected.
Result<std::string> formToken(const HttpRequest& r, ResponseWriter& w);
// The token for a form cookie value (for tests and formToken).
Result<std::string> formTokenFor(std::string_view cookieValue);

// Every check a state-changing request (every POST, and /logout) passes
// before its handler runs: its Host names this machine (settings'
// PublicNames), its Origin or Referer names the same site, and, for a
// POST, its form carries the token of its form cookie. The error text says
// what to do; the caller answers 403.
Status checkStateChange(const HttpRequest& r);

// The signed cookie value itself, for a key and a time (seconds since the
// epoch). The value carries the time, the values and an HMAC-SHA256 over
// both and the cookie name.
namespace cookie {
Result<std::string> encode(std::string_view key, const Session& s, int64_t now);
// Fails when the value is too long, damaged, wrongly signed or older than
// kSessionMaxAge at `now`.
Result<Session> decode(std::string_view key, std::string_view value, int64_t now);
}  // namespace cookie

}  // namespace tolvane::settings
