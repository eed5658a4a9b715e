#pragma once
// Who may save configuration changes: the save decision CanSave, the client
// and local addresses it compares, the signed session cookie that carries a
// logged-in administrator, and the cross-site check every state-changing
// form post passes first.
//
// Reading is open to everyone; only saving is guarded. Under the "open"
// policy anyone may save; under "localhost" a request may save when it comes
// from one of the machine's own addresses or carries the cookie of an
// administrator who logged in against the directory.
//
// Everything here works per request and keeps no state: the settings file
// and the session key are read afresh on every call. Thread-safe.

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

// The client's address: the peer address, or for a peer on the loopback
// address, the rightmost non-loopback entry of X-Forwarded-For (then
// X-Real-Ip). Fails with "userip: %q is not IP:port".
Result<std::string> IPFromRequest(const HttpRequest& req);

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
// host than the request's Host header. A request with neither header is
// let through (it did not come from a browser page). The error text is
// shown to the user.
Status checkSameOrigin(const HttpRequest& r);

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
