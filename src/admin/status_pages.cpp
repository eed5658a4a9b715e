/*
 * Builds the polling, log, information and about pages. Each handler gathers its data into a page
 * record that starts from a fresh Context, and passes it to renderFSDynamic with a template name.
 * The information and about pages are plain name and value maps and share renderValues for this.
 * registerRecords has to run before a record is rendered, so each path to the renderer calls it
 * first. When a fact such as the host name or account cannot be found, the error is logged or
 * shown in its place and the rest of the page is still built.
 */
#include "admin/status_pages.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "admin/access.h"
#include "config/settings.h"
#include "fleet/import.h"
#include "fleet/no_answer.h"
#include "fleet/server_list.h"
#include "platform/memory.h"
#include "util/app_config.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/write_errors.h"
#include "web/render.h"
#include "web/tmpl/value.h"
#include "web/webserver.h"

namespace tolvane::admin {

namespace {

// A kind of the program's own files whose writes have failed.
struct WriteErrorRow {
  std::string File;  // "cache", "waits"
  std::string What;  // for people: "cache files", "wait event files"
  int64_t Count = 0;
  Time LastAt;
  std::string LastError;
};

struct PollingPage : Context {
  std::vector<poll> Polls;
  std::vector<WriteErrorRow> WriteErrors;  // kinds with a failed write only
};

// Kinds without a failed write are left out, so an empty result means that no failure has been
// counted.
std::vector<WriteErrorRow> writeErrorRows() {
  std::vector<WriteErrorRow> rows;
  for (OwnFile f : kOwnFiles) {
    const WriteErrors e = writeErrors(f);
    if (e.count == 0) continue;
    // Every kind other than Cache is labelled as wait event files, so a new OwnFile value needs
    // its own text here.
    rows.push_back({std::string(ownFileLabel(f)),
                    f == OwnFile::Cache ? "cache files" : "wait event files",
                    static_cast<int64_t>(e.count), e.lastAt, e.lastError});
  }
  return rows;
}

struct LogPage : Context {
  std::vector<RingLogEvent> LogEvents;
};

// std::map keeps its keys sorted, so prefixes such as "App: ", "Net: " and "Service: " hold
// related rows together.
struct ValuesPage : Context {
  std::map<std::string, std::string> Values;
};

// Ties the names used in the templates to the members. Page code may call it each time: call_once
// does the work once and makes other first requests wait until it is done.
void registerRecords() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerTemplateRecords();
    using tmpl::Record;
    Record<poll>("poll")
        .field("MapKey", &poll::MapKey)
        .field("URL", &poll::URL)
        .field("DisplayName", &poll::DisplayName)
        .field("Domain", &poll::Domain)
        .field("ServerName", &poll::ServerName)
        .field("CSSClass", &poll::CSSClass)
        .field("IsPolling", &poll::IsPolling)
        .field("PollStart", &poll::PollStart)
        .field("PollDuration", &poll::PollDuration)
        .field("LastPollTime", &poll::LastPollTime)
        .field("LastPollError", &poll::LastPollError)
        .field("LastPollErrorClean", &poll::LastPollErrorClean);
    Record<WriteErrorRow>("WriteErrorRow")
        .field("File", &WriteErrorRow::File)
        .field("What", &WriteErrorRow::What)
        .field("Count", &WriteErrorRow::Count)
        .field("LastAt", &WriteErrorRow::LastAt)
        .field("LastError", &WriteErrorRow::LastError);
    Record<PollingPage>("PollingPage")
        .inherit<Context>()
        .field("Polls", &PollingPage::Polls)
        .field("WriteErrors", &PollingPage::WriteErrors);
    Record<RingLogEvent>("RingLogEvent")
        .field("LogTime", &RingLogEvent::LogTime)
        .field("Message", &RingLogEvent::Message);
    Record<LogPage>("LogPage").inherit<Context>().field("LogEvents", &LogPage::LogEvents);
    Record<ValuesPage>("ValuesPage").inherit<Context>().field("Values", &ValuesPage::Values);
  });
}

std::string boolText(bool b) { return b ? "true" : "false"; }

Result<std::string> hostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered and buf starts zeroed, so the text ends in a null
  // even if the name fills the space.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return fail(fmt::format("gethostname: {}", std::strerror(errno)));
  }
  return std::string(buf);
}

struct Account {
  std::string user;
  std::string line;  // uid, gid, user name, display name, home folder
};

// Looks up the effective user, whose rights the process runs with; this can differ from the user
// who started it.
Result<Account> currentAccount() {
  const uid_t uid = ::geteuid();
  passwd pw{};
  passwd* res = nullptr;
  // The strings in pw point into this buffer, so they have to be copied into the Account before
  // the function returns.
  std::vector<char> buf(16384);
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
  // getpwuid_r returns its error number instead of relying on errno. Zero with a null res is a
  // separate case: the lookup worked, but the id has no entry.
  if (rc != 0) return fail(fmt::format("user: lookup userid {}: {}", uid, std::strerror(rc)));
  if (!res) return fail(fmt::format("user: unknown userid {}", uid));
  std::string display = pw.pw_gecos ? pw.pw_gecos : "";
  // The gecos field can hold several parts separated by commas, with the name first: "Service
  // Account,,," gives "Service Account".
  if (auto comma = display.find(','); comma != std::string::npos) display.resize(comma);
  Account a;
  a.user = pw.pw_name ? pw.pw_name : "";
  // "svc (Service Account): uid 998, gid 998, home /var/lib/svc".
  a.line = display.empty() ? a.user : fmt::format("{} ({})", a.user, display);
  a.line +=
      fmt::format(": uid {}, gid {}, home {}", pw.pw_uid, pw.pw_gid, pw.pw_dir ? pw.pw_dir : "");
  return a;
}

// Counts the processors this process may run on, which can be fewer than the machine has: a
// process bound to 2 of 8 gets 2. If the call fails, the hardware count is used; that may be 0
// when unknown, hence the floor of 1.
int processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The process's memory figures, in bytes.
struct Memory {
  uint64_t allocated = 0;  // handed out by the allocator and not yet freed
  uint64_t heap = 0;       // of which in the allocator's heap arenas
  uint64_t heapSys = 0;    // heap arenas and large blocks taken from the system
  uint64_t sys = 0;        // the whole process: resident, at least heapSys
};

// Combines the allocator's own figures with the resident size from the kernel. If statm cannot be
// opened or read, sys stays 0 until the last step raises it to heapSys.
Memory memory() {
  Memory m;
  const platform::AllocatorFigures a = platform::allocatorFigures();
  m.allocated = a.allocated;
  m.heap = a.heap;
  m.heapSys = a.heapSys;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long long size = 0, resident = 0;
    // statm counts in pages, and its second number is the resident size: 2500 pages of 4096 bytes
    // make 10240000 bytes.
    if (std::fscanf(f, "%llu %llu", &size, &resident) == 2) {
      m.sys = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    std::fclose(f);
  }
  // The heap is part of the whole: heap pages mapped but not yet touched
  // are not resident, so the resident size alone can be the smaller figure.
  m.sys = std::max(m.sys, m.heapSys);
  return m;
}

// Clang is tested first because it defines __GNUC__ too. The version macros are string literals,
// which the compiler joins to the text before them.
std::string runtimeText() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "GCC " __VERSION__;
#else
  return "unknown compiler";
#endif
}

// Returns a copy taken under the shared lock, so the caller holds no lock while formatting it.
Time startTime() {
  std::shared_lock lock(globalStats.mu);
  return globalStats.StartTime;
}

// "x-real-ip" -> "X-Real-Ip".
std::string canonicalName(std::string_view name) {
  std::string out(name);
  // True at the start and after each '-', where a letter is raised; other letters are lowered.
  // Spellings that differ in case thus give the same name, and infoValues collects them in one
  // row.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale. Texts of different length
// are never equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// P must derive from Context and have a Values map, and it must be registered in registerRecords.
template <class P>
void renderValues(ResponseWriter& w, std::string_view title, std::string_view templ,
                  std::map<std::string, std::string> values) {
  registerRecords();
  P page;
  static_cast<Context&>(page) = getContext(title);
  page.Values = std::move(values);
  renderFSDynamic(w, templ, page);
}

}  // namespace

// Gives one row per server, in the order of the input. The caller passes one time for all rows, so
// running polls are measured against the same moment.
std::vector<poll> pollRows(const std::vector<SqlServer>& copies, Time now) {
  std::vector<poll> rows;
  rows.reserve(copies.size());
  for (const SqlServer& s : copies) {
    poll p;
    p.MapKey = s.MapKey;
    p.URL = s.URL();
    p.DisplayName = s.DisplayName();
    p.Domain = s.Domain;
    p.ServerName = s.ServerName;
    p.IsPolling = s.IsPolling;
    p.PollStart = s.PollStart;
    // A poll still running shows the time since its start, 12 seconds if it began 12 seconds ago;
    // otherwise the stored duration of the last one is shown.
    p.PollDuration = s.IsPolling ? now.sub(s.PollStart) : s.PollDuration;
    p.LastPollTime = s.LastPollTime;
    // A missing answer takes precedence over the stored error, and both error fields then carry
    // the same text.
    if (auto secs = noAnswerSeconds(s, now)) {
      p.LastPollError = p.LastPollErrorClean = noAnswerText(*secs);
    } else {
      p.LastPollError = s.LastPollError;
      p.LastPollErrorClean = s.LastPollErrorClean(45);
    }
    // Tested after both branches, so a server that does not answer is highlighted just like one
    // whose last poll failed.
    if (!p.LastPollError.empty()) p.CSSClass = "alert alert-danger";
    rows.push_back(std::move(p));
  }
  return rows;
}

// The step is 1000, which matches the decimal unit names: 1 kB is 1000 bytes here, not 1024.
std::string memoryText(uint64_t bytes) {
  static const std::vector<std::string> kUnits = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return humanateBytes(bytes, 1000, kUnits);
}

std::string startedText(Time start, Time now) {
  return formatDateTime(start, Zone::Local, true) + " (" + durationToShortString(start, now) + ")";
}

std::string shownHeaderValue(std::string_view name, std::string_view value) {
  if (equalFold(name, "Cookie")) {
    // Keep the cookie names: they tell what the browser sends; never a value.
    std::string out;
    size_t pos = 0;
    // pos can equal the size when the text is empty or ends in ';': one empty part is then seen
    // and skipped. After the last part pos is one past the size, which ends the loop. "sid=abc;
    // theme=dark" becomes "sid=(hidden); theme=(hidden)".
    while (pos <= value.size()) {
      size_t end = value.find(';', pos);
      if (end == std::string_view::npos) end = value.size();
      std::string_view part = trimSpace(value.substr(pos, end - pos));
      if (!part.empty()) {
        if (!out.empty()) out += "; ";
        out += std::string(trimSpace(part.substr(0, part.find('=')))) + "=(hidden)";
      }
      pos = end + 1;
    }
    return out;
  }
  if (equalFold(name, "Authorization") || equalFold(name, "Proxy-Authorization")) {
    std::string_view v = trimSpace(value);
    const size_t blank = v.find(' ');
    // "Basic abc123" is shown as "Basic (hidden)". Without a blank, the single word may be the
    // credential itself, so nothing of it is shown.
    if (blank == std::string_view::npos) return "(hidden)";
    return std::string(v.substr(0, blank)) + " (hidden)";
  }
  return std::string(value);
}

// Collects the rows of the information page for this request. Lookups are independent of each
// other, so one that fails does not keep the others from being shown.
std::map<std::string, std::string> infoValues(const HttpRequest& r) {
  std::map<std::string, std::string> v;
  v["App: Build Date"] = buildDate;
  v["App: Git"] = buildGit;
  // This default counts only when the configuration cannot be read. Otherwise the stored setting
  // replaces it, even if that is empty.
  std::string proxyHeader(settings::kProxyHeaderForwardedFor);
  if (auto cfg = settings::ReadConfig(); cfg) {
    v["App: Profiler Enabled"] = boolText(cfg->EnableProfiler);
    proxyHeader = cfg->ProxyHeader;
  } else {
    WinLogln("readConfig", cfg.error());
  }
  v["App: Runtime"] = runtimeText();
  v["App: Use Local Templates"] = boolText(getGlobalConfig().UseLocalStatic);

  if (auto host = hostName(); host) {
    v["Net: HostName"] = *host;
  } else {
    v["Net: HostName"] = host.error().text();
    WinLogln("os.Hostname", host.error());
  }
  if (auto ip = settings::IPFromRequest(r, proxyHeader); ip) {
    v["Net: IPFromRequest"] = *ip;
  } else {
    // The row stays, with an empty value, and the reason goes into a row of its own.
    v["Net: IPFromRequest"] = "";
    v["Net: ipFromRequest-Error"] = ip.error().text();
  }
  if (auto ips = settings::GetLocalIPs(); ips) {
    std::string joined;
    for (const auto& ip : *ips) joined += (joined.empty() ? "" : ", ") + ip;
    v["Net: Local IPs"] = joined;
  } else {
    v["Net: Local IPs"] = ips.error().text();
  }
  v["Net: Request-Host"] = r.headers.get("Host");
  v["Net: Request-RemoteAddr"] = r.remoteAddr;
  v["Net: X-Forwarded-For"] = r.headers.get("X-Forwarded-For");
  v["Net: X-Real-IP"] = r.headers.get("X-Real-IP");
  // Every header the client sent, for troubleshooting proxies; credentials
  // are never echoed back.
  for (const auto& [name, value] : r.headers.fields()) {
    std::string& row = v["Request Header: " + canonicalName(name)];
    const std::string shown = shownHeaderValue(name, value);
    // A header sent more than once keeps its values in one row: "a" and then "b" give "a, b". The
    // reference into the map creates the row at its first use.
    row = row.empty() ? shown : row + ", " + shown;
  }

  if (auto acct = currentAccount(); acct) {
    v["Service: Account"] = acct->user;
    v["Service: Account Struct"] = acct->line;
  } else {
    WinLogln("Error getting user: " + acct.error().text());
  }
  v["Service: Processors"] = std::to_string(processors());
  const Memory m = memory();
  v["Service: Memory Allocated"] = memoryText(m.allocated);
  v["Service: Memory Allocated Heap"] = memoryText(m.heap);
  v["Service: Memory Sys Heap"] = memoryText(m.heapSys);
  v["Service: Memory Sys"] = memoryText(m.sys);
  v["Service: Started"] = startedText(startTime(), Time::now());
  // There are three outcomes: true, false, or the error text when the right to save could not be
  // determined.
  if (auto save = settings::CanSave(r); save) {
    v["User: Can Save"] = boolText(*save);
  } else {
    v["User: Can Save"] = save.error().text();
  }
  return v;
}

// Here a failed lookup is logged and its row left out, whereas infoValues shows some errors in the
// row itself.
std::map<std::string, std::string> aboutValues() {
  std::map<std::string, std::string> v;
  v["Service: Processors"] = std::to_string(processors());
  const Memory m = memory();
  v["Memory: Allocated"] = memoryText(m.allocated);
  v["Memory: Heap Alloc"] = memoryText(m.heap);
  v["Memory: Heap Sys"] = memoryText(m.heapSys);
  v["Memory: Sys"] = memoryText(m.sys);
  if (auto acct = currentAccount(); acct) {
    v["Service: Account"] = acct->user;
  } else {
    WinLogln("user.Current", acct.error());
  }
  if (auto exe = exePath(); exe) {
    v["Service: Executable"] = fmt::format("{} (PID: {})", exe->string(), ::getpid());
  } else {
    WinLogln("os.Executable", exe.error());
  }
  if (auto host = hostName(); host) {
    v["Service: Host"] = *host;
  } else {
    WinLogln("os.Hostname", host.error());
  }
  v["Service: Started"] = startedText(startTime(), Time::now());
  v["Version"] = fmt::format("{} ({})", buildGit, buildDate);
  return v;
}

void pollingPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  registerRecords();
  PollingPage page;
  static_cast<Context&>(page) = getContext("Tolvane - Polling");
  // Rows are built from cloned servers, so the page works on its own copies while polling goes on.
  page.Polls = pollRows(servers.CloneAll(), Time::now());
  page.WriteErrors = writeErrorRows();
  // The message is assigned first and then tested, so the class is set only when there is an
  // import notice to show.
  if (page.Message = importNotice(); !page.Message.empty()) page.MessageClass = "alert-danger";
  renderFSDynamic(w, "polling", page);
}

void logPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  registerRecords();
  LogPage page;
  static_cast<Context&>(page) = getContext("Log Events");
  page.LogEvents = GLOBAL_RINGLOG.NewestValues();
  renderFSDynamic(w, "log", page);
}

void infoPage(ResponseWriter& w, const HttpRequest& r, const Params&) {
  renderValues<ValuesPage>(w, "Information", "info", infoValues(r));
}

void aboutPage(ResponseWriter& w, const HttpRequest&, const Params&) {
  renderValues<ValuesPage>(w, "About", "about", aboutValues());
}

// Handlers are registered under plain strings, so renaming a function does not change the name its
// page is registered under.
void registerStatusPages() {
  registerPageHandler("pollingPage", pollingPage);
  registerPageHandler("logPage", logPage);
  registerPageHandler("infoPage", infoPage);
  registerPageHandler("aboutPage", aboutPage);
}

}  // namespace tolvane::admin
