#pragma once
// The raw JSON form shared by the CPU and wait rings: {"buffer": [sample or
// null, ...], "head": h, "tail": t}, the buffer null before the ring's first
// use; and the text round trip every ring's MarshalJSON / UnmarshalJSON
// share. Only the rings' own .cpp files include this (it needs the full JSON
// library).

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "collect/ring_base.h"
#include "util/json.h"

namespace tolvane {

// Writes the ring; each sample through its writeJson(JsonWriter&).
template <typename T>
void writeRawRing(JsonWriter& w, const RingBase<T>& ring) {
  w.beginObject();
  w.key("buffer");
  if (!ring.initialized()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& p : ring.buff()) {
      if (p) {
        p->writeJson(w);
      } else {
        w.null();
      }
    }
    w.endArray();
  }
  w.field("head", ring.head());
  w.field("tail", ring.tail());
  w.endObject();
}

// Replaces the ring's state with the stored form; readSlot turns one
// non-null slot into a sample pointer (Result<Ptr>). `what` names the ring
// in errors. On any error the ring is unchanged.
template <typename Ring, typename ReadSlot>
Status readRawRing(Ring& ring, const nlohmann::json& j, std::string_view what, ReadSlot readSlot) {
  if (!j.is_object()) return fail(std::string(what) + ": not an object");
  std::vector<typename Ring::Ptr> buff;
  if (const auto* b = json::find(j, "buffer"); b != nullptr && !b->is_null()) {
    if (!b->is_array()) return fail(std::string(what) + ": buffer is not an array");
    buff.reserve(b->size());
    for (const auto& e : *b) {
      if (e.is_null()) {
        buff.push_back(nullptr);
        continue;
      }
      auto p = readSlot(e);
      if (!p) return fail(p.error());
      buff.push_back(std::move(*p));
    }
  }
  int head = 0;
  int tail = 0;
  if (auto st = json::get(j, "head", head); !st) return st;
  if (auto st = json::get(j, "tail", tail); !st) return st;
  return ring.restore(std::move(buff), head, tail);
}

// The ring's JSON text through its writeJson; `indent` as for JsonWriter.
template <typename Ring>
std::string marshalRing(const Ring& ring, std::string_view indent = "") {
  JsonWriter w{std::string(indent)};
  ring.writeJson(w);
  return w.take();
}

// Parses `text` and reads it through the ring's fromJson; errors are
// wrapped with "unmarshall" and leave the ring as fromJson leaves it.
template <typename Ring>
Status unmarshalRing(Ring& ring, std::string_view text) {
  auto j = json::parse(text);
  if (!j) return fail(wrap("unmarshall", j.error()));
  if (auto st = ring.fromJson(*j); !st) return fail(wrap("unmarshall", st.error()));
  return {};
}

}  // namespace tolvane
