#pragma once
// The live record of one monitored instance (`SqlServer`), its lockable
// holder (`SqlServerWrapper`), the nested records it carries, and the text
// helpers pages call on it.
//
// The JSON form of `SqlServer` is the body of the server's cache file
// (compact) and of its JSON page (indented by four blanks): keys in field
// order, empty values left out except the "always" fields, times in RFC 3339
// with a trimmed fraction, durations in nanoseconds, maps in key order. The
// connection string and the wait ring are never written. Reading ignores
// unknown keys and matches keys without regard to letter case.
//
// `SqlServer` is a plain value: copies are deep (rings carry their own slot
// lists, maps and lists are copied). `SqlServerWrapper` adds a reader/writer
// lock that guards every field of the record, the database handle and the
// stop queue; poll steps write under it, pages work on `CloneSqlServer()`
// copies. The helpers take no lock: they read the record they are called on.

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/cpuring/cpuring.h"
#include "collect/diskio/diskio.h"
#include "collect/metric.h"
#include "collect/waits/ring_waits.h"
#include "config/connections.h"
#include "util/error.h"
#include "util/json.h"
#include "util/time.h"

namespace tolvane {

namespace db {
class DB;
class ConnectionPool;
}  // namespace db
namespace settings {
struct SQLServer;
}

// Mirroring details of one database. JSON keys are left out when empty,
// except "last_poll_time".
struct mirroredDatabase {
  std::string MapKey;
  std::string ServerName;
  std::string URL;
  std::string DatabaseName;
  bool IsMirrored = false;
  bool IsPrincipal = false;
  std::string MirrorGUID;
  int8_t MirrorState = 0;
  std::string MirrorStateDesc;
  int8_t MirrorRole = 0;
  std::string MirrorRoleDesc;
  int8_t MirrorSafety = 0;
  std::string MirrorSafetyDesc;
  std::string MirrorPartner;
  std::string MirrorWitness;
  int8_t MirrorWitnessState = 0;
  std::string MirrorWitnessStateDesc;
  int64_t MirrorSendQueue = 0;
  int64_t MirrorRedoQueue = 0;
  int Priority = 0;
  Time LastPollTime;

  void writeJson(JsonWriter& w) const;
  Status readJson(const nlohmann::json& j);
  friend bool operator==(const mirroredDatabase&, const mirroredDatabase&) = default;
};

// One database of an instance. JSON keys are left out when empty, except
// the times and "mirroring".
struct Database {
  int DatabaseID = 0;
  std::string Name;
  int64_t DataSizeKB = 0;
  int64_t LogSizeKB = 0;
  int CompatibilityLevel = 0;
  std::string UserAccessDesc;
  bool IsReadOnly = false;
  std::string StateDesc;
  std::string RecoveryModelDesc;
  std::string Collation;
  Time CreateDate;
  std::string Host;
  Time LastBackup;
  std::string LastBackupDevice;
  std::string LastBackupInstance;
  Time LastLogBackup;
  std::string LastLogBackupDevice;
  std::string LastLogBackupInstance;
  bool BackupAlert = false;
  bool IsMirrored = false;
  mirroredDatabase Mirroring;

  // The size text of KBToString below.
  std::string KBToString(int64_t kb) const;
  // durationToShortString(t, now) for a set time, else empty.
  std::string ShortDuration(Time t) const;

  void writeJson(JsonWriter& w) const;
  Status readJson(const nlohmann::json& j);
  friend bool operator==(const Database&, const Database&) = default;
};

// One database snapshot. Every key is written; the keys are the field names.
struct Snapshot {
  std::string Name;
  std::string Source;
  Time Created;
  int64_t Size = 0;

  void writeJson(JsonWriter& w) const;
  Status readJson(const nlohmann::json& j);
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Last backups of one database (never filled by the program; a value read
// from a cache file survives). Each key left out when empty.
struct databaseBackups {
  std::string DatabaseName;
  Time FullStart;
  std::string FullPhysicalDevice;
  Time LogStart;
  std::string LogPhysicalDevice;

  void writeJson(JsonWriter& w) const;
  Status readJson(const nlohmann::json& j);
  friend bool operator==(const databaseBackups&, const databaseBackups&) = default;
};

// Sort groups of SortPriority.
inline constexpr int kSortPriorityNew = 0;
inline constexpr int kSortPriorityFailed = 999998;
inline constexpr int kSortPriorityHealthy = 999999;

// MaxMemoryKB of an instance without a memory limit (2147483647 MB in KB).
inline constexpr int64_t kNoMaxMemoryKB = 2'199'023'254'528;

struct SqlServer {
  std::string MapKey;
  std::string FriendlyName;
  std::vector<std::string> Tags;
  std::string FQDN;
  std::string ConnectionType;
  std::string ConnectionString;  // never serialised: may carry a password
  std::string SlugOverride;
  std::string Description;
  bool ResetOnThisPoll = false;
  bool IsPolling = false;
  std::string PollActivity;
  Time PollStart;
  Duration PollDuration{0};
  Time LastPollTime;
  Time LastBigPoll;
  std::string LastPollError;
  Time LastPollFail;
  std::string ServerName;
  std::string PhysicalName;
  std::string Domain;
  Time StartTime;
  Time CurrentTime;
  int CpuCount = 0;
  int64_t PhysicalMemoryKB = 0;
  int64_t SqlServerMemoryKB = 0;
  int64_t MaxMemoryKB = 0;
  cpuring::Ring CPUUsage;
  int LastCpu = 0;
  int LastSQLCPU = 0;
  float CoresUsedSQL = 0;
  float CoresUsedOther = 0;
  std::map<std::string, Database> Databases;
  std::map<std::string, Metric> Metrics;
  std::vector<Snapshot> Snapshots;
  std::string ProductLevel;
  std::string ProductUpdateLevel;
  std::string ProductVersion;
  std::string VersionString;
  std::string ProductEdition;
  int MajorVersion = 0;
  int64_t EditionID = 0;
  Time Installed;
  int64_t PLE = 0;
  int64_t SqlPerSecond = 0;
  WaitRing Waits;  // never serialised; rebuilt from the wait event files
  int SortPriority = 0;
  int DatabaseCount = 0;
  int64_t DataSizeKB = 0;
  int64_t LogSizeKB = 0;
  std::string DatabaseStateSummary;
  diskio::VirtualFileStats DiskIO;
  diskio::VirtualFileStats DiskIODelta;
  int BackupRowCount = 0;
  std::string BackupMessage;
  std::map<std::string, databaseBackups> Backups;
  Time LastBackupPoll;

  // ---- JSON
  void writeJson(JsonWriter& w) const;
  // Compact (cache file) or indented by four blanks (pages).
  std::string toJson() const;
  std::string toJsonIndent() const;
  // Reads a record; unknown keys ignored, missing keys leave fields empty.
  static Result<SqlServer> fromJson(std::string_view text);
  Status readJson(const nlohmann::json& j);

  // ---- display helpers
  // First non-empty of FriendlyName, ServerName, FQDN, MapKey.
  std::string DisplayName() const;
  // "/server/<map key in lower case>".
  std::string URL() const;
  std::string Slug() const;
  // "/s/<slug>".
  std::string SlugURL() const;
  // First three dot-separated parts of ProductVersion.
  std::string Semver() const;
  std::string TagString() const;
  // Relative time of LastPollTime; "never" when unset.
  std::string LastPollTimeString() const;
  // Short duration from StartTime to CurrentTime; "uknown" unless both set.
  std::string UpTimeString() const;
  std::string KBToString(int64_t kb) const;
  int64_t MemoryPercent() const;
  bool MaxMemorySet() const { return MaxMemoryKB != kNoMaxMemoryKB; }
  int64_t MemoryCap() const { return std::min(MaxMemoryKB, PhysicalMemoryKB); }
  std::string GetTableCssClass() const;
  std::pair<float, float> PeakCoresUsed() const;
  std::pair<float, float> AverageCoresUsed() const;
  std::string ProductVersionString(std::string_view version) const;
  std::string LastPollErrorClean(int length) const;

  // ---- newest counter samples
  // The newest sample of a metric: "Invalid metric" when absent,
  // "GetLastMetric: No metric found" when its ring is empty.
  Result<metricvaluering::MetricValueRing::Ptr> GetLastMetric(std::string_view name) const;
  // ValuePerSecond of the newest "sql" sample; 0 on any error.
  int64_t GetLastSqlPerSecond() const;
  // The same with "," as the thousands separator.
  std::string GetLastSqlPerSecondString() const;

  friend bool operator==(const SqlServer& a, const SqlServer& b);
};

// A one-slot signal queue that ends a server's poll task. send() never
// blocks. Thread-safe.
class StopQueue {
 public:
  // Puts a signal in; false when one is already waiting.
  bool send();
  // Takes a waiting signal, if any.
  bool tryReceive();
  // Waits up to `d` for a signal and takes it; false on time-out.
  bool waitFor(Duration d);
  // True when a signal is waiting (without taking it).
  bool pending() const;
  // Called (outside the queue's lock) by every send(), e.g. to wake a
  // scheduled poll task; an empty function removes it.
  void setWaker(std::function<void()> waker);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;
  std::function<void()> waker_;
};

// The holder of one server: the lock, the record (embedded: its fields and
// helpers are reached directly), the database handle and the stop queue.
// Held by the server list and the server's poll task through shared_ptr.
// Lock RWMutex to read (shared) or write (unique) any field, DB or stop.
struct SqlServerWrapper : SqlServer {
  mutable std::shared_mutex RWMutex;
  std::shared_ptr<db::DB> DB;
  // The server's kept connection, which every poll's DB handle draws on
  // (set by the first resetDB); closed when the server leaves the list.
  std::shared_ptr<db::ConnectionPool> Connections;
  std::shared_ptr<StopQueue> stop = std::make_shared<StopQueue>();
  // Polls finished and polls failed since the program started (for the
  // metrics endpoint); never serialised.
  uint64_t PollCount = 0;
  uint64_t PollErrorCount = 0;
  // Counts polls; a poll abandoned by the watchdog keeps an old number and
  // so can no longer touch the poll bookkeeping (poll.cpp).
  uint64_t PollGeneration = 0;
  // The last availability-group step found the instance primary of a group:
  // only then does the group replicas' statement travel with the poll's
  // opening statements (poll.cpp). Never serialised.
  bool AGPrimary = false;
  // The steps that do not end the poll when they fail (the availability
  // groups and every big-poll step) whose last run failed, in step order:
  // label and error text. LastPollError shows them until they succeed
  // (poll.cpp); never serialised.
  std::vector<std::pair<std::string, std::string>> StepErrors;
  // The backup history of the instance has been read into the backup table
  // by this process (or is too long to be read: BackupMessage says so).
  // Until then its databases' backup alerts are not believed: the table
  // may hold nothing of it yet. Never serialised.
  bool BackupsPolled = false;
  // When that read last ended (the table holds the instance's backups as of
  // then). Never serialised.
  Time BackupsFed;

  SqlServerWrapper() = default;
  explicit SqlServerWrapper(SqlServer s) : SqlServer(std::move(s)) {}
  SqlServerWrapper(const SqlServerWrapper&) = delete;
  SqlServerWrapper& operator=(const SqlServerWrapper&) = delete;

  // A deep copy of the record taken under the read lock.
  SqlServer CloneSqlServer() const;
  // A copy for pages that show only the newest values (the fleet pages),
  // taken under the read lock: every field but the histories. CPUUsage,
  // Waits, Databases, Snapshots and Backups stay empty; each counter of
  // Metrics keeps only its newest sample.
  SqlServer CloneSummary() const;
  // Rebuilds the connection fields from the configured entry: on failure
  // returns the error wrapped with "connectionString" and changes nothing;
  // otherwise, under the write lock, ConnectionType "odbc" and the new
  // ConnectionString.
  Status SetConectionString(std::string_view key, const settings::SQLServer& entry,
                            const settings::CredentialGetter& getCredential = {});
};

// ---- free helpers

// "1,234,567".
std::string commaInt(int64_t n);
// A copy with the ASCII capitals in lower case.
std::string lowerASCII(std::string_view s);
// The text without white space at either end.
std::string_view trimSpace(std::string_view s);

// Size of kb × 1024 bytes in units of 1024: 0 B, 1.0 KB, 1.5 MB, 10 MB.
std::string KBToString(int64_t kb);
// General size formatter: "%d B" under 10 bytes, else one decimal below 10
// of the unit and none from 10 up.
std::string humanateBytes(uint64_t bytes, double base, const std::vector<std::string>& units);
// "now", "5 minutes ago", "1 hour from now", ..., "a long while ago".
std::string humanizeTime(Time t);
std::string humanizeTimeAt(Time t, Time now);
// "never", "now", "invalid", "42s", "5m", "3h", "4d".
std::string durationToShortString(Time from, Time to);
std::string secondsToShortString(int64_t seconds);
std::string millisecondsToShortString(int64_t ms);
// Compact duration text: "0s", "350ms", "12.5µs", "2m3.25s", "1h0m0s".
std::string durationString(Duration d);
// Product name of a version text: "SQL Server 2019", "SQL Server Unknown".
std::string ProductVersionString(std::string_view version);
// Joins path elements with "/" and cleans the result (".", "..", repeated
// and trailing slashes).
std::string joinPath(std::initializer_list<std::string_view> elems);
std::string cleanPath(std::string_view p);

}  // namespace tolvane
