// libFuzzer target: what the warm start reads from the cache folder. The
// bytes are read as a server's cache file, as a line of a wait event file
// (the replay's one-pass decoder) and as a server event; whatever decodes
// must come back the same through its writer and the reader again.
// Built and run by scripts/fuzz.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collect/bucket/server_event.h"
#include "fleet/sql_server.h"
#include "fleet/wait_line.h"
#include "util/json.h"

namespace {

using namespace tolvane;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto rec = SqlServer::fromJson(in)) {
    const std::string once = rec->toJson();
    auto again = SqlServer::fromJson(once);
    check(again.has_value());
    check(again->toJson() == once);
  }

  simdjson::ondemand::parser parser;
  WaitLineNames names;
  std::string line(in);
  WaitLine ev;
  std::string why;
  if (decodeWaitLine(parser, names, line, ev, why) == WaitLineFail::None) {
    JsonWriter jw;
    ev.waits.writeJson(jw);
    std::string written = bucket::marshalServerEvent(ev.mapKey, jw.take());
    WaitLine back;
    check(decodeWaitLine(parser, names, written, back, why) == WaitLineFail::None);
    check(back.mapKey == ev.mapKey);
    check(back.waits == ev.waits);
    // The replay's shortcut reads the same time off the head of a written line.
    const auto head = leadingEventTime(written);
    check(!head || *head == back.waits.EventTime);
  } else {
    check(!why.empty());
  }

  if (auto se = bucket::ServerEvent::unmarshal(in)) {
    auto back = bucket::ServerEvent::unmarshal(se->marshal());
    check(back.has_value());
    // A line without a payload is written with a null one.
    check(back->MapKey == se->MapKey &&
          back->Payload == (se->Payload.empty() ? "null" : se->Payload));
  }
  return 0;
}
