#pragma once
// The start-up sequence the service body launches: the two set-up functions,
// the launcher task that runs them and then starts the long-lived work, and
// the periodic batch update.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/event_sink.h"
#include "util/error.h"

namespace tolvane::app {

// One step of a set-up function: its error label ("" = the error is passed
// on as it is) and its body. A step that `continues` does not end the run
// when it fails: its error is logged and the steps after it run.
struct SetupStep {
  std::string_view label;
  std::function<Status()> run;
  bool continues = false;
};

// Runs the steps in order; the first failure of a step that does not
// continue ends the run, wrapped with its step's label.
Status runSetupSteps(const std::vector<SetupStep>& steps);

Status setupAsync();
Status setupConnectionsAsync();
// Runs both set-up functions (reporting their failures to the log and to
// `sink`), then starts the batch update and the web server. Guarded.
void serviceLauncher(const std::shared_ptr<platform::EventSink>& sink);
// Starts the batch-update task: every 15 seconds, BatchUpdates.
Status launchBatchUpdates();
// One batch update: the local-files switch, the display order, the tag
// list, and free memory handed back to the system.
void BatchUpdates();
// UseLocalStatic = whether "uselocal.txt" exists beside the executable.
void setUseLocalStatic();

}  // namespace tolvane::app
