#pragma once
// The reader of one line of a wait event file at the warm start: a
// {"map_key":...,"payload":{...}} line carrying a Waits snapshot, decoded in
// one pass straight into the snapshot (no tree of the payload is built).

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collect/waits/ring_waits.h"
#include "util/time.h"

namespace tolvane {

// Wait-type names seen during one replay: a local look-up spares the
// process-wide name pool's lock for each of the hundreds of names per line.
struct WaitLineNames {
  WaitList scratch;  // reused for every line; copied out at its exact size
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, WaitName, Hash, std::equal_to<>> names;
  WaitName get(std::string_view s) {
    auto it = names.find(s);
    if (it != names.end()) return it->second;
    WaitName n(s);
    names.emplace(std::string(s), n);
    return n;
  }
  // The name of a snapshot's i-th wait type: the lines of a replay mostly
  // list the same names in the same order, so the name at the same place in
  // the line before is tried first (one comparison instead of a look-up).
  std::vector<WaitName> byPlace;
  WaitName getAt(size_t i, std::string_view s) {
    if (i < byPlace.size() && byPlace[i].view() == s) return byPlace[i];
    WaitName n = get(s);
    if (i < byPlace.size()) {
      byPlace[i] = n;
    } else if (i == byPlace.size()) {
      byPlace.push_back(n);
    }
    return n;
  }
};

// The snapshot's time from the head of a line written the way the wait step
// writes it ({"map_key":"...","payload":{"event_time":"...", with no escape
// in the key), found without decoding the line; nullopt for any other line.
std::optional<Time> leadingEventTime(std::string_view line);

// A ServerEvent line carrying a Waits snapshot, decoded in one pass.
struct WaitLine {
  std::string mapKey;
  struct Waits waits;
};

enum class WaitLineFail { None, Event, Payload };

// Decodes `line` (which gets spare capacity for the parser) into `out`. On
// failure `why` says what was wrong: Event for the line itself, Payload for
// the snapshot in it.
WaitLineFail decodeWaitLine(simdjson::ondemand::parser& parser, WaitLineNames& cache,
                            std::string& line, WaitLine& out, std::string& why);

}  // namespace tolvane
