/*
 * Turns log calls into lines on the standard streams and in a file, and keeps recent application
 * events in a ring in memory. A set-up function picks sinks and a formatter and hands both to
 * installLogger, which replaces spdlog's default logger; from then on the formatters build each
 * line with plainLogLine or colorLogLine. The threshold lives in currentLevel, outside the
 * loggers, so it outlasts a replacement. A failed file set-up ends in logFatal, which does not
 * return. winLogText feeds the ring whatever the threshold is.
 */
#include "util/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "util/failure.h"
#include "util/paths.h"
#include "util/utf8.h"

namespace tolvane {

RingLog GLOBAL_RINGLOG;

void RingLog::Enqueue(std::string message) {
  const Time now = Time::now();
  std::unique_lock lock(mu_);
  // The events lie from tail_ to head_, both included, wrapping at kSize; a head_ of -1 means
  // there are none yet.
  if (buff_.empty()) {
    buff_.resize(kSize);
    head_ = -1;
    tail_ = 0;
  }
  const int oldHead = head_;
  head_ = (head_ + 1) % kSize;
  buff_[static_cast<size_t>(head_)] = RingLogEvent{now, std::move(message)};
  // The 1000th event lands in slot 999 with tail_ still 0; the next wraps to slot 0, meets tail_
  // and pushes it to 1, so 1000 events remain. The very first event also makes both indexes 0 but
  // overwrites nothing, hence the test of oldHead.
  if (oldHead != -1 && head_ == tail_) tail_ = (tail_ + 1) % kSize;
}

std::vector<RingLogEvent> RingLog::NewestValues() const {
  std::shared_lock lock(mu_);
  std::vector<RingLogEvent> out;
  if (head_ == -1) return out;
  // Walks from oldest to newest and stops only after copying head_, so a ring with a single event
  // (both indexes 0) still yields it. The return reverses the order.
  for (int i = tail_;; i = (i + 1) % kSize) {
    out.push_back(buff_[static_cast<size_t>(i)]);
    if (i == head_) break;
  }
  return {out.rbegin(), out.rend()};
}

namespace detail {
void winLogText(std::string text) {
  // Logged first, because the move into the ring leaves text with no value to rely on.
  spdlog::info("{}", text);
  GLOBAL_RINGLOG.Enqueue(std::move(text));
}
}  // namespace detail

}  // namespace tolvane

// ---- Leveled log set-up and line formats ----

namespace tolvane {
namespace {

// Set during static initialisation. The steady clock keeps the console's count of seconds
// unaffected by changes to the system time.
const auto kProcessStart = std::chrono::steady_clock::now();
std::atomic<int> currentLevel{spdlog::level::info};

// A byte outside this set, such as a blank, '=', ':' or a part of a non-ASCII character, makes
// quoteLogValue quote the whole value.
bool bareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// Printable in the sense of the quoted form: letters, marks, digits,
// punctuation and symbols print as they are; controls, format characters,
// separators other than the plain blank, private-use and non-characters are
// escaped.
bool printableRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The mask ignores the plane, so the last two code points of every plane match: 0x1FFFF & 0xFFFE
  // is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xF0000) return false;  // supplementary private-use planes
  return true;
}

// ANSI colour numbers: cyan for info, yellow for warnings, red for errors and fatal entries, white
// for the rest.
std::string_view colorCode(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::info:
      return "36";
    case spdlog::level::warn:
      return "33";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "31";
    default:
      return "37";
  }
}

class PlainFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(msg.time);
    const std::string line = plainLogLine(Time(SysTime(ns.time_since_epoch())), msg.level,
                                          std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  // spdlog gives each sink its own formatter by cloning; there is no state to carry over.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PlainFormatter>();
  }
};

class ColorFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // Counts up to the moment of formatting rather than msg.time, which is on the system clock and
    // cannot be subtracted from a steady clock value.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - kProcessStart);
    const std::string line =
        colorLogLine(msg.level, secs, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<ColorFormatter>();
  }
};

void installLogger(std::vector<spdlog::sink_ptr> sinks, std::unique_ptr<spdlog::formatter> fmtr) {
  auto logger = std::make_shared<spdlog::logger>("tolvane", sinks.begin(), sinks.end());
  logger->set_formatter(std::move(fmtr));
  // A new spdlog logger starts at info, so without this a threshold set earlier would be lost at
  // each switch.
  logger->set_level(logLevel());
  // Every entry reaches its file at once: the service may end at any moment.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

// A failed log-file set-up: failure file, fatal entry, exit code 1.
[[noreturn]] void failWith(std::string_view label, const Error& err) {
  // The failure file comes first, since logFatal ends the process.
  failure::WriteFile("logging", err.text());
  logFatal(wrap(label, err).text());
}

}  // namespace

std::string quoteLogValue(std::string_view value) {
  bool bare = true;
  // An empty value has no byte that fails the test, so it comes back empty and without quotes.
  for (char c : value) bare = bare && bareChar(static_cast<unsigned char>(c));
  if (bare) return std::string(value);
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    uint32_t cp = 0;
    const size_t n = decodeUtf8(value, i, cp);
    const size_t len = n == 0 ? 1 : n;  // an invalid byte is shown alone
    const auto r = static_cast<int32_t>(cp);
    if (n == 0) {
      // Prints the raw byte, not cp, which holds no character here: 0xff becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printableRune(r)) {
      out.append(value.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r <= 0xFFFF) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string_view levelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "trace";
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warning";
    case spdlog::level::err:
      return "error";
    case spdlog::level::critical:
      return "fatal";
    // Reached by values outside the six named levels, such as off.
    default:
      return "panic";
  }
}

std::string plainLogLine(Time time, spdlog::level::level_enum level, std::string_view msg) {
  std::string line = "time=" + quoteLogValue(formatRFC3339(time, Zone::Local));
  line += " level=";
  line += quoteLogValue(levelName(level));
  if (!msg.empty()) line += " msg=" + quoteLogValue(msg);
  line += '\n';
  return line;
}

std::string colorLogLine(spdlog::level::level_enum level, std::chrono::seconds sinceStart,
                         std::string_view msg) {
  // Four letters are kept, so "warning" becomes WARN and "error" ERRO. The shift to upper case
  // relies on levelName returning lower-case ASCII letters only.
  std::string upper(levelName(level).substr(0, 4));
  for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  // The padding counts characters, not bytes.
  size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte character
  // counts once.
  for (char c : msg) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{:04d}] ", colorCode(level), upper,
                                 static_cast<long long>(sinceStart.count()));
  line.append(msg);
  // The test also keeps the unsigned 44 - chars from wrapping when the message is longer.
  if (chars < 44) line.append(44 - chars, ' ');
  line += " \n";
  return line;
}

std::unique_ptr<spdlog::formatter> newPlainFormatter() {
  return std::make_unique<PlainFormatter>();
}
std::unique_ptr<spdlog::formatter> newColorFormatter() {
  return std::make_unique<ColorFormatter>();
}

void configureStartupLogging() {
  installLogger({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, newPlainFormatter());
}

void configureConsoleLogging() {
  installLogger({std::make_shared<spdlog::sinks::stdout_sink_mt>()}, newColorFormatter());
}

void configureFileLogging() {
  auto dir = exeDir();
  if (!dir) failWith("os.executable", dir.error());
  const std::filesystem::path logDir = *dir / "log";
  std::error_code ec;
  const auto st = std::filesystem::status(logDir, ec);
  // A folder that does not exist yet is no failure; it is created below.
  if (ec && ec != std::errc::no_such_file_or_directory) failWith("os.stat", Error(ec.message()));
  if (!std::filesystem::exists(st)) {
    // create_directory returns false with ec clear when the folder has appeared in the meantime,
    // so only a set ec counts as a failure.
    if (!std::filesystem::create_directory(logDir, ec) && ec) {
      failWith("os.mkdir", Error(ec.message()));
    }
  }
  const std::filesystem::path file =
      logDir / fmt::format("tolvane_{}.log", fileStamp(Time::now(), Zone::Local));
  spdlog::sink_ptr fileSink;
  try {
    // The true empties an existing file of that name, which a second start within the same second
    // would meet. The constructor throws when the file cannot be opened.
    fileSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
  } catch (const std::exception& e) {
    failWith("os.create", Error(e.what()));
  }
  installLogger({fileSink, std::make_shared<spdlog::sinks::stdout_sink_mt>()}, newPlainFormatter());
}

void setLogLevel(spdlog::level::level_enum level) {
  // Both must change together: currentLevel answers logLevel() and seeds the next logger, while
  // spdlog's level filters the loggers already in use.
  currentLevel = level;
  spdlog::set_level(level);
}

// With info (2) in force, debug (1) is taken; with trace (0) in force, debug changes nothing.
void raiseLogLevel(spdlog::level::level_enum level) {
  // More detail means a smaller spdlog level.
  if (level < logLevel()) setLogLevel(level);
}

spdlog::level::level_enum logLevel() {
  return static_cast<spdlog::level::level_enum>(currentLevel.load());
}

void logFatal(std::string_view msg) {
  spdlog::critical("{}", msg);
  // _Exit need not write out buffered output, so the sinks and the C streams are flushed by hand
  // first.
  spdlog::default_logger_raw()->flush();
  std::fflush(nullptr);
  // No static destructors: poll workers and other detached threads are
  // still running and would use what they tear down.
  std::_Exit(1);
}

}  // namespace tolvane
