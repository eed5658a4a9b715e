/*
 * Turns the state of the monitored servers, the availability groups and the monitor process into
 * one answer in the Prometheus text format. A request enters at metricsPage, which calls scrape:
 * that copies each server's state into plain figures under the server's own lock, adds the
 * process, request and group figures, and lets render write the text from those copies without a
 * server lock. Label text is escaped while the figures are collected, so render joins ready-made
 * label strings. Two pieces of state outlive a request: the table of request counters, which
 * countRequest fills and scrape reads, and a spare text buffer that travels from one answer to the
 * next.
 */
#include "web/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "collect/hadr/hadr.h"
#include "config/file_health.h"
#include "fleet/backup_hold.h"
#include "fleet/no_answer.h"
#include "fleet/server_list.h"
#include "util/app_config.h"
#include "util/utf8.h"
#include "util/write_errors.h"

namespace tolvane::metrics {

// ---------------------------------------------------------------- writer

namespace {

// Copies a run of plain ASCII, handles the one character that stopped it, and starts again. With
// `quote` set, the three characters a"b become a\"b; without it the quote belongs to the run and
// stays as it is, because help text is not enclosed in quotes. A raw line feed would end the
// sample or help line early, so it is written as a backslash and an n.
void appendEscaped(std::string& out, std::string_view v, bool quote) {
  size_t i = 0;
  while (i < v.size()) {
    // Runs of ASCII that needs no escape (nearly all text) are copied at once.
    size_t j = i;
    while (j < v.size()) {
      const unsigned char c = static_cast<unsigned char>(v[j]);
      if (c >= 0x80 || c == '\\' || c == '\n' || (c == '"' && quote)) break;
      ++j;
    }
    out.append(v.data() + i, j - i);
    i = j;
    // The run reached the end of the text, so there is no stopping character to read at v[i].
    if (i == v.size()) break;
    const unsigned char c = static_cast<unsigned char>(v[i]);
    // Below 0x80 a run stops only at a backslash, a line feed or (quote) a
    // double quote.
    if (c < 0x80) {
      out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = decodeUtf8(v, i, cp);
    // Just one byte is skipped, so the bytes after it are tried again as the start of a sequence.
    // A valid character behind a stray byte therefore survives.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
      ++i;
    } else {
      out.append(v.substr(i, n));
      i += n;
    }
  }
}

void appendInt(std::string& out, int64_t v) {
  // The longest int64_t has 20 characters with its sign, so the conversion cannot run out of room
  // and its error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// NaN and the infinities are handled first because the format spells them "NaN", "+Inf" and
// "-Inf", unlike to_chars. Whole numbers below 2^53 go through appendInt: 1000000.0 becomes
// "1000000", where to_chars would choose the shorter "1e+06". Other values get the shortest text
// that reads back as the same double, such as "0.45".
void appendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    appendInt(out, static_cast<int64_t>(v));
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

}  // namespace

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  appendEscaped(out, v, true);
  return out;
}

std::string escapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  appendEscaped(out, v, false);
  return out;
}

std::string formatValue(double v) {
  std::string out;
  appendDouble(out, v);
  return out;
}

// Appends one name="value" pair, with a comma first when `labels` already holds one, so repeated
// calls build a list that goes between braces unchanged. The value is escaped here and must arrive
// raw, since escaping it twice would double its backslashes. The name is written as it is. An
// empty value still gives a pair, such as domain="".
void appendLabel(std::string& labels, std::string_view name, std::string_view value) {
  if (!labels.empty()) labels += ',';
  labels.append(name);
  labels += "=\"";
  appendEscaped(labels, value, true);
  labels += '"';
}

// Writes the HELP and TYPE lines, which must come before the samples of the family. Only the help
// text is escaped; `name` and `type` have to be valid as passed.
void Writer::family(std::string_view name, std::string_view help, std::string_view type) {
  out_ += "# HELP ";
  out_.append(name);
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_.append(name);
  out_ += ' ';
  out_.append(type);
  out_ += '\n';
}

// Writes everything of a sample line up to the value. `labels` and `extra` are two finished label
// lists, joined by a comma when both have content. With both empty the braces are left out, as in
// "tolvane_servers 12".
void Writer::head(std::string_view name, std::string_view labels, std::string_view extra) {
  out_.append(name);
  if (!labels.empty() || !extra.empty()) {
    out_ += '{';
    out_.append(labels);
    if (!labels.empty() && !extra.empty()) out_ += ',';
    out_.append(extra);
    out_ += '}';
  }
  out_ += ' ';
}

void Writer::sample(std::string_view name, std::string_view labels, double value,
                    std::string_view extra) {
  head(name, labels, extra);
  appendDouble(out_, value);
  out_ += '\n';
}

// Integers have their own overload so that byte counts and counters above 2^53 keep their last
// digits, which a double would round away. With two overloads a plain int argument is ambiguous,
// hence the int64_t{...} and casts at the calls.
void Writer::sample(std::string_view name, std::string_view labels, int64_t value,
                    std::string_view extra) {
  head(name, labels, extra);
  appendInt(out_, value);
  out_ += '\n';
}

// ---------------------------------------------------------------- figures

namespace {

// Nanoseconds since 1970 are near 1.7e18 today, more than a double holds exactly; the result is
// still good to about a quarter of a microsecond.
double unixSeconds(Time t) { return static_cast<double>(t.unixNanos()) / 1e9; }

double seconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

// The newest usable sample of a counter series, or null.
const metricvaluering::MetricValue* newestSample(const SqlServer& s, const std::string& name) {
  auto it = s.Metrics.find(name);
  if (it == s.Metrics.end()) return nullptr;
  const auto& ring = it->second.V2;
  if (ring.Len() == 0) return nullptr;
  const auto& p = ring.buff()[static_cast<size_t>(ring.head())];
  // An empty slot, or a sample not marked as polled, counts as no value, so the series is left out
  // instead of showing a made-up number. The pointer returned belongs to the ring and is valid
  // while the caller holds the server's lock.
  if (!p || !p->PolledValue) return nullptr;
  return p.get();
}

// The per-second rate of the newest interval of a growing counter, or
// nullopt when that sample carries none: the first after the program or the
// instance started, or one after the instance's counters were reset (a zero
// delta although the counter moved). A counter that stood still gives 0.
std::optional<int64_t> newestRate(const SqlServer& s, const std::string& name) {
  auto it = s.Metrics.find(name);
  if (it == s.Metrics.end()) return std::nullopt;
  const auto& ring = it->second.V2;
  if (ring.Len() < 2) return std::nullopt;
  const int cap = ring.Capacity();
  const auto& cur = ring.buff()[static_cast<size_t>(ring.head())];
  // Steps back one slot in the ring. Adding `cap` first keeps the index from going negative: with
  // head 0 and capacity 5 it gives (0 + 5 - 1) % 5 = 4.
  const auto& prev = ring.buff()[static_cast<size_t>((ring.head() + cap - 1) % cap)];
  if (!cur || !prev || !cur->PolledValue || !prev->PolledValue) return std::nullopt;
  // Value is the growth since the sample before, AggregateValue the counter itself. Aggregates 900
  // and 900 with Value 0 are a real rate of 0. Aggregates 900 and then 40 with Value 0 mean the
  // counter moved without a usable delta, so the result is nullopt.
  if (cur->Value > 0 || cur->AggregateValue == prev->AggregateValue) return cur->ValuePerSecond;
  return std::nullopt;
}

}  // namespace

// Copies what render needs of one server, so that the text can be written after the lock is gone.
// Figures that are not known yet stay unset, and render then omits their series, because a 0 would
// read as a measurement. With a null `hold`, backup alerts depend on this server's own
// BackupsPolled alone.
ServerFigures figuresOf(const SqlServerWrapper& w, Time now, const BackupHold* hold) {
  static const std::string kSql = "sql", kPle = "ple", kRead = "bytesread",
                           kWritten = "byteswritten";
  ServerFigures f;
  // Held until the function returns. newestSample and newestRate take no lock themselves and rely
  // on this one while they read the rings.
  std::shared_lock lock(w.RWMutex);
  appendLabel(f.serverLabel, "server", w.MapKey);
  // serverLabel stays separate from the full list because the tag samples carry just the server
  // and the tag.
  f.labels = f.serverLabel;
  appendLabel(f.labels, "instance_name", w.ServerName);
  appendLabel(f.labels, "domain", w.Domain);
  f.tagLabels.reserve(w.Tags.size());
  for (const auto& t : w.Tags) {
    std::string l;
    appendLabel(l, "tag", t);
    f.tagLabels.push_back(std::move(l));
  }

  f.up = !w.LastPollTime.isZero() && w.LastPollError.empty() && !noAnswerSeconds(w, now);
  f.polling = w.IsPolling;
  // A zero time means "not yet"; converting it would publish a meaningless date, so the field
  // stays unset.
  if (!w.LastPollTime.isZero()) f.lastPoll = unixSeconds(w.LastPollTime);
  f.pollDuration = seconds(w.PollDuration);
  f.polls = w.PollCount;
  f.pollErrors = w.PollErrorCount;
  if (!w.StartTime.isZero()) f.startTime = unixSeconds(w.StartTime);
  // versionLabels stays empty until a version is known, and render takes the empty string as the
  // sign to write no version sample.
  if (!w.ProductVersion.empty()) {
    appendLabel(f.versionLabels, "edition", w.ProductEdition);
    appendLabel(f.versionLabels, "version", w.ProductVersion);
    appendLabel(f.versionLabels, "level", w.ProductLevel);
    appendLabel(f.versionLabels, "update_level", w.ProductUpdateLevel);
  }

  if (w.CpuCount > 0) f.cpuCount = w.CpuCount;
  if (w.CPUUsage.Len() > 0) {
    // Percentages become shares of 1, and the engine's part is taken out of the total. LastCpu 70
    // with LastSQLCPU 45 gives 0.45 for sql and 0.25 for other, so the two add up to the host's
    // usage.
    f.cpuSql = w.LastSQLCPU / 100.0;
    f.cpuOther = (w.LastCpu - w.LastSQLCPU) / 100.0;
  }
  // The engine's memory is published together with the host's, so both are absent until the host's
  // size is known. The sources count in KB, the metrics in bytes.
  if (w.PhysicalMemoryKB > 0) {
    f.physicalMemory = w.PhysicalMemoryKB * 1024;
    f.sqlMemory = w.SqlServerMemoryKB * 1024;
    if (w.MaxMemoryKB > 0 && w.MaxMemorySet()) f.maxMemory = w.MaxMemoryKB * 1024;
  }
  f.batchRequests = newestRate(w, kSql);
  if (auto* m = newestSample(w, kPle)) f.pageLifeExpectancy = m->Value;
  f.readBytes = newestRate(w, kRead);
  f.writtenBytes = newestRate(w, kWritten);
  // A sample length of 0 would divide by zero, so the four figures stay unset without an interval.
  // Over 60000 ms, 3000 reads give 50 per second, and 1500 ms of read stall gives 0.025. Stall and
  // length are both in milliseconds, so their quotient is already seconds per second; it can
  // exceed 1 when several reads wait at once.
  if (const auto& d = w.DiskIODelta; d.SampleMS > 0) {
    const double s = static_cast<double>(d.SampleMS) / 1000.0;
    f.reads = static_cast<double>(d.Reads) / s;
    f.writes = static_cast<double>(d.Writes) / s;
    f.readStall = static_cast<double>(d.ReadStall) / static_cast<double>(d.SampleMS);
    f.writeStall = static_cast<double>(d.WriteStall) / static_cast<double>(d.SampleMS);
  }

  // The newest snapshot's groups, in milliseconds of waiting per minute,
  // while the snapshot is young enough to be shown at all.
  if (auto [snap, ok] = w.Waits.GetNewest();
      ok && snap->EventTime.after(now.add(-DefaultDuration))) {
    f.waits.reserve(snap->WaitSummary.size());
    for (const auto& e : snap->WaitSummary) {
      std::string l;
      appendLabel(l, "group", e.name.view());
      // Milliseconds per minute become seconds per second: 30000 / 60000 = 0.5.
      f.waits.emplace_back(std::move(l), static_cast<double>(e.value) / 60000.0);
    }
  }

  // With neither a count nor a database entry the totals stay unset, so a server not read yet does
  // not show as one with 0 databases.
  if (w.DatabaseCount > 0 || !w.Databases.empty()) {
    f.databaseCount = w.DatabaseCount;
    f.dataBytes = w.DataSizeKB * 1024;
    f.logBytes = w.LogSizeKB * 1024;
  }
  f.backupsPolled = w.BackupsPolled;
  f.databases.reserve(w.Databases.size());
  for (const auto& [name, db] : w.Databases) {
    DatabaseFigures d;
    // The map key stands in when the entry has no name of its own, so that databases do not end up
    // sharing an empty label.
    appendLabel(d.label, "database", db.Name.empty() ? name : db.Name);
    d.dataBytes = db.DataSizeKB * 1024;
    d.logBytes = db.LogSizeKB * 1024;
    // Ages are measured against the `now` of the whole scrape, so they are comparable across
    // servers. A database without a backup of that type gets no age.
    if (!db.LastBackup.isZero()) d.fullBackupAge = seconds(now.sub(db.LastBackup));
    if (!db.LastLogBackup.isZero()) d.logBackupAge = seconds(now.sub(db.LastLogBackup));
    // An alert the backup table cannot yet back (its backups unread, or
    // another replica of its group's not yet) shows as 0, as does one of an
    // instance whose backup polling is disabled.
    const bool held = hold ? hold->held(w, w.BackupsPolled, db) : !w.BackupsPolled;
    d.backupAlert = db.BackupAlert && !held && w.BackupMessage.empty();
    f.databases.push_back(std::move(d));
  }
  return f;
}

// ---------------------------------------------------------------- groups

std::vector<AGFigures> agFigures(int64_t warnMB, int64_t alertMB, Time now) {
  std::vector<AGFigures> out;
  // The stored reports never change: read without the table's lock.
  for (const auto& [id, ag] : hadr::availabilityGroups().entries()) {
    AGFigures a;
    std::string group;
    // `group` holds the labels the group and its replicas share. The primary is added to the
    // group's own labels and not to the replicas', so a failover does not start new replica
    // series.
    appendLabel(group, "ag", ag->Name);
    appendLabel(group, "ag_id", ag->GUID.empty() ? id : ag->GUID);
    a.labels = group;
    appendLabel(a.labels, "primary_replica", ag->PrimaryReplica);
    a.healthy = ag->IsHealthyAt(now);
    a.level = static_cast<int>(hadr::classify(*ag, warnMB, alertMB, now));
    for (const auto& r : ag->Replicas) {
      ReplicaFigures rf;
      rf.labels = group;
      appendLabel(rf.labels, "replica", r.Name);
      rf.healthy = r.IsHealthy;
      rf.sendQueueBytes = r.SendQueue * 1024;
      rf.redoQueueBytes = r.RedoQueue * 1024;
      a.replicas.push_back(std::move(rf));
    }
    out.push_back(std::move(a));
  }
  return out;
}

// ---------------------------------------------------------------- requests

namespace {

// The position of a class here is its row in the request table. Each name routeClass can return
// must be in this list, because the search in countRequest has no other end.
constexpr std::array<std::string_view, 6> kClasses = {"admin",   "api",  "export",
                                                      "metrics", "page", "static"};
constexpr int kMinStatus = 100;
constexpr int kStatuses = 500;  // 100..599

// One counter per class and status: 6 rows of 500 cells, zero at the start. The fixed size lets
// requests be counted without a lock or an allocation.
struct RequestTable {
  std::array<std::array<std::atomic<uint64_t>, kStatuses>, kClasses.size()> counts{};
};

RequestTable& requestTable() {
  static RequestTable t;
  return t;
}

// Matches whole path segments: "/api" and "/api/x" match the prefix "/api", "/apiary" does not.
// The size test comes first, so path[prefix.size()] is read only when that character exists.
bool startsWithSegment(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

// The first match wins, so the order matters: "/api/x/json" is "api", because the prefix is tested
// before the "/json" ending. "/metrics", "/login" and "/logout" must match exactly; "/metrics/x"
// falls through to "page". The fixed set of results keeps paths out of the labels and the number
// of series small.
std::string_view routeClass(std::string_view path) {
  if (startsWithSegment(path, "/static") || startsWithSegment(path, "/highcharts")) {
    return "static";
  }
  if (startsWithSegment(path, "/api")) return "api";
  if (path == "/metrics") return "metrics";
  if (startsWithSegment(path, "/settings") || path == "/login" || path == "/logout") {
    return "admin";
  }
  if (path.ends_with("/json") || path.ends_with("/csv")) return "export";
  return "page";
}

void countRequest(std::string_view path, int status) {
  // A status outside 100 to 599 has no cell and is not counted; the test keeps the index inside
  // the row. Status 404 uses cell 304.
  if (status < kMinStatus || status >= kMinStatus + kStatuses) return;
  const std::string_view c = routeClass(path);
  size_t i = 0;
  while (kClasses[i] != c) ++i;
  // Relaxed order is enough, as each cell is a count of its own and no other data is published
  // through it.
  requestTable().counts[i][static_cast<size_t>(status - kMinStatus)].fetch_add(
      1, std::memory_order_relaxed);
}

// Reads the cells one after another while requests may still be counted, so the result is not a
// snapshot of one instant. Cells at 0 are skipped, so a class and status pair appears once it has
// been counted.
std::vector<RequestCount> requestCounts() {
  std::vector<RequestCount> out;
  auto& t = requestTable();
  for (size_t i = 0; i < kClasses.size(); ++i) {
    for (size_t s = 0; s < kStatuses; ++s) {
      const uint64_t n = t.counts[i][s].load(std::memory_order_relaxed);
      if (n > 0) out.push_back({kClasses[i], static_cast<int>(s) + kMinStatus, n});
    }
  }
  return out;
}

// Fills the process part of `m`. The two lists are cleared first, so a reused `m` does not collect
// duplicates. When a system call or the read of statm fails, the figure keeps its former value,
// which is unset in the fresh object scrape passes.
void readProcessFigures(MonitorFigures& m) {
  m.configFiles.clear();
  for (const auto& f : settings::configFileStates()) m.configFiles.emplace_back(f.File, f.ok());
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    // User and system time are added, whole seconds apart from microseconds. With 3.7 s and 1.6 s
    // this is 4 + 1300000 / 1e6 = 5.3.
    m.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long long size = 0, resident = 0;
    if (std::fscanf(f, "%lld %lld", &size, &resident) == 2) {
      // The second number in statm is the resident size in pages, so 5000 pages of 4096 bytes give
      // 20480000.
      m.residentBytes = static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
    }
    std::fclose(f);
  }
  m.writeErrors.clear();
  for (OwnFile f : kOwnFiles) m.writeErrors.emplace_back(ownFileLabel(f), writeErrors(f).count);
}

// ---------------------------------------------------------------- render

namespace {

using Figures = std::vector<ServerFigures>;

// A gauge or counter family with one optional value per server.
template <typename Get>
void perServer(Writer& w, const Figures& fs, std::string_view name, std::string_view help,
               std::string_view type, Get get) {
  // The header is written even if no server has a value. The test below asks whether the optional
  // is set, not whether its value is non-zero, so a 0 is still written; this is why the callers
  // wrap their flags in OptI. The optional's type picks the integer or the double form of sample.
  w.family(name, help, type);
  for (const auto& f : fs) {
    if (const auto v = get(f)) w.sample(name, f.labels, *v);
  }
}

}  // namespace

// Writes family by family, going over the servers again for each one, because the text format
// wants the samples of a family together under one header. A single loop per server would scatter
// them. `out` is taken by value to reuse its memory: its old text is dropped and the same string
// is returned.
std::string render(const Figures& fs, const MonitorFigures& m, const std::vector<AGFigures>& ags,
                   std::string out) {
  // Room for the whole answer at once: growing a text of megabytes copies
  // it, and reserved pages that stay unused cost nothing.
  size_t room = 16384;
  for (const auto& f : fs) {
    const size_t line = f.labels.size() + 96;
    // An estimate, not a limit: 96 bytes per line stand for metric name, value and punctuation,
    // and 40 lines exceed the 26 single-value samples a server can have. Labels of 60 bytes give
    // 40 * 156 = 6240 bytes. A new per-server family should still fit in this; if the estimate
    // falls short, the string just grows.
    room += 40 * line + f.versionLabels.size() + f.tagLabels.size() * (f.serverLabel.size() + 96);
    for (const auto& [group, v] : f.waits) room += line + group.size();
    // Five samples per database: data size, log size, two backup ages and the alert. Adding a
    // family per database calls for raising this factor.
    for (const auto& d : f.databases) room += 5 * (line + d.label.size() + 16);
  }
  out.clear();
  // Allocates nothing when the buffer handed in is already large enough.
  out.reserve(room);
  Writer w(out);
  using OptI = std::optional<int64_t>;
  using OptD = std::optional<double>;

  // The monitor itself.
  w.family("tolvane_servers", "Servers in the monitored list.", "gauge");
  w.sample("tolvane_servers", "", m.servers);
  w.family("tolvane_polls_running", "Polls of a server in progress right now.", "gauge");
  w.sample("tolvane_polls_running", "", m.pollsRunning);
  w.family("tolvane_config_ok",
           "1 when the configuration file was last read as it is and last saved; 0 when the "
           "program fell back to its last good copy or defaults, or cannot save it.",
           "gauge");
  for (const auto& [file, ok] : m.configFiles) {
    std::string labels;
    appendLabel(labels, "file", file);
    w.sample("tolvane_config_ok", labels, int64_t{ok ? 1 : 0});
  }
  w.family("tolvane_process_cpu_seconds_total", "CPU time used by the monitor process.", "counter");
  if (m.cpuSeconds) w.sample("tolvane_process_cpu_seconds_total", "", *m.cpuSeconds);
  w.family("tolvane_process_resident_memory_bytes", "Resident memory of the monitor process.",
           "gauge");
  if (m.residentBytes) w.sample("tolvane_process_resident_memory_bytes", "", *m.residentBytes);
  w.family("tolvane_http_requests_total",
           "Requests answered by the monitor's web server, by route class and status code.",
           "counter");
  for (const auto& r : m.requests) {
    std::string labels;
    appendLabel(labels, "class", r.routeClass);
    char code[8];
    auto res = std::to_chars(code, code + sizeof code, r.status);
    appendLabel(labels, "code", std::string_view(code, static_cast<size_t>(res.ptr - code)));
    w.sample("tolvane_http_requests_total", labels, static_cast<int64_t>(r.count));
  }

  w.family("tolvane_write_errors_total",
           "Failed writes of the monitor's own files, by kind: a server's cache file (cache), "
           "the wait event files (waits).",
           "counter");
  for (const auto& [file, count] : m.writeErrors) {
    std::string labels;
    appendLabel(labels, "file", file);
    w.sample("tolvane_write_errors_total", labels, static_cast<int64_t>(count));
  }

  // Poll state.
  perServer(w, fs, "tolvane_server_up",
            "1 when the last poll of the server succeeded and no poll has gone unanswered for "
            "longer than two cycles; 0 when it failed, no answer comes or none has finished yet.",
            "gauge", [](const ServerFigures& f) { return OptI(f.up ? 1 : 0); });
  perServer(w, fs, "tolvane_server_polling", "1 while a poll of the server is running.", "gauge",
            [](const ServerFigures& f) { return OptI(f.polling ? 1 : 0); });
  perServer(w, fs, "tolvane_server_last_poll_timestamp_seconds",
            "Time of the last successful query step (Unix seconds).", "gauge",
            [](const ServerFigures& f) { return f.lastPoll; });
  perServer(w, fs, "tolvane_server_last_poll_duration_seconds", "Length of the last finished poll.",
            "gauge", [](const ServerFigures& f) { return OptD(f.pollDuration); });
  perServer(w, fs, "tolvane_server_polls_total", "Polls finished since the monitor started.",
            "counter", [](const ServerFigures& f) { return OptI(static_cast<int64_t>(f.polls)); });
  perServer(w, fs, "tolvane_server_poll_errors_total",
            "Polls that failed since the monitor started.", "counter",
            [](const ServerFigures& f) { return OptI(static_cast<int64_t>(f.pollErrors)); });
  perServer(w, fs, "tolvane_server_start_time_seconds",
            "Last start of the instance (Unix seconds).", "gauge",
            [](const ServerFigures& f) { return f.startTime; });

  // Identity.
  w.family("tolvane_server_version_info", "Edition, version and update level of the instance.",
           "gauge");
  for (const auto& f : fs) {
    if (!f.versionLabels.empty()) {
      // The value is a constant 1; the information is in the labels, which a query can join to
      // other series of the same server.
      w.sample("tolvane_server_version_info", f.labels, int64_t{1}, f.versionLabels);
    }
  }
  w.family("tolvane_server_tag_info", "A user tag of the server.", "gauge");
  // One sample per tag, so a server with three tags has three series and one without tags has
  // none.
  for (const auto& f : fs) {
    for (const auto& t : f.tagLabels)
      w.sample("tolvane_server_tag_info", f.serverLabel, int64_t{1}, t);
  }

  // CPU and memory.
  perServer(w, fs, "tolvane_server_cpus", "Logical CPUs of the instance's host.", "gauge",
            [](const ServerFigures& f) { return f.cpuCount; });
  w.family("tolvane_server_cpu_usage_ratio",
           "Share of the host's CPU in use at the newest sample, by the engine (sql) and by "
           "everything else (other).",
           "gauge");
  for (const auto& f : fs) {
    if (f.cpuSql)
      w.sample("tolvane_server_cpu_usage_ratio", f.labels, *f.cpuSql, "process=\"sql\"");
    if (f.cpuOther) {
      w.sample("tolvane_server_cpu_usage_ratio", f.labels, *f.cpuOther, "process=\"other\"");
    }
  }
  perServer(w, fs, "tolvane_server_memory_bytes", "Memory in use by the engine.", "gauge",
            [](const ServerFigures& f) { return f.sqlMemory; });
  perServer(w, fs, "tolvane_server_physical_memory_bytes", "Memory of the instance's host.",
            "gauge", [](const ServerFigures& f) { return f.physicalMemory; });
  perServer(w, fs, "tolvane_server_max_memory_bytes",
            "Configured maximum server memory; absent when no limit is set.", "gauge",
            [](const ServerFigures& f) { return f.maxMemory; });

  // Counters of the newest big poll.
  perServer(w, fs, "tolvane_server_batch_requests_per_second",
            "Batch requests per second over the last interval.", "gauge",
            [](const ServerFigures& f) { return f.batchRequests; });
  perServer(w, fs, "tolvane_server_page_life_expectancy_seconds",
            "Page life expectancy of the buffer pool.", "gauge",
            [](const ServerFigures& f) { return f.pageLifeExpectancy; });
  perServer(w, fs, "tolvane_server_disk_read_bytes_per_second",
            "Bytes read from all database files per second over the last interval.", "gauge",
            [](const ServerFigures& f) { return f.readBytes; });
  perServer(w, fs, "tolvane_server_disk_written_bytes_per_second",
            "Bytes written to all database files per second over the last interval.", "gauge",
            [](const ServerFigures& f) { return f.writtenBytes; });
  perServer(w, fs, "tolvane_server_disk_reads_per_second",
            "Reads from all database files per second over the last interval.", "gauge",
            [](const ServerFigures& f) { return f.reads; });
  perServer(w, fs, "tolvane_server_disk_writes_per_second",
            "Writes to all database files per second over the last interval.", "gauge",
            [](const ServerFigures& f) { return f.writes; });
  perServer(w, fs, "tolvane_server_disk_read_stall_seconds_per_second",
            "Time spent waiting for reads per second over the last interval.", "gauge",
            [](const ServerFigures& f) { return f.readStall; });
  perServer(w, fs, "tolvane_server_disk_write_stall_seconds_per_second",
            "Time spent waiting for writes per second over the last interval.", "gauge",
            [](const ServerFigures& f) { return f.writeStall; });

  // Waits.
  w.family("tolvane_server_wait_seconds_per_second",
           "Time spent waiting per second, by wait group, over the interval of the newest "
           "wait snapshot.",
           "gauge");
  for (const auto& f : fs) {
    for (const auto& [group, v] : f.waits) {
      w.sample("tolvane_server_wait_seconds_per_second", f.labels, v, group);
    }
  }

  // Databases.
  perServer(w, fs, "tolvane_server_databases", "Databases of the instance.", "gauge",
            [](const ServerFigures& f) { return f.databaseCount; });
  perServer(w, fs, "tolvane_server_data_size_bytes", "Total size of the data files.", "gauge",
            [](const ServerFigures& f) { return f.dataBytes; });
  perServer(w, fs, "tolvane_server_log_size_bytes", "Total size of the log files.", "gauge",
            [](const ServerFigures& f) { return f.logBytes; });
  w.family("tolvane_database_data_size_bytes", "Size of the database's data files.", "gauge");
  for (const auto& f : fs) {
    for (const auto& d : f.databases) {
      w.sample("tolvane_database_data_size_bytes", f.labels, d.dataBytes, d.label);
    }
  }
  w.family("tolvane_database_log_size_bytes", "Size of the database's log files.", "gauge");
  for (const auto& f : fs) {
    for (const auto& d : f.databases) {
      w.sample("tolvane_database_log_size_bytes", f.labels, d.logBytes, d.label);
    }
  }
  perServer(w, fs, "tolvane_server_backups_polled",
            "1 once the monitor has read the instance's backup history since it started; until "
            "then its databases report no backup alert.",
            "gauge", [](const ServerFigures& f) { return OptI(f.backupsPolled ? 1 : 0); });
  w.family("tolvane_database_backup_age_seconds",
           "Age of the database's last backup by type (full, log); absent when never backed up.",
           "gauge");
  // Declared outside the loops so that its memory serves every database. It becomes a list such as
  // database="x",type="full".
  std::string extra;
  for (const auto& f : fs) {
    for (const auto& d : f.databases) {
      if (d.fullBackupAge) {
        extra.assign(d.label).append(",type=\"full\"");
        w.sample("tolvane_database_backup_age_seconds", f.labels, *d.fullBackupAge, extra);
      }
      if (d.logBackupAge) {
        extra.assign(d.label).append(",type=\"log\"");
        w.sample("tolvane_database_backup_age_seconds", f.labels, *d.logBackupAge, extra);
      }
    }
  }
  w.family("tolvane_database_backup_alert",
           "1 when the database's backups are overdue, otherwise 0.", "gauge");
  for (const auto& f : fs) {
    for (const auto& d : f.databases) {
      w.sample("tolvane_database_backup_alert", f.labels, int64_t{d.backupAlert ? 1 : 0}, d.label);
    }
  }

  // Availability groups.
  w.family("tolvane_ag_healthy",
           "1 when the group's primary reported it healthy within the last five minutes.", "gauge");
  for (const auto& a : ags) w.sample("tolvane_ag_healthy", a.labels, int64_t{a.healthy ? 1 : 0});
  w.family("tolvane_ag_level",
           "Class of the group: 0 normal, 1 warning, 2 alert (unhealthy, or a queue over the "
           "thresholds of the settings).",
           "gauge");
  for (const auto& a : ags) w.sample("tolvane_ag_level", a.labels, int64_t{a.level});
  w.family("tolvane_ag_replica_healthy", "1 when the replica is connected and healthy.", "gauge");
  for (const auto& a : ags) {
    for (const auto& r : a.replicas) {
      w.sample("tolvane_ag_replica_healthy", r.labels, int64_t{r.healthy ? 1 : 0});
    }
  }
  w.family("tolvane_ag_replica_send_queue_bytes", "Log not yet sent to the replica.", "gauge");
  for (const auto& a : ags) {
    for (const auto& r : a.replicas) {
      w.sample("tolvane_ag_replica_send_queue_bytes", r.labels, r.sendQueueBytes);
    }
  }
  w.family("tolvane_ag_replica_redo_queue_bytes", "Log not yet redone on the replica.", "gauge");
  for (const auto& a : ags) {
    for (const auto& r : a.replicas) {
      w.sample("tolvane_ag_replica_redo_queue_bytes", r.labels, r.redoQueueBytes);
    }
  }
  return out;
}

// Collects first and renders afterwards, so no server lock taken here is held while the text is
// written. `buffer` gives its memory to the answer; its content is discarded.
std::string scrape(const ServerList& list, Time now, std::string buffer) {
  const auto holders = list.Pointers();
  Figures fs;
  fs.reserve(holders.size());
  MonitorFigures m;
  m.servers = static_cast<int64_t>(holders.size());
  // Built from the whole list before any figures are taken, since an alert can depend on another
  // replica's server. It outlives the loop that passes its address.
  const BackupHold hold = BackupHold::of(holders, globalStats.StartTime, now);
  for (const auto& h : holders) {
    fs.push_back(figuresOf(*h, now, &hold));
    // Counted from the copied flag, so the total agrees with the tolvane_server_polling samples of
    // the same answer.
    if (fs.back().polling) ++m.pollsRunning;
  }
  readProcessFigures(m);
  m.requests = requestCounts();
  const appConfig cfg = getGlobalConfig();
  return render(fs, m, agFigures(cfg.AGWarnMB, cfg.AGAlertMB, now), std::move(buffer));
}

namespace {

// The buffer of the last answer, kept for the next scrape. At thousands of
// servers the answer is tens of megabytes, and writing it into fresh
// memory cost more in page faults than the rendering itself. One buffer is
// kept (the largest seen); concurrent scrapes take fresh ones.
class SpareBuffer {
 public:
  // Leaves an empty string behind, so a second scrape that comes before the buffer is returned
  // gets no memory to reuse and allocates its own.
  std::string take() {
    std::lock_guard lock(mu_);
    return std::exchange(buffer_, {});
  }
  void give(std::string&& b) {
    std::lock_guard lock(mu_);
    // When two scrapes overlap, two buffers come back and the one with more capacity is kept. A
    // smaller one is left with the caller, to be freed there.
    if (b.capacity() > buffer_.capacity()) buffer_ = std::move(b);
  }

 private:
  std::mutex mu_;
  std::string buffer_;
};

SpareBuffer& spareBuffer() {
  static SpareBuffer spare;
  return spare;
}

}  // namespace

// Takes the spare buffer, fills it through scrape and moves it into the response. If the scrape
// throws, the buffer is lost and the next one starts with fresh memory.
void metricsPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  std::string body = scrape(servers, Time::now(), spareBuffer().take());
  w.header().set("Content-Type", std::string(kContentType));
  // Needed because filling the body through mutableBody does not set the status.
  w.writeHeader(200);
  // Moved in, because write takes a view and would have to copy the whole text.
  w.mutableBody() = std::move(body);
  // Captures nothing, as it may run after this handler has returned and its locals are gone.
  w.onBodyDone([](std::string&& b) { spareBuffer().give(std::move(b)); });
}

}  // namespace tolvane::metrics
