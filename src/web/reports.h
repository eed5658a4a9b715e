#pragma once
// The fleet-wide reports: missing backups, availability groups, database
// mirroring, snapshots, versions and usage, with their JSON and CSV twins.
// Handlers read copies of the server records and of the availability group
// table; they change nothing.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/time.h"
#include "web/http.h"

namespace tolvane {

// One instance on the backups page.
struct serverSummary {
  std::string Domain;
  std::string ServerName;
  int Count = 0;
  int64_t DataSizeKB = 0;
  int64_t LogSizeKB = 0;
  Time OldestBackup;
  Time OldestLogBackup;
  std::string ServerMapKey;
  Time CurrentTime;
  // One of its alerting databases never had a full backup; one in full or
  // bulk-logged recovery never had a log backup (the page shows "never").
  bool FullNever = false;
  bool LogNever = false;
};

// One database with a backup alert.
struct backupDetail {
  std::string Domain;
  std::string ServerName;
  std::string DatabaseName;
  Time LastBackup;
  std::string LastBackupDevice;
  std::string LastBackupInstance;
  Time LastLogBackup;
  std::string LastLogBackupDevice;
  std::string LastLogBackupInstance;
  std::string RecoveryModelDesc;
  int64_t DataSizeKB = 0;
  int64_t LogSizeKB = 0;
  Time CreateDate;
  std::string ServerMapKey;
  Time CurrentTime;
};

struct agSummaryRow {
  std::string Name;
  std::string GUID;
  bool IsHealthy = false;
  std::string Health;
  std::string State;
  std::string PrimaryReplica;
  int64_t SendQueue = 0;
  int64_t RedoQueue = 0;
  Time PollTime;
  std::string HTMLClass;
};

struct Snap {
  std::string URL;
  std::string ServerName;
  std::string Domain;
  std::string Name;
  std::string Source;
  int64_t Size = 0;
  Time Created;
};

struct usageRow {
  std::string ServerName;
  std::string Domain;
  std::string URL;
  std::string VersionString;
  std::string ProductLevel;
  std::string ProductUpdateLevel;
  std::string ProductVersion;
  Time Installed;
  std::string ProductEdition;
  int CpuCount = 0;
  int64_t PhysicalMemoryKB = 0;
  float CoresUsedSQL = 0;
  float CoresUsedOther = 0;
  float AvgCoresSQL = 0;
  float AvgCoresOther = 0;
  float PeakCoresSQL = 0;
  float PeakCoresOther = 0;
  std::string GetTableCssClass;
};

// The computed backup report. Instance keys are "DOMAIN\SERVER" as written
// in the record; database keys the same plus "\DATABASE", upper-cased.
struct backupReport {
  std::map<std::string, std::string> InstanceAlerts;
  std::map<std::string, backupDetail> DatabaseAlerts;
  std::map<std::string, serverSummary> InstanceSummary;
  std::vector<std::string> IgnoredBackups;
};

// The records of an ignore file's text ("#" comments, fields trimmed).
Result<std::vector<std::vector<std::string>>> parseIgnoredBackups(std::string_view text);
// config/ignoredBackups.txt beside the executable; missing: no records.
Result<std::vector<std::vector<std::string>>> getIgnoredBackups();
// The report over the current server list and ignore file.
backupReport buildBackupReport();

std::vector<usageRow> getUsageRows();

// Registers the page records with the template engine (idempotent).
void registerReportRecords();

void allBackupsPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void agPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void mirroredDatabasesPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void snapshotList(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void versionPage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void versionPageCSV(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void usagePage(ResponseWriter& w, const HttpRequest& r, const Params& ps);
void usagePageCSV(ResponseWriter& w, const HttpRequest& r, const Params& ps);

}  // namespace tolvane
