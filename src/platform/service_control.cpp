/*
 * Runs a service handler and feeds it control requests made from signals. Run and RunConsole share
 * runWith and differ in the signal mapping and in whether status changes reach systemd. While
 * Execute runs on the calling thread, a second thread waits for signals and queues each mapped
 * command with the latest reported status. blockControlSignals has to run before other threads
 * start, as sigtimedwait needs these signals blocked in the whole process.
 */
#include "platform/service_control.h"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tolvane::platform::svc {

void RequestChannel::push(ChangeRequest r) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(r);
  }
  cv_.notify_one();
}

// Requests queued before close are still delivered; nullopt comes only once the channel is closed
// and empty.
std::optional<ChangeRequest> RequestChannel::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  ChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

void RequestChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

namespace {

sigset_t controlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

// Runs the handler while one thread turns control signals into requests.
Status runWith(Handler& handler, std::optional<Cmd> (*mapSignal)(int),
               const StatusReporter& report) {
  RequestChannel requests;
  std::mutex statusMu;
  ServiceStatus current;
  const StatusReporter changes = [&](const ServiceStatus& s) {
    {
      std::lock_guard lock(statusMu);
      current = s;
    }
    report(s);
  };

  std::atomic<bool> done{false};
  std::thread signals([&] {
    const sigset_t set = controlSignals();
    // The 100 ms limit lets the loop notice done soon after Execute returns, even if no signal
    // comes.
    const timespec tick{0, 100'000'000};
    while (!done.load()) {
      const int sig = ::sigtimedwait(&set, nullptr, &tick);
      if (sig < 0) continue;  // timeout or interruption
      if (auto cmd = mapSignal(sig)) {
        // statusMu guards the copy of current, which the handler may be updating through changes
        // at the same moment.
        std::lock_guard lock(statusMu);
        requests.push(ChangeRequest{*cmd, current});
      }
    }
  });

  handler.Execute({}, requests, changes);
  // The thread uses locals of this function, so it is joined before they go; Stopped is reported
  // last.
  done = true;
  signals.join();
  requests.close();
  changes(ServiceStatus{State::Stopped, 0});
  return {};
}

}  // namespace

Result<bool> isInteractive() {
  if (::isatty(STDIN_FILENO) == 1) return true;
  // Not a terminal, or no standard input at all: both mean no console.
  if (errno == ENOTTY || errno == EBADF || errno == EINVAL) return false;
  return fail(std::strerror(errno));
}

bool startedByServiceManager() {
  for (const char* var : {"INVOCATION_ID", "NOTIFY_SOCKET"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// The mask applies to the calling thread and is inherited by threads it starts later.
void blockControlSignals() {
  const sigset_t set = controlSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::optional<Cmd> serviceRequestForSignal(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
    case SIGHUP:
      return Cmd::Stop;
    case SIGUSR1:
      return Cmd::Pause;
    case SIGUSR2:
      return Cmd::Continue;
    default:
      return std::nullopt;
  }
}

// SIGUSR1 and SIGUSR2 stop a console run too, where a service would pause or continue.
std::optional<Cmd> consoleRequestForSignal(int sig) {
  if (serviceRequestForSignal(sig)) return Cmd::Stop;
  return std::nullopt;
}

std::string notifyText(const ServiceStatus& s, bool firstRunning) {
  switch (s.state) {
    case State::Running:
      return firstRunning ? "READY=1\nSTATUS=running" : "STATUS=running";
    case State::Paused:
      return "STATUS=paused";
    case State::StopPending:
      return "STOPPING=1\nSTATUS=stopping";
    case State::StartPending:
      return "STATUS=starting";
    default:
      return "";
  }
}

Status Run(const std::string&, Handler& handler) {
  // READY=1 goes out with the first Running only; after Paused, a second Running sends just its
  // STATUS line.
  bool ready = false;
  return runWith(handler, serviceRequestForSignal, [&ready](const ServiceStatus& s) {
    const std::string text = notifyText(s, !ready && s.state == State::Running);
    if (s.state == State::Running) ready = true;
    if (!text.empty()) ::sd_notify(0, text.c_str());
  });
}

Status RunConsole(const std::string&, Handler& handler) {
  return runWith(handler, consoleRequestForSignal, [](const ServiceStatus&) {});
}

}  // namespace tolvane::platform::svc
