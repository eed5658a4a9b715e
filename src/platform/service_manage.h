#pragma once
// Installation and control of the service (install, remove, start, and the
// stop/pause/continue controls with a wait for the wanted state).
//
// Not available yet on this platform: every operation returns
// ErrServiceAdminUnavailable() so that the commands fail visibly.

#include <string_view>

#include "platform/service_control.h"
#include "util/error.h"

namespace tolvane::platform::svc {

// "service administration is not available yet"
const Error& ErrServiceAdminUnavailable();

Status installService(std::string_view name, std::string_view desc);
Status removeService(std::string_view name);
Status startService(std::string_view name);
Status controlService(std::string_view name, Cmd control, State wanted);

}  // namespace tolvane::platform::svc
