// simsql: simulated SQL Server instances on 127.0.0.1 for the demo and benchmarks.
//   simsql --port PORT [--count N] [--login NAME --password SECRET] [--scenario FILE]
// The password may instead come from the environment variable SIMSQL_PASSWORD,
// which keeps it off the command line (where every local user can read it).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "simsql/instance.h"

using namespace tolvane;
using namespace tolvane::simsql;

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: simsql --port PORT [--count N] [--login NAME --password SECRET] "
               "[--scenario FILE]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  InstanceConfig cfg;
  int count = 1;
  long port = -1;
  std::string scenario, login, password;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--port") {
      port = std::strtol(v.c_str(), nullptr, 10);
    } else if (a == "--count") {
      count = std::atoi(v.c_str());
    } else if (a == "--login") {
      login = v;
    } else if (a == "--password") {
      password = v;
    } else if (a == "--scenario") {
      scenario = v;
    } else {
      return usage();
    }
  }
  if (port < 0 || port > 65535 || count < 1 || port + count - 1 > 65535) return usage();
  std::vector<Identity> identities;
  if (!scenario.empty()) {
    auto ids = readFleetScenarioFile(scenario, count, cfg.login, cfg.password);
    if (!ids) {
      std::fprintf(stderr, "simsql: %s\n", ids.error().text().c_str());
      return 1;
    }
    identities = std::move(*ids);
  } else {
    identities = fleetIdentities(cfg.identity, count);
  }
  if (!login.empty()) cfg.login = login;
  if (password.empty()) {
    if (const char* env = std::getenv("SIMSQL_PASSWORD"); env && *env) password = env;
  }
  if (!password.empty()) cfg.password = password;
  cfg.port = static_cast<uint16_t>(port);

  // Block the stop signals before any thread starts; wait for them below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto fleet = Fleet::start(cfg, std::move(identities));
  if (!fleet) {
    std::fprintf(stderr, "simsql: %s\n", fleet.error().text().c_str());
    return 1;
  }
  for (auto& inst : fleet->instances()) std::printf("listening 127.0.0.1:%u\n", inst->port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  fleet->stop();
  return 0;
}
