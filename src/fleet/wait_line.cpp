/*
 * Reads wait events from JSON lines in two ways. leadingEventTime matches a fixed prefix and
 * parses just the time, without a JSON parser. decodeWaitLine walks the whole line with simdjson
 * On-Demand, in document order, and fills the caller's WaitLine, taking wait names from the cache.
 * Failures outside the payload are reported as Event and those inside it as Payload, with the
 * reason in why.
 */
#include "fleet/wait_line.h"

namespace tolvane {

namespace {

// The counter of a wait entry that `key` names, or null for another key
// (told apart by length first: the replay meets millions of them).
int64_t* counterOf(std::string_view key, struct Wait& x) {
  using namespace std::literals;
  // The four names differ in length, so one comparison settles each case. A new counter needs a
  // case for its own length, or has to share one. The pointer returned aims into x and is good
  // only while x lives.
  switch (key.size()) {
    case 9:
      return key == "wait_time"sv ? &x.WaitTime : nullptr;
    case 15:
      return key == "wait_time_delta"sv ? &x.WaitTimeDelta : nullptr;
    case 16:
      return key == "signal_wait_time"sv ? &x.SignalWaitTime : nullptr;
    case 22:
      return key == "signal_wait_time_delta"sv ? &x.SignalWaitTimeDelta : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

// Absence means the line lacks this exact layout or a readable time, not that it is bad JSON:
// extra spaces or another key order are enough to miss.
std::optional<Time> leadingEventTime(std::string_view line) {
  using namespace std::literals;
  constexpr std::string_view head = R"({"map_key":")"sv;
  constexpr std::string_view payload = R"(","payload":{"event_time":")"sv;
  if (!line.starts_with(head)) return std::nullopt;
  // Stopping at a backslash as well as a quote keeps an escaped quote from being taken for the end
  // of the key. Keys with escapes give no time here.
  const size_t keyEnd = line.find_first_of("\"\\"sv, head.size());
  if (keyEnd == std::string_view::npos || line[keyEnd] != '"') return std::nullopt;
  // The closing quote stays in front, because the payload pattern begins with it.
  line.remove_prefix(keyEnd);
  if (!line.starts_with(payload)) return std::nullopt;
  line.remove_prefix(payload.size());
  const size_t timeEnd = line.find('"');
  if (timeEnd == std::string_view::npos) return std::nullopt;
  return parseRFC3339(line.substr(0, timeEnd));
}

// The parser, the cache's scratch list and the line's buffer are all worked on here, so concurrent
// calls need their own. On failure, out may already hold part of the line, such as the map key.
// Fields the line doesn't name are left as they were in out.
WaitLineFail decodeWaitLine(simdjson::ondemand::parser& parser, WaitLineNames& cache,
                            std::string& line, WaitLine& out, std::string& why) {
  using namespace simdjson;
  using namespace std::literals;
  // simdjson may read past the end of the text, so the buffer needs spare capacity. Reserving can
  // move the buffer, which invalidates earlier pointers into the line; it must come before the
  // view is made.
  if (line.capacity() < line.size() + SIMDJSON_PADDING)
    line.reserve(line.size() + SIMDJSON_PADDING);
  padded_string_view view(line.data(), line.size(), line.capacity());
  ondemand::document doc;
  if (auto e = parser.iterate(view).get(doc); e) {
    why = error_message(e);
    return WaitLineFail::Event;
  }
  ondemand::object obj;
  if (auto e = doc.get_object().get(obj); e) {
    why = error_message(e);
    return WaitLineFail::Event;
  }
  // Parsing is lazy, so malformed text may surface at any later step, after earlier fields have
  // been stored. That is why each access checks its own error.
  bool havePayload = false;
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key); e) {
      why = error_message(e);
      return WaitLineFail::Event;
    }
    if (key == "map_key"sv) {
      std::string_view v;
      if (auto e = field.value().get_string().get(v); e) {
        why = error_message(e);
        return WaitLineFail::Event;
      }
      out.mapKey.assign(v);
    } else if (key == "payload"sv) {
      ondemand::value v;
      if (auto e = field.value().get(v); e) {
        why = error_message(e);
        return WaitLineFail::Event;
      }
      ondemand::object p;
      // From here on a failure belongs to the payload: {"payload":5} is readable as an event but
      // ends with Payload.
      if (auto e = v.get_object().get(p); e) {
        why = error_message(e);
        return WaitLineFail::Payload;
      }
      havePayload = true;
      struct Waits& w = out.waits;
      for (auto pf : p) {
        std::string_view pk;
        if (auto e = pf.unescaped_key().get(pk); e) {
          why = error_message(e);
          return WaitLineFail::Payload;
        }
        if (pk == "event_time"sv) {
          std::string_view s;
          if (auto e = pf.value().get_string().get(s); e) {
            why = error_message(e);
            return WaitLineFail::Payload;
          }
          auto t = parseRFC3339(s);
          if (!t) {
            why = "bad event_time";
            return WaitLineFail::Payload;
          }
          w.EventTime = *t;
        } else if (pk == "duration"sv) {
          int64_t d = 0;
          if (auto e = pf.value().get_int64().get(d); e) {
            why = error_message(e);
            return WaitLineFail::Payload;
          }
          w.Duration = Duration(d);
        } else if (pk == "waits"sv) {
          ondemand::object m;
          if (auto e = pf.value().get_object().get(m); e) {
            why = error_message(e);
            return WaitLineFail::Payload;
          }
          WaitList& list = cache.scratch;
          // The scratch list still holds the entries of the previous line that had waits.
          list.clear();
          size_t index = 0;
          for (auto entry : m) {
            std::string_view name;
            if (auto e = entry.unescaped_key().get(name); e) {
              why = error_message(e);
              return WaitLineFail::Payload;
            }
            ondemand::object wo;
            if (auto e = entry.value().get_object().get(wo); e) {
              why = error_message(e);
              return WaitLineFail::Payload;
            }
            // The position goes along with the name, so index must advance once per entry, in
            // document order.
            const WaitName key = cache.getAt(index++, name);
            struct Wait x;
            x.Wait = key;
            for (auto wf : wo) {
              std::string_view wk;
              if (auto e = wf.unescaped_key().get(wk); e) {
                why = error_message(e);
                return WaitLineFail::Payload;
              }
              if (wk == "wait"sv) {
                std::string_view s;
                if (auto e = wf.value().get_string().get(s); e) {
                  why = error_message(e);
                  return WaitLineFail::Payload;
                }
                // The entry stays filed under its map key even if its "wait" field names something
                // else; only x.Wait changes. When both agree, the second lookup is skipped.
                if (s != key.view()) x.Wait = cache.get(s);
                continue;
              }
              int64_t* target = counterOf(wk, x);
              // Unknown fields are ignored; the iterator steps over the unread value.
              if (!target) continue;
              if (auto e = wf.value().get_int64().get(*target); e) {
                why = error_message(e);
                return WaitLineFail::Payload;
              }
            }
            list.append(key, x);  // written in key order: no search
          }
          // Copied rather than moved, so the scratch list remains for the next line.
          w.Waits = list;
          w.Waits.compact();
        } else if (pk == "wait_summary"sv) {
          ondemand::object m;
          if (auto e = pf.value().get_object().get(m); e) {
            why = error_message(e);
            return WaitLineFail::Payload;
          }
          for (auto entry : m) {
            std::string_view name;
            int64_t v = 0;
            if (auto e = entry.unescaped_key().get(name); e) {
              why = error_message(e);
              return WaitLineFail::Payload;
            }
            if (auto e = entry.value().get_int64().get(v); e) {
              why = error_message(e);
              return WaitLineFail::Payload;
            }
            w.WaitSummary.set(cache.get(name), v);
          }
        }
      }
    }
  }
  // Without this check a line such as {"map_key":"k1"} would pass as a decoded event with no wait
  // data read.
  if (!havePayload) {
    why = "no payload";
    return WaitLineFail::Payload;
  }
  return WaitLineFail::None;
}

}  // namespace tolvane
