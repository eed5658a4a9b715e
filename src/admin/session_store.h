#pragma once
// Inside the admin module: the question GetSession asks of the kept
// sessions (startSession and endSession are in access.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::settings {

// Whether the session id is kept and has not ended at `now`.
bool sessionKept(std::string_view id, int64_t now);

// The unprotected session key (32 bytes). Label "settings.decryptstring".
Result<std::string> sessionKeyBytes();

// Drops what is held in memory, so that the next question reads the file
// again, as after a restart.
void forgetKeptSessionsForTest();

}  // namespace tolvane::settings
