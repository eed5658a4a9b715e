#pragma once
// Inside the admin module: the question GetSession asks of the kept
// sessions (startSession and endSession are in access.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::settings {

// Whether the session id is kept and has not ended at `now`.
bool sessionKept(std::string_view id, int64_t now);

// The unprotected session key (32 bytes). Label "settings.decryptstring".
Result<std::string> sessionKeyBytes();

// HMAC-SHA256 of `text` under `key` in hex ("" when it cannot be made):
// what sessions.json keeps of an id, and the forms' token.
std::string hmacHex(std::string_view key, std::string_view text);
// `bytes` random bytes in hex; nothing when the random source fails.
std::optional<std::string> randomHex(size_t bytes);

// Drops what is held in memory, so that the next question reads the file
// again, as after a restart.
void forgetKeptSessionsForTest();

}  // namespace tolvane::settings
