/*
 * Checks who may save settings and which state-changing requests are refused, mostly by running
 * tables of cases through the functions of `settings`, and at the end the name helpers of `ad`.
 * Tests that need a session key, kept sessions or stored settings first open a ConfigSandbox and
 * then call writePolicy, which hands back the plain key so that a test can sign cookies itself.
 * Sessions have to be started after that, because a changed key forgets every kept id. The
 * parsing, signing and origin tests need none of this and pass their inputs directly.
 */
#include "admin/access.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "admin/ad/ad.h"
#include "admin/session_store.h"
#include "config/settings.h"
#include "config/test_support.h"

namespace tolvane {
namespace {

using settings::Session;
using testing::ConfigSandbox;

// `remote` is the peer address as the connection would report it, normally "ip:port". Headers are
// added in the order given, and the body is left for the caller to fill.
HttpRequest request(std::string remote,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = "/settings";
  r.remoteAddr = std::move(remote);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Whole seconds since the epoch, the unit in which cookie::encode takes its time stamp.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// This session has no "sid", because startSession has not seen it. Signed into a cookie it
// verifies, but the program does not keep it, so it grants nothing.
Session adminSession() {
  Session s;
  // The explicit std::string matters: under older variant conversion rules a bare literal would
  // select the bool alternative of Session::Value.
  s.Values["account"] = std::string("ann@corp.example.com");
  s.Values["name"] = std::string("Ann");
  // This has to be a real bool, since flag() gives false for a value of another type, even for the
  // text "true".
  s.Values["admin"] = true;
  return s;
}

// An administrator's session the program keeps, as a login starts it.
Session keptAdminSession() {
  // Each call gets its own id and writes the session file, so callers open a ConfigSandbox first.
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one.
  Session s = adminSession();
  EXPECT_TRUE(settings::startSession(s));
  return s;
}

// An input is tried as a bare address or as host:port. Addresses come back in canonical form, so
// "2001:DB8:0::1" gives "2001:db8::1" and a mapped IPv4 address loses its "::ffff:" prefix.
TEST(Access, ParseIP) {
  struct Case {
    std::string in, want;
    bool ok;
  } cases[] = {
      {"203.0.113.9", "203.0.113.9", true},
      {"203.0.113.9:443", "203.0.113.9", true},
      {"[2001:db8::1]:80", "2001:db8::1", true},
      {"2001:DB8:0::1", "2001:db8::1", true},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"name:80", "name", true},  // host part of host:port is not checked
      {"", "", false},
      {"not-an-ip", "", false},
      {"1.2.3", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = settings::parseIP(c.in);
    // ASSERT stops the test here, so the lines below never read a value or an error that the
    // result does not hold.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().text(), "invalid IP");
    }
  }
}

TEST(Access, IPFromRequest) {
  const std::string xff(settings::kProxyHeaderForwardedFor), xri(settings::kProxyHeaderRealIp);
  struct Case {
    std::string name, remote, proxyHeader;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"loopback without headers", "127.0.0.1:5000", xff, {}, "127.0.0.1"},
      {"rightmost non-loopback entry",
       "127.0.0.1:5000",
       xff,
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9, 127.0.0.1"}},
       "203.0.113.9"},
      {"port in the header entry",
       "[::1]:5000",
       xff,
       {{"X-Forwarded-For", "203.0.113.9:1234"}},
       "203.0.113.9"},
      {"X-Real-Ip when the proxy sets that one",
       "127.0.0.1:5000",
       xri,
       {{"X-Real-Ip", " 192.0.2.7 "}},
       "192.0.2.7"},
      {"a client's own X-Forwarded-For is ignored when the proxy sets X-Real-Ip",
       "127.0.0.1:5000",
       xri,
       {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-Ip", "203.0.113.9"}},
       "203.0.113.9"},
      {"and X-Real-Ip when it sets X-Forwarded-For",
       "127.0.0.1:5000",
       xff,
       {{"X-Real-Ip", "192.0.2.7"}},
       "127.0.0.1"},
      {"no proxy: both ignored",
       "127.0.0.1:5000",
       "",
       {{"X-Forwarded-For", "192.0.2.7"}, {"X-Real-Ip", "192.0.2.8"}},
       "127.0.0.1"},
      {"only loopback and garbage entries",
       "127.0.0.1:5000",
       xff,
       {{"X-Forwarded-For", "garbage, ::1,127.0.0.1"}},
       "127.0.0.1"},
      {"remote peer: headers ignored",
       "203.0.113.5:40000",
       xff,
       {{"X-Forwarded-For", "127.0.0.1"}, {"X-Real-Ip", "127.0.0.1"}},
       "203.0.113.5"},
      {"IPv4-mapped peer",
       "[::ffff:127.0.0.1]:5000",
       xff,
       {{"X-Forwarded-For", "192.0.2.8"}},
       "192.0.2.8"},
      {"IPv6 peer", "[2001:db8::7]:5000", xff, {}, "2001:db8::7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = settings::IPFromRequest(request(c.remote, c.headers), c.proxyHeader);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  for (std::string bad : {"nonsense", "example.com:80", "127.0.0.1", ""}) {
    auto got = settings::IPFromRequest(request(bad), xff);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "userip: \"" + bad + "\" is not IP:port");
  }
}

TEST(Access, LocalIPsIncludeLoopback) {
  auto ips = settings::GetLocalIPs();
  ASSERT_TRUE(ips) << ips.error().text();
  // The loopback interface has to be in the list, or a browser on the machine itself would not
  // count as local.
  EXPECT_NE(std::find(ips->begin(), ips->end(), "127.0.0.1"), ips->end());
  // Canonicalising a listed address again must change nothing. Client addresses are compared with
  // these as texts, so a second spelling of the same address would not match.
  for (const auto& ip : *ips) EXPECT_EQ(settings::canonicalIP(ip), ip);
}

TEST(Access, CookieSigning) {
  const std::string key(32, 'k');
  // The time is a parameter of encode and decode, so a fixed value tests the age limit exactly,
  // without reading the clock.
  const int64_t t = 1'700'000'000;
  auto value = settings::cookie::encode(key, adminSession(), t);
  ASSERT_TRUE(value);

  // The limit is inclusive: a cookie exactly 2592000 seconds old is still accepted, while the
  // "expired" case below, one second older, is refused.
  auto back = settings::cookie::decode(key, *value, t + settings::kSessionMaxAge.count());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->IsNew);
  EXPECT_TRUE(back->flag("admin"));
  EXPECT_EQ(back->text("account"), "ann@corp.example.com");
  EXPECT_EQ(back->text("name"), "Ann");

  std::string flipped = *value;
  // The value is laid out as time, values and signature with '|' between them, so two past the
  // first '|' is the second character of the values. XOR with 1 always changes it.
  flipped[flipped.find('|') + 2] ^= 1;  // a byte of the signed values
  // Puts a time 100 seconds later in front of the old values and signature. It must fail because
  // the signature covers the time too; otherwise a holder could extend a session by editing the
  // number.
  std::string restamped = std::to_string(t + 100) + value->substr(value->find('|'));
  struct Case {
    std::string name, key, value;
    int64_t at;
  } bad[] = {
      {"expired", key, *value, t + settings::kSessionMaxAge.count() + 1},
      {"other key", std::string(32, 'x'), *value, t},
      {"changed values", key, flipped, t},
      {"changed time stamp", key, restamped, t},
      {"no signature", key, value->substr(0, value->rfind('|')), t},
      {"empty", key, "", t},
      {"too long", key, *value + std::string(4097, 'A'), t},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(settings::cookie::decode(c.key, c.value, c.at));
  }

  Session huge;
  // The name alone is below the 4096 byte limit. The time, the signature and the encoding push the
  // result over it, which shows that the limit applies to the encoded value.
  huge.Values["name"] = std::string(4000, 'n');
  EXPECT_FALSE(settings::cookie::encode(key, huge, t));
}

// A sandboxed settings file with the given policy, and the plain session key.
std::string writePolicy(std::string_view policy) {
  auto c = settings::ReadConfig();  // creates the file and its key
  EXPECT_TRUE(c);
  c = settings::ReadConfig();  // sets the environment variable
  EXPECT_TRUE(c);
  c->SecurityPolicy = std::string(policy);
  EXPECT_TRUE(c->Save());
  // The key comes back unprotected, so that tests can sign cookies with the key the program itself
  // will verify them with.
  auto key = c->DecryptSessionKey();
  EXPECT_TRUE(key);
  return key.value_or("");
}

// Builds the cookie without saveSession, so a test can choose a wrong key or a past time. If
// encoding fails the value is empty.
std::string cookieHeader(const std::string& key, const Session& s, int64_t at) {
  return std::string(settings::CookieSession) + "=" +
         settings::cookie::encode(key, s, at).value_or("");
}

TEST(Access, CanSave) {
  ConfigSandbox box;
  const std::string key = writePolicy("localhost");
  // The id is kept first and "admin" changed afterwards. The values travel in the cookie and the
  // program stores only a digest of the id, so these sessions count as kept and are refused for
  // their "admin" value alone.
  Session user = keptAdminSession();
  user.Values["admin"] = false;
  Session stringAdmin = keptAdminSession();
  // text("admin") would give "true" here, but flag("admin") gives false because the value is not a
  // boolean.
  stringAdmin.Values["admin"] = std::string("true");
  const Session admin = keptAdminSession();

  // An empty `error` means that a verdict is expected and `want` is compared; otherwise the call
  // must fail with exactly that text. A validly signed cookie whose id is not kept is a plain
  // "no", whereas a forged or expired one is an error. The expired case is 2592001 seconds old,
  // one more than the lifetime.
  struct Case {
    std::string name, remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
    std::string error;
  } cases[] = {
      {"loopback", "127.0.0.1:1", {}, true, ""},
      {"remote, no cookie", "203.0.113.5:1", {}, false, ""},
      {"remote claiming loopback", "203.0.113.5:1", {{"X-Forwarded-For", "127.0.0.1"}}, false, ""},
      {"proxied remote", "127.0.0.1:1", {{"X-Forwarded-For", "203.0.113.9, 127.0.0.1"}}, false, ""},
      {"remote admin cookie",
       "203.0.113.5:1",
       {{"Cookie", "a=b; " + cookieHeader(key, admin, now())}},
       true,
       ""},
      {"remote admin cookie the program does not keep",
       "203.0.113.5:1",
       {{"Cookie", cookieHeader(key, adminSession(), now())}},
       false,
       ""},
      {"remote non-admin cookie",
       "203.0.113.5:1",
       {{"Cookie", cookieHeader(key, user, now())}},
       false,
       ""},
      {"admin value not a boolean",
       "203.0.113.5:1",
       {{"Cookie", cookieHeader(key, stringAdmin, now())}},
       false,
       ""},
      {"forged cookie",
       "203.0.113.5:1",
       {{"Cookie", cookieHeader(std::string(32, 'f'), adminSession(), now())}},
       false,
       "getsession: store.get: securecookie: the value is not valid"},
      {"expired cookie",
       "203.0.113.5:1",
       {{"Cookie", cookieHeader(key, admin, now() - 2592001)}},
       false,
       "getsession: store.get: securecookie: expired timestamp"},
      {"bad peer address",
       "nonsense",
       {},
       false,
       "ipfromrequest: userip: \"nonsense\" is not IP:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = settings::CanSave(request(c.remote, c.headers));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }

  // Every address of the machine counts as local.
  auto local = settings::GetLocalIPs();
  ASSERT_TRUE(local);
  for (const auto& ip : *local) {
    SCOPED_TRACE(ip);
    const std::string remote = ip.find(':') != std::string::npos ? "[" + ip + "]:1" : ip + ":1";
    auto got = settings::CanSave(request(remote));
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
  }

  // "open": everybody, without looking at the address or the cookie.
  writePolicy("open");
  // The same peer text made CanSave fail under "localhost". Success here shows that "open" is
  // decided before the address is parsed.
  auto open = settings::CanSave(request("nonsense"));
  ASSERT_TRUE(open);
  EXPECT_TRUE(*open);
}

TEST(Access, ReplacedSessionKeyRefusesOldCookies) {
  ConfigSandbox box;
  const std::string key = writePolicy("localhost");
  const auto r =
      request("203.0.113.5:1", {{"Cookie", cookieHeader(key, keptAdminSession(), now())}});
  // Establishes that the cookie works before the key is replaced, so the later refusal can only
  // come from the new key.
  ASSERT_TRUE(settings::CanSave(r).value_or(false));

  // A settings file without a key makes the next read generate a new one.
  auto c = settings::ReadConfig();
  ASSERT_TRUE(c);
  c->SessionKey.clear();
  ASSERT_TRUE(c->Save());
  // The same request object is used again. CanSave reads the settings afresh, finds no key, gets a
  // new one, and the old signature no longer verifies.
  auto got = settings::CanSave(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "getsession: store.get: securecookie: the value is not valid");

  // A key that cannot be unprotected: every session read fails.
  ::setenv(settings::kSessionKeyEnv, "AAAA", 1);
  // The request carries no cookie and must still fail: an unusable key is reported as an error and
  // not passed off as a new, empty session.
  auto s = settings::GetSession(request("203.0.113.5:1"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("settings.decryptstring: vaultine.decryptbytes: "))
      << s.error().text();
}

TEST(Access, SessionCookieAttributes) {
  ConfigSandbox box;
  const std::string key = writePolicy("localhost");

  ResponseWriter w;
  // The session must be a kept one, because it is read back below and a cookie with an unknown id
  // would read as a new session without values.
  ASSERT_TRUE(settings::saveSession(request("203.0.113.5:1"), w, keptAdminSession()));
  const std::string set = w.header().get("Set-Cookie");
  EXPECT_TRUE(set.starts_with("tolvane-session=")) << set;
  EXPECT_NE(set.find("; Path=/;"), std::string::npos) << set;
  EXPECT_NE(set.find("; Max-Age=2592000;"), std::string::npos) << set;
  // Matching the end of the header also shows that Secure is absent for this request, since it
  // would come after SameSite.
  EXPECT_TRUE(set.ends_with("; HttpOnly; SameSite=Lax")) << set;

  // The cookie reads back as the same session.
  const std::string value = set.substr(0, set.find(';'));
  auto back = settings::GetSession(request("203.0.113.5:1", {{"Cookie", value}}));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(back->flag("admin"));
  EXPECT_EQ(back->text("name"), "Ann");

  // Secure only when a proxy on this machine says the request came over TLS.
  struct Case {
    std::string remote;
    bool secure;
  } cases[] = {{"127.0.0.1:1", true}, {"203.0.113.5:1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    ResponseWriter tw;
    // An unkept session is enough here: saveSession signs and writes the cookie without asking
    // whether the id is kept. X-Forwarded-Proto counts only from a loopback peer, so the remote
    // one gets no Secure.
    ASSERT_TRUE(settings::saveSession(request(c.remote, {{"X-Forwarded-Proto", "https"}}), tw,
                                      adminSession()));
    EXPECT_EQ(tw.header().get("Set-Cookie").ends_with("; Secure"), c.secure);
  }

  Session gone = adminSession();
  // Any MaxAge below zero asks for deletion. The header then carries an empty value, a date in the
  // past and Max-Age=0, not the negative number.
  gone.MaxAge = -1;
  ResponseWriter dw;
  ASSERT_TRUE(settings::saveSession(request("203.0.113.5:1"), dw, gone));
  EXPECT_EQ(dw.header().get("Set-Cookie"),
            "tolvane-session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; "
            "HttpOnly; SameSite=Lax");
}

TEST(Access, CrossSitePostsAreRefused) {
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {"same origin", "POST", {{"Host", "mon:8143"}, {"Origin", "http://mon:8143"}}, true},
      {"same origin, letter case",
       "POST",
       {{"Host", "MON:8143"}, {"Origin", "http://mon:8143"}},
       true},
      {"default port", "POST", {{"Host", "mon"}, {"Origin", "http://mon:80"}}, true},
      {"TLS proxy", "POST", {{"Host", "mon"}, {"Origin", "https://mon"}}, true},
      {"referer of a page of the site",
       "POST",
       {{"Host", "mon:8143"}, {"Referer", "http://mon:8143/settings?x=1"}},
       true},
      {"neither header (not a browser page)", "POST", {{"Host", "mon:8143"}}, true},
      {"GET is never refused", "GET", {{"Host", "mon"}, {"Origin", "http://evil.example"}}, true},
      {"other host", "POST", {{"Host", "mon:8143"}, {"Origin", "http://evil.example"}}, false},
      {"other port", "POST", {{"Host", "mon:8143"}, {"Origin", "http://mon:8144"}}, false},
      {"host as a prefix", "POST", {{"Host", "mon"}, {"Origin", "http://mon.evil.example"}}, false},
      {"opaque origin", "POST", {{"Host", "mon"}, {"Origin", "null"}}, false},
      {"origin wins over referer",
       "POST",
       {{"Host", "mon"}, {"Origin", "http://evil.example"}, {"Referer", "http://mon/"}},
       false},
      {"referer of another site",
       "POST",
       {{"Host", "mon"}, {"Referer", "http://evil.example/mon"}},
       false},
      {"user info in referer", "POST", {{"Host", "mon"}, {"Referer", "http://mon@evil/"}}, false},
      {"no Host header", "POST", {{"Origin", "http://mon"}}, false},
      {"not http", "POST", {{"Host", "mon"}, {"Origin", "file://mon"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = settings::checkSameOrigin(request("127.0.0.1:1", c.headers, c.method));
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().text().starts_with("cross-site request refused: "));
    }
  }
}

TEST(Access, SessionsEndAtLogoutAlsoAfterARestart) {
  ConfigSandbox box;
  const std::string key = writePolicy("localhost");
  const Session ann = keptAdminSession();
  const Session bob = keptAdminSession();
  const auto annRequest = request("203.0.113.5:1", {{"Cookie", cookieHeader(key, ann, now())}});
  const auto bobRequest = request("203.0.113.6:1", {{"Cookie", cookieHeader(key, bob, now())}});
  settings::forgetKeptSessionsForTest();  // as a restart: read back from the file
  EXPECT_TRUE(settings::CanSave(annRequest).value_or(false));
  EXPECT_TRUE(settings::CanSave(bobRequest).value_or(false));

  ASSERT_TRUE(settings::endSession(ann));
  // value_or(true) turns an error into a failed expectation, so the test passes only on a real
  // "no" and not on a CanSave that failed for another reason.
  EXPECT_FALSE(settings::CanSave(annRequest).value_or(true));
  // Reading the file again shows that the logout was written to disk; otherwise a restart would
  // bring Ann's session back. Bob's must survive both steps.
  settings::forgetKeptSessionsForTest();
  EXPECT_FALSE(settings::CanSave(annRequest).value_or(true));
  EXPECT_TRUE(settings::CanSave(bobRequest).value_or(false));
  // The file holds digests only, never a session id.
  const std::string file = testing::readText(box.configFile("sessions.json"));
  // Bob's id is the one to search for, since his session is still kept; Ann's would be missing
  // after her logout in any case.
  EXPECT_EQ(file.find(bob.text("sid")), std::string::npos) << file;

  // A new session key ends every session, even when signed with it.
  auto c = settings::ReadConfig();
  ASSERT_TRUE(c);
  c->SessionKey.clear();
  ASSERT_TRUE(c->Save());
  const std::string newKey = writePolicy("localhost");
  ASSERT_NE(newKey, key);
  // Bob's cookie is signed correctly with the new key and is fresh, so the only possible ground
  // for refusal is that his id was forgotten with the old key.
  EXPECT_FALSE(
      settings::CanSave(request("203.0.113.6:1", {{"Cookie", cookieHeader(newKey, bob, now())}}))
          .value_or(true));
}

TEST(Access, HostNamesThisMachine) {
  auto local = settings::GetLocalIPs();
  ASSERT_TRUE(local);
  char host[256] = {};
  // Passing one byte less than the zeroed buffer holds keeps a terminating zero even if the name
  // is cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::vector<std::string> publicNames = {"Monitor.Example.com"};
  // Whole names are compared, so "localhost.evil.example" fails although it begins with a valid
  // name. Case and one trailing dot are ignored, a port is optional, and malformed values such as
  // "[::1" or "a:b:c" are refused.
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST:8143", true},
      {"127.0.0.1:8143", true},
      {"127.1.2.3", true},
      {"[::1]:8143", true},
      {"localhost.:80", true},
      {host, true},
      {std::string(host) + ":8143", true},
      {"monitor.example.com:8143", true},
      {"evil.example", false},
      {"evil.example:8143", false},
      {"localhost.evil.example", false},
      {"monitor.example.com.evil", false},
      {"", false},
      {"[::1", false},
      {"a:b:c", false},
      {"192.0.2.200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(settings::hostNamesThisMachine(c.host, publicNames), c.ok);
  }
  for (const auto& ip : *local) {
    const std::string h = ip.find(':') != std::string::npos ? "[" + ip + "]:80" : ip + ":80";
    // The list of public names is empty here: the machine's own addresses are accepted without any
    // setting.
    EXPECT_TRUE(settings::hostNamesThisMachine(h, {})) << h;
  }
}

TEST(Access, StateChangesNeedThisHostAndTheFormToken) {
  ConfigSandbox box;
  writePolicy("localhost");
  auto c = settings::ReadConfig();
  ASSERT_TRUE(c);
  // Makes "alias.example" an accepted Host. Without it the second case below would be refused at
  // the host check.
  c->PublicNames = {"alias.example"};
  ASSERT_TRUE(c->Save());
  const std::string cookie = std::string(settings::CookieForm) + "=" + std::string(32, 'a');
  // The token depends on the cookie value and the session key, so it can be computed here for a
  // made-up cookie without loading a page first.
  auto token = settings::formTokenFor(std::string(32, 'a'));
  ASSERT_TRUE(token);
  const std::string body = "port=1&" + std::string(settings::FormTokenField) + "=" + *token;
  // A properly made token, but for a different cookie value. It must be refused, or a token from
  // one browser would work in another.
  const std::string otherToken = std::string(settings::FormTokenField) + "=" +
                                 settings::formTokenFor(std::string(32, 'b')).value_or("x");
  using H = std::vector<std::pair<std::string, std::string>>;
  // `refusal` is the beginning of the expected error and so tells which check refused. The foreign
  // Host case has a matching Origin and a valid token and is caught by its host name alone; the
  // cross-site case has a good Host and token and is caught by its Origin. The GET cases need no
  // token but still need a Host of this machine.
  struct Case {
    std::string name, method, body;
    H headers;
    std::string refusal;  // "" = accepted
  } cases[] = {
      {"the form's token", "POST", body, {{"Host", "localhost:8143"}, {"Cookie", cookie}}, ""},
      {"and a same-site Origin",
       "POST",
       body,
       {{"Host", "alias.example"}, {"Origin", "http://alias.example"}, {"Cookie", cookie}},
       ""},
      {"a foreign Host, though Origin matches it",
       "POST",
       body,
       {{"Host", "evil.example"}, {"Origin", "http://evil.example"}, {"Cookie", cookie}},
       "refused: the host name \"evil.example\" is not one of this server's names"},
      {"no Origin, Referer or token", "POST", "port=1", {{"Host", "localhost"}}, "this form"},
      {"a token without its cookie", "POST", body, {{"Host", "localhost"}}, "this form"},
      {"another browser's token",
       "POST",
       "port=1&" + otherToken,
       {{"Host", "localhost"}, {"Cookie", cookie}},
       "this form"},
      {"a cross-site Origin",
       "POST",
       body,
       {{"Host", "localhost"}, {"Origin", "http://evil.example"}, {"Cookie", cookie}},
       "cross-site request refused"},
      {"logout from a foreign Host", "GET", "", {{"Host", "evil.example"}}, "refused: the host"},
      {"logout", "GET", "", {{"Host", "localhost"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request("127.0.0.1:1", c.headers, c.method);
    r.body = c.body;
    auto st = settings::checkStateChange(r);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(c.refusal)) << st.error().text();
    }
  }

  // A page's token binds to the cookie it sets.
  ResponseWriter w;
  // The request has no form cookie, so formToken must choose a value, set it on `w` and return the
  // token that belongs to it.
  auto issued = settings::formToken(request("127.0.0.1:1"), w);
  ASSERT_TRUE(issued);
  const std::string set = w.header().get("Set-Cookie");
  ASSERT_TRUE(set.starts_with(std::string(settings::CookieForm) + "=")) << set;
  EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << set;
  // The cookie value is the 32 characters after the first '='. Recomputing the token from it
  // proves that the cookie and the returned token match.
  const std::string value = set.substr(set.find('=') + 1, 32);
  EXPECT_EQ(*issued, settings::formTokenFor(value).value_or(""));
  ResponseWriter again;
  // A browser that already has the cookie gets the same token and no new cookie. Replacing the
  // cookie on each page would invalidate the forms already open in other tabs.
  EXPECT_EQ(
      settings::formToken(request("127.0.0.1:1", {{"Cookie", set.substr(0, set.find(';'))}}), again)
          .value_or(""),
      *issued);
  EXPECT_FALSE(again.header().has("Set-Cookie"));
}

// These helpers are pure text functions, so the test needs neither a directory server nor a
// sandbox.
TEST(Directory, NameHelpers) {
  struct NameCase {
    std::string in, user, domain;
    // Exactly one '@' is required. An empty user part is still accepted, so a caller of ParseName
    // cannot take `user` to be non-empty.
    bool ok;
  } names[] = {
      {"ann@corp.example.com", "ann", "corp.example.com", true},
      {"@corp", "", "corp", true},
      {"ann", "", "", false},
      {"ann@corp@example", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.in);
    std::string user, domain;
    auto st = ad::ParseName(c.in, user, domain);
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(domain, c.domain);
    } else {
      EXPECT_EQ(st.error().text(), "expected username@domain format");
    }
  }

  EXPECT_EQ(ad::domainToDC("corp.example.com"), "dc=corp,dc=example,dc=com");
  EXPECT_EQ(ad::domainToDC("localhost"), "dc=localhost");

  // Only the first component of the distinguished name counts: "OU=x,CN=DBAs" gives "", and so
  // does "CN=a=b,OU=x" with its second '='. The "CN" key matches in any letter case, and the value
  // keeps its own.
  struct CNCase {
    std::string in, want;
  } cns[] = {
      {"CN=DBAs,OU=Groups,DC=corp", "DBAs"},
      {"CN=sql admins", "sql admins"},
      {"OU=Groups,DC=corp", ""},
      {"cn=dbas,OU=x", "dbas"},
      {"OU=x,CN=DBAs", ""},
      {"CNN=x", ""},
      {"CN=a=b,OU=x", ""},
      {"", ""},
  };
  for (const auto& c : cns) EXPECT_EQ(ad::parseCN(c.in), c.want) << c.in;

  // In an LDAP filter '*', '(' and ')' are syntax, so each becomes a backslash and its hex code,
  // for example '*' gives \2A. Unescaped, this input would close the condition and add one that
  // matches every user.
  EXPECT_EQ(ad::escapeFilterValue("*)(userPrincipalName=*"), "\\2A\\29\\28userPrincipalName=\\2A");
  // The backslash must be escaped as well, because it introduces the escapes themselves.
  EXPECT_EQ(ad::escapeFilterValue("a\\b"), "a\\5Cb");

  EXPECT_TRUE(ad::equalFold("sql admins", "SQL Admins"));
  // Folding has to cover letters beyond ASCII, as group names may contain them; a bytewise
  // comparison of lower-cased ASCII would fail here.
  EXPECT_TRUE(ad::equalFold("ÄRZTE", "ärzte"));
  EXPECT_TRUE(ad::equalFold("ΣΊΣΥΦΟΣ", "σίσυφος"));  // final sigma folds too
  // A name that is merely a prefix of the other is not equal, so membership in "DBA" does not pass
  // for "DBAs".
  EXPECT_FALSE(ad::equalFold("DBAs", "DBA"));
}

}  // namespace
}  // namespace tolvane
