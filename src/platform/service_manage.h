#pragma once
// Installation and control of the service (install, remove, start, and the
// stop/pause/continue controls with a wait for the wanted state).
//
// Linux form: the service is the systemd unit "<lower-cased name>.service".
// `install` writes the unit file (Type=notify, sandboxed, manual start:
// installed, not enabled) to /etc/systemd/system; the other operations go
// through the manager's D-Bus API. Stop is StopUnit; pause and continue are
// SIGUSR1 and SIGUSR2 sent to the main process through KillUnit. The state
// of the unit is its ActiveState, with "paused" or "running" taken from the
// STATUS= text the service reports through sd_notify.
//
// The operations talk to the manager through the ServiceManager interface,
// one connection per operation, so that their logic is tested against a
// fake; connectSystemd is the real backend (sd-bus).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_control.h"
#include "util/error.h"

namespace tolvane::platform::svc {

// What the manager reports about a unit.
struct UnitStatus {
  std::string activeState;  // "active", "inactive", "activating", ...
  std::string statusText;   // the last STATUS= the service sent
};
// The service state a unit status stands for.
State stateOf(const UnitStatus& s);

// One open connection to the service manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Whether the manager knows the unit or its file exists.
  virtual Result<bool> unitExists(const std::string& unit) = 0;
  // Writes the unit file and makes the manager read it.
  virtual Status createUnit(const std::string& unit, const std::string& text) = 0;
  // Deletes the unit file written by createUnit and makes the manager forget it.
  virtual Status deleteUnit(const std::string& unit) = 0;
  virtual Status startUnit(const std::string& unit) = 0;
  virtual Status stopUnit(const std::string& unit) = 0;
  // Sends the signal to the unit's main process.
  virtual Status killUnit(const std::string& unit, int signal) = 0;
  virtual Result<UnitStatus> status(const std::string& unit) = 0;
};

using Connector = std::function<Result<std::unique_ptr<ServiceManager>>()>;

// systemd on the system bus; unit files go to unitDir.
Result<std::unique_ptr<ServiceManager>> connectSystemd(
    const std::filesystem::path& unitDir = "/etc/systemd/system");

// systemd's API on a connected peer socket (no bus daemon between); the
// connection owns fd. Tests serve the API on the other end.
Result<std::unique_ptr<ServiceManager>> connectSystemdPeer(int fd,
                                                           const std::filesystem::path& unitDir);

// What the unit file says.
struct UnitOptions {
  std::filesystem::path exe;  // absolute
  std::string description;
  std::vector<std::string> args;  // after the executable
  std::string user;               // empty: the manager's default (root)
  // Writable besides the executable's folder (the protected-data key's folder).
  std::vector<std::filesystem::path> writable;
};
// The unit file text; fails for a path a unit file cannot carry (control
// characters, not absolute).
Result<std::string> unitText(const UnitOptions& o);
// One word of a command line in a unit file: quoted, with backslash, quote
// and "%" escaped, and "$" too in an argument (the manager expands variables
// in the arguments, not in the program path). A program path with quotes or
// backslashes is refused: systemd does not run one.
Result<std::string> quoteExecWord(std::string_view word, bool argument);

// The unit name for a service name: "Tolvane" -> "tolvane.service".
std::string unitName(std::string_view name);

// Time for the wait of controlService.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
Clock realClock();

// Everything the operations need from outside; the defaults are the real ones.
struct ServiceEnv {
  Connector connect = [] { return connectSystemd(); };
  Clock clock = realClock();
  std::chrono::milliseconds deadline{10'000};
  std::chrono::milliseconds interval{300};
  // The running program file.
  std::function<Result<std::filesystem::path>()> exe;
  // The protected-data key's folder of the account the service runs as;
  // install creates it so that it can be writable in the unit.
  std::function<Result<std::filesystem::path>()> keyDir;
  ServiceEnv();
};

Status installService(std::string_view name, std::string_view desc, const ServiceEnv& env = {});
Status removeService(std::string_view name, const ServiceEnv& env = {});
Status startService(std::string_view name, const ServiceEnv& env = {});
Status controlService(std::string_view name, Cmd control, State wanted, const ServiceEnv& env = {});

}  // namespace tolvane::platform::svc
