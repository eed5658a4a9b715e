#pragma once
// The service's event sink: information, warning and error entries with an
// event number. The console sink writes "name.kind(eid): message" lines to
// standard output; the system sink writes to syslog under the service name
// (journald shows them). Thread-safe; entries after Close are dropped.

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tolvane::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Info(uint32_t eid, std::string_view msg) = 0;
  virtual void Warning(uint32_t eid, std::string_view msg) = 0;
  virtual void Error(uint32_t eid, std::string_view msg) = 0;
  virtual void Close() = 0;
};

// The console sink named `name`.
std::shared_ptr<EventSink> newConsoleSink(std::string name);
// The system event log source `name` (syslog ident).
Result<std::shared_ptr<EventSink>> openEventLog(std::string name);

// One console sink line: name "." kind "(" eid "): " msg "\n".
std::string consoleEventLine(std::string_view name, std::string_view kind, uint32_t eid,
                             std::string_view msg);

}  // namespace tolvane::platform
