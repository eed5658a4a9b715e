/*
 * Tests the settings page, the login throttle and the login and logout pages by calling the
 * handlers directly with hand-built requests. ConfigSandbox supplies the settings file, and the
 * settings tests compare that file, the page's HTML and the global pool and configuration after
 * each request. The throttle tests pass their own time points, so they need no sleeping. The
 * directory test is one long sequence: its sessions and the process-wide throttle carry over from
 * step to step, so the order of steps and the client addresses matter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "admin/access.h"
#include "admin/ad/ad.h"
#include "admin/ad/test_directory.h"
#include "admin/admin.h"
#include "config/settings.h"
#include "config/test_support.h"
#include "fleet/poll.h"
#include "util/app_config.h"
#include "util/log.h"

namespace tolvane {
namespace {

using testing::ConfigSandbox;
using testing::TestDirectory;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a form POST, by default from a loopback address. It adds no form token, since the
// handlers are called without going through the router.
HttpRequest post(std::string path, std::string body, std::string remote = "127.0.0.1:40000",
                 Headers headers = {}) {
  HttpRequest r;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  r.remoteAddr = std::move(remote);
  r.headers.add("Host", "mon:8143");
  r.headers.add("Content-Type", "application/x-www-form-urlencoded");
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// The default address is loopback; tests of remote callers pass another one.
HttpRequest get(std::string path, std::string remote = "127.0.0.1:40000", Headers headers = {}) {
  HttpRequest r;
  r.method = "GET";
  r.path = std::move(path);
  r.remoteAddr = std::move(remote);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// Reads the settings file (and sets the session key variable).
settings::AppConfig stored() {
  // EXPECT_TRUE records a failed read but does not stop the test, so default settings are returned
  // to let it go on.
  auto c = settings::ReadConfig();
  EXPECT_TRUE(c);
  return c.value_or(settings::AppConfig{});
}

// The Set-Cookie field of the session cookie ("" when none).
std::string sessionCookie(const ResponseWriter& w) {
  // Returns the whole field, attributes included; callers cut it at the first ';' to get the
  // name=value pair a browser would send back.
  for (const auto& [k, v] : w.header().fields()) {
    if (k == "Set-Cookie" && v.starts_with("tolvane-session=")) return v;
  }
  return "";
}

bool contains(const std::string& body, const std::string& text) {
  return body.find(text) != std::string::npos;
}

// A body the settings page accepts, with its fields left at these values unless a test replaces
// one. The escaped home page decodes to /tag/prod.
const std::string kValid =
    "pollWorkers=12&port=8143&homePage=%2Ftag%2Fprod&backupHours=36&logMinutes=90"
    "&securityPolicy=localhost&adminGroup=&directoryDomains=&publicNames=&proxyHeader=";

// GoogleTest builds a new fixture object for each test, so each gets its own sandbox. The pool and
// globalConfig are global, which is why SetUp sets them again.
class SettingsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)stored();  // creates the file
    settings::AppConfig c = stored();
    // These three settings have no field on the page. They are given values here so that a save
    // that dropped them would be noticed.
    c.AGAlertMB = 7;
    c.EnableProfiler = true;
    c.Debug = true;
    ASSERT_TRUE(c.Save());
    // Taken after the save, this text is what the file must still equal once a save has been
    // refused.
    before_ = testing::readText(box_.configFile("settings.json"));
    // None of the saved forms asks for 3 workers, so a changed pool size shows that a save took
    // effect.
    globalPool.Resize(3);
    std::unique_lock lock(globalConfig.mu);
    globalConfig.config.HomePageURL = "/";
  }
  ConfigSandbox box_;
  std::string before_;
};

// Puts one bad value at a time into an otherwise valid form. Each case must show its message and
// leave both the file and the pool untouched.
TEST_F(SettingsPageTest, EveryValidationText) {
  struct Case {
    std::string field, value, message;
  } cases[] = {
      {"port", "0", "port should be 1 to 65535"},
      {"port", "65536", "port should be 1 to 65535"},
      {"port", "", "non-numeric port: "},
      {"port", " 80", "non-numeric port:  80"},
      {"port", "99999999999999999999", "non-numeric port: 99999999999999999999"},
      {"backupHours", "x", "non-numeric backupHours: x"},
      {"backupHours", "-1", "Please enter a positive number of hours"},
      {"logMinutes", "1.5", "non-numeric logMinutes: 1.5"},
      {"logMinutes", "-1", "Please enter a positive number of minutes"},
      {"pollWorkers", "ten", "non-numeric pollers: ten"},
      {"pollWorkers", "-1", "Pollers should be between 0 and 1000"},
      {"pollWorkers", "1001", "Pollers should be between 0 and 1000"},
      {"securityPolicy", "Localhost", "Invalid security policy"},
      {"directoryDomains", "corp.example,a%2Fb",
       "Directory Domains: &#34;a/b&#34; is not a domain name"},
      {"publicNames", "-x", "Public Names: &#34;-x&#34; is not a host name"},
      {"proxyHeader", "Forwarded", "Invalid proxy header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=" + c.value);
    std::string body = kValid;
    // Replaces the text from the field's name up to the next '&'. proxyHeader comes last and has
    // no '&' after it, so there the replacement runs to the end of the body.
    const size_t at = body.find(c.field + "=");
    const size_t end = body.find('&', at);
    body.replace(at, end == std::string::npos ? std::string::npos : end - at,
                 c.field + "=" + c.value);
    ResponseWriter w;
    admin::settingsPage(w, post("/settings", body), {});
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(contains(w.body(), "class=\"alert bg-danger\"")) << w.body();
    EXPECT_TRUE(contains(w.body(), ">" + c.message + "</div>")) << c.message;
    EXPECT_EQ(testing::readText(box_.configFile("settings.json")), before_);
    EXPECT_EQ(globalPool.Size(), 3);
  }

  // Accepted values stay on the page; the file keeps the old port.
  ResponseWriter w;
  admin::settingsPage(w, post("/settings", "port=9001&homePage=&backupHours=x"), {});
  EXPECT_TRUE(contains(w.body(), "non-numeric backupHours: x"));
  EXPECT_TRUE(contains(w.body(), "name=\"port\" value=\"9001\""));
  EXPECT_EQ(stored().Port, 8143);
}

// Checks how input is tidied as well as stored: spaces around a value are dropped, domains are
// lower-cased, lose a final dot and appear once. The limits 1000 for workers and 0 for hours and
// minutes are accepted.
TEST_F(SettingsPageTest, SaveWritesTheEditedFieldsAndKeepsTheRest) {
  const settings::AppConfig old = stored();
  ResponseWriter w;
  admin::settingsPage(w,
                      post("/settings",
                           "pollWorkers=1000&port=9000&homePage=+++&backupHours=0&logMinutes=0"
                           "&securityPolicy=open&adminGroup=+SQL+Admins+"
                           "&directoryDomains=Corp.Example.com.,+lab.example+corp.example.com"
                           "&publicNames=mon.example&proxyHeader=X-Real-Ip"),
                      {});
  EXPECT_TRUE(contains(w.body(),
                       "class=\"alert bg-success\" role=\"alert\" id=\"message\">"
                       "Settings saved</div>"))
      << w.body();

  const settings::AppConfig now = stored();
  EXPECT_EQ(now.Port, 9000);
  EXPECT_EQ(now.PollWorkers, 1000);
  EXPECT_EQ(now.HomePageURL, "/");
  EXPECT_EQ(now.BackupAlertHours, 0);
  EXPECT_EQ(now.LogBackupAlertMinutes, 0);
  EXPECT_EQ(now.SecurityPolicy, "open");
  EXPECT_EQ(now.AdminDomainGroup, "SQL Admins");
  EXPECT_EQ(now.DirectoryDomains, (std::vector<std::string>{"corp.example.com", "lab.example"}));
  EXPECT_EQ(now.PublicNames, std::vector<std::string>{"mon.example"});
  EXPECT_EQ(now.ProxyHeader, "X-Real-Ip");
  // Fields the page does not edit are written back unchanged.
  EXPECT_EQ(now.ClientGUID, old.ClientGUID);
  EXPECT_EQ(now.SessionKey, old.SessionKey);
  EXPECT_EQ(now.AGAlertMB, 7);
  EXPECT_TRUE(now.EnableProfiler);
  EXPECT_TRUE(now.Debug);
  EXPECT_EQ(now.MetricHost, old.MetricHost);
  // At once: the pool size and the home page.
  EXPECT_EQ(globalPool.Size(), 1000);
  EXPECT_EQ(getGlobalConfig().HomePageURL, "/");

  // A second save in the same process shows that the pool can shrink again, from 1000 to 12, and
  // that the home page changes in memory at once.
  ResponseWriter w2;
  admin::settingsPage(w2, post("/settings", kValid), {});
  EXPECT_TRUE(contains(w2.body(), "Settings saved"));
  EXPECT_EQ(getGlobalConfig().HomePageURL, "/tag/prod");
  EXPECT_EQ(globalPool.Size(), 12);
}

TEST_F(SettingsPageTest, RefusedSaves) {
  // A remote caller without a login sees the page with Save disabled.
  ResponseWriter w;
  admin::settingsPage(w, get("/settings", "203.0.113.5:1"), {});
  EXPECT_TRUE(contains(w.body(), "id=\"save\" disabled>")) << w.body();
  EXPECT_TRUE(contains(w.body(), "name=\"port\" value=\"8143\""));

  // A disabled button does not stop a POST made by hand, so the handler itself has to refuse the
  // save.
  ResponseWriter crafted;
  admin::settingsPage(crafted, post("/settings", kValid, "203.0.113.5:1"), {});
  // The apostrophe may be escaped in more than one way; any of the three spellings is accepted.
  EXPECT_TRUE(contains(crafted.body(), ">settings: post but can&#39;t save</div>") ||
              contains(crafted.body(), ">settings: post but can&#x27;t save</div>") ||
              contains(crafted.body(), ">settings: post but can't save</div>"))
      << crafted.body();
  EXPECT_EQ(GLOBAL_RINGLOG.NewestValues().front().Message, "settings: post but can't save");

  EXPECT_EQ(testing::readText(box_.configFile("settings.json")), before_);
  EXPECT_EQ(globalPool.Size(), 3);
}

// Follows one key through the delays with a fixed start time t0. The fifth admitted attempt brings
// a wait of 1 second, and the sixth, made when that has passed, a wait of 2.
TEST(LoginThrottle, SlowsRepeatedFailures) {
  admin::LoginThrottle t;
  const auto t0 = admin::LoginThrottle::Clock::now();
  using std::chrono::seconds;
  const std::vector<std::string> k = {"k"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(t.admit(k, t0), 0);
  EXPECT_EQ(t.waitSeconds("k", t0), 0);  // four failures are free
  EXPECT_EQ(t.admit(k, t0), 0);
  EXPECT_EQ(t.waitSeconds("k", t0), 1);
  EXPECT_EQ(t.admit(k, t0), 1);  // refused, and not counted
  EXPECT_EQ(t.waitSeconds("k", t0 + seconds(1)), 0);
  // Exactly at the end of the delay the attempt is admitted. It becomes the sixth failure, and the
  // new 2-second wait runs from t0 + 1.
  EXPECT_EQ(t.admit(k, t0 + seconds(1)), 0);
  EXPECT_EQ(t.waitSeconds("k", t0 + seconds(1)), 2);
  EXPECT_EQ(t.waitSeconds("other", t0), 0);
  // One key that must wait holds back the attempt for all of them.
  EXPECT_EQ(t.admit({"other", "k"}, t0 + seconds(1)), 2);
  // Passes with no wait, as the refused attempt before it left "other" uncounted.
  EXPECT_EQ(t.admit({"other"}, t0 + seconds(1)), 0);
  // The attempts lie 1000 seconds apart and the last is at t0 + 40000. Asking at that same moment
  // shows the full delay, which must have stopped growing at kMaxDelay.
  for (int i = 0; i < 40; ++i) t.admit(k, t0 + seconds(1000 * (i + 1)));
  EXPECT_EQ(t.waitSeconds("k", t0 + seconds(40000)), admin::LoginThrottle::kMaxDelay.count());
  t.succeeded(k);
  EXPECT_EQ(t.waitSeconds("k", t0), 0);
}

// All threads use the same time, so the number admitted depends on the counting alone and not on
// scheduling. If checking and counting were separate steps, more than kFreeFailures could get
// through.
TEST(LoginThrottle, ParallelAttemptsPassOnlyAsOftenAsTheLimit) {
  admin::LoginThrottle t;
  const auto t0 = admin::LoginThrottle::Clock::now();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 30; ++i) {
    threads.emplace_back([&] {
      // The counter is atomic because the threads increase it at the same time.
      if (t.admit({"address:192.0.2.1", "account:x|192.0.2.1"}, t0) == 0) ++admitted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), admin::LoginThrottle::kFreeFailures);
  // After the delay, one more attempt, not another burst.
  admitted = 0;
  threads.clear();
  for (int i = 0; i < 30; ++i) {
    threads.emplace_back([&] {
      // Two seconds on, the 1-second delay is over. The first thread to get the lock is admitted
      // and starts a 2-second delay from that moment, which holds back the other 29.
      if (t.admit({"address:192.0.2.1"}, t0 + std::chrono::seconds(2)) == 0) ++admitted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 1);
}

// Runs logins against a test directory server, from the first login to logout. Addresses are
// chosen per step because failed attempts stay counted in the shared throttle.
TEST(LoginPage, AgainstARealDirectory) {
  TestDirectory dir;
  ASSERT_EQ(dir.error(), "");
  ad::setLdapPort(dir.port());
  ConfigSandbox box;
  settings::AppConfig c = stored();
  c = stored();
  c.AdminDomainGroup = "SQL Admins";
  c.DirectoryDomains = {"localhost"};
  ASSERT_TRUE(c.Save());

  auto login = [](std::string user, std::string password, std::string remote,
                  Headers headers = {}) {
    ResponseWriter w;
    // Name and password go into the body as given, so callers must escape them:
    // uid%3Dann%40localhost stands for uid=ann@localhost.
    admin::loginPage(w,
                     post("/login", "userName=" + user + "&password=" + password + "&submit=login",
                          remote, std::move(headers)),
                     {});
    return w;
  };

  // An administrator: the cookie is set and opens saving to a remote caller.
  ResponseWriter ok = login("uid%3Dann%40localhost", "ann-Secret-1", "203.0.113.5:1");
  EXPECT_EQ(ok.status(), 302);
  EXPECT_EQ(ok.header().get("Location"), "/login");
  const std::string set = sessionCookie(ok);
  ASSERT_TRUE(set.starts_with("tolvane-session=")) << ok.body();
  EXPECT_TRUE(set.ends_with("; HttpOnly; SameSite=Lax"));
  // Keeps the name=value part, without attributes such as HttpOnly, for use as a Cookie header.
  const std::string cookie = set.substr(0, set.find(';'));
  // The fallback is the opposite of what is expected, here and in the checks below, so an error
  // from CanSave fails the test instead of passing as an answer.
  EXPECT_FALSE(settings::CanSave(get("/settings", "203.0.113.5:1")).value_or(true));
  EXPECT_TRUE(
      settings::CanSave(get("/settings", "203.0.113.5:1", {{"Cookie", cookie}})).value_or(false));

  ResponseWriter page;
  admin::loginPage(page, get("/login", "203.0.113.5:1", {{"Cookie", cookie}}), {});
  EXPECT_TRUE(contains(page.body(), "Current User: Ann Admin (uid=ann@localhost)")) << page.body();
  ResponseWriter settingsView;
  admin::settingsPage(settingsView, get("/settings", "203.0.113.5:1", {{"Cookie", cookie}}), {});
  EXPECT_TRUE(contains(settingsView.body(), "id=\"save\">Save")) << settingsView.body();

  struct Case {
    std::string name, user, password, text;
  } failures[] = {
      {"not in the group", "uid%3Dbob%40localhost", "bob-Secret-1",
       "User is NOT in group: SQL Admins"},
      {"wrong password", "uid%3Dann%40localhost", "wrong", "ad.userhasgroup: invalid credentials"},
      {"empty password", "uid%3Dann%40localhost", "", "ad.userhasgroup: invalid credentials"},
      {"no at-sign", "ann", "no-at-Secret", "ad.parsename: expected username@domain format"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    ResponseWriter w =
        login(c.user, c.password, "198.51.100." + std::to_string(&c - failures) + ":1");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(sessionCookie(w), "");
    EXPECT_TRUE(contains(w.body(), c.text)) << w.body();
    // The password reaches neither the page nor the event ring.
    if (c.password.empty()) continue;
    EXPECT_FALSE(contains(w.body(), c.password));
    for (const auto& e : GLOBAL_RINGLOG.NewestValues()) {
      EXPECT_FALSE(contains(e.Message, c.password));
    }
  }

  // Repeated failures from one address are refused without asking the
  // directory, even with the right password: five failures make a one-
  // second delay, and four more counted by the throttle a 16-second one.
  for (int i = 0; i < 5; ++i) {
    // Each guess uses a different account name, so it is the count for the address that reaches
    // the limit.
    login("uid%3Dx" + std::to_string(i) + "%40localhost", "guess", "192.0.2.50:1");
  }
  const auto now = admin::LoginThrottle::Clock::now();
  for (int i = 0; i < 4; ++i) {
    // The times reach up to 180 seconds past now, so the wait cannot run out before the next
    // login, even on a slow machine.
    admin::loginThrottle().admit({"address:192.0.2.50"}, now + std::chrono::seconds(60 * i));
  }
  ResponseWriter slowed = login("uid%3Dbob%40localhost", "bob-Secret-1", "192.0.2.50:1");
  EXPECT_TRUE(contains(slowed.body(), "too many failed logins: try again in ")) << slowed.body();
  // The same account from the neighbouring address gets as far as the group check, which shows
  // that the directory was asked this time.
  ResponseWriter other = login("uid%3Dbob%40localhost", "bob-Secret-1", "192.0.2.51:1");
  EXPECT_TRUE(contains(other.body(), "User is NOT in group: SQL Admins"));
  // Failures for an account count at one address: a stranger guessing
  // ann's password elsewhere does not lock her out.
  for (int i = 0; i < 9; ++i) {
    // Nine failures for one account, but each from a new address, so no key is counted more than
    // once.
    login("uid%3Dann%40localhost", "guess-" + std::to_string(i),
          "192.0.2." + std::to_string(60 + i) + ":1");
  }
  // This login sends no cookie, so the first session is not ended by it. Two sessions now exist,
  // one for each way of logging out below.
  ResponseWriter stillIn = login("uid%3Dann%40localhost", "ann-Secret-1", "203.0.113.5:1");
  EXPECT_EQ(stillIn.status(), 302) << stillIn.body();

  // A domain that is not configured is refused before the directory is asked.
  ResponseWriter foreign = login("mallory%40vm", "x", "198.51.100.40:1");
  EXPECT_TRUE(contains(foreign.body(), "the domain vm is not one of this server"))
      << foreign.body();

  // Logging out deletes the cookie and ends the session: a copy of the
  // cookie no longer saves. Through the form and through /logout.
  ResponseWriter out;
  admin::loginPage(out, post("/login", "submit=logout", "203.0.113.5:1", {{"Cookie", cookie}}), {});
  EXPECT_EQ(out.status(), 302);
  EXPECT_TRUE(sessionCookie(out).starts_with("tolvane-session=; Path=/; Expires="));
  // Sends the old cookie again, as a kept copy would be. Deleting it in the browser would not be
  // enough; the session has to be gone on the server.
  EXPECT_FALSE(
      settings::CanSave(get("/settings", "203.0.113.5:1", {{"Cookie", cookie}})).value_or(true));
  const std::string second = sessionCookie(stillIn);
  const std::string cookie2 = second.substr(0, second.find(';'));
  // Confirms that the second session still works after the first was ended, so the refusal after
  // /logout must come from that request.
  ASSERT_TRUE(
      settings::CanSave(get("/settings", "203.0.113.5:1", {{"Cookie", cookie2}})).value_or(false));
  ResponseWriter out2;
  admin::logoutPage(out2, get("/logout", "203.0.113.5:1", {{"Cookie", cookie2}}), {});
  EXPECT_EQ(out2.status(), 302);
  EXPECT_EQ(out2.header().get("Location"), "/login");
  EXPECT_TRUE(sessionCookie(out2).find("Max-Age=0") != std::string::npos);
  EXPECT_FALSE(
      settings::CanSave(get("/settings", "203.0.113.5:1", {{"Cookie", cookie2}})).value_or(true));

  // Without directory domains the page says how to set it up.
  c = stored();
  // The page reads the settings on each request, so clearing the domains in the file is enough to
  // bring up the setup text.
  c.DirectoryDomains.clear();
  ASSERT_TRUE(c.Save());
  ResponseWriter setUp;
  admin::loginPage(setUp, get("/login"), {});
  EXPECT_TRUE(contains(setUp.body(), "id=\"login-setup\">directory login is not set up"))
      << setUp.body();
}

}  // namespace
}  // namespace tolvane
