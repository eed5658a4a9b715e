/*
 * Maps wait types to display groups and sums the deltas of a wait snapshot by group. The built-in
 * table is loaded first and rows from a CSV file in the config directory are then laid over it,
 * with later entries replacing earlier ones. Two maps are kept in step under one shared mutex: one
 * holds the full entries for lookups and copies, the other holds just the resulting group name for
 * the grouping of snapshots. Loading takes the mutex exclusively, reading takes it shared. The
 * user's override file is created with explanatory text when it is absent.
 */
#include "collect/wait_mapping.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "collect/csv.h"
#include "util/log.h"
#include "util/paths.h"

namespace tolvane {

// The table that SetWaitGroups reads for the whole process. Initialisation order between source
// files is not fixed, so constructors of other global objects must not depend on it.
WaitMapping WAIT_MAPPINGS;

namespace {

// The parentheses matter: with braces this would be a two-character string instead of 57 stars.
const std::string kStars(57, '*');

struct BaseEntry {
  // Spelled in upper case, as file keys are after conversion, so that a file row can replace a
  // built-in entry.
  const char* name;
  // Group text first, then the exclusion flag. When the flag is set, the group text has no effect
  // on the summary.
  WaitMap map;
};

// Sixteen display groups, 56 excluded wait types (SOS_WORK_DISPATCHER keeps
// "Other" but is excluded all the same) and HADR_SYNC_COMMIT, which maps to
// no group without being excluded.
const BaseEntry kBaseTable[] = {
    {"ASSEMBLY_LOAD", {"Other", false}},
    {"ASYNC_DISKPOOL_LOCK", {"Other", false}},
    {"AUDIT_GROUPCACHE_LOCK", {"Other", false}},
    {"BACKUP", {"Other", false}},
    {"BACKUPBUFFER", {"Other", false}},
    {"BROKER_MASTERSTART", {"Other", false}},
    {"BROKER_SERVICE", {"Other", false}},
    {"BROKER_SHUTDOWN", {"Other", false}},
    {"BUILTIN_HASHKEY_MUTEX", {"Other", false}},
    {"CLEAR_DB", {"Other", false}},
    {"CLR_CRST", {"Other", false}},
    {"CLR_MONITOR", {"Other", false}},
    {"CLR_TASK_START", {"Other", false}},
    {"COMMIT_TABLE", {"Other", false}},
    {"CREATE_DATINISERVICE", {"Other", false}},
    {"CXROWSET_SYNC", {"Other", false}},
    {"DAC_INIT", {"Other", false}},
    {"DEADLOCK_ENUM_MUTEX", {"Other", false}},
    {"DEADLOCK_TASK_SEARCH", {"Other", false}},
    {"DEBUG", {"Other", false}},
    {"DTC_ABORT_REQUEST", {"Other", false}},
    {"DTC_STATE", {"Other", false}},
    {"EE_PMOLOCK", {"Other", false}},
    {"EE_SPECPROC_MAP_INIT", {"Other", false}},
    {"EXCHANGE", {"Other", false}},
    {"EXECUTION_PIPE_EVENT_INTERNAL", {"Other", false}},
    {"FCB_REPLICA_READ", {"Other", false}},
    {"FCB_REPLICA_WRITE", {"Other", false}},
    {"FFT_RECOVERY", {"Other", false}},
    {"FT_IFTS_RWLOCK", {"Other", false}},
    {"HADR_FILESTREAM_IOMGR", {"Other", false}},
    {"IMPPROV_IOWAIT", {"Other", false}},
    {"IO_AUDIT_MUTEX", {"Other", false}},
    {"LCK_M_RI_NL", {"Other", false}},
    {"LCK_M_RS_S", {"Other", false}},
    {"LCK_M_RS_U", {"Other", false}},
    {"LCK_M_SIX", {"Other", false}},
    {"LOGBUFFER", {"Other", false}},
    {"LOGMGR_FLUSH", {"Other", false}},
    {"LOGMGR_RESERVE_APPEND", {"Other", false}},
    {"LOGPOOL_CONSUMER", {"Other", false}},
    {"LOGPOOL_CONSUMERSET", {"Other", false}},
    {"LOGPOOL_REPLACEMENTSET", {"Other", false}},
    {"METADATA_LAZYCACHE_RWLOCK", {"Other", false}},
    {"MSSEARCH", {"Other", false}},
    {"NET_WAITFOR_PACKET", {"Other", false}},
    {"NODE_CACHE_MUTEX", {"Other", false}},
    {"PARALLEL_BACKUP_QUEUE", {"Other", false}},
    {"PERFORMANCE_COUNTERS_RWLOCK", {"Other", false}},
    {"PREEMPTIVE_CLOSEBACKUPVDIDEVICE", {"Other", false}},
    {"PREEMPTIVE_COM_GETCOMMANDTEXT", {"Other", false}},
    {"PREEMPTIVE_COM_GETRESULT", {"Other", false}},
    {"PREEMPTIVE_COM_GETROWSBYBOOKMARK", {"Other", false}},
    {"PREEMPTIVE_COM_RELEASESESSION", {"Other", false}},
    {"PREEMPTIVE_COM_RESTARTPOSITION", {"Other", false}},
    {"PREEMPTIVE_ODBCOPS", {"Other", false}},
    {"PREEMPTIVE_OLEDB_ABORTORCOMMITTRAN", {"Other", false}},
    {"PREEMPTIVE_OLEDB_ABORTTRAN", {"Other", false}},
    {"PREEMPTIVE_OLEDB_GETSCHEMALOCK", {"Other", false}},
    {"PREEMPTIVE_OS_DEVICEOPS", {"Other", false}},
    {"PREEMPTIVE_OS_DIRSVC_NETWORKOPS", {"Other", false}},
    {"PREEMPTIVE_OS_QUERYCONTEXTATTRIBUTES", {"Other", false}},
    {"PREEMPTIVE_OS_SETNAMEDSECURITYINFO", {"Other", false}},
    {"PREEMPTIVE_SB_STOPENDPOINT", {"Other", false}},
    {"PREEMPTIVE_SP_SERVER_DIAGNOSTICS", {"Other", false}},
    {"QUERY_EXECUTION_INDEX_SORT_EVENT_OPEN", {"Other", false}},
    {"QUERY_NOTIFICATION_TABLE_MGR_MUTEX", {"Other", false}},
    {"QUERY_TASK_ENQUEUE_MUTEX", {"Other", false}},
    {"REPLICA_WRITES", {"Other", false}},
    {"REPL_SCHEMA_ACCESS", {"Other", false}},
    {"REQUEST_DISPENSER_PAUSE", {"Other", false}},
    {"RESOURCE_SEMAPHORE", {"Other", false}},
    {"RESOURCE_SEMAPHORE_MUTEX", {"Other", false}},
    {"RESOURCE_SEMAPHORE_QUERY_COMPILE", {"Other", false}},
    {"SECURITY_CRYPTO_CONTEXT_MUTEX", {"Other", false}},
    {"SEQUENTIAL_GUID", {"Other", false}},
    {"SNI_CRITICAL_SECTION", {"Other", false}},
    {"SNI_TASK_COMPLETION", {"Other", false}},
    {"SOSHOST_MUTEX", {"Other", false}},
    {"SOS_DISPATCHER_MUTEX", {"Other", false}},
    {"SOS_LOCALALLOCATORLIST", {"Other", false}},
    {"SOS_PHYS_PAGE_CACHE", {"Other", false}},
    {"SOS_PROCESS_AFFINITY_MUTEX", {"Other", false}},
    {"SOS_RESERVEDMEMBLOCKLIST", {"Other", false}},
    {"SOS_SYNC_TASK_ENQUEUE_EVENT", {"Other", false}},
    {"SP_SERVER_DIAGNOSTICS_BUFFER_ACCESS", {"Other", false}},
    {"SQLCLR_APPDOMAIN", {"Other", false}},
    {"SQLCLR_ASSEMBLY", {"Other", false}},
    {"SQLCLR_QUANTUM_PUNISHMENT", {"Other", false}},
    {"SQLSORT_SORTMUTEX", {"Other", false}},
    {"SQLTRACE_FILE_BUFFER", {"Other", false}},
    {"SQLTRACE_FILE_WRITE_IO_COMPLETION", {"Other", false}},
    {"SQLTRACE_LOCK", {"Other", false}},
    {"TRACE_EVTNOTIF", {"Other", false}},
    {"VIEW_DEFINITION_MUTEX", {"Other", false}},
    {"WAITSTAT_MUTEX", {"Other", false}},
    {"XE_BUFFERMGR_ALLPROCESSED_EVENT", {"Other", false}},
    {"XE_SERVICES_MUTEX", {"Other", false}},
    {"XE_TIMER_MUTEX", {"Other", false}},
    {"PREEMPTIVE_CLUSAPI_CLUSTERRESOURCECONTROL", {"Preemptive", false}},
    {"PREEMPTIVE_COM_COCREATEINSTANCE", {"Preemptive", false}},
    {"PREEMPTIVE_COM_CREATEACCESSOR", {"Preemptive", false}},
    {"PREEMPTIVE_COM_GETDATA", {"Preemptive", false}},
    {"PREEMPTIVE_COM_QUERYINTERFACE", {"Preemptive", false}},
    {"PREEMPTIVE_COM_RELEASE", {"Preemptive", false}},
    {"PREEMPTIVE_COM_RELEASEACCESSOR", {"Preemptive", false}},
    {"PREEMPTIVE_COM_RELEASEROWS", {"Preemptive", false}},
    {"PREEMPTIVE_COM_SETPARAMETERINFO", {"Preemptive", false}},
    {"PREEMPTIVE_COM_SETPARAMETERPROPERTIES", {"Preemptive", false}},
    {"PREEMPTIVE_CREATEPARAM", {"Preemptive", false}},
    {"PREEMPTIVE_DEBUG", {"Preemptive", false}},
    {"PREEMPTIVE_DTC_ABORTREQUESTDONE", {"Preemptive", false}},
    {"PREEMPTIVE_DTC_BEGINTRANSACTION", {"Preemptive", false}},
    {"PREEMPTIVE_DTC_COMMITREQUESTDONE", {"Preemptive", false}},
    {"PREEMPTIVE_DTC_ENLIST", {"Preemptive", false}},
    {"PREEMPTIVE_DTC_PREPAREREQUESTDONE", {"Preemptive", false}},
    {"PREEMPTIVE_FILESIZEGET", {"Preemptive", false}},
    {"PREEMPTIVE_LOCKMONITOR", {"Preemptive", false}},
    {"PREEMPTIVE_OLEDBOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OLEDB_GETDATASOURCE", {"Preemptive", false}},
    {"PREEMPTIVE_OLEDB_GETLITERALINFO", {"Preemptive", false}},
    {"PREEMPTIVE_OLEDB_GETPROPERTIES", {"Preemptive", false}},
    {"PREEMPTIVE_OLEDB_GETPROPERTYINFO", {"Preemptive", false}},
    {"PREEMPTIVE_OLEDB_RELEASE", {"Preemptive", false}},
    {"PREEMPTIVE_OLEDB_SETPROPERTIES", {"Preemptive", false}},
    {"PREEMPTIVE_OLE_UNINIT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_ACCEPTSECURITYCONTEXT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_ACQUIRECREDENTIALSHANDLE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_AUTHENTICATIONOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_AUTHORIZATIONOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_AUTHZGETINFORMATIONFROMCONTEXT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_AUTHZINITIALIZECONTEXTFROMSID", {"Preemptive", false}},
    {"PREEMPTIVE_OS_AUTHZINITIALIZERESOURCEMANAGER", {"Preemptive", false}},
    {"PREEMPTIVE_OS_CLOSEHANDLE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_CLUSTEROPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_COMOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_CREATEFILE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_CRYPTACQUIRECONTEXT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_CRYPTIMPORTKEY", {"Preemptive", false}},
    {"PREEMPTIVE_OS_CRYPTOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_DECRYPTMESSAGE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_DELETEFILE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_DELETESECURITYCONTEXT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_DEVICEIOCONTROL", {"Preemptive", false}},
    {"PREEMPTIVE_OS_DISCONNECTNAMEDPIPE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_DOMAINSERVICESOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_DTCOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_ENCRYPTMESSAGE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_FILEOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_FLUSHFILEBUFFERS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_GENERICOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_GETADDRINFO", {"Preemptive", false}},
    {"PREEMPTIVE_OS_GETCOMPRESSEDFILESIZE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_GETDISKFREESPACE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_GETFILEATTRIBUTES", {"Preemptive", false}},
    {"PREEMPTIVE_OS_GETPROCADDRESS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_GETVOLUMENAMEFORVOLUMEMOUNTPOINT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_GETVOLUMEPATHNAME", {"Preemptive", false}},
    {"PREEMPTIVE_OS_INITIALIZESECURITYCONTEXT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_LIBRARYOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_LOADLIBRARY", {"Preemptive", false}},
    {"PREEMPTIVE_OS_LOOKUPACCOUNTSID", {"Preemptive", false}},
    {"PREEMPTIVE_OS_MOVEFILE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_NETVALIDATEPASSWORDPOLICY", {"Preemptive", false}},
    {"PREEMPTIVE_OS_NETVALIDATEPASSWORDPOLICYFREE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_PIPEOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_QUERYREGISTRY", {"Preemptive", false}},
    {"PREEMPTIVE_OS_REPORTEVENT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_REVERTTOSELF", {"Preemptive", false}},
    {"PREEMPTIVE_OS_SECURITYOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_SETFILEVALIDDATA", {"Preemptive", false}},
    {"PREEMPTIVE_OS_SQMLAUNCH", {"Preemptive", false}},
    {"PREEMPTIVE_OS_WAITFORSINGLEOBJECT", {"Preemptive", false}},
    {"PREEMPTIVE_OS_WINSOCKOPS", {"Preemptive", false}},
    {"PREEMPTIVE_OS_WRITEFILE", {"Preemptive", false}},
    {"PREEMPTIVE_OS_WRITEFILEGATHER", {"Preemptive", false}},
    {"PREEMPTIVE_OS_WSASETLASTERROR", {"Preemptive", false}},
    {"PREEMPTIVE_TRANSIMPORT", {"Preemptive", false}},
    {"PREEMPTIVE_XE_CALLBACKEXECUTE", {"Preemptive", false}},
    {"PREEMPTIVE_XE_DISPATCHER", {"Preemptive", false}},
    {"PREEMPTIVE_XE_GETTARGETSTATE", {"Preemptive", false}},
    {"PREEMPTIVE_XE_SESSIONCOMMIT", {"Preemptive", false}},
    {"PREEMPTIVE_XE_TARGETFINALIZE", {"Preemptive", false}},
    {"PREEMPTIVE_XE_TARGETINIT", {"Preemptive", false}},
    {"PREEMPTIVE_XE_TIMERRUN", {"Preemptive", false}},
    {"ASYNC_IO_COMPLETION", {"Disk IO", false}},
    {"PAGEIOLATCH_EX", {"Disk IO", false}},
    {"PAGEIOLATCH_SH", {"Disk IO", false}},
    {"PAGEIOLATCH_UP", {"Disk IO", false}},
    {"SLEEP_BPOOL_FLUSH", {"Disk IO", false}},
    {"SLEEP_BUFFERPOOL_HELPLW", {"Disk IO", false}},
    {"WRITE_COMPLETION", {"Disk IO", false}},
    {"XACTWORKSPACE_MUTEX", {"Disk IO", false}},
    {"LCK_M_IS", {"Lock", false}},
    {"LCK_M_IU", {"Lock", false}},
    {"LCK_M_IX", {"Lock", false}},
    {"LCK_M_S", {"Lock", false}},
    {"LCK_M_SCH_M", {"Lock", false}},
    {"LCK_M_SCH_S", {"Lock", false}},
    {"LCK_M_U", {"Lock", false}},
    {"LCK_M_X", {"Lock", false}},
    {"BROKER_ENDPOINT_STATE_MUTEX", {"Broker", false}},
    {"BROKER_TRANSMISSION_OBJECT", {"Broker", false}},
    {"BROKER_TRANSMISSION_TABLE", {"Broker", false}},
    {"BROKER_TRANSMISSION_WORK", {"Broker", false}},
    {"PAGELATCH_EX", {"PageLatch", false}},
    {"PAGELATCH_KP", {"PageLatch", false}},
    {"PAGELATCH_SH", {"PageLatch", false}},
    {"PAGELATCH_UP", {"PageLatch", false}},
    {"LATCH_EX", {"Latch", false}},
    {"LATCH_SH", {"Latch", false}},
    {"LATCH_UP", {"Latch", false}},
    {"BACKUPIO", {"Backup", false}},
    {"BACKUPTHREAD", {"Backup", false}},
    {"ASYNC_NETWORK_IO", {"Async Network IO", false}},
    {"CMEMTHREAD", {"CMEM Thread", false}},
    {"SOS_SCHEDULER_YIELD", {"CPU Wait", false}},
    {"IO_COMPLETION", {"IO Completion", false}},
    {"DBMIRROR_DBM_EVENT", {"Sync Mirror", false}},
    {"TRANSACTION_MUTEX", {"TXN Mutex", false}},
    {"THREADPOOL", {"Thread Pool", false}},
    {"WRITELOG", {"WriteLog", false}},
    {"BROKER_EVENTHANDLER", {"", true}},
    {"BROKER_RECEIVE_WAITFOR", {"", true}},
    {"BROKER_TASK_STOP", {"", true}},
    {"BROKER_TO_FLUSH", {"", true}},
    {"BROKER_TRANSMITTER", {"", true}},
    {"CHECKPOINT_QUEUE", {"", true}},
    {"CLR_AUTO_EVENT", {"", true}},
    {"CLR_MANUAL_EVENT", {"", true}},
    {"CLR_SEMAPHORE", {"", true}},
    {"CXCONSUMER", {"", true}},
    {"CXPACKET", {"", true}},
    {"DBMIRRORING_CMD", {"", true}},
    {"DBMIRROR_DBM_MUTEX", {"", true}},
    {"DBMIRROR_EVENTS_QUEUE", {"", true}},
    {"DBMIRROR_SEND", {"", true}},
    {"DIRTY_PAGE_POLL", {"", true}},
    {"DISPATCHER_QUEUE_SEMAPHORE", {"", true}},
    {"DTC", {"", true}},
    {"FT_IFTS_SCHEDULER_IDLE_WAIT", {"", true}},
    {"HADR_CLUSAPI_CALL", {"", true}},
    {"HADR_FILESTREAM_IOMGR_IOCOMPLETION", {"", true}},
    {"HADR_LOGCAPTURE_WAIT", {"", true}},
    {"HADR_NOTIFICATION_DEQUEUE", {"", true}},
    {"HADR_TIMER_TASK", {"", true}},
    {"HADR_WORK_QUEUE", {"", true}},
    {"LAZYWRITER_SLEEP", {"", true}},
    {"LOGMGR_QUEUE", {"", true}},
    {"MEMORY_ALLOCATION_EXT", {"", true}},
    {"MSQL_DQ", {"", true}},
    {"MSQL_XACT_MGR_MUTEX", {"", true}},
    {"MSQL_XP", {"", true}},
    {"OLEDB", {"", true}},
    {"ONDEMAND_TASK_QUEUE", {"", true}},
    {"PARALLEL_REDO_WORKER_WAIT_WORK", {"", true}},
    {"QDS_ASYNC_QUEUE", {"", true}},
    {"QDS_CLEANUP_STALE_QUERIES_TASK_MAIN_LOOP_SLEEP", {"", true}},
    {"QDS_PERSIST_TASK_MAIN_LOOP_SLEEP", {"", true}},
    {"QDS_SHUTDOWN_QUEUE", {"", true}},
    {"QDS_TASK_SHUTDOWN", {"", true}},
    {"QDS_TASK_START", {"", true}},
    {"REDO_THREAD_PENDING_WORK", {"", true}},
    {"REQUEST_FOR_DEADLOCK_SEARCH", {"", true}},
    {"SLEEP_MSDBSTARTUP", {"", true}},
    {"SLEEP_SYSTEMTASK", {"", true}},
    {"SLEEP_TASK", {"", true}},
    {"SOS_WORK_DISPATCHER", {"Other", true}},
    {"SP_SERVER_DIAGNOSTICS_SLEEP", {"", true}},
    {"SQLTRACE_BUFFER_FLUSH", {"", true}},
    {"SQLTRACE_INCREMENTAL_FLUSH_SLEEP", {"", true}},
    {"SQLTRACE_WAIT_ENTRIES", {"", true}},
    {"TRACEWRITE", {"", true}},
    {"VDI_CLIENT_OTHER", {"", true}},
    {"WAITFOR", {"", true}},
    {"WAIT_XTP_OFFLINE_CKPT_NEW_LOG", {"", true}},
    {"XE_DISPATCHER_WAIT", {"", true}},
    {"XE_TIMER_EVENT", {"", true}},
    {"HADR_SYNC_COMMIT", {"", false}},
};

// Written one by one with line endings added, so the strings carry none themselves. They all start
// with #, which the text declares to be the comment mark, so a fresh file is not meant to override
// anything.
constexpr const char* kUserFileLines[] = {
    "##########################################################################",
    "# Wait type mapping overrides",
    "#",
    "# A base mapping of wait types to display groups is built into the program.",
    "# This file overrides it. It maps the waits a server reports to a common",
    "# grouping for display.",
    "#",
    "# First column:  the wait type as returned by the server",
    "# Second column: the text of the group it is displayed under",
    "# A blank or missing second column excludes the wait.",
    "# A duplicate entry overrides a previous one.",
    "# Blank lines are ignored; lines starting with # are comments.",
    "##########################################################################",
    "#",
    "# Sample Entries",
    "#",
    "# LCK_M_IU,Locking",
    "#     (LCK_M_IU is displayed in the group Locking)",
    "# WAITFOR,",
    "#     (a trailing comma and no group: WAITFOR is excluded)",
    "#",
};

}  // namespace

// Empties both maps under one lock, so no reader can find an entry in one and miss it in the
// other. Until the table is loaded again, wait types are grouped under their own names.
void WaitMapping::reset() {
  std::unique_lock lock(mu);
  Mappings = {};
  groups_ = {};
}

// The one place that adds entries, which keeps the two maps in step. The caller must hold mu
// exclusively; the function takes no lock itself, so that setBaseWaitMapping can write its whole
// table under a single one.
void WaitMapping::setLocked(std::string waitType, WaitMap map) {
  // Exclusion is stored as an empty name, which SetWaitGroups skips. SOS_WORK_DISPATCHER, with
  // group "Other" and the flag set, therefore ends up with an empty name too. This has to run
  // before the next statement, which moves both arguments away.
  groups_[WaitName(waitType).key()] = map.Excluded ? WaitName() : WaitName(map.MappedTo);
  Mappings[std::move(waitType)] = std::move(map);
}

// Overwrites entries of the same name but does not clear the rest, so for a clean start call reset
// first. File overrides must be read after this call, or the built-in entries would replace them.
void WaitMapping::setBaseWaitMapping() {
  std::unique_lock lock(mu);
  // The lock spans the loop, so readers see the table either before or after the load, not half of
  // it.
  for (const auto& e : kBaseTable) setLocked(e.name, e.map);
}

// Counts excluded entries as well as mapped ones.
size_t WaitMapping::size() const {
  std::shared_lock lock(mu);
  return Mappings.size();
}

// The match is exact and case-sensitive, so callers must pass the upper-case form. When the type
// is unknown the result is false and out keeps its old content. The entry is copied out because a
// reference could be changed by a writer once the lock is gone.
bool WaitMapping::lookup(const std::string& waitType, WaitMap& out) const {
  std::shared_lock lock(mu);
  auto it = Mappings.find(waitType);
  if (it == Mappings.end()) return false;
  out = it->second;
  return true;
}

// Returns a full copy, which the caller can walk without a lock and which does not follow later
// changes. For single names lookup is cheaper.
std::unordered_map<std::string, WaitMap> WaitMapping::copy() const {
  std::shared_lock lock(mu);
  return Mappings;
}

// The caller must hold mu, at least shared. The name is returned by value, so it remains usable
// after the lock is released.
WaitName WaitMapping::groupOfLocked(WaitName waitType) const {
  auto it = groups_.find(waitType.key());
  // A type that is not in the table is its own group, so new server wait types still show up. An
  // excluded type is in the table and returns the empty name, which is a different outcome from
  // not being found.
  return it == groups_.end() ? waitType : it->second;
}

// Rebuilds the summary from the deltas already stored in the snapshot, so those must be computed
// first. It takes the table's lock itself, so a thread that already holds mu must not call it.
void SetWaitGroups(struct Waits& w) {
  // Without this, grouping the same snapshot a second time would mix the new sums with the old
  // ones.
  w.WaitSummary.clear();
  // Held for the whole loop, so one snapshot is grouped by one state of the table even if a reload
  // is waiting.
  std::shared_lock lock(WAIT_MAPPINGS.mu);
  for (const struct Wait& x : w.Waits) {
    // Drops types without growth, so the summary has no entry for a group whose types were all
    // idle.
    if (x.WaitTimeDelta <= 0) continue;
    const WaitName group = WAIT_MAPPINGS.groupOfLocked(x.Wait);
    // LCK_M_X and LCK_M_S are both added under "Lock", while excluded types such as WAITFOR and
    // the ungrouped HADR_SYNC_COMMIT yield an empty name and are left out.
    if (!group.empty()) w.WaitSummary.add(group, x.WaitTimeDelta);
  }
}

// Lays the rows of one file in the config directory over the current table without clearing it, so
// entries that the file does not name keep their mapping. Failing to open the file is returned as
// an error; trouble inside the file is logged.
Status WaitMapping::readWaitMapping(const std::string& name) {
  // Just this file is created on demand; a file of another name must already exist. If creating it
  // fails, the function returns before touching the table.
  if (name == "waits.txt") {
    if (auto st = checkForUserWaitsFile(); !st) return st;
  }
  // An unknown program directory ends the process here instead of being returned to the caller.
  auto dir = exeDir();
  if (!dir) {
    spdlog::critical("{}", dir.error().text());
    std::exit(1);
  }
  std::filesystem::path file = *dir / "config" / name;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    Error err(fmt::format("open {}: {}", file.string(), std::strerror(errno)));
    WinLogln("Error reading waits", name, err);
    return std::unexpected(err);
  }
  csv::Reader reader(in);
  for (;;) {
    csv::ReadResult r = reader.read();
    if (r.kind == csv::ReadResult::Kind::End) break;
    // A malformed row costs just itself: it is logged between star lines and reading goes on with
    // the next one.
    if (r.kind == csv::ReadResult::Kind::BadRow) {
      WinLogln(kStars);
      WinLogln("Bad row in wwaits", name, *r.err);
      WinLogln(kStars);
      continue;
    }
    if (r.kind == csv::ReadResult::Kind::IoError) {
      // The rows read so far stay applied; the rest of the file is unreadable.
      WinLogln("Error reading waits", name, *r.err);
      break;
    }
    // Relies on the reader delivering at least one field for an accepted row.
    std::string key = r.fields[0];
    // Lets a file row "lck_m_iu,Locking" replace the built-in LCK_M_IU. The cast to unsigned char
    // is needed because toupper is undefined for negative values, which bytes above 127 can be.
    // The group text keeps its case.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A row with one column and a row with an empty second column both give an empty group, so
    // "WAITFOR" and "WAITFOR," mean the same. Further columns are ignored.
    std::string group = r.fields.size() > 1 ? r.fields[1] : std::string();
    // Taken per row and released at the end of the pass, so snapshots are not held up by file
    // reads. The price is that a snapshot grouped during the load can see the first rows applied
    // and the later ones not yet.
    std::unique_lock lock(mu);
    // Must be worked out before the next line moves group away.
    bool excluded = group.empty();
    setLocked(std::move(key), WaitMap{std::move(group), excluded});
  }
  in.close();
  // Success means the file could be opened. Skipped rows and a read error partway through are
  // visible in the log but not in this result.
  return {};
}

// Creates the override file if it is absent and leaves an existing one untouched, so the user's
// edits survive. The config directory itself is not created; if it is missing, the open below
// fails and the error is returned.
Status checkForUserWaitsFile() {
  auto dir = exeDir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path file = *dir / "config" / "waits.txt";
  std::error_code ec;
  bool exists = std::filesystem::exists(file, ec);
  // If the check itself fails, for example for lack of permission, nothing is written, and it is
  // left to the later open in readWaitMapping to report the problem.
  if (ec || exists) return {};
  std::string body;
  for (const char* line : kUserFileLines) {
    body += line;
    // Windows line endings, added to the last line too.
    body += "\r\n";
  }
  // Mode 0600 lets just the owner read and write the file, and O_CLOEXEC keeps the descriptor from
  // passing to programs started by another thread meanwhile.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err(fmt::format("open {}: {}", file.string(), std::strerror(errno)));
    WinLogln("Error writing waits.txt", err);
    return std::unexpected(err);
  }
  size_t off = 0;
  // write may take fewer bytes than asked. If it takes 600 of 1,000, the next pass sends the
  // remaining 400 from offset 600.
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // The message is built before the descriptor is closed, because close can overwrite errno.
      Error err(fmt::format("write {}: {}", file.string(), std::strerror(errno)));
      ::close(fd);
      WinLogln("Error writing waits.txt", err);
      return std::unexpected(err);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  WinLogln("/config/waits.txt created.");
  return {};
}

}  // namespace tolvane
