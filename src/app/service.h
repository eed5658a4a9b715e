#pragma once
// The service body: the control loop `myservice::Execute` and `runService`,
// which runs it under the service manager or in the console with the
// matching event sink.

#include <functional>
#include <memory>
#include <string>

#include "platform/event_sink.h"
#include "platform/service_control.h"

namespace tolvane::app {

namespace svc = platform::svc;

// The service handler. Reports running at once, starts the launcher, then
// answers control requests until Stop or Shutdown. Always returns (false, 0).
class myservice final : public svc::Handler {
 public:
  // `launch` starts the set-up work as a task of its own.
  myservice(std::shared_ptr<platform::EventSink> sink, std::function<void()> launch);
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    svc::RequestChannel& requests,
                                    const svc::StatusReporter& changes) override;

 private:
  std::shared_ptr<platform::EventSink> elog_;
  std::function<void()> launch_;
};

// Runs the service body as the service (isDebug false) or in the console.
void runService(const std::string& name, bool isDebug);

}  // namespace tolvane::app
