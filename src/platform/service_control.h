#pragma once
// The service host seam: how the process learns whether it runs under a
// service manager, receives its control requests and reports its state.
//
// Linux form: systemd marks the processes it starts with INVOCATION_ID (and
// NOTIFY_SOCKET for Type=notify); the entry point decides the mode from that,
// the command and whether standard input is a terminal. Control requests arrive as signals
// (SIGTERM, SIGINT, SIGHUP → Stop; SIGUSR1 → Pause; SIGUSR2 → Continue) and are read by one thread
// with sigtimedwait, so the signals must be blocked in every thread (blockControlSignals before any
// thread starts). State reports go to systemd through sd_notify (a no-op outside systemd). The
// console runner turns every control signal into Stop and ignores the state reports.
//
// RequestChannel is thread-safe; the runners are called once per process.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tolvane::platform::svc {

// Control requests and states, numbered as the service manager numbers them.
enum class Cmd : uint32_t { Stop = 1, Pause = 2, Continue = 3, Interrogate = 4, Shutdown = 5 };
enum class State : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};
// Accepted-controls bits.
inline constexpr uint32_t AcceptStop = 1;
inline constexpr uint32_t AcceptPauseAndContinue = 2;
inline constexpr uint32_t AcceptShutdown = 4;

struct ServiceStatus {
  State state = State::Stopped;
  uint32_t accepts = 0;
};

struct ChangeRequest {
  Cmd cmd = Cmd::Interrogate;
  ServiceStatus currentStatus;
};

// A closable blocking queue of control requests.
class RequestChannel {
 public:
  void push(ChangeRequest r);
  // Waits for the next request; nullopt once the channel is closed and empty.
  std::optional<ChangeRequest> pop();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> queue_;
  bool closed_ = false;
};

using StatusReporter = std::function<void(const ServiceStatus&)>;

// The service body: answers requests until it decides to stop, reporting
// its states. Returns (service-specific exit code flag, exit code).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                            RequestChannel& requests,
                                            const StatusReporter& changes) = 0;
};

// Whether the process runs in an interactive session (a console).
Result<bool> isInteractive();

// Whether systemd started the process (INVOCATION_ID or NOTIFY_SOCKET set).
bool startedByServiceManager();

// Blocks the control signals in the calling thread and every thread it
// starts afterwards. Call first thing in main.
void blockControlSignals();

// Runs the handler as the service: control signals become requests, state
// reports go to the service manager. Returns when the handler returns.
Status Run(const std::string& name, Handler& handler);
// Runs the handler in the console: every control signal becomes Stop.
Status RunConsole(const std::string& name, Handler& handler);

// The request a signal stands for; nullopt for other signals.
std::optional<Cmd> serviceRequestForSignal(int sig);
std::optional<Cmd> consoleRequestForSignal(int sig);

// The sd_notify text for a state report ("READY=1\nSTATUS=running", ...);
// empty when the state is not reported.
std::string notifyText(const ServiceStatus& s, bool firstRunning);

}  // namespace tolvane::platform::svc
