/*
 * Turns event entries into console lines or syslog records behind one interface. In both sinks the
 * three severity methods only pick a kind or priority and hand over to put, which writes under the
 * sink's mutex unless Close has set closed_. Because Close takes the same mutex, nothing more is
 * written once it has returned.
 */
#include "platform/event_sink.h"

#include <fmt/format.h>
#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace tolvane::platform {
namespace {

class ConsoleSink final : public EventSink {
 public:
  explicit ConsoleSink(std::string name) : name_(std::move(name)) {}
  void Info(uint32_t eid, std::string_view msg) override { put("info", eid, msg); }
  void Warning(uint32_t eid, std::string_view msg) override { put("warning", eid, msg); }
  void Error(uint32_t eid, std::string_view msg) override { put("error", eid, msg); }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  void put(std::string_view kind, uint32_t eid, std::string_view msg) {
    // Formatted before the lock is taken, since it touches only the arguments and the constant
    // name_.
    const std::string line = consoleEventLine(name_, kind, eid, msg);
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Without the flush, entries would sit in stdio's buffer when stdout is a pipe or a file.
    std::fflush(stdout);
  }
  std::mutex mu_;
  const std::string name_;
  bool closed_ = false;
};

class SyslogSink final : public EventSink {
 public:
  explicit SyslogSink(std::string name) : ident_(std::move(name)) {
    // openlog keeps the ident pointer: ident_ lives as long as the sink.
    ::openlog(ident_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  }
  void Info(uint32_t eid, std::string_view msg) override { put(LOG_INFO, eid, msg); }
  void Warning(uint32_t eid, std::string_view msg) override { put(LOG_WARNING, eid, msg); }
  void Error(uint32_t eid, std::string_view msg) override { put(LOG_ERR, eid, msg); }
  void Close() override {
    std::lock_guard lock(mu_);
    // closelog acts on the process-wide syslog connection, so a second Close must not repeat it.
    if (!closed_) ::closelog();
    closed_ = true;
  }

 private:
  // The precision in the format bounds the read, because a string_view need not end in a NUL.
  void put(int priority, uint32_t eid, std::string_view msg) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ::syslog(priority, "(%u) %.*s", eid, static_cast<int>(msg.size()), msg.data());
  }
  std::mutex mu_;
  const std::string ident_;
  bool closed_ = false;
};

}  // namespace

std::string consoleEventLine(std::string_view name, std::string_view kind, uint32_t eid,
                             std::string_view msg) {
  return fmt::format("{}.{}({}): {}\n", name, kind, eid, msg);
}

std::shared_ptr<EventSink> newConsoleSink(std::string name) {
  return std::make_shared<ConsoleSink>(std::move(name));
}

Result<std::shared_ptr<EventSink>> openEventLog(std::string name) {
  if (name.empty()) return fail("event log source name is empty");
  return std::shared_ptr<EventSink>(std::make_shared<SyslogSink>(std::move(name)));
}

}  // namespace tolvane::platform
