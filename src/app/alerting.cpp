#include "app/alerting.h"

#include <memory>

#include "alert/service.h"
#include "fleet/poll.h"
#include "web/reports.h"
#include "web/template_funcs.h"

namespace tolvane {

void startAlerting() {
  alert::ServiceOptions o;
  o.ignoredBackups = [] {
    auto records = getIgnoredBackups();
    return records ? std::move(*records) : std::vector<std::vector<std::string>>{};
  };
  // Lives as long as the process: the evaluation task and the pages use it.
  static auto* service = new alert::Service(std::move(o));
  service->start();
  alert::setRunning(service);
  setFiringAlertsSource([] { return static_cast<int64_t>(service->firingCount()); });
  pollHooks().afterPoll = [] {
    if (auto* s = alert::running()) s->poke();
  };
}

}  // namespace tolvane
