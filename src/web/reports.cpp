/*
 * Builds the fleet-wide reports and answers their HTTP requests as HTML pages, JSON or CSV
 * downloads. Each handler takes copies of the current server records or availability group
 * entries, flattens them into row structs, and either writes the rows out directly or hands them
 * to a template. Handlers that serve two formats choose by the exact request path, and JSON
 * answers return before any template work starts. The backup report goes furthest: it collects
 * alerts, removes those matched by the ignore file, and only then totals what is left per
 * instance. Template records must be registered before a page struct is rendered, so those
 * handlers call registerReportRecords first.
 */
#include "web/reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "collect/hadr/hadr.h"
#include "fleet/database_steps.h"
#include "fleet/server_list.h"
#include "util/app_config.h"
#include "util/json.h"
#include "util/log.h"
#include "util/paths.h"
#include "web/csv.h"
#include "web/render.h"
#include "web/template_funcs.h"
#include "web/tmpl/value.h"

namespace tolvane {

namespace {

// Changes only the bytes a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched. Names that differ only in the case of a non-ASCII letter therefore stay
// different.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Keeps the spelling of the record, unlike dbKey. It keys both InstanceAlerts and InstanceSummary,
// so "PROD" and "prod" would make two entries.
std::string instanceKey(std::string_view domain, std::string_view server) {
  return std::string(domain) + "\\" + std::string(server);
}

// Upper-cases all three parts, so the key does not depend on spelling: ("prod", "Sql1", "db1")
// gives PROD\SQL1\DB1. Lookups in DatabaseAlerts have to use the upper-case form.
std::string dbKey(std::string_view domain, std::string_view server, std::string_view db) {
  return upperASCII(domain) + "\\" + upperASCII(server) + "\\" + upperASCII(db);
}

void writeJSONAnswer(ResponseWriter& w, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.write(body);
}

// The page structs derive from Context so that a template sees the shared page fields and the
// report's own fields on one object. Every field a template reads also needs an entry in
// registerReportRecords.
struct BackupsPage : Context {
  std::map<std::string, std::string> InstanceAlerts;
  std::map<std::string, backupDetail> DatabaseAlerts;
  std::map<std::string, serverSummary> InstanceSummary;
  std::vector<std::string> IgnoredBackups;
};

struct AGPage : Context {
  std::map<std::string, hadr::AG> AGs;
  std::vector<agSummaryRow> AGSummary;
};

struct DBMPage : Context {
  std::map<std::string, mirroredDatabase> Databases;
};

struct SnapshotsPage : Context {
  std::vector<Snap> Snapshots;
};

struct UsagePage : Context {
  std::vector<usageRow> Rows;
};

// Rounds to one decimal. An exact tie goes to the even digit, so 1.25 is written as 1.2 and not
// 1.3.
std::string oneDecimal(float f) { return fmt::format("{:.1f}", f); }

// A zero time, as on a server whose install date is unknown, gets a fixed text here and does not
// go through timetoYMD.
std::string csvDate(Time t) { return t.isZero() ? "0001-01-01" : timetoYMD(t); }

// The leading columns shared by both CSV downloads. The order must match kCommonHeader entry for
// entry, since nothing checks one against the other. Memory is cut down to whole megabytes by
// integer division: 16778216 KB gives 16384.
std::vector<std::string> csvCommon(const SqlServer& s) {
  return {s.ServerName,
          s.Domain,
          s.VersionString,
          s.ProductLevel,
          s.ProductUpdateLevel,
          s.ProductVersion,
          s.ProductEdition,
          csvDate(s.Installed),
          std::to_string(s.CpuCount),
          std::to_string(s.PhysicalMemoryKB / 1024)};
}

const std::vector<std::string> kCommonHeader = {"instance", "domain",   "version", "level",
                                                "update",   "build",    "edition", "installed",
                                                "cores",    "memory_mb"};

// The name goes into the header unquoted, so it has to be a plain token without spaces, quotes or
// semicolons; both callers pass a fixed literal. Headers are set before the body is written.
void writeCSV(ResponseWriter& w, std::string_view fileName, const CsvWriter& csv) {
  // A fixed type: echoing the request's own Content-Type would let a caller
  // choose how the browser reads the download.
  w.header().set("Content-Type", "text/csv; charset=utf-8");
  w.header().set("Content-Disposition", "attachment; filename=" + std::string(fileName));
  w.write(csv.str());
}

}  // namespace

// Splits the text into lines first and each line into comma-separated fields second, so a quoted
// field cannot run over a line break. The first malformed line fails the whole parse and the
// records read so far are dropped; callers never see a partial list. Empty text gives an empty
// list.
Result<std::vector<std::vector<std::string>>> parseIgnoredBackups(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    // For a last line without a newline this lands one past the end, which ends the loop. A final
    // newline adds no empty record either.
    pos = end + 1;
    // Counted before blank and comment lines are skipped, so the number in an error message is the
    // line an editor shows.
    line++;
    // The file is read in binary mode, so Windows line ends still carry their carriage return
    // here. It has to go before the empty-line test, or a blank line would become a record.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // A "#" starts a comment only in the first column; after a leading space it is ordinary field
    // text.
    if (l.empty() || l[0] == '#') continue;
    std::vector<std::string> fields;
    std::string cur;
    bool quoted = false;
    // Remembers that this field already had its quoted part, so a second opening quote after an
    // empty one ("" followed by ") is refused below and not taken as a new start.
    bool wasQuoted = false;
    for (size_t i = 0; i < l.size(); i++) {
      const char c = l[i];
      if (quoted) {
        if (c == '"') {
          // Inside quotes a doubled quote stands for one: "a""b" yields a"b. The extra step of i
          // skips the second quote, which would otherwise close the field.
          if (i + 1 < l.size() && l[i + 1] == '"') {
            cur += '"';
            i++;
          } else {
            quoted = false;
          }
        } else {
          cur += c;
        }
      } else if (c == ',') {
        // Only commas outside quotes get here: PROD,"SQL,1" gives the two fields PROD and SQL,1.
        // Trimming also applies to text that was quoted.
        fields.push_back(trimmed(cur));
        cur.clear();
        wasQuoted = false;
      } else if (c == '"' && trimmed(cur).empty() && !wasQuoted) {
        // Drops the blanks before the opening quote, so that PROD, "SQL1" reads the same as it
        // would without the space.
        cur.clear();
        quoted = true;
        wasQuoted = true;
      } else if (c == '"') {
        // A quote after other text, as in SQL"1, is an error and is not kept as a literal
        // character.
        return fail(fmt::format("record on line {}: bare \" in field", line));
      } else {
        cur += c;
      }
    }
    // The line ended inside a quoted field.
    if (quoted)
      return fail(fmt::format("record on line {}: extraneous or missing \" in quoted-field", line));
    // The last field has no comma after it, so it is added here. A line ending in a comma
    // therefore yields a final empty field, which buildBackupReport allows for.
    fields.push_back(trimmed(cur));
    records.push_back(std::move(fields));
  }
  return records;
}

namespace {

// Far above any real ignore list.
constexpr uintmax_t kMaxIgnoredBackupsBytes = uintmax_t{16} << 20;

// The alert engine and the backups page read the file every few seconds: a
// problem is logged once, and again only when the file or the problem
// changes.
void logOncePerChange(const std::filesystem::path& p, const std::string& text) {
  // One remembered entry serves all callers and all kinds of problem. The mutex guards it because
  // several threads may read the ignore file at the same time.
  static std::mutex mu;
  static std::string last;
  std::error_code ec;
  const auto stamp = std::filesystem::last_write_time(p, ec).time_since_epoch().count();
  // The file's write time is part of the comparison, so saving the file again with the same
  // mistake logs it again. If the time cannot be read, 0 stands in and the text alone decides.
  const std::string seen = fmt::format("{}|{}", ec ? 0 : stamp, text);
  std::lock_guard lock(mu);
  if (seen == last) return;
  last = seen;
  WinLogln(text);
}

}  // namespace

// Reads and parses the file afresh on each call, so edits take effect without a restart. Failures
// to open, an oversized file and parse errors are both logged and returned; the caller decides how
// to go on without the list.
Result<std::vector<std::vector<std::string>>> getIgnoredBackups() {
  auto dir = exeDir();
  if (!dir) return fail(dir.error());
  const std::filesystem::path p = *dir / "config" / "ignoredBackups.txt";
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // Having no ignore file is a normal setup, so it counts as an empty list and is not logged.
    if (errno == ENOENT) return std::vector<std::vector<std::string>>{};
    Error err(fmt::format("open {}: {}", p.string(), std::strerror(errno)));
    logOncePerChange(p, "Error opening ignoredBackups.txt " + p.string() + " " + err.text());
    return fail(err);
  }
  std::error_code ec;
  // Checked before the content is loaded, so a huge file is never pulled into memory. A file of
  // exactly 16 MB still passes. If the size cannot be determined, reading goes ahead.
  if (const auto size = std::filesystem::file_size(p, ec); !ec && size > kMaxIgnoredBackupsBytes) {
    Error err(fmt::format("read {}: the file is larger than {} MB", p.string(),
                          kMaxIgnoredBackupsBytes >> 20));
    logOncePerChange(p, "Error reading ignoredBackups: " + err.text());
    return fail(err);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // A Windows editor may start the file with a UTF-8 byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // The byte-order mark must be gone by now: left in place it would become part of the first
  // field, or hide a "#" in the first column.
  auto records = parseIgnoredBackups(text);
  if (!records) {
    logOncePerChange(p, "Error reading ignoredBackups: " + records.error().text());
    return fail(records.error());
  }
  return records;
}

// Works in a fixed order: collect alerts, drop the ignored ones, then summarise. Summarising
// earlier would count databases the user chose to ignore. The work is done on copies, and a report
// is built anew for every call.
backupReport buildBackupReport() {
  backupReport rep;
  for (const SqlServer& s : servers.CloneAll()) {
    const std::string ik = instanceKey(s.Domain, s.ServerName);
    if (!s.BackupMessage.empty()) {
      // When the backup query itself failed, the stored backup data says nothing reliable about
      // single databases, so the instance gets one alert and its databases are left out. Ignore
      // records do not remove these instance alerts.
      rep.InstanceAlerts.try_emplace(
          ik, fmt::format("{} ({}): {}", s.ServerName, s.Domain, s.BackupMessage));
      continue;
    }
    for (const auto& [name, d] : s.Databases) {
      if (!d.BackupAlert) continue;
      backupDetail b;
      b.Domain = s.Domain;
      b.ServerName = s.ServerName;
      b.DatabaseName = d.Name;
      b.LastBackup = d.LastBackup;
      b.LastBackupDevice = d.LastBackupDevice;
      b.LastBackupInstance = d.LastBackupInstance;
      b.LastLogBackup = d.LastLogBackup;
      b.LastLogBackupDevice = d.LastLogBackupDevice;
      b.LastLogBackupInstance = d.LastLogBackupInstance;
      b.RecoveryModelDesc = d.RecoveryModelDesc;
      b.DataSizeKB = d.DataSizeKB;
      b.LogSizeKB = d.LogSizeKB;
      b.CreateDate = d.CreateDate;
      // The map key and the server's own clock are copied into each row, so that a row can be
      // linked and its ages worked out without the server record.
      b.ServerMapKey = s.MapKey;
      b.CurrentTime = s.CurrentTime;
      // try_emplace keeps the first entry if two records yield the same upper-cased key.
      rep.DatabaseAlerts.try_emplace(dbKey(s.Domain, s.ServerName, d.Name), std::move(b));
    }
  }

  auto ignored = getIgnoredBackups();
  // Stays empty when the file cannot be read or parsed, so a broken ignore file hides nothing and
  // every alert is shown.
  std::vector<std::vector<std::string>> records;
  if (ignored) {
    records = std::move(*ignored);
  } else {
    WinLogln("Error: getIgnoredBackups: " + ignored.error().text());
  }
  for (const auto& rec : records) {
    // A trailing comma is tolerated: "PROD,SQL1," has three fields, the last one empty, and means
    // the whole instance just like "PROD,SQL1".
    const bool twoFields = rec.size() == 2 || (rec.size() == 3 && rec[2].empty());
    // A line of nothing but blanks parses to one empty field; it is passed over without a log
    // entry.
    if (rec.size() == 1 && rec[0].empty()) continue;
    // One field, or more than three, matches no known form. The entry is logged and skipped, and
    // the remaining records still apply.
    if (!twoFields && rec.size() != 3) {
      std::string list = "[";
      for (size_t i = 0; i < rec.size(); i++) list += (i ? " " : "") + rec[i];
      WinLogln("Invalid 'Ignored Database Entry' in file: " + list + "]");
      continue;
    }
    if (twoFields) {
      // Domain and server without a database remove all alerts of that instance. Names are
      // compared in upper case, as the file is typed by hand.
      std::erase_if(rep.DatabaseAlerts, [&](const auto& e) {
        return upperASCII(e.second.Domain) == upperASCII(rec[0]) &&
               upperASCII(e.second.ServerName) == upperASCII(rec[1]);
      });
    } else {
      // The three-field form removes a single database. Each field must match in full; there are
      // no wildcards.
      std::erase_if(rep.DatabaseAlerts, [&](const auto& e) {
        return upperASCII(e.second.Domain) == upperASCII(rec[0]) &&
               upperASCII(e.second.ServerName) == upperASCII(rec[1]) &&
               upperASCII(e.second.DatabaseName) == upperASCII(rec[2]);
      });
    }
  }

  // Runs over the alerts that survived the ignore records, so an instance whose databases were all
  // ignored gets no summary row.
  for (const auto& [key, d] : rep.DatabaseAlerts) {
    const std::string ik = instanceKey(d.Domain, d.ServerName);
    auto [it, fresh] = rep.InstanceSummary.try_emplace(ik);
    serverSummary& s = it->second;
    // The first database seeds the oldest times. Starting from a default-constructed time would
    // not work, since the zero time sorts before every real one and would always win.
    if (fresh) {
      s.Domain = d.Domain;
      s.ServerName = d.ServerName;
      s.Count = 1;
      s.DataSizeKB = d.DataSizeKB;
      s.LogSizeKB = d.LogSizeKB;
      s.OldestBackup = d.LastBackup;
      s.OldestLogBackup = d.LastLogBackup;
      s.ServerMapKey = d.ServerMapKey;
      s.CurrentTime = d.CurrentTime;
    } else {
      s.Count++;
      s.DataSizeKB += d.DataSizeKB;
      s.LogSizeKB += d.LogSizeKB;
      // A zero time means no backup is known and counts as the oldest. With backups 40 and 50
      // hours old the 50-hour one is kept; with one missing, the result is the zero time.
      if (d.LastBackup.before(s.OldestBackup)) s.OldestBackup = d.LastBackup;
      if (d.LastLogBackup.before(s.OldestLogBackup)) s.OldestLogBackup = d.LastLogBackup;
    }
    if (d.LastBackup.isZero()) s.FullNever = true;
    // Databases in SIMPLE recovery take no log backups, so a missing one is not reported for them.
    // OldestLogBackup can still be zero in that case, and this flag is what tells the two
    // situations apart.
    if (d.LastLogBackup.isZero() && d.RecoveryModelDesc != "SIMPLE") s.LogNever = true;
  }

  // Lists the records as parsed, malformed ones included, so the page shows what the file contains
  // and not just what took effect.
  for (const auto& rec : records) {
    std::string line;
    for (size_t i = 0; i < rec.size(); i++) line += (i ? ", " : "") + rec[i];
    rep.IgnoredBackups.push_back(std::move(line));
  }
  return rep;
}

// Maps the names used in templates to struct members. The strings are the contract with the
// templates: renaming a member is harmless as long as its string stays, while a new field is out
// of a template's reach until it is added here. call_once lets concurrent requests call this
// freely; late callers wait until the registration is complete.
void registerReportRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerTemplateRecords();
    using tmpl::Record;
    Record<serverSummary>("serverSummary")
        .field("Domain", &serverSummary::Domain)
        .field("ServerName", &serverSummary::ServerName)
        .field("Count", &serverSummary::Count)
        .field("DataSizeKB", &serverSummary::DataSizeKB)
        .field("LogSizeKB", &serverSummary::LogSizeKB)
        .field("OldestBackup", &serverSummary::OldestBackup)
        .field("OldestLogBackup", &serverSummary::OldestLogBackup)
        .field("ServerMapKey", &serverSummary::ServerMapKey)
        .field("CurrentTime", &serverSummary::CurrentTime)
        .field("FullNever", &serverSummary::FullNever)
        .field("LogNever", &serverSummary::LogNever);
    Record<backupDetail>("backupDetail")
        .field("Domain", &backupDetail::Domain)
        .field("ServerName", &backupDetail::ServerName)
        .field("DatabaseName", &backupDetail::DatabaseName)
        .field("LastBackup", &backupDetail::LastBackup)
        .field("LastBackupDevice", &backupDetail::LastBackupDevice)
        .field("LastBackupInstance", &backupDetail::LastBackupInstance)
        .field("LastLogBackup", &backupDetail::LastLogBackup)
        .field("LastLogBackupDevice", &backupDetail::LastLogBackupDevice)
        .field("LastLogBackupInstance", &backupDetail::LastLogBackupInstance)
        .field("RecoveryModelDesc", &backupDetail::RecoveryModelDesc)
        .field("DataSizeKB", &backupDetail::DataSizeKB)
        .field("LogSizeKB", &backupDetail::LogSizeKB)
        .field("CreateDate", &backupDetail::CreateDate)
        .field("ServerMapKey", &backupDetail::ServerMapKey)
        .field("CurrentTime", &backupDetail::CurrentTime);
    Record<BackupsPage>("BackupsPage")
        .inherit<Context>()
        .field("InstanceAlerts", &BackupsPage::InstanceAlerts)
        .field("DatabaseAlerts", &BackupsPage::DatabaseAlerts)
        .field("InstanceSummary", &BackupsPage::InstanceSummary)
        .field("IgnoredBackups", &BackupsPage::IgnoredBackups);
    Record<hadr::Replica>("Replica")
        .field("Name", &hadr::Replica::Name)
        .field("IsPrimary", &hadr::Replica::IsPrimary)
        .field("AvailabilityMode", &hadr::Replica::AvailabilityMode)
        .field("Failover", &hadr::Replica::Failover)
        .field("Role", &hadr::Replica::Role)
        .field("State", &hadr::Replica::State)
        .field("Health", &hadr::Replica::Health)
        .field("IsHealthy", &hadr::Replica::IsHealthy)
        .field("SendQueue", &hadr::Replica::SendQueue)
        .field("RedoQueue", &hadr::Replica::RedoQueue);
    // IsHealthy is registered as a method, so it is evaluated when the template asks for it,
    // unlike the stored flag of the same name in agSummaryRow.
    Record<hadr::AG>("AG")
        .field("Name", &hadr::AG::Name)
        .field("GUID", &hadr::AG::GUID)
        .field("PrimaryReplica", &hadr::AG::PrimaryReplica)
        .field("State", &hadr::AG::State)
        .field("Health", &hadr::AG::Health)
        .field("PollTime", &hadr::AG::PollTime)
        .field("Replicas", &hadr::AG::Replicas)
        .method("IsHealthy", &hadr::AG::IsHealthy);
    Record<agSummaryRow>("agSummaryRow")
        .field("Name", &agSummaryRow::Name)
        .field("GUID", &agSummaryRow::GUID)
        .field("IsHealthy", &agSummaryRow::IsHealthy)
        .field("Health", &agSummaryRow::Health)
        .field("State", &agSummaryRow::State)
        .field("PrimaryReplica", &agSummaryRow::PrimaryReplica)
        .field("SendQueue", &agSummaryRow::SendQueue)
        .field("RedoQueue", &agSummaryRow::RedoQueue)
        .field("PollTime", &agSummaryRow::PollTime)
        .field("HTMLClass", &agSummaryRow::HTMLClass);
    Record<AGPage>("AGPage")
        .inherit<Context>()
        .field("AGs", &AGPage::AGs)
        .field("AGSummary", &AGPage::AGSummary);
    Record<DBMPage>("DBMPage").inherit<Context>().field("Databases", &DBMPage::Databases);
    Record<Snap>("Snap")
        .field("URL", &Snap::URL)
        .field("ServerName", &Snap::ServerName)
        .field("Domain", &Snap::Domain)
        .field("Name", &Snap::Name)
        .field("Source", &Snap::Source)
        .field("Size", &Snap::Size)
        .field("Created", &Snap::Created);
    Record<SnapshotsPage>("SnapshotsPage")
        .inherit<Context>()
        .field("Snapshots", &SnapshotsPage::Snapshots);
    Record<usageRow>("usageRow")
        .field("ServerName", &usageRow::ServerName)
        .field("Domain", &usageRow::Domain)
        .field("URL", &usageRow::URL)
        .field("VersionString", &usageRow::VersionString)
        .field("ProductLevel", &usageRow::ProductLevel)
        .field("ProductUpdateLevel", &usageRow::ProductUpdateLevel)
        .field("ProductVersion", &usageRow::ProductVersion)
        .field("Installed", &usageRow::Installed)
        .field("ProductEdition", &usageRow::ProductEdition)
        .field("CpuCount", &usageRow::CpuCount)
        .field("PhysicalMemoryKB", &usageRow::PhysicalMemoryKB)
        .field("CoresUsedSQL", &usageRow::CoresUsedSQL)
        .field("CoresUsedOther", &usageRow::CoresUsedOther)
        .field("AvgCoresSQL", &usageRow::AvgCoresSQL)
        .field("AvgCoresOther", &usageRow::AvgCoresOther)
        .field("PeakCoresSQL", &usageRow::PeakCoresSQL)
        .field("PeakCoresOther", &usageRow::PeakCoresOther)
        .field("GetTableCssClass", &usageRow::GetTableCssClass);
    Record<UsagePage>("UsagePage").inherit<Context>().field("Rows", &UsagePage::Rows);
  });
}

void allBackupsPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  backupReport rep = buildBackupReport();
  // One handler serves both routes, and any path other than this one gets the HTML page. The JSON
  // holds only the per-instance summary, without the two "never" flags; a missing backup shows
  // there as the zero time.
  if (r.path == "/backups/json") {
    JsonWriter j;
    j.beginArray();
    for (const auto& [key, s] : rep.InstanceSummary) {
      j.beginObject()
          .field("Domain", s.Domain)
          .field("ServerName", s.ServerName)
          .field("Count", s.Count)
          .field("DataSizeKB", s.DataSizeKB)
          .field("LogSizeKB", s.LogSizeKB)
          .field("OldestBackup", s.OldestBackup)
          .field("OldestLogBackup", s.OldestLogBackup)
          .field("ServerMapKey", s.ServerMapKey)
          .field("CurrentTime", s.CurrentTime)
          .endObject();
    }
    j.endArray();
    writeJSONAnswer(w, j.str());
    return;
  }
  registerReportRecords();
  BackupsPage page;
  // Assigns just the Context part of the page; the report's own fields are filled in afterwards.
  static_cast<Context&>(page) = getContext("Backup Issues - Tolvane");
  // The report is local and not used again, so its maps are moved and not copied.
  page.InstanceAlerts = std::move(rep.InstanceAlerts);
  page.DatabaseAlerts = std::move(rep.DatabaseAlerts);
  page.InstanceSummary = std::move(rep.InstanceSummary);
  page.IgnoredBackups = std::move(rep.IgnoredBackups);
  renderFSDynamic(w, "backups", page);
}

void agPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  const hadr::Table::Entries entries = hadr::availabilityGroups().entries();
  const appConfig cfg = getGlobalConfig();
  // Taken once, so that the health flag and the row colour of every group are judged against the
  // same moment.
  const Time now = Time::now();
  std::vector<agSummaryRow> rows;
  for (const auto& [id, ag] : entries) {
    agSummaryRow row;
    row.Name = ag->Name;
    row.GUID = ag->GUID;
    row.IsHealthy = ag->IsHealthyAt(now);
    row.Health = ag->Health;
    row.State = ag->State;
    row.PrimaryReplica = ag->PrimaryReplica;
    for (const auto& rep : ag->Replicas) {
      // Queues are summed over all replicas of the group: two replicas with 100 KB each to send
      // show 200.
      row.SendQueue += rep.SendQueue;
      row.RedoQueue += rep.RedoQueue;
    }
    row.PollTime = ag->PollTime;
    // The configured megabyte limits and the age of the data decide the colour. Normal leaves
    // HTMLClass empty, so the row gets no special style.
    switch (hadr::classify(*ag, cfg.AGWarnMB, cfg.AGAlertMB, now)) {
      case hadr::Level::Alert:
        row.HTMLClass = "danger";
        break;
      case hadr::Level::Warning:
        row.HTMLClass = "warning";
        break;
      case hadr::Level::Normal:
        break;
    }
    rows.push_back(std::move(row));
  }
  if (r.path == "/ag/json") {
    JsonWriter j;
    j.beginArray();
    for (const agSummaryRow& a : rows) {
      j.beginObject()
          .field("name", a.Name)
          .field("guid", a.GUID)
          .field("is_healthy", a.IsHealthy)
          .field("health", a.Health)
          .field("state", a.State)
          .field("primary_replica", a.PrimaryReplica)
          .field("send_queue_kb", a.SendQueue)
          .field("redo_queue_kb", a.RedoQueue)
          .field("poll_time", a.PollTime)
          .field("html_class", a.HTMLClass)
          .endObject();
    }
    j.endArray();
    writeJSONAnswer(w, j.str());
    return;
  }
  registerReportRecords();
  AGPage page;
  static_cast<Context&>(page) = getContext("Availability Groups - Tolvane");
  // The page needs the full groups with their replicas as well as the summary rows, so each entry
  // is copied into the page's own map.
  for (const auto& [id, ag] : entries) page.AGs.emplace(id, *ag);
  page.AGSummary = std::move(rows);
  renderFSDynamic(w, "ag", page);
}

void mirroredDatabasesPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  registerReportRecords();
  DBMPage page;
  static_cast<Context&>(page) = getContext("Mirrored Databases - Tolvane");
  page.Databases = getMirroredDatabases(servers);
  renderFSDynamic(w, "dbm", page);
}

// Flattens the snapshots of all servers into one list, which both formats share. Servers without
// snapshots add nothing.
void snapshotList(ResponseWriter& w, const HttpRequest& r, const Params&) {
  std::vector<Snap> list;
  for (const SqlServer& s : servers.CloneUnique()) {
    for (const Snapshot& sn : s.Snapshots) {
      // Filled by position, so the order here must follow the member order of Snap. Several
      // neighbours are strings, and the compiler would not notice a swap.
      list.push_back(Snap{s.URL() + "/databases", s.ServerName, s.Domain, sn.Name, sn.Source,
                          sn.Size, sn.Created});
    }
  }
  if (r.path == "/snapshots/json") {
    JsonWriter j;
    j.beginArray();
    for (const Snap& s : list) {
      j.beginObject()
          .field("URL", s.URL)
          .field("ServerName", s.ServerName)
          .field("Domain", s.Domain)
          .field("Name", s.Name)
          .field("Source", s.Source)
          .field("Size", s.Size)
          .field("Created", s.Created)
          .endObject();
    }
    j.endArray();
    writeJSONAnswer(w, j.str());
    return;
  }
  registerReportRecords();
  SnapshotsPage page;
  static_cast<Context&>(page) = getContext("Snapshots - Tolvane");
  page.Snapshots = std::move(list);
  renderFSDynamic(w, "snapshots", page);
}

// Renders a plain Context with the server list placed in it, so this page needs no record of its
// own.
void versionPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  Context c = getContext("Versions - Tolvane");
  c.Servers = servers.CloneUnique();
  renderFS(w, "versions", c);
}

void versionPageCSV(ResponseWriter& w, const HttpRequest&, const Params&) {
  CsvWriter csv;
  csv.writeRecord(kCommonHeader);
  for (const SqlServer& s : servers.CloneUnique()) csv.writeRecord(csvCommon(s));
  writeCSV(w, "sql_server_versions.csv", csv);
}

// Copies each server into a flat row that the template can read field by field. The averages and
// peaks come from method calls, so they are worked out here once per server.
std::vector<usageRow> getUsageRows() {
  std::vector<usageRow> rows;
  for (const SqlServer& s : servers.CloneUnique()) {
    usageRow u;
    u.ServerName = s.ServerName;
    u.Domain = s.Domain;
    u.URL = s.URL();
    u.VersionString = s.VersionString;
    u.ProductLevel = s.ProductLevel;
    u.ProductUpdateLevel = s.ProductUpdateLevel;
    u.ProductVersion = s.ProductVersion;
    u.Installed = s.Installed;
    u.ProductEdition = s.ProductEdition;
    u.CpuCount = s.CpuCount;
    u.PhysicalMemoryKB = s.PhysicalMemoryKB;
    u.CoresUsedSQL = s.CoresUsedSQL;
    u.CoresUsedOther = s.CoresUsedOther;
    // Both calls return the SQL figure first and the other processes' figure second.
    std::tie(u.AvgCoresSQL, u.AvgCoresOther) = s.AverageCoresUsed();
    std::tie(u.PeakCoresSQL, u.PeakCoresOther) = s.PeakCoresUsed();
    // Marks a server whose last poll failed, as its figures may be out of date. The other rows
    // keep an empty class.
    if (!s.LastPollError.empty()) u.GetTableCssClass = "alert alert-danger";
    rows.push_back(std::move(u));
  }
  return rows;
}

void usagePage(ResponseWriter& w, const HttpRequest&, const Params&) {
  registerReportRecords();
  UsagePage page;
  static_cast<Context&>(page) = getContext("Usage - Tolvane");
  page.Rows = getUsageRows();
  renderFSDynamic(w, "usage", page);
}

// Works from the server records directly and not from getUsageRows, because the leading columns
// come from csvCommon.
void usagePageCSV(ResponseWriter& w, const HttpRequest&, const Params&) {
  CsvWriter csv;
  // A copy, since the shared header is constant and the version download uses it unchanged.
  std::vector<std::string> header = kCommonHeader;
  for (const char* h : {"cores_sql_last", "cores_sql_avg", "cores_sql_peak", "cores_other_last",
                        "cores_other_avg", "cores_other_peak"}) {
    header.emplace_back(h);
  }
  csv.writeRecord(header);
  for (const SqlServer& s : servers.CloneUnique()) {
    std::vector<std::string> rec = csvCommon(s);
    const auto [avgSQL, avgOther] = s.AverageCoresUsed();
    const auto [peakSQL, peakOther] = s.PeakCoresUsed();
    // The order must follow the six extra header names: last, average and peak for SQL, then the
    // same three for other processes.
    for (float f : {s.CoresUsedSQL, avgSQL, peakSQL, s.CoresUsedOther, avgOther, peakOther}) {
      rec.push_back(oneDecimal(f));
    }
    csv.writeRecord(rec);
  }
  writeCSV(w, "sql_server_usage.csv", csv);
}

}  // namespace tolvane
