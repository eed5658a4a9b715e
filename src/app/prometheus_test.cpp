// The metrics endpoint against the real thing: the tolvane executable polls
// a small simulated fleet, Debian's prometheus scrapes it every second, and
// its query API must show one up series per instance and the wait groups;
// promtool must find nothing to criticise in a captured answer.
//
// Everything runs on loopback ports chosen at run time, in a temp folder of
// its own, so that runs in parallel never meet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/test_support.h"
#include "simsql/instance.h"
#include "simsql/testing.h"

namespace tolvane::app {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFleet = 3;

using testing::eventually;
using testing::freePort;
using testing::httpAnswer;
using testing::slurp;
using testing::spawn;
using testing::stop;

// The body of a plain HTTP/1.0 GET on loopback, or "" when nothing answers
// with 200.
std::string httpGet(int port, const std::string& target) {
  return testing::bodyIf200(httpAnswer(port, target));
}

std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("TOLVANE_BINARY_DIR");
    ASSERT_NE(build, nullptr) << "TOLVANE_BINARY_DIR is not set";
    const fs::path binary = fs::path(build) / "src/app/tolvane";
    ASSERT_TRUE(fs::exists(binary)) << binary;
    for (const char* tool : {"/usr/bin/prometheus", "/usr/bin/promtool"}) {
      ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/install-deps";
    }
    dir_ = fs::temp_directory_path() / ("tolvane_prom_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "config");
    std::error_code ec;
    fs::create_hard_link(binary, dir_ / "tolvane", ec);
    if (ec) fs::copy_file(binary, dir_ / "tolvane");

    // The fleet, reached by the child through the same private ODBC set-up.
    ASSERT_TRUE(simsql::testing::useFreeTds());
    simsql::InstanceConfig cfg;
    cfg.login = "monitor";
    cfg.password = "Prom-Test-Passw0rd";
    auto fleet = simsql::Fleet::start(cfg, kFleet);
    ASSERT_TRUE(fleet) << fleet.error().text();
    fleet_ = std::make_unique<simsql::Fleet>(std::move(*fleet));
    std::ofstream servers(dir_ / "servers.txt");
    for (const auto& i : fleet_->instances()) {
      servers << '"' << simsql::testing::connectionString(i->port(), cfg.login, cfg.password)
              << "\"\n";
    }
    servers.close();

    tolvanePort_ = freePort();
    promPort_ = freePort();
    ASSERT_NE(tolvanePort_, 0);
    ASSERT_NE(promPort_, 0);
    std::ofstream(dir_ / "config/settings.json") << "{\"port\": " << tolvanePort_ << "}";
    std::ofstream(dir_ / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        << "scrape_configs:\n  - job_name: tolvane\n    static_configs:\n"
        << "      - targets: ['127.0.0.1:" << tolvanePort_ << "']\n";
  }

  void TearDown() override {
    stop(prometheus_);
    stop(tolvane_);
    if (fleet_) fleet_->stop();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // The result vector of an instant query, or an empty array.
  nlohmann::json query(const std::string& promql) {
    const std::string body = httpGet(promPort_, "/api/v1/query?query=" + urlEncode(promql));
    if (body.empty()) return nlohmann::json::array();
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || j.value("status", "") != "success") return nlohmann::json::array();
    return j["data"]["result"];
  }

  std::string logs() const {
    return "--- tolvane\n" + slurp(dir_ / "tolvane.out") + "--- prometheus\n" +
           slurp(dir_ / "prometheus.out");
  }

  fs::path dir_;
  std::unique_ptr<simsql::Fleet> fleet_;
  int tolvanePort_ = 0, promPort_ = 0;
  pid_t tolvane_ = -1, prometheus_ = -1;
};

TEST_F(PrometheusTest, PrometheusScrapesTheFleetAndPromtoolAcceptsTheAnswer) {
  tolvane_ = spawn({(dir_ / "tolvane").string()}, dir_, "tolvane");
  prometheus_ =
      spawn({"/usr/bin/prometheus", "--config.file=" + (dir_ / "prometheus.yml").string(),
             "--storage.tsdb.path=" + (dir_ / "data").string(),
             "--web.listen-address=127.0.0.1:" + std::to_string(promPort_), "--log.level=warn"},
            dir_, "prometheus");

  // Every simulated instance up, as Prometheus stored it.
  nlohmann::json up;
  ASSERT_TRUE(eventually(120s,
                         [&] {
                           up = query("tolvane_server_up == 1");
                           return up.size() == kFleet;
                         }))
      << up.dump() << "\n"
      << logs();
  std::set<std::string> keys, names;
  for (const auto& s : up) {
    EXPECT_EQ(s["value"][1], "1");
    EXPECT_EQ(s["metric"]["job"], "tolvane");
    keys.insert(s["metric"].value("server", ""));
    names.insert(s["metric"].value("instance_name", ""));
  }
  EXPECT_EQ(keys.size(), size_t{kFleet});
  EXPECT_EQ(names.size(), size_t{kFleet});
  EXPECT_FALSE(names.contains(""));

  // Two scrapes of the monitor's own request counter make a rate.
  nlohmann::json rate;
  ASSERT_TRUE(eventually(60s, [&] {
    rate = query("rate(tolvane_http_requests_total{class=\"metrics\",code=\"200\"}[10s])");
    return rate.size() == 1 && std::stod(rate[0]["value"][1].get<std::string>()) > 0;
  })) << rate.dump();

  // Wait groups need two wait snapshots of a server, one big poll apart
  // (about a minute).
  nlohmann::json waits;
  ASSERT_TRUE(eventually(150s, [&] {
    waits = query("sum by (server) (tolvane_server_wait_seconds_per_second) > 0");
    return !waits.empty();
  })) << logs();
  for (const auto& s : waits) EXPECT_TRUE(keys.contains(s["metric"].value("server", "")));

  // The databases every instance reported, and their sizes.
  nlohmann::json dbs;
  ASSERT_TRUE(eventually(30s, [&] {
    dbs = query("count by (server) (tolvane_database_data_size_bytes > 0)");
    return dbs.size() == kFleet;
  })) << dbs.dump();

  // promtool's lint on a full answer.
  const std::string body = httpGet(tolvanePort_, "/metrics");
  ASSERT_FALSE(body.empty());
  std::ofstream(dir_ / "scrape.txt") << body;
  const std::string cmd = "/usr/bin/promtool check metrics < '" + (dir_ / "scrape.txt").string() +
                          "' > '" + (dir_ / "promtool.out").string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << slurp(dir_ / "promtool.out");
  EXPECT_EQ(slurp(dir_ / "promtool.out"), "");
}

}  // namespace
}  // namespace tolvane::app
