/*
 * Runs the service body: runService picks an event sink, logs the executable's folder and hands a
 * myservice handler to the service manager or to the console runner. Execute then reports its
 * states, calls the launch function once and stays in a loop that answers control requests. The
 * launch function only starts a detached thread, so the set-up never holds up that loop.
 */
#include "app/service.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "app/startup.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane::app {

namespace {
// Goes out with the Running and Paused reports; the two pending states report 0, so no controls
// are accepted during them.
constexpr uint32_t kAccepted =
    svc::AcceptStop | svc::AcceptShutdown | svc::AcceptPauseAndContinue;  // 7
}  // namespace

myservice::myservice(std::shared_ptr<platform::EventSink> sink, std::function<void()> launch)
    : elog_(std::move(sink)), launch_(std::move(launch)) {}

std::pair<bool, uint32_t> myservice::Execute(const std::vector<std::string>&,
                                             svc::RequestChannel& requests,
                                             const svc::StatusReporter& changes) {
  changes({svc::State::StartPending, 0});
  changes({svc::State::Running, kAccepted});
  WinLogln("Lauching Setup...");
  launch_();
  // An empty pop ends the loop as well, and then no StopPending is reported.
  while (auto c = requests.pop()) {
    switch (c->cmd) {
      case svc::Cmd::Interrogate:
        // Echoes the status that came with the request, not one kept here. Requests queued
        // meanwhile wait for the 100 ms pause between the two reports.
        changes(c->currentStatus);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        changes(c->currentStatus);
        break;
      case svc::Cmd::Stop:
      case svc::Cmd::Shutdown:
        elog_->Info(1, "Received Shutdown...");
        changes({svc::State::StopPending, 0});
        return {false, 0};
      case svc::Cmd::Pause:
        WinLogln("Received Pause...");
        elog_->Info(1, "Received Pause...");
        changes({svc::State::Paused, kAccepted});
        break;
      case svc::Cmd::Continue:
        WinLogln("Received Continue...");
        elog_->Info(1, "Received Continue...");
        changes({svc::State::Running, kAccepted});
        break;
      default:
        // An unknown request is logged and the loop goes on.
        elog_->Error(1,
                     fmt::format("unexpected control request #{}", static_cast<uint32_t>(c->cmd)));
    }
  }
  return {false, 0};
}

void runService(const std::string& name, bool isDebug) {
  std::shared_ptr<platform::EventSink> elog;
  if (isDebug) {
    elog = platform::newConsoleSink(name);
  } else {
    auto sink = platform::openEventLog(name);
    if (!sink) return;
    elog = *sink;
  }
  elog->Info(1, fmt::format("starting {} service", name));
  auto dir = exeDir();
  if (!dir) {
    elog->Error(1, fmt::format("cannot determine executable folder for {} service: {}", name,
                               dir.error().text()));
    elog->Close();
    return;
  }
  elog->Info(1, dir->string());

  // The lambdas copy the shared pointer, so the sink object outlives this function if the detached
  // thread is still running.
  myservice handler(elog, [elog] { std::thread([elog] { serviceLauncher(elog); }).detach(); });
  const Status st = isDebug ? svc::RunConsole(name, handler) : svc::Run(name, handler);
  if (!st) {
    elog->Error(1, fmt::format("{} service failed: {}", name, st.error().text()));
  } else {
    elog->Info(1, fmt::format("{} service stopped", name));
  }
  elog->Close();
}

}  // namespace tolvane::app
