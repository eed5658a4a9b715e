#include "platform/service_manage.h"

namespace tolvane::platform::svc {

const Error& ErrServiceAdminUnavailable() {
  static const Error err("service administration is not available yet");
  return err;
}

Status installService(std::string_view, std::string_view) {
  return fail(ErrServiceAdminUnavailable());
}
Status removeService(std::string_view) { return fail(ErrServiceAdminUnavailable()); }
Status startService(std::string_view) { return fail(ErrServiceAdminUnavailable()); }
Status controlService(std::string_view, Cmd, State) { return fail(ErrServiceAdminUnavailable()); }

}  // namespace tolvane::platform::svc
