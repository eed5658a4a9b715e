#pragma once
// The Linux data protection backend: a 32-byte key in a file under the
// account's home directory (found from the password database, not $HOME),
// mode 0600 in a folder of mode 0700, created on first use. A blob is
//   version byte (1) | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag
// with the version byte and the account's uid (4 bytes, big-endian) as
// associated data. Another account's key, another uid or a changed byte make
// unprotect fail.
//
// KeyFileProtector loads (or creates) its key on first use and keeps it in
// memory; it is thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/protect_data.h"

namespace tolvane::platform {

class KeyFileProtector : public DataProtector {
 public:
  KeyFileProtector(std::filesystem::path keyFile, uid_t uid);
  Result<std::string> protect(std::string_view data) override;
  Result<std::string> unprotect(std::string_view blob) override;

 private:
  Result<std::string> key();

  std::filesystem::path keyFile_;
  uid_t uid_;
  std::mutex mu_;
  std::optional<std::string> key_;  // guarded by mu_
};

// <home of the effective uid>/.tolvane/vaultine.key
Result<std::filesystem::path> accountKeyFilePath();

}  // namespace tolvane::platform
