#pragma once
// A simulated SQL Server instance: a TDS 7.x server on 127.0.0.1 answering
// statements from a Registry over a Scenario, with faults on demand.
//
// Each instance has one accept thread and one thread per connection. Stopping
// (or destroying) the instance closes every connection and joins the threads.
// All public methods are thread-safe.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simsql/registry.h"
#include "simsql/scenario.h"
#include "util/error.h"
#include "util/time.h"

namespace tolvane::simsql {

struct InstanceConfig {
  uint16_t port = 0;  // 0: any free port (see Instance::port())
  std::string login = "sa";
  std::string password = "Simsql-Passw0rd";
  Identity identity;
  const Registry* registry = nullptr;  // nullptr: defaultRegistry()
};

class Instance {
 public:
  // Binds, listens and starts accepting before it returns.
  static Result<std::unique_ptr<Instance>> start(InstanceConfig config);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  uint16_t port() const;
  Scenario& scenario();
  void stop();

  // Handlers consulted before the registry (for tests).
  void addHandler(std::string_view statement, Handler handler);

  // Faults.
  // Down: the port refuses connections and open connections are closed.
  // Up again: listens on the same port.
  Status setDown(bool down);
  // Every statement whose fingerprint contains `match` (all when empty) takes
  // `delay` before answering; an ATTENTION (cancel) is still answered at once.
  void setDelay(Duration delay, std::string match = {});
  // Statements whose fingerprint contains `match` fail with this error.
  void failStatement(std::string match, int32_t number, std::string message);
  // Unresponsive (accept and never answer): connections are accepted and
  // read but never answered (a hung instance); clients run into their login
  // or query timeout.
  void setUnresponsive(bool on);
  // Frozen, as a stopped process (kill -STOP): nothing is accepted, read or
  // answered until `d` has passed (the kernel still completes connection
  // handshakes into the backlog); then everything queued is served. A zero
  // duration thaws at once.
  void freezeFor(Duration d);
  bool frozen() const;
  // Hang after login: the login is answered, every later request (a cancel
  // included) is read and never answered.
  void setHangAfterLogin(bool on);
  // Statements whose fingerprint contains `match` get half of their reply,
  // then the connection closes (a reply cut in the middle of a result).
  void cutReply(std::string match);
  // Delays, failing statements, cut replies, unresponsiveness, hang after
  // login and a freeze.
  void clearFaults();
  // New start time (counters start again); open connections are closed.
  void restart();
  void rename(std::string serverName);

  // Counters, for tests.
  int64_t connectionsAccepted() const;
  int64_t loginsSucceeded() const;
  int64_t statementsAnswered() const;
  // SQL batches and procedure calls: the client's round trips.
  int64_t requestsAnswered() const;
  // Client connections not yet closed.
  int64_t connectionsOpen() const;

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// N instances on consecutive ports (port 0: each on any free port). Instance
// i gets the server name "<serverName><i+1 as 3 digits>" and seed + i.
class Fleet {
 public:
  static Result<Fleet> start(InstanceConfig base, int count);
  // One instance per identity (see fleetIdentities, readFleetScenarioFile).
  static Result<Fleet> start(InstanceConfig base, std::vector<Identity> identities);
  std::vector<std::unique_ptr<Instance>>& instances() { return instances_; }
  void stop();

 private:
  std::vector<std::unique_ptr<Instance>> instances_;
};

}  // namespace tolvane::simsql
