#pragma once
// Protection of secrets at rest, bound to the account the process runs
// under. A DataProtector turns bytes into an opaque blob that only the same
// account (on the same machine) can turn back; anything else fails to
// unprotect. On Windows this is the Data Protection API; on Linux it is the
// key-file backend of protect_keyfile.h.
//
// Implementations are thread-safe: any number of tasks may protect and
// unprotect at once.

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // Protects `data` (which may be empty). Error texts never contain data.
  virtual Result<std::string> protect(std::string_view data) = 0;
  // Turns a blob made by protect() of this account back into its bytes.
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

// The protector of the current account, created on first use.
std::shared_ptr<DataProtector> dataProtector();

// Tests replace the account's protector (nullptr restores the default).
void setDataProtectorForTest(std::shared_ptr<DataProtector> p);

}  // namespace tolvane::platform
