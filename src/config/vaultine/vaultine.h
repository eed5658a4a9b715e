#pragma once
// vaultine: protection of secrets at rest, bound to the account the program
// runs under (see platform/protect_data.h for the backend). Protected values
// are stored as standard Base64 text of the protected blob.
//
// Errors never contain the secret. All functions are thread-safe.

#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::vaultine {

// Protects `data` (may be empty). Label "procencryptdata" around the
// backend's failure.
Result<std::string> EncryptBytes(std::string_view data);
// Unprotects a blob made by EncryptBytes under this account. Label
// "procdecryptdata" around the backend's failure.
Result<std::string> DecryptBytes(std::string_view data);
// EncryptBytes of the text, in the Base64 stored form. Label "encryptbytes".
Result<std::string> Encrypt(std::string_view secret);
// Base64-decodes (label "decodestring"), then DecryptBytes (label
// "decryptbytes").
Result<std::string> Decrypt(std::string_view data);

}  // namespace tolvane::vaultine
