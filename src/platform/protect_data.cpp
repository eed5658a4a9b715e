/*
 * Keeps one protector for the process in current, created under the mutex at the first request and
 * shared from then on.
 */
#include "platform/protect_data.h"

#include <unistd.h>

#include <mutex>

#include "platform/protect_keyfile.h"

namespace tolvane::platform {
namespace {

// Fails every call with the reason the account's key file is unavailable.
class UnavailableProtector : public DataProtector {
 public:
  explicit UnavailableProtector(Error why) : why_(std::move(why)) {}
  Result<std::string> protect(std::string_view) override { return fail(why_); }
  Result<std::string> unprotect(std::string_view) override { return fail(why_); }

 private:
  Error why_;
};

std::mutex mu;
std::shared_ptr<DataProtector> current;  // guarded by mu

}  // namespace

std::shared_ptr<DataProtector> dataProtector() {
  std::lock_guard lock(mu);
  if (!current) {
    auto path = accountKeyFilePath();
    if (path) {
      current = std::make_shared<KeyFileProtector>(*path, ::geteuid());
    } else {
      // The failure is kept too: later calls get this same error without a new look-up, until the
      // protector is replaced.
      current = std::make_shared<UnavailableProtector>(path.error());
    }
  }
  return current;
}

void setDataProtectorForTest(std::shared_ptr<DataProtector> p) {
  std::lock_guard lock(mu);
  // Callers already holding the old protector keep it alive through their own pointers.
  current = std::move(p);
}

}  // namespace tolvane::platform
