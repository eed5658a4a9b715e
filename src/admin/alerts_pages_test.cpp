// The alert pages over the route table: refused posts (caller who may not
// save, cross-site), settings saved with the secret kept out of pages and
// the file, and mutes added and removed.
#include "admin/alerts_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "admin/page_test_client.h"
#include "alert/alert.h"
#include "config/settings.h"
#include "config/test_support.h"
#include "web/webserver.h"

namespace tolvane {
namespace {
using testing::ConfigSandbox;

// Default sender of each request: under the "localhost" policy that SetUp loads, a post from here
// may save.
constexpr std::string_view kLocal = "127.0.0.1:40000";
constexpr std::string_view kRemote = "192.0.2.7:40000";  // not an address of this machine
// Made only of letters, digits and hyphens, so it reads the same in a form body, in JSON and in
// HTML, and the plain text searches below would find it in any of them.
const std::string kHookSecret = "Hook-S3cret-Value";

class AlertPagesTest : public ::testing::Test {
 protected:
  // The real state-change check has to be installed here, because the 403 cases depend on it.
  // Routes are added before SetUp builds the first router.
  static void SetUpTestSuite() {
    setStateChangeCheck(settings::checkStateChange);
    admin::registerAlertPages();
  }
  void SetUp() override {
    ASSERT_TRUE(settings::ReadConfig());  // "localhost" policy
    router_ = newRouter(box_.dir(), false);
  }
  using Answer = testing::PageAnswer;
  // Sends one request through the router. The defaults describe a local caller whose request
  // carries no origin, so a test names only what differs.
  Answer send(std::string method, std::string path, std::string body = "",
              std::string_view remote = kLocal, std::string origin = "") {
    return testing::sendToPages(*router_, seen_, std::move(method), std::move(path),
                                std::move(body), remote, origin);
  }
  // A complete settings form for the built-in rules.
  static std::string settingsForm(std::string extra) {
    std::string f = "action=save&enabled=1&evaluationSeconds=15&repeatMinutes=60";
    const auto rules = alert::defaultRules();
    // Field names carry the rule's position in defaultRules(), so the form grows with that list.
    // For i = 0 the loop adds rule-0-enabled=1, rule-0-severity=warning, rule-0-for=30 and two
    // more.
    for (size_t i = 0; i < rules.size(); i++)
      f += "&rule-" + std::to_string(i) + "-enabled=1&rule-" + std::to_string(i) +
           "-severity=warning&rule-" + std::to_string(i) + "-for=30&rule-" + std::to_string(i) +
           "-threshold=5&rule-" + std::to_string(i) + "-waitgroup=Lock";
    // No separator is added, so a non-empty extra has to begin with its own "&".
    return f + extra;
  }
  std::filesystem::path file() const { return box_.dir() / "config" / "alerts.json"; }
  static bool has(const std::string& body, std::string_view text) {
    return body.find(text) != std::string::npos;
  }
  ConfigSandbox box_;
  std::unique_ptr<Router> router_;
  std::vector<std::string> seen_;
};

// Each body is complete and valid, so a refusal can only be due to the caller or the origin. A
// caller who may not save gets the normal page with a message and status 200; a foreign origin
// gets 403.
TEST_F(AlertPagesTest, RefusedPostsChangeNothing) {
  struct Case {
    std::string path, body;
    std::string_view remote;
    std::string origin;
    int status;
    std::string text;
  };
  const std::string mute = "action=mute&target=tag:prod&until=2200-01-01T00:00";
  const std::vector<Case> cases = {
      {"/settings/alerts", settingsForm(""), kRemote, "", 200, "post but can"},
      {"/settings/alerts", settingsForm(""), kLocal, "http://evil.example", 403,
       "cross-site request refused"},
      {"/alerts", mute, kRemote, "", 200, "post but can"},
      {"/alerts", mute, kLocal, "http://evil.example", 403, "cross-site request refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " from " + std::string(c.remote) + " " + c.origin);
    auto a = send("POST", c.path, c.body, c.remote, c.origin);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(has(a.body, c.text)) << a.body;
  }
  // The file is absent until a first save, so finding none after the four posts shows that nothing
  // was written, not even defaults.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// The posts build on each other: the first stores a webhook with a secret, the second leaves the
// secret out and the third is refused. Their order matters, as later checks expect what the first
// one stored.
TEST_F(AlertPagesTest, SettingsKeepTheSecretOutOfPagesAndFile) {
  auto a = send("POST", "/settings/alerts",
                settingsForm("&hookEnabled=1&hookURL=http%3A%2F%2F127.0.0.1%3A9%2Fh&hookSecret=" +
                             kHookSecret));
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(has(a.body, "Alert settings saved")) << a.body;
  // Reads the raw file, since readConfig gives the secret back in plain form and could not show
  // how it is stored.
  std::stringstream stored;
  stored << std::ifstream(file()).rdbuf();
  EXPECT_FALSE(has(stored.str(), kHookSecret));
  auto cfg = alert::readConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Webhook.Secret, kHookSecret);
  EXPECT_EQ(cfg->Rules[0].For, std::chrono::seconds(30));
  EXPECT_EQ(cfg->RepeatInterval, std::chrono::minutes(60));

  // A blank secret field keeps the stored secret; no page shows it.
  a = send("POST", "/settings/alerts",
           settingsForm("&hookEnabled=1&hookURL=http%3A%2F%2F127.0.0.1%3A9%2Fh"));
  EXPECT_TRUE(has(a.body, "Alert settings saved"));
  EXPECT_EQ(alert::readConfig()->Webhook.Secret, kHookSecret);
  for (const char* page : {"/settings/alerts", "/alerts"}) {
    auto g = send("GET", page);
    EXPECT_EQ(g.status, 200) << page;
    EXPECT_FALSE(has(g.body, kHookSecret)) << page;
  }
  // An invalid form is refused with its reason and saves nothing.
  a = send("POST", "/settings/alerts", settingsForm("&hookEnabled=1&hookURL=ftp%3A%2F%2Fx"));
  EXPECT_TRUE(has(a.body, "webhook address must start with http")) << a.body;
  // Still the address of the earlier posts: the refused form was not stored in part either.
  EXPECT_EQ(alert::readConfig()->Webhook.URL, "http://127.0.0.1:9/h");
}

TEST_F(AlertPagesTest, MuteAndUnmute) {
  auto a =
      send("POST", "/alerts", "action=mute&target=tag:prod&until=2200-01-01T00:00&comment=night");
  // The posted time has neither seconds nor zone; it is taken as UTC and shown with seconds, so
  // 2200-01-01T00:00 becomes 2200-01-01 00:00:00.
  EXPECT_TRUE(has(a.body, "Muted until 2200-01-01 00:00:00 UTC")) << a.body;
  // The mute list's time under its "Until (UTC)" column, without a zone mark.
  EXPECT_TRUE(has(a.body, "<td>2200-01-01 00:00:00</td>")) << a.body;
  auto cfg = alert::readConfig();
  ASSERT_TRUE(cfg);
  // ASSERT stops the test here, because the next lines index the first element.
  ASSERT_EQ(cfg->Mutes.size(), 1u);
  EXPECT_EQ(cfg->Mutes[0].Tag, "prod");
  EXPECT_EQ(cfg->Mutes[0].Comment, "night");
  // In turn: a time already past, a server key that is not configured, and index 5 when the only
  // mute has index 0.
  for (const std::string bad :
       {"action=mute&target=tag:prod&until=2000-01-01T00:00",
        "action=mute&target=server:no-such-key&until=2200-01-01T00:00", "action=unmute&index=5"}) {
    SCOPED_TRACE(bad);
    a = send("POST", "/alerts", bad);
    EXPECT_TRUE(has(a.body, "bg-danger")) << a.body;
  }
  // A count of one shows that the bad posts neither added a mute nor removed the existing one.
  EXPECT_EQ(alert::readConfig()->Mutes.size(), 1u);
  a = send("POST", "/alerts", "action=unmute&index=0");
  EXPECT_TRUE(has(a.body, "Mute removed"));
  EXPECT_TRUE(alert::readConfig()->Mutes.empty());
}

}  // namespace
}  // namespace tolvane
