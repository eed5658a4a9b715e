// Set-up for the fleet benchmarks (bench/fleet_scale.sh, bench/compare_exporter.sh).
//
//   bench_fleet_setup monitor DIR WEB_PORT POLL_WORKERS < ports
//     Writes DIR/config/settings.json (web port on WEB_PORT, the given poll
//     workers) and DIR/config/connections.json with one server per port
//     read from standard input ("127.0.0.1,PORT"), all logging in with one
//     stored credential (login sa, password from SIMSQL_PASSWORD or simsql's
//     default). One read and one save, however many servers.
//
//   bench_fleet_setup exporter PROBE_PORT < ports
//     Prints a configuration for Debian's prometheus-sql-exporter that runs
//     the monitor's own poll statements on the monitor's cadence against
//     every port: the statements of every poll each 10 s, those of the big
//     poll each minute, the backup statements each 5 minutes. Each statement
//     is run once against the simulated instance on PROBE_PORT to name its
//     numeric columns (values) and text columns (labels); a column whose
//     name the exporter refuses as a label (repeated, invalid, or one of its
//     own: driver, host, database, user, sql_job, col) is read but not named.
//     Statements with parameters are left out (the exporter cannot bind them).
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "collect/backup/statements.h"
#include "collect/databases/statements.h"
#include "collect/diskio/diskio.h"
#include "collect/hadr/statements.h"
#include "collect/poll/statements.h"
#include "config/connections.h"
#include "config/settings.h"
#include "config/uuid.h"
#include "db/db.h"
#include "simsql/testing.h"
#include "util/paths.h"

using namespace tolvane;

namespace {

std::string password() {
  const char* p = std::getenv("SIMSQL_PASSWORD");
  return p && *p ? p : "Simsql-Passw0rd";
}

std::vector<int> readPorts() {
  std::vector<int> ports;
  int p = 0;
  while (std::cin >> p) ports.push_back(p);
  return ports;
}

int monitor(const std::filesystem::path& dir, int webPort, int workers) {
  std::filesystem::create_directories(dir / "config");
  setExeDirForTest(dir);
  settings::AppConfig cfg = settings::newAppConfig();
  cfg.Port = webPort;
  cfg.PollWorkers = workers;
  if (auto st = cfg.Save(); !st) {
    std::fprintf(stderr, "settings: %s\n", st.error().text().c_str());
    return 1;
  }
  auto cred = settings::AddSQLCredential("bench", "sa", password());
  if (!cred) {
    std::fprintf(stderr, "credential: %s\n", cred.error().text().c_str());
    return 1;
  }
  auto c = settings::ReadConnections();
  if (!c) {
    std::fprintf(stderr, "connections: %s\n", c.error().text().c_str());
    return 1;
  }
  for (int port : readPorts()) {
    settings::SQLServer s;
    s.ServerKey = settings::newUUID();
    s.FQDN = "127.0.0.1," + std::to_string(port);
    s.FriendlyName = "sim " + std::to_string(port);
    s.CredentialKey = *cred;
    s.Tags = {"bench"};
    c->SQLServers[s.ServerKey] = s;
  }
  if (auto st = c->Save(); !st) {
    std::fprintf(stderr, "connections: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

// A YAML single-quoted scalar.
std::string yamlQuoted(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'')
      out += "''";
    else
      out += ch;
  }
  return out + "'";
}

// A name the metrics format accepts as a label name, not one of its own
// (those begin with two underscores).
bool validLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__") || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '_';
  });
}

int exporter(int probePort) {
  spdlog::set_level(spdlog::level::off);
  if (!simsql::testing::useFreeTds()) return 1;
  auto db = db::DB::open(
      simsql::testing::connectionString(static_cast<uint16_t>(probePort), "sa", password()));
  if (!db) return 1;
  struct Job {
    const char* name;
    const char* interval;
    std::vector<const char*> statements;
  };
  const std::vector<Job> jobs = {
      {"every_poll", "10s", {poll::kNameQuery, poll::kServerInfoQuery, hadr::kGroupsQuery}},
      {"big_poll",
       "60s",
       {poll::kMemoryPhysical, poll::kMemoryUsed, poll::kMemoryMax, poll::kCpuQuery,
        poll::kSqlPerSecondQuery, poll::kBytesReadQuery, poll::kBytesWrittenQuery, poll::kPleQuery,
        poll::kWaitsQuery, diskio::kFileStatsQuery, databases::kDatabasesQuery11,
        databases::kSnapshotsQuery, poll::kInstallDateQuery}},
      {"backups", "300s", {backup::kRowCountQuery, backup::kNewestQuery11}},
  };
  const std::vector<int> ports = readPorts();
  std::printf("---\njobs:\n");
  int n = 0;
  for (const Job& job : jobs) {
    std::printf("- name: %s\n  interval: '%s'\n  connections:\n", job.name, job.interval);
    for (int p : ports)
      std::printf("  - %s\n", yamlQuoted("sqlserver://sa:" + password() +
                                         "@127.0.0.1:" + std::to_string(p) + "?encrypt=disable")
                                  .c_str());
    std::printf("  queries:\n");
    for (const char* sql : job.statements) {
      auto rows = (*db)->query(sql);
      if (!rows || rows->empty()) {
        std::fprintf(stderr, "exporter: statement %d left out: %s\n", n,
                     rows ? "no rows" : rows.error().text().c_str());
        continue;
      }
      std::vector<std::string> values, labels;
      // The exporter adds labels of its own (driver, host, database, user,
      // sql_job, and col for the value's column) and refuses a metric whose
      // label names repeat or are not valid label names: such a column is
      // left unnamed here (the statement still returns it and the exporter
      // still reads it; it just does not become a label). A single unnamed
      // numeric column (a COUNT(*)) is a value under the empty name, so that
      // every job yields metrics: a job that yields none is retried at once
      // with a back-off, which would run its statements far more often than
      // the monitor does. Date and bit columns are read but not named (the
      // exporter takes only numbers as values).
      std::set<std::string> used = {"driver", "host", "database", "user", "col", "sql_job"};
      bool unnamedUsed = false;
      const db::Row& row = (*rows)[0];
      for (size_t i = 0; i < row.size(); ++i) {
        const std::string& name = rows->columns[i];
        const db::Value& v = row.value(i);
        if (name.empty() && !unnamedUsed &&
            (std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v))) {
          unnamedUsed = true;
          values.push_back(name);
          continue;
        }
        if (!validLabelName(name) || !used.insert(name).second) {
          if (!name.empty())
            std::fprintf(stderr, "exporter: statement %d: column %s not named\n", n, name.c_str());
          continue;
        }
        if (std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v))
          values.push_back(name);
        else if (std::holds_alternative<std::string>(v))
          labels.push_back(name);
      }
      std::printf("  - name: q%d\n    help: 'statement %d'\n", n, n);
      if (!labels.empty()) {
        std::printf("    labels:\n");
        for (auto& l : labels) std::printf("    - %s\n", yamlQuoted(l).c_str());
      }
      std::printf("    values:\n");
      for (auto& v : values) std::printf("    - %s\n", yamlQuoted(v).c_str());
      std::printf("    query: %s\n", yamlQuoted(sql).c_str());
      ++n;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "monitor" && argc == 5)
    return monitor(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "exporter" && argc == 3) return exporter(std::atoi(argv[2]));
  std::fprintf(stderr,
               "usage: bench_fleet_setup monitor DIR WEB_PORT POLL_WORKERS < ports\n"
               "       bench_fleet_setup exporter PROBE_PORT < ports\n");
  return 2;
}
