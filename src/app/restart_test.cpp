// A restart with warm cache files against the real thing: the tolvane
// executable polls a small simulated fleet pinned by a scenario (an
// availability group whose backups one replica takes, an instance whose
// file-stats view refuses the login), with a webhook target on a loopback
// listener of the test. Across a stop and a start no backup alert may show
// up that the backups do not back, on /metrics or at the webhook; the
// instance with the failing view keeps its databases, backups and error
// line.
//
// Everything runs on loopback ports chosen at run time, in a temp folder of
// its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alert/alert.h"
#include "app/test_support.h"
#include "simsql/instance.h"
#include "simsql/scenario.h"
#include "simsql/testing.h"

namespace tolvane::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// SQLA and SQLB are replicas of AG01, whose Orders database SQLB backs up;
// SQLC's file-stats view fails. Every database is backed up in time.
constexpr const char* kScenario = R"({
  "productVersion": "15.0.4153.1",
  "availabilityGroups": [
    {"name": "AG01", "id": "0a0a0a0a-1111-2222-3333-444444444444", "primary": "SQLA",
     "health": "HEALTHY", "replicas": [{"server": "SQLA"}, {"server": "SQLB"}]}
  ],
  "instances": [
    {"serverName": "SQLA",
     "databases": [{"id": 1, "name": "master", "recovery": "SIMPLE"},
                   {"id": 6, "name": "Orders", "group": "AG01"}],
     "backups": [{"database": "master", "type": "D", "ageMinutes": 60}]},
    {"serverName": "SQLB",
     "databases": [{"id": 1, "name": "master", "recovery": "SIMPLE"},
                   {"id": 6, "name": "Orders", "group": "AG01"}],
     "backups": [{"database": "master", "type": "D", "ageMinutes": 60},
                 {"database": "Orders", "type": "D", "ageMinutes": 120},
                 {"database": "Orders", "type": "L", "ageMinutes": 5}]},
    {"serverName": "SQLC", "activity": {"fail": ["fileStats"]},
     "databases": [{"id": 1, "name": "master", "recovery": "SIMPLE"},
                   {"id": 5, "name": "Sales", "recovery": "SIMPLE"}],
     "backups": [{"database": "master", "type": "D", "ageMinutes": 60},
                 {"database": "Sales", "type": "D", "ageMinutes": 30}]}
  ]
})";

// Full-backup ages of the six databases and log-backup ages of the two
// Orders, whose backups, taken on SQLB, count on SQLA too.
constexpr int kBackupAges = 8;

using testing::eventually;
using testing::freePort;
using testing::httpAnswer;
using testing::slurp;
using testing::spawn;
using testing::stop;

// The body of a plain HTTP/1.0 GET on loopback, or "" unless it answers 200.
std::string httpGet(int port, const std::string& target) {
  return testing::bodyIf200(httpAnswer(port, target));
}

// The webhook's receiver: a one-request-per-connection HTTP listener on
// loopback that keeps every body and answers 200.
class WebhookSink {
 public:
  WebhookSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("WebhookSink: bind/listen failed");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WebhookSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  // The alerts of every body received: "rule status object".
  std::vector<std::string> alerts() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& b : bodies_) {
      const Json j = Json::parse(b, nullptr, false);
      if (!j.is_object()) continue;
      for (const auto& a : j.value("alerts", Json::array()))
        out.push_back(a.value("rule", "") + " " + a.value("status", "") + " " +
                      a.value("object", ""));
    }
    return out;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t want = std::string::npos;
      ssize_t n;
      while ((want == std::string::npos || in.size() < want) &&
             (n = ::read(c, buf, sizeof buf)) > 0) {
        in.append(buf, static_cast<size_t>(n));
        const size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          const std::string head = in.substr(0, end);
          const auto p = head.find("Content-Length:");
          want = end + 4 + (p == std::string::npos ? 0 : std::stoul(head.substr(p + 15)));
        }
      }
      if (const size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
        std::lock_guard lock(mu_);
        bodies_.push_back(in.substr(end + 4));
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

// What one scrape of /metrics says, by instance name.
struct Scrape {
  bool ok = false;
  std::map<std::string, std::string> keyOf;  // instance name -> map key
  std::map<std::string, int> backupsPolled;
  std::map<std::string, int> polls;
  int backupAlerts = 0;  // series at 1
  int backupAges = 0;    // series present
};

// The value of a sample line and the value of one of its labels.
std::string labelOf(const std::string& line, const std::string& name) {
  const std::string key = name + "=\"";
  const size_t p = line.find(key);
  if (p == std::string::npos) return {};
  const size_t b = p + key.size();
  return line.substr(b, line.find('"', b) - b);
}

Scrape scrape(int port) {
  Scrape s;
  const std::string body = httpGet(port, "/metrics");
  if (body.empty()) return s;
  s.ok = true;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string name = line.substr(0, line.find('{'));
    const std::string instance = labelOf(line, "instance_name");
    const int value = std::atoi(line.substr(line.rfind(' ') + 1).c_str());
    if (name == "tolvane_server_backups_polled") {
      s.backupsPolled[instance] = value;
      s.keyOf[instance] = labelOf(line, "server");
    } else if (name == "tolvane_server_polls_total") {
      s.polls[instance] = value;
    } else if (name == "tolvane_database_backup_alert") {
      s.backupAlerts += value;
    } else if (name == "tolvane_database_backup_age_seconds") {
      ++s.backupAges;
    }
  }
  return s;
}

bool allPolled(const Scrape& s) {
  if (s.backupsPolled.size() != 3) return false;
  for (const auto& [name, v] : s.backupsPolled)
    if (v != 1) return false;
  return true;
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TOLVANE_BINARY_DIR");
    ASSERT_NE(build, nullptr) << "TOLVANE_BINARY_DIR is not set";
    const fs::path binary = fs::path(build) / "src/app/tolvane";
    ASSERT_TRUE(fs::exists(binary)) << binary;
    dir_ = fs::temp_directory_path() / ("tolvane_restart_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    std::error_code ec;
    fs::create_hard_link(binary, dir_ / "tolvane", ec);
    if (ec) fs::copy_file(binary, dir_ / "tolvane");

    ASSERT_TRUE(simsql::testing::useFreeTds());
    std::ofstream(dir_ / "scenario.json") << kScenario;
    std::string login = "monitor", password = "Restart-Test-Passw0rd";
    auto ids = simsql::readFleetScenarioFile((dir_ / "scenario.json").string(), 3, login, password);
    ASSERT_TRUE(ids) << ids.error().text();
    simsql::InstanceConfig cfg;
    cfg.login = login;
    cfg.password = password;
    auto fleet = simsql::Fleet::start(cfg, std::move(*ids));
    ASSERT_TRUE(fleet) << fleet.error().text();
    fleet_ = std::make_unique<simsql::Fleet>(std::move(*fleet));
    std::ofstream servers(dir_ / "servers.txt");
    for (const auto& i : fleet_->instances())
      servers << '"' << simsql::testing::connectionString(i->port(), login, password) << "\"\n";
    servers.close();

    port_ = freePort();
    ASSERT_NE(port_, 0);
    std::ofstream(dir_ / "config/settings.json") << "{\"port\": " << port_ << "}";
    alert::Config alerts = alert::defaultConfig();
    alerts.EvaluationInterval = 1s;
    alerts.Webhook = {true, sink_.url(), ""};
    std::ofstream(dir_ / "config/alerts.json") << alert::configToJson(alerts);
  }

  void TearDown() override {
    stop(tolvane_);
    if (fleet_) fleet_->stop();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  std::string logs() const { return "--- tolvane\n" + slurp(dir_ / "tolvane.out"); }

  // Starts the program and waits for its site. A port that another test
  // took between freePort and the program's listen (the program then ends
  // at once: "bind: Address already in use") is given up for a new one.
  void startTolvane() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t logged = slurp(dir_ / "tolvane.out").size();
      tolvane_ = spawn({(dir_ / "tolvane").string()}, dir_, "tolvane");
      bool ended = false;
      const bool answers = eventually(60s, [&] {
        ended = ::waitpid(tolvane_, nullptr, WNOHANG) == tolvane_;
        return ended || !httpGet(port_, "/metrics").empty();
      });
      if (answers && !ended) return;
      if (ended) tolvane_ = -1;
      if (slurp(dir_ / "tolvane.out").find("Address already in use", logged) == std::string::npos)
        return;  // another failure: the test's own checks report it with the log
      stop(tolvane_);
      port_ = freePort();
      const fs::path settings = dir_ / "config/settings.json";
      Json cfg = Json::parse(slurp(settings), nullptr, false);
      if (!cfg.is_object()) cfg = Json::object();
      cfg["port"] = port_;
      std::ofstream(settings, std::ios::trunc) << cfg.dump();
    }
  }

  // Scrapes until every instance's backups are read, every backup age is
  // shown (SQLA shows Orders' once its database list is read after SQLB's
  // backups) and two more polls of each have ended; every scrape's count of
  // backup alerts goes to `counts`.
  Scrape settle(std::vector<int>& counts) {
    Scrape first, last;
    eventually(120s, [&] {
      last = scrape(port_);
      if (!last.ok) return false;
      counts.push_back(last.backupAlerts);
      if (!allPolled(last) || last.backupAges != kBackupAges) return false;
      if (first.polls.empty()) first = last;
      for (const auto& [name, n] : first.polls)
        if (last.polls[name] < n + 2) return false;
      return true;
    });
    return last;
  }

  fs::path dir_;
  WebhookSink sink_;
  std::unique_ptr<simsql::Fleet> fleet_;
  int port_ = 0;
  pid_t tolvane_ = -1;
};

TEST_F(RestartTest, WarmRestartRaisesNoBackupAlertAndAFailingViewHidesNothing) {
  startTolvane();
  std::vector<int> counts;
  const Scrape before = settle(counts);
  ASSERT_TRUE(allPolled(before)) << logs();
  ASSERT_EQ(before.backupAges, kBackupAges) << logs();
  EXPECT_EQ(before.backupAlerts, 0) << "every database is backed up in time";
  for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], 0) << "cold start, scrape " << i;

  // SQLC: its databases and backups are there, and its error line names the
  // failing step at every look across its quick polls.
  const std::string key = before.keyOf.at("SQLC");
  int looks = 0;
  const int until = before.polls.at("SQLC") + 2;
  ASSERT_TRUE(eventually(60s, [&] {
    const Json j = Json::parse(httpGet(port_, "/server/" + key + "/json"), nullptr, false);
    if (!j.is_object()) return false;
    ++looks;
    EXPECT_NE(j.value("last_poll_error", "").find("getDiskIO"), std::string::npos) << j.dump();
    const Json dbs = j.value("databases", Json::object());
    EXPECT_EQ(dbs.size(), 2u);
    for (const auto& [name, d] : dbs.items())
      EXPECT_FALSE(d.value("last_backup", "").starts_with("0001")) << name;
    return scrape(port_).polls["SQLC"] >= until;
  })) << logs();
  EXPECT_GE(looks, 1);

  stop(tolvane_);
  ASSERT_TRUE(fs::exists(dir_ / "cache")) << logs();
  const size_t sentBefore = sink_.alerts().size();

  startTolvane();
  counts.clear();
  const Scrape after = settle(counts);
  ASSERT_TRUE(allPolled(after)) << logs();
  ASSERT_FALSE(counts.empty());
  for (size_t i = 0; i < counts.size(); ++i)
    EXPECT_EQ(counts[i], before.backupAlerts) << "warm restart, scrape " << i;
  EXPECT_EQ(after.backupAges, kBackupAges);

  const auto sent = sink_.alerts();
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_FALSE(sent[i].starts_with("backup_overdue "))
        << sent[i] << (i < sentBefore ? " (before the restart)" : " (after the restart)");
}

}  // namespace
}  // namespace tolvane::app
