/*
 * Turns page records into HTML answers. A render makes sure the record types are registered, gets
 * the parsed layout and page from a cache checked against the current file texts, makes a script
 * nonce and executes the set into the response body. Headers and status are written only after
 * that succeeds, so a failure can still be answered with the error page. The common context is
 * built here too; its error banner merges failed polls, configuration file problems and
 * availability groups in alert into one map ordered by key.
 */
#include "web/render.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "collect/hadr/hadr.h"
#include "config/file_health.h"
#include "fleet/server_list.h"
#include "util/base64.h"
#include "util/log.h"
#include "web/static_files.h"
#include "web/template_funcs.h"
#include "web/tmpl/template.h"

namespace tolvane {

namespace {

// The strings are the names templates use, so changing one here breaks the templates that mention
// it, while a renamed C++ member needs only its pointer changed. Call this through
// registerTemplateRecords, whose once flag keeps concurrent first requests from registering twice.
void registerRecordsOnce() {
  using tmpl::Record;
  Record<appConfig>("appConfig")
      .field("UseLocalStatic", &appConfig::UseLocalStatic)
      .field("EnableProfiler", &appConfig::EnableProfiler)
      .field("FullBackupAlertHours", &appConfig::FullBackupAlertHours)
      .field("LogBackupAlertMinutes", &appConfig::LogBackupAlertMinutes)
      .field("HomePageURL", &appConfig::HomePageURL)
      .field("AGAlertMB", &appConfig::AGAlertMB)
      .field("AGWarnMB", &appConfig::AGWarnMB)
      .field("Debug", &appConfig::Debug)
      .field("Trace", &appConfig::Trace);

  Record<tag>("tag")
      .field("AsEntered", &tag::AsEntered)
      .field("URLSlug", &tag::URLSlug)
      .field("Servers", &tag::Servers)
      .field("IsGenerated", &tag::IsGenerated);

  Record<PollError>("PollError")
      .field("FriendlyName", &PollError::FriendlyName)
      .field("InstanceName", &PollError::InstanceName)
      .field("Error", &PollError::Error)
      .field("ErrorRaw", &PollError::ErrorRaw)
      .field("LastPollTime", &PollError::LastPollTime);

  using diskio::VirtualFileStats;
  Record<VirtualFileStats>("VirtualFileStats")
      .field("CaptureTime", &VirtualFileStats::CaptureTime)
      .field("SampleMS", &VirtualFileStats::SampleMS)
      .field("Reads", &VirtualFileStats::Reads)
      .field("ReadBytes", &VirtualFileStats::ReadBytes)
      .field("ReadStall", &VirtualFileStats::ReadStall)
      .field("Writes", &VirtualFileStats::Writes)
      .field("WriteBytes", &VirtualFileStats::WriteBytes)
      .field("WriteStall", &VirtualFileStats::WriteStall)
      .field("StallMS", &VirtualFileStats::StallMS);

  Record<TotalLine>("TotalLine")
      .field("Count", &TotalLine::Count)
      .field("MachineCount", &TotalLine::MachineCount)
      .field("DataSizeKB", &TotalLine::DataSizeKB)
      .field("LogSizeKB", &TotalLine::LogSizeKB)
      .field("DiskIO", &TotalLine::DiskIO)
      .field("SQLPerSecond", &TotalLine::SQLPerSecond)
      .field("SQLServerMemoryKB", &TotalLine::SQLServerMemoryKB)
      .field("PhysicalMemoryKB", &TotalLine::PhysicalMemoryKB)
      .field("MemoryCapKB", &TotalLine::MemoryCapKB)
      .field("CPUCount", &TotalLine::CPUCount)
      .field("Databases", &TotalLine::Databases)
      .field("CoreUsageFactor", &TotalLine::CoreUsageFactor)
      .field("CoresUsedSQL", &TotalLine::CoresUsedSQL)
      .field("CoresUsedOther", &TotalLine::CoresUsedOther)
      .method("SQLCPUPercent", &TotalLine::SQLCPUPercent);

  Record<mirroredDatabase>("mirroredDatabase")
      .field("MapKey", &mirroredDatabase::MapKey)
      .field("ServerName", &mirroredDatabase::ServerName)
      .field("URL", &mirroredDatabase::URL)
      .field("DatabaseName", &mirroredDatabase::DatabaseName)
      .field("IsMirrored", &mirroredDatabase::IsMirrored)
      .field("IsPrincipal", &mirroredDatabase::IsPrincipal)
      .field("MirrorStateDesc", &mirroredDatabase::MirrorStateDesc)
      .field("MirrorRoleDesc", &mirroredDatabase::MirrorRoleDesc)
      .field("MirrorSafetyDesc", &mirroredDatabase::MirrorSafetyDesc)
      .field("MirrorPartner", &mirroredDatabase::MirrorPartner)
      .field("MirrorWitness", &mirroredDatabase::MirrorWitness)
      .field("MirrorWitnessStateDesc", &mirroredDatabase::MirrorWitnessStateDesc)
      .field("MirrorSendQueue", &mirroredDatabase::MirrorSendQueue)
      .field("MirrorRedoQueue", &mirroredDatabase::MirrorRedoQueue)
      .field("Priority", &mirroredDatabase::Priority)
      .field("LastPollTime", &mirroredDatabase::LastPollTime);

  Record<Database>("Database")
      .field("DatabaseID", &Database::DatabaseID)
      .field("Name", &Database::Name)
      .field("DataSizeKB", &Database::DataSizeKB)
      .field("LogSizeKB", &Database::LogSizeKB)
      .field("CompatibilityLevel", &Database::CompatibilityLevel)
      .field("UserAccessDesc", &Database::UserAccessDesc)
      .field("IsReadOnly", &Database::IsReadOnly)
      .field("StateDesc", &Database::StateDesc)
      .field("RecoveryModelDesc", &Database::RecoveryModelDesc)
      .field("Collation", &Database::Collation)
      .field("CreateDate", &Database::CreateDate)
      .field("Host", &Database::Host)
      .field("LastBackup", &Database::LastBackup)
      .field("LastBackupDevice", &Database::LastBackupDevice)
      .field("LastBackupInstance", &Database::LastBackupInstance)
      .field("LastLogBackup", &Database::LastLogBackup)
      .field("LastLogBackupDevice", &Database::LastLogBackupDevice)
      .field("LastLogBackupInstance", &Database::LastLogBackupInstance)
      .field("BackupAlert", &Database::BackupAlert)
      .field("IsMirrored", &Database::IsMirrored)
      .field("Mirroring", &Database::Mirroring)
      .method("KBToString", &Database::KBToString)
      .method("ShortDuration", &Database::ShortDuration);

  Record<Snapshot>("Snapshot")
      .field("Name", &Snapshot::Name)
      .field("Source", &Snapshot::Source)
      .field("Created", &Snapshot::Created)
      .field("Size", &Snapshot::Size);

  Record<SqlServer>("SqlServer")
      .field("MapKey", &SqlServer::MapKey)
      .field("FriendlyName", &SqlServer::FriendlyName)
      .field("Tags", &SqlServer::Tags)
      .field("FQDN", &SqlServer::FQDN)
      .field("ConnectionType", &SqlServer::ConnectionType)
      .field("SlugOverride", &SqlServer::SlugOverride)
      .field("Description", &SqlServer::Description)
      .field("IsPolling", &SqlServer::IsPolling)
      .field("PollActivity", &SqlServer::PollActivity)
      .field("PollStart", &SqlServer::PollStart)
      .field("PollDuration", &SqlServer::PollDuration)
      .field("LastPollTime", &SqlServer::LastPollTime)
      .field("LastBigPoll", &SqlServer::LastBigPoll)
      .field("LastPollError", &SqlServer::LastPollError)
      .field("LastPollFail", &SqlServer::LastPollFail)
      .field("ServerName", &SqlServer::ServerName)
      .field("PhysicalName", &SqlServer::PhysicalName)
      .field("Domain", &SqlServer::Domain)
      .field("StartTime", &SqlServer::StartTime)
      .field("CurrentTime", &SqlServer::CurrentTime)
      .field("CpuCount", &SqlServer::CpuCount)
      .field("PhysicalMemoryKB", &SqlServer::PhysicalMemoryKB)
      .field("SqlServerMemoryKB", &SqlServer::SqlServerMemoryKB)
      .field("MaxMemoryKB", &SqlServer::MaxMemoryKB)
      .field("LastCpu", &SqlServer::LastCpu)
      .field("LastSQLCPU", &SqlServer::LastSQLCPU)
      .field("CoresUsedSQL", &SqlServer::CoresUsedSQL)
      .field("CoresUsedOther", &SqlServer::CoresUsedOther)
      .field("Databases", &SqlServer::Databases)
      .field("Snapshots", &SqlServer::Snapshots)
      .field("ProductLevel", &SqlServer::ProductLevel)
      .field("ProductUpdateLevel", &SqlServer::ProductUpdateLevel)
      .field("ProductVersion", &SqlServer::ProductVersion)
      .field("VersionString", &SqlServer::VersionString)
      .field("ProductEdition", &SqlServer::ProductEdition)
      .field("MajorVersion", &SqlServer::MajorVersion)
      .field("EditionID", &SqlServer::EditionID)
      .field("Installed", &SqlServer::Installed)
      .field("PLE", &SqlServer::PLE)
      .field("SqlPerSecond", &SqlServer::SqlPerSecond)
      .field("SortPriority", &SqlServer::SortPriority)
      .field("DatabaseCount", &SqlServer::DatabaseCount)
      .field("DataSizeKB", &SqlServer::DataSizeKB)
      .field("LogSizeKB", &SqlServer::LogSizeKB)
      .field("DatabaseStateSummary", &SqlServer::DatabaseStateSummary)
      .field("DiskIO", &SqlServer::DiskIO)
      .field("DiskIODelta", &SqlServer::DiskIODelta)
      .field("BackupRowCount", &SqlServer::BackupRowCount)
      .field("BackupMessage", &SqlServer::BackupMessage)
      .field("LastBackupPoll", &SqlServer::LastBackupPoll)
      .method("DisplayName", &SqlServer::DisplayName)
      .method("URL", &SqlServer::URL)
      .method("Slug", &SqlServer::Slug)
      .method("SlugURL", &SqlServer::SlugURL)
      .method("Semver", &SqlServer::Semver)
      .method("TagString", &SqlServer::TagString)
      .method("LastPollTimeString", &SqlServer::LastPollTimeString)
      .method("UpTimeString", &SqlServer::UpTimeString)
      .method("KBToString", &SqlServer::KBToString)
      .method("MemoryPercent", &SqlServer::MemoryPercent)
      .method("MaxMemorySet", &SqlServer::MaxMemorySet)
      .method("MemoryCap", &SqlServer::MemoryCap)
      .method("GetTableCssClass", &SqlServer::GetTableCssClass)
      .method("ProductVersionString", &SqlServer::ProductVersionString)
      .method("LastPollErrorClean", &SqlServer::LastPollErrorClean)
      .method("GetLastSqlPerSecond", &SqlServer::GetLastSqlPerSecond)
      .method("GetLastSqlPerSecondString", &SqlServer::GetLastSqlPerSecondString);

  // Pages that derive from Context take over these fields through inherit, so a field added here
  // reaches their templates as well.
  Record<Context>("Context")
      .field("Title", &Context::Title)
      .field("Servers", &Context::Servers)
      .field("OneServer", &Context::OneServer)
      .field("ErrorList", &Context::ErrorList)
      .field("TagList", &Context::TagList)
      .field("SelectedTag", &Context::SelectedTag)
      .field("AppConfig", &Context::AppConfig)
      .field("TotalLine", &Context::TotalLine)
      .field("Message", &Context::Message)
      .field("MessageClass", &Context::MessageClass)
      .field("EnableSave", &Context::EnableSave)
      .field("FormToken", &Context::FormToken);
}

// The error page's record: its Message takes the place of the context's.
struct ErrorPage : Context {
  // Hides Context::Message: code that sets page.Message on an ErrorPage writes this one, and the
  // inherited one stays empty.
  std::string Message;
};

void registerErrorPage() {
  tmpl::Record<ErrorPage>("ErrorPage").inherit<Context>().field("Message", &ErrorPage::Message);
}

// Built at the first call and then shared unchanged; C++ guarantees that a local static is
// initialised once even when several requests arrive together.
const tmpl::FuncMap& allFuncs() {
  static const tmpl::FuncMap funcs = [] {
    tmpl::FuncMap m;
    m.merge(generalTemplateFuncs());
    m.merge(templateFuncs());
    return m;
  }();
  return funcs;
}

}  // namespace

// Context has to be registered before ErrorPage, which inherits from it. Threads that call during
// the first registration wait until it is done, so no caller goes on with half of the records.
void registerTemplateRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerRecordsOnce();
    registerErrorPage();
  });
}

namespace {

// Adds a server's banner entry when its last poll failed.
void addPollError(const SqlServer& s, std::map<std::string, PollError>& out) {
  if (s.LastPollError.empty()) return;
  PollError e;
  // The first name that is not empty heads the entry. A server that has never been polled
  // successfully may have no ServerName yet, so FQDN and then the map key stand in.
  e.FriendlyName = s.FriendlyName;
  if (e.FriendlyName.empty()) e.FriendlyName = s.ServerName;
  if (e.FriendlyName.empty()) e.FriendlyName = s.FQDN;
  if (e.FriendlyName.empty()) e.FriendlyName = s.MapKey;
  e.InstanceName = s.ServerName;
  e.Error = s.LastPollErrorClean(120);
  e.ErrorRaw = s.LastPollError;
  e.LastPollTime = s.LastPollTime;
  out[s.MapKey] = std::move(e);
}

// A configuration file that could not be read or saved heads the banner
// (its key sorts before every server's).
void addConfigProblems(std::map<std::string, PollError>& out) {
  for (const auto& f : settings::configFileStates()) {
    if (f.ok()) continue;
    PollError e;
    e.InstanceName = f.File;
    e.Error = e.ErrorRaw = f.problem();
    e.LastPollTime = f.Since;
    out["!config " + f.File] = std::move(e);
  }
}

// Adds an entry for every availability group in alert (hadr::classify
// against the page configuration's thresholds), under "AG:" + its name.
void addGroupProblems(std::map<std::string, PollError>& out) {
  // One copy of the settings and one time serve the whole loop, so that all groups are judged by
  // the same thresholds at the same moment.
  const appConfig cfg = getGlobalConfig();
  const Time now = Time::now();
  for (const auto& [id, ag] : hadr::availabilityGroups().entries()) {
    if (hadr::classify(*ag, cfg.AGWarnMB, cfg.AGAlertMB, now) != hadr::Level::Alert) continue;
    // The queues are added up over the group's replicas: send queues of 300 and 200 KB on two
    // replicas go into the message as 500 KB.
    int64_t sendKB = 0, redoKB = 0;
    for (const hadr::Replica& r : ag->Replicas) {
      sendKB += r.SendQueue;
      redoKB += r.RedoQueue;
    }
    PollError e;
    e.InstanceName = "AG: " + ag->Name + " (" + ag->PrimaryReplica + ")";
    e.Error = ag->State + ": " + ag->Health + "  (send: " + KBToString(sendKB) +
              ";  redo: " + KBToString(redoKB) + ")";
    e.LastPollTime = ag->PollTime;
    out["AG:" + ag->Name] = std::move(e);
  }
}

}  // namespace

// Each lock lasts for one loop pass, so the banner is not a snapshot of a single instant across
// servers. The caller must not hold any server's RWMutex: locking a std::shared_mutex again in the
// same thread is undefined and can deadlock. The same goes for callers of getContext.
std::map<std::string, PollError> getServerErrorList() {
  // The banner needs a few fields of each server: read them under each
  // holder's own lock instead of copying every server whole.
  std::map<std::string, PollError> out;
  for (const auto& w : servers.Pointers()) {
    std::shared_lock lock(w->RWMutex);
    addPollError(*w, out);
  }
  addConfigProblems(out);
  addGroupProblems(out);
  return out;
}

// Takes no server locks, as it reads only the caller's copies. A server missing from the copies is
// missing from the banner too, while configuration and group problems are added in any case.
std::map<std::string, PollError> serverErrorList(const std::vector<SqlServer>& copies) {
  std::map<std::string, PollError> out;
  for (const SqlServer& s : copies) addPollError(s, out);
  addConfigProblems(out);
  addGroupProblems(out);
  return out;
}

// The servers' part of the banner is read live here. A page that already holds copies of the whole
// list can use serverErrorList instead, so that its rows and banner agree.
Context getContext(std::string_view title) {
  Context c;
  c.Title = std::string(title);
  c.ErrorList = getServerErrorList();
  c.TagList = globalTagList.getTags();
  c.AppConfig = getGlobalConfig();
  return c;
}

namespace {

// A layout and page parsed together, with the two texts they came from.
struct PreparedPage {
  // Both texts are kept to tell whether the files have changed: the set is valid only for exactly
  // these texts.
  std::string baseText;
  std::string pageText;
  // Shared and const, so a render can go on with the set it got even after the cache entry is
  // replaced.
  std::shared_ptr<const tmpl::Set> set;
};

// Parsed sets by (local switch, template name). A set is reused while both
// of its texts stay the same, so an unchanged page is neither parsed nor
// escape-checked again; an edited local file gets a fresh set.
struct PreparedPages {
  // Guards byName. It is held for looking up and storing, not while files are read or templates
  // parsed, so a slow parse of one page does not hold up the others.
  std::mutex mu;
  // The switch is part of the key because one name can have different texts in the local and the
  // embedded files. There is one set per key: a newer one replaces it, so repeated edits do not
  // make the map grow.
  std::map<std::pair<bool, std::string>, PreparedPage> byName;
};

PreparedPages& preparedPages() {
  static PreparedPages p;
  return p;
}

// Gives nullptr when there is no entry or when either text differs at all. A changed layout thus
// retires the set of every page, each at its next render. The old entry stays until preparePage
// stores a replacement, which it does not do when the new text fails to parse.
std::shared_ptr<const tmpl::Set> findPrepared(bool useLocal, const std::string& name,
                                              std::string_view baseText,
                                              std::string_view pageText) {
  auto& pages = preparedPages();
  std::lock_guard lock(pages.mu);
  auto it = pages.byName.find(std::pair(useLocal, name));
  if (it == pages.byName.end() || it->second.baseText != baseText ||
      it->second.pageText != pageText)
    return nullptr;
  return it->second.set;
}

// Reads and parses layout and page, logging the first failure; nullptr then.
std::shared_ptr<const tmpl::Set> preparePage(bool useLocal, const std::string& name) {
  // Both texts are fetched on every render, since comparing them is how a change is noticed; what
  // the cache saves is the parsing.
  auto baseText = FSByte(useLocal, "/templates/base.html");
  if (!baseText) {
    WinLogln("FSString-base:", baseText.error());
    return nullptr;
  }
  auto pageText = FSByte(useLocal, "/templates/" + name + ".html");
  // A page text that cannot be read is not reported yet: the layout is parsed first, so a broken
  // layout is what gets logged when both are at fault.
  if (pageText) {
    if (auto set = findPrepared(useLocal, name, *baseText, *pageText)) return set;
  }
  tmpl::Set set(name, allFuncs());
  if (auto st = set.parse("base", *baseText); !st) {
    WinLogln("template-base:", st.error());
    return nullptr;
  }
  if (!pageText) {
    WinLogln("FSString-template:", name, pageText.error());
    return nullptr;
  }
  tmpl::Set pageSet = set.clone();
  if (auto st = pageSet.parse(name, *pageText); !st) {
    WinLogln("template-template:", name, st.error());
    return nullptr;
  }
  // Two requests may get here with the same page at once. Both have parsed it, the later store
  // wins, and each renders with the set it made, which matches the texts it read.
  auto page = std::make_shared<const tmpl::Set>(std::move(pageSet));
  auto& pages = preparedPages();
  std::lock_guard lock(pages.mu);
  pages.byName[std::pair(useLocal, name)] =
      PreparedPage{std::move(*baseText), std::move(*pageText), page};
  return page;
}

}  // namespace

namespace {

// A fresh script nonce: 18 random bytes as 24 characters of base64url
// (RFC 4648 section 5, which a CSP nonce may be written in), so that the
// HTML escaper leaves it as it is in the nonce attribute. "" when the
// random source fails: the page's inline scripts then do not run.
std::string newScriptNonce() {
  // 18 is a multiple of three, so base64 yields 18 / 3 * 4 = 24 characters with no "=" at the end,
  // and only "+" and "/" are left to replace.
  unsigned char bytes[18];
  // RAND_bytes reports success with exactly 1; on any other result the buffer must not be used as
  // random data.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    spdlog::error("render: no random bytes for the page's script nonce");
    return {};
  }
  std::string nonce = encodeBase64(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
  for (char& c : nonce) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return nonce;
}

// Renders the page into the body with `status`; on a failure the body is
// left as it was, nothing is sent, and false is returned. The answer's
// policy lets the page's own inline scripts run, through a nonce made for
// this render alone.
bool renderPage(ResponseWriter& w, const std::string& name, const tmpl::Value& record, int status,
                bool local) {
  const std::shared_ptr<const tmpl::Set> page = preparePage(local, name);
  if (!page) return false;
  // The same nonce has to be in force while the template runs and stand in the policy header
  // below, because a browser runs an inline script under such a policy only when its nonce
  // attribute matches. The scope therefore has to last beyond executeToString.
  const std::string nonce = newScriptNonce();
  ScriptNonceScope scope(nonce);
  // Pages are rendered whole into the body: start from the size of the
  // largest page so far instead of growing a large page step by step.
  static std::atomic<size_t> sizeHint{16 * 1024};
  std::string& out = w.mutableBody();
  const size_t before = out.size();
  // The hint starts at 16384 bytes; once a page has brought the body to 50000 bytes, the next
  // render reserves room for 50000 more. Relaxed access is enough, since a stale or lost update
  // costs at most an extra allocation and does not touch the output.
  out.reserve(out.size() + sizeHint.load(std::memory_order_relaxed));
  auto st = page->executeToString("base", record, out);
  if (out.size() > sizeHint.load(std::memory_order_relaxed))
    sizeHint.store(out.size(), std::memory_order_relaxed);
  if (!st) {
    spdlog::info("template executing error: {} {}", name, st.error().text());
    // Cuts off what was written before the error and keeps what the body held earlier. This
    // function has set no header or status yet, so renderValue is free to answer 500.
    out.resize(before);
    return false;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Security-Policy", contentSecurityPolicy(nonce));
  w.writeHeader(status);
  return true;
}

}  // namespace

void renderValue(ResponseWriter& w, std::string_view templateName, const tmpl::Value& record) {
  registerTemplateRecords();
  const std::string name(templateName);
  if (renderPage(w, name, record, 200, getGlobalConfig().UseLocalStatic)) return;
  // Nothing was sent yet: answer 500 with the built-in error page (or plain
  // text should even that fail).
  ErrorPage page;
  static_cast<Context&>(page) = getContext("Error");
  page.Message = "This page could not be shown; the log has the details.";
  // The error page comes from the embedded files (local is false) even when local ones are in use,
  // so a broken local layout or template cannot spoil this answer too. If the page that failed was
  // the local error page itself, this is a second try from the other source.
  if (renderPage(w, "error", tmpl::ref(page), 500, false)) return;
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  // Assigned, not appended, so the body holds just this line whatever was in it before.
  w.mutableBody() = "500 Internal Server Error\n";
  w.writeHeader(500);
}

// Binds the record as a plain Context. A page type derived from Context belongs in
// renderFSDynamic, which keeps its own type; passed here, its extra fields would not reach the
// template.
void renderFS(ResponseWriter& w, std::string_view templateName, const Context& ctx) {
  renderValue(w, templateName, tmpl::ref(ctx));
}

// Takes the normal path, so the local files apply when they are switched on. Should that render
// fail, renderValue puts its own title and message in place of these and answers 500.
void renderErrorPage(std::string_view title, std::string_view message, ResponseWriter& w) {
  registerTemplateRecords();
  ErrorPage page;
  static_cast<Context&>(page) = getContext(title);
  page.Message = std::string(message);
  renderFSDynamic(w, "error", page);
}

}  // namespace tolvane
