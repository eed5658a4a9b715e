#pragma once
// One line of a wait event file: the server's map key and the event itself
// embedded as a JSON value.

#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::bucket {

struct ServerEvent {
  std::string MapKey;   // map_key
  std::string Payload;  // payload: already-encoded JSON

  // {"map_key":"...","payload":<Payload>} without a line end.
  std::string marshal() const;
  // Reads a line (a trailing LF is allowed); Payload keeps the raw JSON text.
  static Result<ServerEvent> unmarshal(std::string_view line);
};

// The line marshal() writes, built straight from a map key and an encoded
// payload (no ServerEvent, so no copy of the payload first).
std::string marshalServerEvent(std::string_view mapKey, std::string_view payloadJson);

}  // namespace tolvane::bucket
