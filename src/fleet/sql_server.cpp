/*
 * Holds what is known about one SQL Server: records that go to and from JSON, values derived from
 * them for display, and the locked holder that threads share. Each readJson fills a fresh record
 * and moves it into place at the end, so a failed read leaves the target as it was. The SqlServer
 * methods here take no lock; a reader of a shared SqlServerWrapper gets its own copy from
 * CloneSqlServer or CloneSummary, made under RWMutex. The free functions at the end turn sizes,
 * times, versions and paths into the text those methods return.
 */
#include "fleet/sql_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "config/connections.h"

namespace tolvane {
namespace {

// Returns from the enclosing function on the first failed read, so it fits only functions that
// return Status, and its target should be a local record that can be dropped half filled. The
// do/while makes it one statement, and the trailing underscore keeps st_ apart from a caller's st.
#define TV_GET(obj, key, field)                                  \
  do {                                                           \
    if (auto st_ = json::get(obj, key, field); !st_) return st_; \
  } while (0)

// Reads through an int16_t so that a value outside int8_t can still be seen and refused: 200 gives
// an error, where a bare cast would turn it into -56. v starts as out, so if json::get leaves it
// alone the old value survives.
Status getInt8(const nlohmann::json& j, std::string_view key, int8_t& out) {
  int16_t v = out;
  if (auto st = json::get(j, key, v); !st) return st;
  if (v < -128 || v > 127) return fail(fmt::format("{}: value out of range for int8", key));
  out = static_cast<int8_t>(v);
  return {};
}

// Reads a JSON object member into a map of records with readJson().
template <typename T>
Status getRecordMap(const nlohmann::json& j, std::string_view key, std::map<std::string, T>& out) {
  // A missing or null member is not an error and leaves out alone. Otherwise the new map replaces
  // the old one whole, with no merging, and only once every entry has been read.
  const auto* m = json::find(j, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_object()) return fail(fmt::format("{}: not an object", key));
  std::map<std::string, T> result;
  for (auto it = m->begin(); it != m->end(); ++it) {
    T v;
    // The label is the outer key, not the entry's own, so a bad entry under "databases" is
    // reported as "databases".
    if (auto st = v.readJson(it.value()); !st) return fail(wrap(key, st.error()));
    result.emplace(it.key(), std::move(v));
  }
  out = std::move(result);
  return {};
}

// The single-record counterpart of getRecordMap: missing or null leaves out as it is, and a failed
// read does too, since v is moved over only on success. T needs a default constructor and a
// readJson that returns Status.
template <typename T>
Status getRecord(const nlohmann::json& j, std::string_view key, T& out) {
  const auto* m = json::find(j, key);
  if (m == nullptr || m->is_null()) return {};
  T v;
  if (auto st = v.readJson(*m); !st) return fail(wrap(key, st.error()));
  out = std::move(v);
  return {};
}

bool isIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Decimal text of frac / 10^digits with trailing zeros (and the point)
// removed: whole=2, frac=250, digits=3 -> "2.25".
std::string decimal(uint64_t whole, uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  // The zero padding carries the place value: whole=1, frac=5, digits=3 must become "005" and so
  // "1.005"; unpadded it would read "1.5".
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

// ---------------------------------------------------------------- records

void mirroredDatabase::writeJson(JsonWriter& w) const {
  // Empty, zero and false members are left out to keep the output short; last_poll_time is written
  // regardless. A new member needs a line here and one in readJson with the same key.
  w.beginObject();
  if (!MapKey.empty()) w.field("map_key", MapKey);
  if (!ServerName.empty()) w.field("server_name", ServerName);
  if (!URL.empty()) w.field("url", URL);
  if (!DatabaseName.empty()) w.field("database_name", DatabaseName);
  if (IsMirrored) w.field("is_mirrored", IsMirrored);
  if (IsPrincipal) w.field("is_principal", IsPrincipal);
  if (!MirrorGUID.empty()) w.field("mirror_guid", MirrorGUID);
  // int8_t is a character type in C++, so the cast makes sure the state goes out as a number.
  if (MirrorState != 0) w.field("mirror_state", static_cast<int>(MirrorState));
  if (!MirrorStateDesc.empty()) w.field("mirror_state_desc", MirrorStateDesc);
  if (MirrorRole != 0) w.field("mirror_role", static_cast<int>(MirrorRole));
  if (!MirrorRoleDesc.empty()) w.field("mirror_role_desc", MirrorRoleDesc);
  if (MirrorSafety != 0) w.field("mirror_safety", static_cast<int>(MirrorSafety));
  if (!MirrorSafetyDesc.empty()) w.field("mirror_safety_desc", MirrorSafetyDesc);
  if (!MirrorPartner.empty()) w.field("mirror_partner", MirrorPartner);
  if (!MirrorWitness.empty()) w.field("mirror_witness", MirrorWitness);
  if (MirrorWitnessState != 0)
    w.field("mirror_witness_state", static_cast<int>(MirrorWitnessState));
  if (!MirrorWitnessStateDesc.empty()) w.field("mirror_witness_state_desc", MirrorWitnessStateDesc);
  if (MirrorSendQueue != 0) w.field("mirror_send_queue", MirrorSendQueue);
  if (MirrorRedoQueue != 0) w.field("mirror_redo_queue", MirrorRedoQueue);
  if (Priority != 0) w.field("priority", Priority);
  w.field("last_poll_time", LastPollTime);
  w.endObject();
}

Status mirroredDatabase::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("mirroring: not an object");
  // Reading into m rather than *this means that an error halfway, such as a mirror_role of 300,
  // leaves the existing record whole. It also means that old values are not carried over: what the
  // JSON lacks does not keep its value from *this.
  mirroredDatabase m;
  TV_GET(j, "map_key", m.MapKey);
  TV_GET(j, "server_name", m.ServerName);
  TV_GET(j, "url", m.URL);
  TV_GET(j, "database_name", m.DatabaseName);
  TV_GET(j, "is_mirrored", m.IsMirrored);
  TV_GET(j, "is_principal", m.IsPrincipal);
  TV_GET(j, "mirror_guid", m.MirrorGUID);
  if (auto st = getInt8(j, "mirror_state", m.MirrorState); !st) return st;
  TV_GET(j, "mirror_state_desc", m.MirrorStateDesc);
  if (auto st = getInt8(j, "mirror_role", m.MirrorRole); !st) return st;
  TV_GET(j, "mirror_role_desc", m.MirrorRoleDesc);
  if (auto st = getInt8(j, "mirror_safety", m.MirrorSafety); !st) return st;
  TV_GET(j, "mirror_safety_desc", m.MirrorSafetyDesc);
  TV_GET(j, "mirror_partner", m.MirrorPartner);
  TV_GET(j, "mirror_witness", m.MirrorWitness);
  if (auto st = getInt8(j, "mirror_witness_state", m.MirrorWitnessState); !st) return st;
  TV_GET(j, "mirror_witness_state_desc", m.MirrorWitnessStateDesc);
  TV_GET(j, "mirror_send_queue", m.MirrorSendQueue);
  TV_GET(j, "mirror_redo_queue", m.MirrorRedoQueue);
  TV_GET(j, "priority", m.Priority);
  TV_GET(j, "last_poll_time", m.LastPollTime);
  *this = std::move(m);
  return {};
}

std::string Database::KBToString(int64_t kb) const { return tolvane::KBToString(kb); }

// Gives an empty string for a time that was never set, where durationToShortString alone would say
// "never".
std::string Database::ShortDuration(Time t) const {
  if (t.isZero()) return "";
  return durationToShortString(t, Time::now());
}

// Follows the same omission rule as mirroredDatabase, but the three dates and the mirroring object
// are written whatever they hold.
void Database::writeJson(JsonWriter& w) const {
  w.beginObject();
  if (DatabaseID != 0) w.field("database_id", DatabaseID);
  if (!Name.empty()) w.field("name", Name);
  if (DataSizeKB != 0) w.field("data_size_kb", DataSizeKB);
  if (LogSizeKB != 0) w.field("log_size_kb", LogSizeKB);
  if (CompatibilityLevel != 0) w.field("compatibility_level", CompatibilityLevel);
  if (!UserAccessDesc.empty()) w.field("user_access_desc", UserAccessDesc);
  if (IsReadOnly) w.field("is_read_only", IsReadOnly);
  if (!StateDesc.empty()) w.field("state_desc", StateDesc);
  if (!RecoveryModelDesc.empty()) w.field("recovery_model_desc", RecoveryModelDesc);
  if (!Collation.empty()) w.field("collation", Collation);
  w.field("create_date", CreateDate);
  if (!Host.empty()) w.field("host", Host);
  w.field("last_backup", LastBackup);
  if (!LastBackupDevice.empty()) w.field("last_backup_device", LastBackupDevice);
  if (!LastBackupInstance.empty()) w.field("last_backup_instance", LastBackupInstance);
  w.field("last_log_backup", LastLogBackup);
  if (!LastLogBackupDevice.empty()) w.field("last_log_backup_device", LastLogBackupDevice);
  if (!LastLogBackupInstance.empty()) w.field("last_log_backup_instance", LastLogBackupInstance);
  if (BackupAlert) w.field("backup_alert", BackupAlert);
  if (IsMirrored) w.field("is_mirrored", IsMirrored);
  // Written even when IsMirrored is false; the nested object then still has its last_poll_time
  // member.
  w.key("mirroring");
  Mirroring.writeJson(w);
  w.endObject();
}

Status Database::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("database: not an object");
  Database d;
  TV_GET(j, "database_id", d.DatabaseID);
  TV_GET(j, "name", d.Name);
  TV_GET(j, "data_size_kb", d.DataSizeKB);
  TV_GET(j, "log_size_kb", d.LogSizeKB);
  TV_GET(j, "compatibility_level", d.CompatibilityLevel);
  TV_GET(j, "user_access_desc", d.UserAccessDesc);
  TV_GET(j, "is_read_only", d.IsReadOnly);
  TV_GET(j, "state_desc", d.StateDesc);
  TV_GET(j, "recovery_model_desc", d.RecoveryModelDesc);
  TV_GET(j, "collation", d.Collation);
  TV_GET(j, "create_date", d.CreateDate);
  TV_GET(j, "host", d.Host);
  TV_GET(j, "last_backup", d.LastBackup);
  TV_GET(j, "last_backup_device", d.LastBackupDevice);
  TV_GET(j, "last_backup_instance", d.LastBackupInstance);
  TV_GET(j, "last_log_backup", d.LastLogBackup);
  TV_GET(j, "last_log_backup_device", d.LastLogBackupDevice);
  TV_GET(j, "last_log_backup_instance", d.LastLogBackupInstance);
  TV_GET(j, "backup_alert", d.BackupAlert);
  TV_GET(j, "is_mirrored", d.IsMirrored);
  // getRecord has already put "mirroring" in front of the error, so it is passed on without
  // another label.
  if (auto st = getRecord(j, "mirroring", d.Mirroring); !st) return st;
  *this = std::move(d);
  return {};
}

// Writes all four members unconditionally, with capitalised keys unlike the snake_case of the
// other records. readJson asks for the same spelling, so the two must change together.
void Snapshot::writeJson(JsonWriter& w) const {
  w.beginObject();
  w.field("Name", Name);
  w.field("Source", Source);
  w.field("Created", Created);
  w.field("Size", Size);
  w.endObject();
}

Status Snapshot::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("snapshot: not an object");
  Snapshot s;
  TV_GET(j, "Name", s.Name);
  TV_GET(j, "Source", s.Source);
  TV_GET(j, "Created", s.Created);
  TV_GET(j, "Size", s.Size);
  *this = std::move(s);
  return {};
}

// Here a zero time is omitted, while Database writes its zero times out. A database with a full
// backup and no log backup therefore has no log_start key at all.
void databaseBackups::writeJson(JsonWriter& w) const {
  w.beginObject();
  if (!DatabaseName.empty()) w.field("database_name", DatabaseName);
  if (!FullStart.isZero()) w.field("full_start", FullStart);
  if (!FullPhysicalDevice.empty()) w.field("full_physical_device", FullPhysicalDevice);
  if (!LogStart.isZero()) w.field("log_start", LogStart);
  if (!LogPhysicalDevice.empty()) w.field("log_physical_device", LogPhysicalDevice);
  w.endObject();
}

Status databaseBackups::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("backups: not an object");
  databaseBackups b;
  TV_GET(j, "database_name", b.DatabaseName);
  TV_GET(j, "full_start", b.FullStart);
  TV_GET(j, "full_physical_device", b.FullPhysicalDevice);
  TV_GET(j, "log_start", b.LogStart);
  TV_GET(j, "log_physical_device", b.LogPhysicalDevice);
  *this = std::move(b);
  return {};
}

// ---------------------------------------------------------------- SqlServer JSON

void SqlServer::writeJson(JsonWriter& w) const {
  // ConnectionString and Waits have no line below, so neither appears in the output; readJson
  // keeps the target's own values for them. The output order is the order of these calls.
  w.beginObject();
  if (!MapKey.empty()) w.field("map_key", MapKey);
  if (!FriendlyName.empty()) w.field("friendly_name", FriendlyName);
  if (!Tags.empty()) w.field("tags", Tags);
  if (!FQDN.empty()) w.field("fqdn", FQDN);
  if (!ConnectionType.empty()) w.field("connection_type", ConnectionType);
  if (!SlugOverride.empty()) w.field("slug_override", SlugOverride);
  if (!Description.empty()) w.field("description", Description);
  if (ResetOnThisPoll) w.field("reset_on_this_poll", ResetOnThisPoll);
  if (IsPolling) w.field("is_polling", IsPolling);
  if (!PollActivity.empty()) w.field("poll_activity", PollActivity);
  w.field("poll_start", PollStart);
  if (PollDuration.count() != 0) w.field("poll_duration", PollDuration);
  w.field("last_poll_time", LastPollTime);
  w.field("last_big_poll", LastBigPoll);
  if (!LastPollError.empty()) w.field("last_poll_error", LastPollError);
  w.field("last_poll_fail", LastPollFail);
  if (!ServerName.empty()) w.field("server_name", ServerName);
  if (!PhysicalName.empty()) w.field("physical_name", PhysicalName);
  if (!Domain.empty()) w.field("domain", Domain);
  w.field("start_time", StartTime);
  w.field("current_time", CurrentTime);
  if (CpuCount != 0) w.field("cpu_count", CpuCount);
  if (PhysicalMemoryKB != 0) w.field("physical_memory_kb", PhysicalMemoryKB);
  if (SqlServerMemoryKB != 0) w.field("sql_server_memory_kb", SqlServerMemoryKB);
  if (MaxMemoryKB != 0) w.field("max_memory_kb", MaxMemoryKB);
  // A nested value needs key() first and then its own writeJson. cpu_usage, disk_io and
  // disk_io_delta are written every time, whereas the maps and the snapshot list below appear only
  // when they have entries.
  w.key("cpu_usage");
  CPUUsage.writeJson(w);
  if (LastCpu != 0) w.field("last_cpu", LastCpu);
  if (LastSQLCPU != 0) w.field("last_sqlcpu", LastSQLCPU);
  if (CoresUsedSQL != 0) w.field("cores_used_sql", CoresUsedSQL);
  if (CoresUsedOther != 0) w.field("cores_used_other", CoresUsedOther);
  if (!Databases.empty()) {
    w.key("databases");
    w.beginObject();
    for (const auto& [k, v] : Databases) {
      w.key(k);
      v.writeJson(w);
    }
    w.endObject();
  }
  if (!Metrics.empty()) {
    w.key("metrics");
    w.beginObject();
    for (const auto& [k, v] : Metrics) {
      w.key(k);
      v.writeJson(w);
    }
    w.endObject();
  }
  if (!Snapshots.empty()) {
    w.key("snapshots");
    w.beginArray();
    for (const auto& s : Snapshots) s.writeJson(w);
    w.endArray();
  }
  if (!ProductLevel.empty()) w.field("product_level", ProductLevel);
  if (!ProductUpdateLevel.empty()) w.field("product_update_level", ProductUpdateLevel);
  if (!ProductVersion.empty()) w.field("product_version", ProductVersion);
  if (!VersionString.empty()) w.field("version_string", VersionString);
  if (!ProductEdition.empty()) w.field("product_edition", ProductEdition);
  if (MajorVersion != 0) w.field("major_version", MajorVersion);
  if (EditionID != 0) w.field("edition_id", EditionID);
  w.field("installed", Installed);
  if (PLE != 0) w.field("ple", PLE);
  if (SqlPerSecond != 0) w.field("sql_per_second", SqlPerSecond);
  if (SortPriority != 0) w.field("sort_priority", SortPriority);
  if (DatabaseCount != 0) w.field("database_count", DatabaseCount);
  if (DataSizeKB != 0) w.field("data_size_kb", DataSizeKB);
  if (LogSizeKB != 0) w.field("log_size_kb", LogSizeKB);
  if (!DatabaseStateSummary.empty()) w.field("database_state_summary", DatabaseStateSummary);
  w.key("disk_io");
  DiskIO.writeJson(w);
  w.key("disk_io_delta");
  DiskIODelta.writeJson(w);
  if (BackupRowCount != 0) w.field("backup_row_count", BackupRowCount);
  if (!BackupMessage.empty()) w.field("backup_message", BackupMessage);
  if (!Backups.empty()) {
    w.key("backups");
    w.beginObject();
    for (const auto& [k, v] : Backups) {
      w.key(k);
      v.writeJson(w);
    }
    w.endObject();
  }
  w.field("last_backup_poll", LastBackupPoll);
  w.endObject();
}

// Reads the fields without locking, so for a server that is being polled call it on a clone, not
// on the shared wrapper.
std::string SqlServer::toJson() const {
  JsonWriter w;
  writeJson(w);
  return w.take();
}

// The same document as toJson, indented by four spaces per level.
std::string SqlServer::toJsonIndent() const {
  JsonWriter w("    ");
  writeJson(w);
  return w.take();
}

// Parses and then reads into a new SqlServer, so a result obtained this way has an empty
// ConnectionString and no wait history; the caller has to supply the connection string before the
// server can be connected to.
Result<SqlServer> SqlServer::fromJson(std::string_view text) {
  auto j = json::parse(text);
  if (!j) return fail(j.error());
  SqlServer s;
  if (auto st = s.readJson(*j); !st) return fail(st.error());
  return s;
}

Status SqlServer::readJson(const nlohmann::json& j) {
  if (!j.is_object()) return fail("sqlserver: not an object");
  // Every check below works on s. *this is touched only after the last statement that can fail,
  // and that order is what makes a failed read harmless to a server already in use.
  SqlServer s;
  TV_GET(j, "map_key", s.MapKey);
  TV_GET(j, "friendly_name", s.FriendlyName);
  TV_GET(j, "tags", s.Tags);
  TV_GET(j, "fqdn", s.FQDN);
  TV_GET(j, "connection_type", s.ConnectionType);
  TV_GET(j, "slug_override", s.SlugOverride);
  TV_GET(j, "description", s.Description);
  TV_GET(j, "reset_on_this_poll", s.ResetOnThisPoll);
  TV_GET(j, "is_polling", s.IsPolling);
  TV_GET(j, "poll_activity", s.PollActivity);
  TV_GET(j, "poll_start", s.PollStart);
  TV_GET(j, "poll_duration", s.PollDuration);
  TV_GET(j, "last_poll_time", s.LastPollTime);
  TV_GET(j, "last_big_poll", s.LastBigPoll);
  TV_GET(j, "last_poll_error", s.LastPollError);
  TV_GET(j, "last_poll_fail", s.LastPollFail);
  TV_GET(j, "server_name", s.ServerName);
  TV_GET(j, "physical_name", s.PhysicalName);
  TV_GET(j, "domain", s.Domain);
  TV_GET(j, "start_time", s.StartTime);
  TV_GET(j, "current_time", s.CurrentTime);
  TV_GET(j, "cpu_count", s.CpuCount);
  TV_GET(j, "physical_memory_kb", s.PhysicalMemoryKB);
  TV_GET(j, "sql_server_memory_kb", s.SqlServerMemoryKB);
  TV_GET(j, "max_memory_kb", s.MaxMemoryKB);
  // CPUUsage is read with fromJson rather than readJson, so getRecord does not fit and its
  // missing-or-null rule is repeated by hand.
  if (const auto* c = json::find(j, "cpu_usage"); c != nullptr && !c->is_null()) {
    if (auto st = s.CPUUsage.fromJson(*c); !st) return fail(wrap("cpu_usage", st.error()));
  }
  TV_GET(j, "last_cpu", s.LastCpu);
  TV_GET(j, "last_sqlcpu", s.LastSQLCPU);
  TV_GET(j, "cores_used_sql", s.CoresUsedSQL);
  TV_GET(j, "cores_used_other", s.CoresUsedOther);
  if (auto st = getRecordMap(j, "databases", s.Databases); !st) return st;
  if (auto st = getRecordMap(j, "metrics", s.Metrics); !st) return st;
  // Missing or null gives an empty list; an object or a number here is an error. The elements keep
  // the order they have in the array.
  if (const auto* a = json::find(j, "snapshots"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return fail("snapshots: not an array");
    for (const auto& e : *a) {
      Snapshot snap;
      if (auto st = snap.readJson(e); !st) return fail(wrap("snapshots", st.error()));
      s.Snapshots.push_back(std::move(snap));
    }
  }
  TV_GET(j, "product_level", s.ProductLevel);
  TV_GET(j, "product_update_level", s.ProductUpdateLevel);
  TV_GET(j, "product_version", s.ProductVersion);
  TV_GET(j, "version_string", s.VersionString);
  TV_GET(j, "product_edition", s.ProductEdition);
  TV_GET(j, "major_version", s.MajorVersion);
  TV_GET(j, "edition_id", s.EditionID);
  TV_GET(j, "installed", s.Installed);
  TV_GET(j, "ple", s.PLE);
  TV_GET(j, "sql_per_second", s.SqlPerSecond);
  TV_GET(j, "sort_priority", s.SortPriority);
  TV_GET(j, "database_count", s.DatabaseCount);
  TV_GET(j, "data_size_kb", s.DataSizeKB);
  TV_GET(j, "log_size_kb", s.LogSizeKB);
  TV_GET(j, "database_state_summary", s.DatabaseStateSummary);
  if (auto st = getRecord(j, "disk_io", s.DiskIO); !st) return st;
  if (auto st = getRecord(j, "disk_io_delta", s.DiskIODelta); !st) return st;
  TV_GET(j, "backup_row_count", s.BackupRowCount);
  TV_GET(j, "backup_message", s.BackupMessage);
  if (auto st = getRecordMap(j, "backups", s.Backups); !st) return st;
  TV_GET(j, "last_backup_poll", s.LastBackupPoll);
  // Never read from a file: the connection string and the wait history.
  s.ConnectionString = std::move(ConnectionString);
  // Both are moved into s before s replaces *this, or the assignment would wipe them out. No check
  // that can return may be added after these moves, since *this would then be left without them.
  s.Waits = std::move(Waits);
  *this = std::move(s);
  return {};
}

// Compares every field by hand, so a new field must be added here too or a change to it goes
// unnoticed. ConnectionString and Waits count as well, although the JSON leaves them out: a server
// that has either will differ from its own toJson and fromJson round trip.
bool operator==(const SqlServer& a, const SqlServer& b) {
  return a.MapKey == b.MapKey && a.FriendlyName == b.FriendlyName && a.Tags == b.Tags &&
         a.FQDN == b.FQDN && a.ConnectionType == b.ConnectionType &&
         a.ConnectionString == b.ConnectionString && a.SlugOverride == b.SlugOverride &&
         a.Description == b.Description && a.ResetOnThisPoll == b.ResetOnThisPoll &&
         a.IsPolling == b.IsPolling && a.PollActivity == b.PollActivity &&
         a.PollStart == b.PollStart && a.PollDuration == b.PollDuration &&
         a.LastPollTime == b.LastPollTime && a.LastBigPoll == b.LastBigPoll &&
         a.LastPollError == b.LastPollError && a.LastPollFail == b.LastPollFail &&
         a.ServerName == b.ServerName && a.PhysicalName == b.PhysicalName && a.Domain == b.Domain &&
         a.StartTime == b.StartTime && a.CurrentTime == b.CurrentTime && a.CpuCount == b.CpuCount &&
         a.PhysicalMemoryKB == b.PhysicalMemoryKB && a.SqlServerMemoryKB == b.SqlServerMemoryKB &&
         a.MaxMemoryKB == b.MaxMemoryKB && a.CPUUsage == b.CPUUsage && a.LastCpu == b.LastCpu &&
         a.LastSQLCPU == b.LastSQLCPU && a.CoresUsedSQL == b.CoresUsedSQL &&
         a.CoresUsedOther == b.CoresUsedOther && a.Databases == b.Databases &&
         a.Metrics == b.Metrics && a.Snapshots == b.Snapshots && a.ProductLevel == b.ProductLevel &&
         a.ProductUpdateLevel == b.ProductUpdateLevel && a.ProductVersion == b.ProductVersion &&
         a.VersionString == b.VersionString && a.ProductEdition == b.ProductEdition &&
         a.MajorVersion == b.MajorVersion && a.EditionID == b.EditionID &&
         a.Installed == b.Installed && a.PLE == b.PLE && a.SqlPerSecond == b.SqlPerSecond &&
         a.Waits == b.Waits && a.SortPriority == b.SortPriority &&
         a.DatabaseCount == b.DatabaseCount && a.DataSizeKB == b.DataSizeKB &&
         a.LogSizeKB == b.LogSizeKB && a.DatabaseStateSummary == b.DatabaseStateSummary &&
         a.DiskIO == b.DiskIO && a.DiskIODelta == b.DiskIODelta &&
         a.BackupRowCount == b.BackupRowCount && a.BackupMessage == b.BackupMessage &&
         a.Backups == b.Backups && a.LastBackupPoll == b.LastBackupPoll;
}

// ---------------------------------------------------------------- helpers

std::string SqlServer::DisplayName() const {
  // The first name that is set wins, from the one given by people down to the map key. A server
  // that has not yet reported its ServerName therefore shows its FQDN.
  if (!FriendlyName.empty()) return FriendlyName;
  if (!ServerName.empty()) return ServerName;
  if (!FQDN.empty()) return FQDN;
  return MapKey;
}

// Built from MapKey and not from Slug, so it does not change with the friendly name or the
// override. joinPath removes the doubled slash: "/server/" and "DB1" give "/server/db1".
std::string SqlServer::URL() const { return joinPath({"/server/", lowerASCII(MapKey)}); }

// Picks the short path name of a server: the override exactly as written, then the friendly name
// in lower case, then host and instance taken from FQDN, with MapKey as the way out. For example,
// "DB1.corp.local\SQL2" becomes "db1/sql2".
std::string SqlServer::Slug() const {
  if (!SlugOverride.empty()) return SlugOverride;
  if (!FriendlyName.empty()) return lowerASCII(FriendlyName);
  if (FQDN.empty() || isIPLiteral(FQDN) || FQDN.find(':') != std::string::npos) {
    return lowerASCII(MapKey);
  }
  std::string host;
  std::string instance;
  const size_t first = FQDN.find('\\');
  if (first == std::string::npos) {
    host = FQDN;
  } else {
    host = FQDN.substr(0, first);
    const size_t second = FQDN.find('\\', first + 1);
    // The instance ends at a second backslash if there is one. For "a\b\c", first is 1 and second
    // is 3, so one character is taken and the instance is "b".
    instance = FQDN.substr(first + 1,
                           second == std::string::npos ? std::string::npos : second - first - 1);
  }
  host = lowerASCII(host);
  instance = lowerASCII(instance);
  // Only the host is cut at a dot; an instance name keeps its dots.
  if (const size_t dot = host.find('.'); dot != std::string::npos) host = host.substr(0, dot);
  // joinPath skips empty elements, so a server without an instance gives "db1" with no slash after
  // it.
  return joinPath({host, instance});
}

std::string SqlServer::SlugURL() const { return joinPath({"/s/", Slug()}); }

// Keeps at most the first three dotted parts of ProductVersion: "15.0.4153.1" gives "15.0.4153".
// With fewer parts, the break after the last one returns the text as it is, so "15.0" stays "15.0"
// and an empty version stays empty.
std::string SqlServer::Semver() const {
  std::string out;
  size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const size_t dot = ProductVersion.find('.', start);
    if (part > 0) out += '.';
    if (dot == std::string::npos) {
      out += ProductVersion.substr(start);
      break;
    }
    out += ProductVersion.substr(start, dot - start);
    start = dot + 1;
  }
  return out;
}

std::string SqlServer::TagString() const {
  std::string out;
  for (size_t i = 0; i < Tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += Tags[i];
  }
  return out;
}

// The zero check has to come first, because humanizeTimeAt has none and would treat an unset time
// as a real date.
std::string SqlServer::LastPollTimeString() const {
  if (LastPollTime.isZero()) return "never";
  return humanizeTime(LastPollTime);
}

// Measures up to the stored CurrentTime and not to this machine's clock, so the text stays the
// same until CurrentTime is updated. Both times must be set for the difference to mean anything.
std::string SqlServer::UpTimeString() const {
  if (StartTime.isZero() || CurrentTime.isZero()) return "uknown";
  return durationToShortString(StartTime, CurrentTime);
}

std::string SqlServer::KBToString(int64_t kb) const { return tolvane::KBToString(kb); }

// SQL Server's memory as a whole percentage of MemoryCap(), rounded down. Returns 0 when the
// physical memory or the cap is not known, which also keeps the division from being by zero.
int64_t SqlServer::MemoryPercent() const {
  if (PhysicalMemoryKB == 0) return 0;
  const int64_t cap = MemoryCap();
  if (cap == 0) return 0;
  // Multiplying first matters in integer arithmetic: 3 of 4 gives 300 / 4 = 75, while 3 / 4 * 100
  // would give 0.
  return SqlServerMemoryKB * 100 / cap;
}

// The class names are Bootstrap's for a red alert row; a server whose last poll went well gets
// none.
std::string SqlServer::GetTableCssClass() const {
  return LastPollError.empty() ? "" : "alert alert-danger";
}

// Turns each CPU percentage into cores and keeps the highest of each kind. The two peaks are
// independent and may come from different samples: with 16 CPUs and samples of SQL 50, Other 10
// and SQL 25, Other 40, the result is 8 and 6.4.
std::pair<float, float> SqlServer::PeakCoresUsed() const {
  const auto values = CPUUsage.Values();
  if (values.empty()) return {0.0f, 0.0f};
  float sql = 0;
  float other = 0;
  for (const auto& c : values) {
    sql = std::max(sql, static_cast<float>(c->SQL) * static_cast<float>(CpuCount) / 100.0f);
    other = std::max(other, static_cast<float>(c->Other) * static_cast<float>(CpuCount) / 100.0f);
  }
  return {sql, other};
}

// The mean over the same samples that PeakCoresUsed scans. With 16 CPUs and SQL at 50 and then 25,
// it is (8 + 4) / 2 = 6 cores.
std::pair<float, float> SqlServer::AverageCoresUsed() const {
  const auto values = CPUUsage.Values();
  // Without samples the division at the end would be 0 / 0 and give NaN.
  if (values.empty()) return {0.0f, 0.0f};
  float sql = 0;
  float other = 0;
  for (const auto& c : values) {
    sql += static_cast<float>(c->SQL) * static_cast<float>(CpuCount) / 100.0f;
    other += static_cast<float>(c->Other) * static_cast<float>(CpuCount) / 100.0f;
  }
  const auto n = static_cast<float>(values.size());
  return {sql / n, other / n};
}

std::string SqlServer::ProductVersionString(std::string_view version) const {
  return tolvane::ProductVersionString(version);
}

// Shortens a driver error for display. Bracketed parts go first, then a leading "SQLDriverConnect:
// ", and the length limit comes last so that it counts only text that is shown. A negative length
// means no limit.
std::string SqlServer::LastPollErrorClean(int length) const {
  // Drop every "[...]" (shortest match, not across a line end).
  std::string s;
  s.reserve(LastPollError.size());
  const std::string& e = LastPollError;
  size_t i = 0;
  while (i < e.size()) {
    if (e[i] == '[') {
      size_t j = i + 1;
      while (j < e.size() && e[j] != ']' && e[j] != '\n') ++j;
      // Only a bracket closed on the same line is dropped. If the scan stopped at a line end or at
      // the end of the text, the '[' falls through and is copied like other characters.
      if (j < e.size() && e[j] == ']') {
        i = j + 1;
        continue;
      }
    }
    s.push_back(e[i]);
    ++i;
  }
  static constexpr std::string_view kPrefix = "SQLDriverConnect: ";
  // Tested after the brackets are gone, since they may stand in front of the prefix. The size
  // check is strict, so a message that is nothing but the prefix is kept and does not end up
  // empty.
  if (s.size() > kPrefix.size() && s.starts_with(kPrefix)) s.erase(0, kPrefix.size());
  // The limit counts bytes and leaves out the dots: "Login failed" with length 5 becomes
  // "Login...", eight characters.
  if (length >= 0 && s.size() > static_cast<size_t>(length)) {
    s.resize(static_cast<size_t>(length));
    s += "...";
  }
  return s;
}

// Fails in two distinct ways: the name is not in Metrics, or it is there but its ring has no
// value. The map is searched with find, so asking for an unknown name does not add it.
Result<metricvaluering::MetricValueRing::Ptr> SqlServer::GetLastMetric(
    std::string_view name) const {
  auto it = Metrics.find(std::string(name));
  if (it == Metrics.end()) return fail("Invalid metric");
  auto p = it->second.V2.GetLastValue();
  if (!p) return fail("GetLastMetric: No metric found");
  return p;
}

// Returns 0 for both failures of GetLastMetric, so a caller cannot tell a server without data from
// an idle one.
int64_t SqlServer::GetLastSqlPerSecond() const {
  auto m = GetLastMetric("sql");
  if (!m) return 0;
  return (*m)->ValuePerSecond;
}

std::string SqlServer::GetLastSqlPerSecondString() const { return commaInt(GetLastSqlPerSecond()); }

// ---------------------------------------------------------------- holder

bool StopQueue::send() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    if (signal_) return false;
    signal_ = true;
    // The waker is copied under the lock and called after it is released. Called inside, a waker
    // that used this queue would deadlock on mu_.
    waker = waker_;
  }
  cv_.notify_all();
  if (waker) waker();
  return true;
}

// Replaces the waker for later sends. A send that has already copied the old one may still call it
// after this returns, so whatever the old waker uses has to outlive that call.
void StopQueue::setWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

// Takes the signal without waiting. Reading and clearing happen under one lock, so a signal is
// handed to one receiver only.
bool StopQueue::tryReceive() {
  std::lock_guard lock(mu_);
  const bool had = signal_;
  signal_ = false;
  return had;
}

// Waits up to d and takes the signal, returning false on timeout. The predicate covers a signal
// sent before the wait began, as well as spurious wake-ups. If several threads wait, the first to
// get the lock clears the signal and the others go back to waiting.
bool StopQueue::waitFor(Duration d) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, d, [this] { return signal_; })) return false;
  signal_ = false;
  return true;
}

// Only looks; the signal stays for tryReceive or waitFor. The answer may be out of date as soon as
// the lock is released.
bool StopQueue::pending() const {
  std::lock_guard lock(mu_);
  return signal_;
}

// Copies the whole SqlServer part of the wrapper and nothing of the holder around it. The return
// value is built before the lock is released, so the copy is consistent with respect to writers
// that hold RWMutex.
SqlServer SqlServerWrapper::CloneSqlServer() const {
  std::shared_lock lock(RWMutex);
  return static_cast<const SqlServer&>(*this);
}

// A lighter copy than CloneSqlServer: it leaves out CPUUsage, Databases, Snapshots, Backups and
// Waits and keeps only the newest value of each metric. GetLastMetric still works on it, but
// PeakCoresUsed and AverageCoresUsed have no CPU history to read. A new field must be added here
// by hand, or the summary shows its default.
SqlServer SqlServerWrapper::CloneSummary() const {
  SqlServer c;
  std::shared_lock lock(RWMutex);
  c.MapKey = MapKey;
  c.FriendlyName = FriendlyName;
  c.Tags = Tags;
  c.FQDN = FQDN;
  c.ConnectionType = ConnectionType;
  c.ConnectionString = ConnectionString;
  c.SlugOverride = SlugOverride;
  c.Description = Description;
  c.ResetOnThisPoll = ResetOnThisPoll;
  c.IsPolling = IsPolling;
  c.PollActivity = PollActivity;
  c.PollStart = PollStart;
  c.PollDuration = PollDuration;
  c.LastPollTime = LastPollTime;
  c.LastBigPoll = LastBigPoll;
  c.LastPollError = LastPollError;
  c.LastPollFail = LastPollFail;
  c.ServerName = ServerName;
  c.PhysicalName = PhysicalName;
  c.Domain = Domain;
  c.StartTime = StartTime;
  c.CurrentTime = CurrentTime;
  c.CpuCount = CpuCount;
  c.PhysicalMemoryKB = PhysicalMemoryKB;
  c.SqlServerMemoryKB = SqlServerMemoryKB;
  c.MaxMemoryKB = MaxMemoryKB;
  c.LastCpu = LastCpu;
  c.LastSQLCPU = LastSQLCPU;
  c.CoresUsedSQL = CoresUsedSQL;
  c.CoresUsedOther = CoresUsedOther;
  for (const auto& [name, m] : Metrics) {
    // operator[] creates the entry even when the metric has no value yet, so the name stays known
    // in the copy.
    Metric& newest = c.Metrics[name];
    newest.Accumulating = m.Accumulating;
    // A one-slot ring: the copy is read, never added to.
    if (auto last = m.V2.GetLastValue()) (void)newest.V2.restore({std::move(last)}, 0, 0);
  }
  c.ProductLevel = ProductLevel;
  c.ProductUpdateLevel = ProductUpdateLevel;
  c.ProductVersion = ProductVersion;
  c.VersionString = VersionString;
  c.ProductEdition = ProductEdition;
  c.MajorVersion = MajorVersion;
  c.EditionID = EditionID;
  c.Installed = Installed;
  c.PLE = PLE;
  c.SqlPerSecond = SqlPerSecond;
  c.SortPriority = SortPriority;
  c.DatabaseCount = DatabaseCount;
  c.DataSizeKB = DataSizeKB;
  c.LogSizeKB = LogSizeKB;
  c.DatabaseStateSummary = DatabaseStateSummary;
  c.DiskIO = DiskIO;
  c.DiskIODelta = DiskIODelta;
  c.BackupRowCount = BackupRowCount;
  c.BackupMessage = BackupMessage;
  c.LastBackupPoll = LastBackupPoll;
  return c;
}

// Builds the connection string from the settings entry and stores it. On failure both
// ConnectionType and ConnectionString keep their former values.
Status SqlServerWrapper::SetConectionString(std::string_view /*key*/,
                                            const settings::SQLServer& entry,
                                            const settings::CredentialGetter& getCredential) {
  // Labelled "connectionString" once: the entry labels the errors of the
  // string builder itself, not its own.
  auto cxn = entry.ConnectionString(getCredential);
  if (!cxn) {
    if (cxn.error().text().starts_with("connectionString: ")) return fail(cxn.error());
    return fail(wrap("connectionString", cxn.error()));
  }
  // The lock is taken only now, so readers are not held up while the string is built and the
  // credentials are fetched. Type and string change under the same lock, so a clone never sees one
  // without the other.
  std::unique_lock lock(RWMutex);
  ConnectionType = "odbc";
  ConnectionString = std::move(*cxn);
  return {};
}

// ---------------------------------------------------------------- free helpers

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // The cast through unsigned char is required: passing a negative char to std::tolower is
  // undefined behaviour, and bytes above 127 are negative where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, so that text has to outlive the result. Input that is all
// white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Inserts commas from the right, so earlier positions stay valid as the string grows: 1234567
// becomes 1234,567 and then 1,234,567. first skips the minus sign, which is why -123 does not turn
// into -,123.
std::string commaInt(int64_t n) {
  std::string s = std::to_string(n);
  const size_t first = n < 0 ? 1 : 0;
  for (size_t i = s.size(); i > first + 3; i -= 3) s.insert(i - 3, 1, ',');
  return s;
}

std::string KBToString(int64_t kb) {
  static const std::vector<std::string> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  // INT64_MIN has no positive counterpart, and negating it would overflow, so INT64_MAX stands in
  // for it; the difference of 1 KB does not show.
  if (kb < 0) return "-" + KBToString(kb == INT64_MIN ? INT64_MAX : -kb);
  // kb × 1024 overflows 64 bits only past 16 EB; saturate.
  const uint64_t bytes =
      static_cast<uint64_t>(kb) > (UINT64_MAX >> 10) ? UINT64_MAX : static_cast<uint64_t>(kb) << 10;
  // For example, 1536 KB is 1572864 bytes and prints as "1.5 MB"; 0 prints as "0 B".
  return humanateBytes(bytes, 1024, kUnits);
}

// Scales bytes to the largest unit that leaves a value of at least 1, then prints one decimal
// below 10 and none from 10 on. Values under 10 bytes return early with a fixed "B", whatever
// units holds.
std::string humanateBytes(uint64_t bytes, double base, const std::vector<std::string>& units) {
  if (bytes < 10) return fmt::format("{} B", bytes);
  size_t e = 0;
  double scale = 1;
  // e + 1 < units.size() keeps e a valid index; a value too large for the last unit stays in that
  // unit with more digits.
  while (e + 1 < units.size() && static_cast<double>(bytes) >= scale * base) {
    scale *= base;
    ++e;
  }
  // The conditional yields a temporary string, which the reference keeps alive until the function
  // ends. An empty units list gives an empty unit.
  const std::string& unit = units.empty() ? std::string() : units[e];
  // Rounds to the nearest tenth before the choice between one decimal and none, so 9.96 becomes
  // 100 tenths and prints as "10", not "10.0".
  const double tenths = std::floor(static_cast<double>(bytes) / scale * 10 + 0.5);
  if (tenths < 0x1p52) {
    // The value is a whole number of tenths: write its digits directly (a
    // page shows thousands of these). Below 10, one decimal; from 10 on,
    // rounded to whole, a half to the even neighbour, as "%.0f" does.
    const auto t = static_cast<uint64_t>(tenths);
    uint64_t whole = t / 10;
    const auto tenth = static_cast<unsigned>(t % 10);
    std::string out;
    out.reserve(24);
    if (t < 100) {
      // t < 100 means whole is a single digit, so adding it to '0' is enough.
      out += static_cast<char>('0' + whole);
      out += '.';
      out += static_cast<char>('0' + tenth);
    } else {
      // 105 tenths gives 10, since 10 is even, and 115 tenths gives 12; 106 tenths rounds up to
      // 11.
      if (tenth > 5 || (tenth == 5 && whole % 2 == 1)) ++whole;
      char digits[24];
      // whole has at most 15 digits here, so the buffer is large enough and ec needs no check.
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, whole);
      out.append(digits, end);
    }
    out += ' ';
    out += unit;
    return out;
  }
  // Reached only with 2^52 tenths or more, when units ends long before the number is small.
  // KBToString does not get here, as its units go up to EB.
  const double val = tenths / 10;
  if (val < 10) return fmt::format("{:.1f} {}", val, unit);
  return fmt::format("{:.0f} {}", val, unit);
}

std::string humanizeTime(Time t) { return humanizeTimeAt(t, Time::now()); }

// Describes t relative to now in words, such as "3 days ago" or "1 hour from now". The result
// depends only on the two arguments, and equal times give "now".
std::string humanizeTimeAt(Time t, Time now) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  std::string label = "ago";
  Duration d = now.sub(t);
  // The subtraction is turned round for a future time, so d is not negative and the same table
  // serves both directions.
  if (t.after(now)) {
    label = "from now";
    d = t.sub(now);
  }
  const auto day = hours(24);
  struct Row {
    Duration limit;
    const char* fixed;  // text when not counted
    Duration unit;      // counted: n = d / unit
  };
  // The first row whose limit exceeds d decides, so the limits must rise. Months count as 30 days
  // and years as 360. Three days passes the rows up to 2 * day and stops at 7 * day, where d / day
  // is 3.
  const Row rows[] = {
      {seconds(1), "now", {}},           {seconds(2), "1 second", {}},
      {minutes(1), nullptr, seconds(1)}, {minutes(2), "1 minute", {}},
      {hours(1), nullptr, minutes(1)},   {hours(2), "1 hour", {}},
      {day, nullptr, hours(1)},          {2 * day, "1 day", {}},
      {7 * day, nullptr, day},           {14 * day, "1 week", {}},
      {30 * day, nullptr, 7 * day},      {60 * day, "1 month", {}},
      {360 * day, nullptr, 30 * day},    {540 * day, "1 year", {}},
      {720 * day, "2 years", {}},        {13320 * day, nullptr, 360 * day},
  };
  // One name for each row without fixed text, in the same order; a counted row added to the table
  // needs its name here at the same place.
  static const char* kUnitNames[] = {"seconds", "minutes", "hours", "days",
                                     "weeks",   "months",  "years"};
  int counted = 0;
  for (const auto& r : rows) {
    if (d < r.limit) {
      if (r.fixed != nullptr) {
        // "now" stands alone, without "ago" or "from now" after it.
        if (std::string_view(r.fixed) == "now") return "now";
        return std::string(r.fixed) + " " + label;
      }
      return fmt::format("{} {} {}", d / r.unit, kUnitNames[counted], label);
    }
    // Counts the counted rows passed so far. For three days these are the rows of seconds, minutes
    // and hours, so counted is 3 and picks "days".
    if (r.fixed == nullptr) ++counted;
  }
  // For 13320 days, which is 37 years of 360 days, and beyond.
  return "a long while " + label;
}

// Gives the span in one unit, rounded down, as in "3d" or "45s". Only from is checked for zero, so
// callers that may have an unset end, like UpTimeString, test it themselves.
std::string durationToShortString(Time from, Time to) {
  using std::chrono::minutes;
  if (from.isZero()) return "never";
  if (from.after(to)) {
    // A start slightly ahead of the end, as when two clocks disagree, still reads "now"; from five
    // minutes on it is "invalid".
    return from.sub(to) < minutes(5) ? "now" : "invalid";
  }
  const Duration d = to.sub(from);
  const double hours = std::chrono::duration<double, std::ratio<3600>>(d).count();
  const int64_t wholeSeconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const int64_t wholeMinutes = wholeSeconds / 60;
  const int64_t wholeHours = wholeSeconds / 3600;
  const double mins = std::chrono::duration<double, std::ratio<60>>(d).count();
  const double secs = std::chrono::duration<double>(d).count();
  // The limits are compared as fractions and the output uses whole units. Exactly 72 hours prints
  // "72h" and one second more prints "3d"; 99.5 seconds is already past 99 and prints "1m".
  if (hours > 72) return fmt::format("{}d", wholeHours / 24);
  if (mins > 99) return fmt::format("{}h", wholeMinutes / 60);
  if (secs > 99) return fmt::format("{}m", wholeSeconds / 60);
  if (d >= std::chrono::seconds(1)) return fmt::format("{}s", wholeSeconds);
  return "now";
}

// Each unit is kept until the next has more than a few: over 3 days, over 3 hours, over 5 minutes.
// So 300 gives "300s", 301 gives "5m" and 7200 gives "120m". These limits differ from those in
// durationToShortString.
std::string secondsToShortString(int64_t s) {
  if (s > 259200) return fmt::format("{}d", s / 86400);
  if (s > 10800) return fmt::format("{}h", s / 3600);
  if (s > 300) return fmt::format("{}m", s / 60);
  if (s < 0) return fmt::format("Invalid({})", s);
  return fmt::format("{}s", s);
}

std::string millisecondsToShortString(int64_t ms) {
  // From one second on the rest is dropped: 1500 gives "1s". Negative values stay in milliseconds
  // and do not reach the "Invalid" text.
  if (ms > 999) return secondsToShortString(ms / 1000);
  return fmt::format("{}ms", ms);
}

// Writes a duration exactly, without rounding, in the style of Go's Duration strings: 1500 ns is
// "1.5µs", 90 seconds is "1m30s" and one hour is "1h0m0s".
std::string durationString(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Adding 1 before the negation and again afterwards avoids overflow for the smallest int64_t,
  // whose magnitude does not fit in the signed type. For -1500 this is 1499 + 1 = 1500.
  const uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000) {
    out = fmt::format("{}ns", u);
  } else if (u < 1'000'000) {
    out = decimal(u / 1'000, u % 1'000, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = decimal(u / 1'000'000, u % 1'000'000, 6) + "ms";
  } else {
    const uint64_t totalSec = u / 1'000'000'000;
    const uint64_t frac = u % 1'000'000'000;
    const uint64_t h = totalSec / 3600;
    const uint64_t m = (totalSec % 3600) / 60;
    const uint64_t s = totalSec % 60;
    if (h > 0) out += fmt::format("{}h", h);
    // Tests the total and not m, so that zero minutes still appear between hours and seconds: 3605
    // seconds gives "1h0m5s".
    if (totalSec >= 60) out += fmt::format("{}m", m);
    out += decimal(s, frac, 9) + "s";
  }
  return neg ? "-" + out : out;
}

// Maps the start of a version number to the product name. A version outside the table shows its
// first four characters, so "16.0.1000.6" gives "SQL Server 16.0".
std::string ProductVersionString(std::string_view v) {
  if (v.empty()) return "SQL Server Unknown";
  // One-digit major versions are matched by prefix first, because their first four characters, as
  // in "9.00", would not fit the table below.
  if (v.starts_with("9.0")) return "SQL Server 2005";
  if (v.starts_with("8.0")) return "SQL Server 2000";
  if (v.size() < 4) return "SQL Server " + std::string(v);
  const std::string_view p = v.substr(0, 4);
  if (p == "10.0") return "SQL Server 2008";
  if (p == "10.5") return "SQL Server 2008 R2";
  if (p == "11.0") return "SQL Server 2012";
  if (p == "12.0") return "SQL Server 2014";
  if (p == "13.0") return "SQL Server 2016";
  if (p == "14.0") return "SQL Server 2017";
  if (p == "15.0") return "SQL Server 2019";
  return "SQL Server " + std::string(p);
}

// Joins the non-empty elements with slashes and cleans the result. Without any such element it
// returns an empty string, whereas cleanPath would give ".".
std::string joinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

// Simplifies a path by its text alone, without looking at a file system: repeated and trailing
// slashes and "." go, and ".." removes the name before it. For example, "/a/../../b" becomes "/b"
// and "a/.." becomes ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be removed. In a relative path an unmatched ".." is kept, so
      // "../../a" stays as it is; in a rooted path it is dropped, since nothing lies above the
      // root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace tolvane
