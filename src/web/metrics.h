#pragma once
// The Prometheus endpoint "/metrics": the fleet's figures and the monitor's
// own in the text exposition format 0.0.4, for long-term history and alert
// routing outside the program.
//
// Every figure comes from what the polls already stored: nothing here
// queries an instance. A scrape copies the few numbers it needs from each
// holder under the holder's read lock (never the write lock, never two locks
// at once), then writes the answer without any lock. Names carry the prefix
// "tolvane_" and base units (seconds, bytes, ratios 0-1); the labels of a
// server's series are its map key (`server`), the name the instance reports
// (`instance_name`) and its `domain`; tags are a separate info series so they
// do not multiply every series.
//
// Thread safety: every function may be called from any thread; the request
// counters are lock-free.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/time.h"
#include "web/http.h"

namespace tolvane {

class BackupHold;
class ServerList;
struct SqlServerWrapper;

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// ---- the exposition writer

// A label value with "\" "\"" and line feed escaped as the format asks;
// bytes that are not valid UTF-8 become U+FFFD.
std::string escapeLabelValue(std::string_view v);
// A HELP text with "\" and line feed escaped.
std::string escapeHelp(std::string_view v);
// A sample value: integers without a fraction, others in the shortest form
// that reads back exactly; "NaN", "+Inf", "-Inf".
std::string formatValue(double v);

// Appends families and samples to a text. Families must be written whole,
// one after the other (the format forbids interleaving).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  // "# HELP name help" and "# TYPE name type".
  void family(std::string_view name, std::string_view help, std::string_view type);
  // "name{labels} value"; `labels` is a rendered list (name="value",...),
  // possibly empty, and `extra` one more rendered label appended to it.
  void sample(std::string_view name, std::string_view labels, double value,
              std::string_view extra = {});
  void sample(std::string_view name, std::string_view labels, int64_t value,
              std::string_view extra = {});

 private:
  void head(std::string_view name, std::string_view labels, std::string_view extra);
  std::string& out_;
};

// Appends name="escaped value" to a rendered label list, with a comma when
// the list is not empty.
void appendLabel(std::string& labels, std::string_view name, std::string_view value);

// ---- what a scrape copies from one holder

struct DatabaseFigures {
  std::string label;  // database="..."
  int64_t dataBytes = 0;
  int64_t logBytes = 0;
  std::optional<double> fullBackupAge;  // seconds; absent when never backed up
  std::optional<double> logBackupAge;
  bool backupAlert = false;
};

struct ServerFigures {
  std::string labels;                  // server="...",instance_name="...",domain="..."
  std::string serverLabel;             // server="..."
  std::vector<std::string> tagLabels;  // tag="..." each
  bool up = false;
  bool polling = false;
  std::optional<double> lastPoll;  // Unix seconds
  double pollDuration = 0;         // seconds
  uint64_t polls = 0;
  uint64_t pollErrors = 0;
  std::optional<double> startTime;  // the instance's last start, Unix seconds
  std::string versionLabels;        // edition, version, level, update_level; empty: unknown
  std::optional<int64_t> cpuCount;
  std::optional<double> cpuSql, cpuOther;                       // ratios of the host's CPU
  std::optional<int64_t> physicalMemory, sqlMemory, maxMemory;  // bytes
  std::optional<int64_t> batchRequests;                         // per second
  std::optional<int64_t> pageLifeExpectancy;                    // seconds
  std::optional<int64_t> readBytes, writtenBytes;               // per second
  std::optional<double> reads, writes, readStall, writeStall;   // per second
  std::vector<std::pair<std::string, double>> waits;            // group="...", seconds per second
  std::optional<int64_t> databaseCount, dataBytes, logBytes;
  bool backupsPolled = false;  // this process has read the instance's backups
  std::vector<DatabaseFigures> databases;
};

// The figures of one holder, read under its read lock. `now` dates the
// backup ages and the age limit of the newest wait snapshot. A database's
// backup alert shows only when `hold` (fleet/backup_hold.h) believes it and
// the instance's backup polling is not disabled (BackupMessage); without a
// hold, once the instance's backups have been read.
ServerFigures figuresOf(const SqlServerWrapper& w, Time now, const BackupHold* hold = nullptr);

// ---- availability groups (the fleet-wide table of the newest reports)

struct ReplicaFigures {
  std::string labels;  // ag="...",ag_id="...",replica="..."
  bool healthy = false;
  int64_t sendQueueBytes = 0;
  int64_t redoQueueBytes = 0;
};

struct AGFigures {
  std::string labels;  // ag="...",ag_id="...",primary_replica="..."
  bool healthy = false;
  int level = 0;  // 0 normal, 1 warning, 2 alert
  std::vector<ReplicaFigures> replicas;
};

// The figures of every group in the table; the class uses the queue
// thresholds in MB of the settings (0: no limit).
std::vector<AGFigures> agFigures(int64_t warnMB, int64_t alertMB, Time now);

// ---- the monitor's own figures

// Requests answered by the web server, by route class and status.
struct RequestCount {
  std::string_view routeClass;
  int status = 0;
  uint64_t count = 0;
};

// The class of a request path: "static", "api", "export" (JSON and CSV
// twins of pages), "admin" (settings and login), "metrics" or "page".
std::string_view routeClass(std::string_view path);
// Counts one answered request.
void countRequest(std::string_view path, int status);
// Every non-zero count, by class then status.
std::vector<RequestCount> requestCounts();

struct MonitorFigures {
  int64_t servers = 0;
  int64_t pollsRunning = 0;
  std::optional<double> cpuSeconds;
  std::optional<int64_t> residentBytes;
  // The configuration files, and whether each was last read and saved as it is.
  std::vector<std::pair<std::string, bool>> configFiles;
  std::vector<RequestCount> requests;
  // Failed writes of the monitor's own files by kind ("cache", "waits").
  std::vector<std::pair<std::string_view, uint64_t>> writeErrors;
};

// CPU seconds, resident memory and failed file writes of this process.
void readProcessFigures(MonitorFigures& m);

// ---- the answer

// The whole exposition text for these figures, written into `buffer`
// (whose memory it reuses).
std::string render(const std::vector<ServerFigures>& servers, const MonitorFigures& monitor,
                   const std::vector<AGFigures>& ags = {}, std::string buffer = {});
// Copies the figures of every server in the list (one holder lock at a
// time) and renders them with the process's own figures.
std::string scrape(const ServerList& list, Time now, std::string buffer = {});

// GET /metrics
void metricsPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);

}  // namespace metrics
}  // namespace tolvane
