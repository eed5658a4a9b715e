/*
 * Converts between a map key with its encoded payload and the one-line JSON object stored for
 * them.
 */
#include "collect/bucket/server_event.h"

#include <nlohmann/json.hpp>

#include "util/json.h"

namespace tolvane::bucket {

std::string marshalServerEvent(std::string_view mapKey, std::string_view payloadJson) {
  std::string out;
  // The fixed text and the key's quotes take 25 bytes; the other 7 leave room for "null" or a few
  // escapes.
  out.reserve(payloadJson.size() + mapKey.size() + 32);
  out += "{\"map_key\":";
  appendJsonString(out, mapKey);
  out += ",\"payload\":";
  // The payload goes in unchecked, so a line break inside it would split the stored line.
  out += payloadJson.empty() ? std::string_view("null") : payloadJson;
  out += '}';
  return out;
}

std::string ServerEvent::marshal() const { return marshalServerEvent(MapKey, Payload); }

Result<ServerEvent> ServerEvent::unmarshal(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail("server event: not an object");
  ServerEvent ev;
  if (auto st = json::get(*doc, "map_key", ev.MapKey); !st) return std::unexpected(st.error());
  // dump() writes the parsed value anew, so spacing and key order may differ from the line.
  // Without a payload key, Payload stays empty.
  if (const auto* p = json::find(*doc, "payload")) ev.Payload = p->dump();
  return ev;
}

}  // namespace tolvane::bucket
