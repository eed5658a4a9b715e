/*
 * Turns a service name and an executable into a systemd unit file, and drives that unit over
 * D-Bus. The free operations open a connection through env.connect, derive the unit name, check
 * whether the unit exists and then act through the ServiceManager interface, which SystemdManager
 * implements with sd-bus calls. Installing escapes and checks the values first and writes the file
 * last. Errors travel up as Result or Status, often gaining a prefix that names the failed stage.
 * Only controlService waits for an outcome, by polling the unit's state against env.clock.
 */
#include "platform/service_manage.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/protect_keyfile.h"
#include "util/paths.h"

namespace tolvane::platform::svc {
namespace fs = std::filesystem;

// An active unit counts as Running unless its status text is exactly "paused", so an empty or
// unfamiliar text also reads as Running. PausePending and ContinuePending are not produced here; a
// controlService call that wants one of them ends in its timeout.
State stateOf(const UnitStatus& s) {
  if (s.activeState == "active" || s.activeState == "reloading") {
    return s.statusText == "paused" ? State::Paused : State::Running;
  }
  if (s.activeState == "activating") return State::StartPending;
  if (s.activeState == "deactivating") return State::StopPending;
  return State::Stopped;  // inactive, failed, maintenance
}

std::string unitName(std::string_view name) {
  std::string unit(name);
  // std::tolower is undefined for negative values other than EOF, and a byte above 0x7f is
  // negative where char is signed, hence the cast.
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return unit + ".service";
}

namespace {

// A newline inside a value would end its setting and start another line of the unit file, so
// control characters, tab included, are refused rather than escaped. The cast keeps UTF-8 bytes
// from 0x80 up acceptable where char is signed.
Status checkUnitText(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(fmt::format("{:?}: a unit file cannot carry control characters", s));
    }
  }
  return {};
}

// A path in a setting that expands "%" specifiers but not "$" variables.
Result<std::string> quotePath(const fs::path& p) {
  // The result is in double quotes so that spaces stay inside one path: /srv/my 50% becomes
  // "/srv/my 50%%". Each escape goes in just ahead of the character it protects.
  const std::string s = p.string();
  if (auto st = checkUnitText(s); !st) return fail(st.error());
  if (!p.is_absolute()) return fail(fmt::format("{:?} is not an absolute path", s));
  std::string out = "\"";
  for (const char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + '"';
}

// Whether a path lies in the folders ProtectHome= covers. When the service
// writes there (root's key folder /root/.tolvane, a copy run from a home
// folder), the homes stay visible read-only so that ReadWritePaths= can open
// those folders, and the account's ~/.odbc.ini and ~/.freetds.conf are read.
bool underHome(const fs::path& p) {
  // Normalising is purely textual: /srv/../home/x becomes /home/x, but symbolic links are not
  // followed.
  const fs::path n = p.lexically_normal();
  for (const fs::path root : {"/home", "/root", "/run/user"}) {
    // The comparison runs over path components, not characters: /home and /home/x match the root
    // /home, while /homework does not. A match means that the root ran out first.
    if (std::mismatch(root.begin(), root.end(), n.begin(), n.end()).first == root.end()) {
      return true;
    }
  }
  return false;
}

// The sandbox of the service beyond its file system view. What the program
// needs of the machine: TCP (its web port, SQL Server, LDAP, mail and
// webhooks), AF_UNIX (sd_notify, the journal, name lookups), AF_NETLINK
// (getifaddrs for the local addresses), /proc/self (exe, statm), signals
// from the manager (stop, pause, continue), setrlimit for its open-file
// limit. It runs no other program, loads no code it writes, and needs no
// capability, device or namespace. Filtered system calls fail with EPERM
// rather than killing the process.
constexpr const char* kSandbox =
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "DevicePolicy=closed\n"
    "PrivateMounts=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "CapabilityBoundingSet=\n"
    "AmbientCapabilities=\n"
    "NoNewPrivileges=yes\n"
    "RestrictSUIDSGID=yes\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged\n"
    "SystemCallErrorNumber=EPERM\n"
    "KeyringMode=private\n"
    "RemoveIPC=yes\n";

}  // namespace

// An empty word still yields a pair of quotes, so an empty argument keeps its place on the command
// line. As an argument, $5 at 10% becomes "$$5 at 10%%"; as a program path the dollar sign would
// stay single.
Result<std::string> quoteExecWord(std::string_view word, bool argument) {
  if (auto st = checkUnitText(word); !st) return fail(st.error());
  if (!argument && word.find_first_of("\"'\\") != std::string_view::npos) {
    return fail(
        fmt::format("{:?}: systemd runs no program whose path has quotes or backslashes", word));
  }
  std::string out = "\"";
  for (const char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && argument) out += '$';
    out += c;
  }
  return out + '"';
}

// Everything that can fail comes before the first line is assembled, so the caller gets a whole
// unit or an error. For /opt/t/app with the arguments is and auto-started, the command reads
// "/opt/t/app" "is" "auto-started".
Result<std::string> unitText(const UnitOptions& o) {
  if (!o.exe.is_absolute())
    return fail(fmt::format("{:?} is not an absolute path", o.exe.string()));
  auto exe = quoteExecWord(o.exe.string(), false);
  if (!exe) return fail(exe.error());
  std::string exec = *exe;
  for (const auto& a : o.args) {
    auto w = quoteExecWord(a, true);
    if (!w) return fail(w.error());
    exec += ' ' + *w;
  }
  // WorkingDirectory= takes the rest of the line as it is, specifiers expanded.
  const std::string dir = o.exe.parent_path().string();
  if (auto st = checkUnitText(dir); !st) return fail(st.error());
  std::string workdir;
  // Quotes or backslashes added here would become part of the folder's name, so only the percent
  // sign is doubled.
  for (const char c : dir) {
    if (c == '%') workdir += '%';
    workdir += c;
  }
  // This string grows into the space-separated ReadWritePaths= list, starting with the program's
  // own folder. One entry under a home root is enough to set inHome and so switch ProtectHome=
  // from yes to read-only.
  auto writable = quotePath(o.exe.parent_path());
  if (!writable) return fail(writable.error());
  bool inHome = underHome(o.exe.parent_path());
  for (const auto& p : o.writable) {
    auto q = quotePath(p);
    if (!q) return fail(q.error());
    *writable += ' ' + *q;
    inHome = inHome || underHome(p);
  }
  if (auto st = checkUnitText(o.description); !st) return fail(st.error());
  if (auto st = checkUnitText(o.user); !st) return fail(st.error());

  std::string t;
  t += "[Unit]\n";
  t += "Description=" + o.description + "\n";
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n";
  t += "\n[Service]\n";
  // With this type the unit stays "activating", which stateOf reads as StartPending, until the
  // service sends READY=1.
  t += "Type=notify\n";
  t += "ExecStart=" + exec + "\n";
  t += "WorkingDirectory=" + workdir + "\n";
  if (!o.user.empty()) t += "User=" + o.user + "\n";
  t += "SyslogIdentifier=" + o.description + "\n";
  t += "Restart=on-failure\n";
  t += "UMask=0077\n";
  // Strict mounts nearly the whole file system read-only for the service, so a folder it must
  // write to has to be in the list on the next line.
  t += "ProtectSystem=strict\n";
  t += "ReadWritePaths=" + *writable + "\n";
  t += std::string("ProtectHome=") + (inHome ? "read-only" : "yes") + "\n";
  t += kSandbox;
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

// The steady clock does not jump when the system time is set, so a wait built on it keeps its
// length.
Clock realClock() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

// Both lookups are stored as functions and run only when called. Building an environment therefore
// cannot fail on them, and operations other than install do not depend on them.
ServiceEnv::ServiceEnv()
    : exe([] { return tolvane::exePath(); }), keyDir([]() -> Result<fs::path> {
        auto key = accountKeyFilePath();
        if (!key) return fail(key.error());
        return key->parent_path();
      }) {}

// ---- the operations ---------------------------------------------------------

namespace {

// The unit as an open service: fails when the manager does not know it.
Status openUnit(ServiceManager& m, const std::string& unit) {
  auto exists = m.unitExists(unit);
  // A failed query keeps its own error; only a clear negative answer becomes "not found".
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(fmt::format("unit {} not found", unit));
  return {};
}

}  // namespace

// The folder and the unit file are made only after the name is known to be free and the text has
// been built, so a refused path leaves nothing behind on disk.
Status installService(std::string_view name, std::string_view desc, const ServiceEnv& env) {
  // A string_view need not end in a null byte, so its length is passed as the precision.
  std::printf("%.*s %.*s\n", static_cast<int>(name.size()), name.data(),
              static_cast<int>(desc.size()), desc.data());
  std::fflush(stdout);
  auto exe = env.exe();
  if (!exe) return fail(exe.error());
  auto m = env.connect();
  if (!m) return fail(m.error());
  const std::string unit = unitName(name);
  auto exists = (*m)->unitExists(unit);
  if (!exists) return fail(exists.error());
  if (*exists) return fail(fmt::format("service {} already exists", name));

  auto keyDir = env.keyDir();
  if (!keyDir) return fail(wrap("key folder", keyDir.error()));
  // The initialisers follow the field order of UnitOptions: exe, description, args, user,
  // writable. Reordering that struct changes what is passed here.
  auto text = unitText({*exe, std::string(desc), {"is", "auto-started"}, "", {*keyDir}});
  if (!text) return fail(text.error());
  // The key folder must exist for the unit to make it writable.
  if (::mkdir(keyDir->c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("key folder: mkdir {}: {}", keyDir->string(), std::strerror(errno)));
  }
  return (*m)->createUnit(unit, *text);
}

// Deletes the unit file without stopping a running service; stopping is controlService's job.
Status removeService(std::string_view name, const ServiceEnv& env) {
  auto m = env.connect();
  if (!m) return fail(m.error());
  const std::string unit = unitName(name);
  if (!openUnit(**m, unit)) return fail(fmt::format("service {} is not installed", name));
  return (*m)->deleteUnit(unit);
}

Status startService(std::string_view name, const ServiceEnv& env) {
  auto m = env.connect();
  if (!m) return fail(m.error());
  const std::string unit = unitName(name);
  if (auto st = openUnit(**m, unit); !st) {
    return fail("could not access service: " + st.error().text());
  }
  // The unit carries its own arguments ("is auto-started"); systemd starts a
  // unit without extra ones. The start does not wait for the service to run.
  if (auto st = (*m)->startUnit(unit); !st) {
    return fail("could not start service: " + st.error().text());
  }
  return {};
}

// Sends the control once, then polls until the unit shows the wanted state, a status read fails or
// the deadline passes. The control being accepted says nothing yet about the state being reached.
Status controlService(std::string_view name, Cmd control, State wanted, const ServiceEnv& env) {
  auto m = env.connect();
  if (!m) return fail(m.error());
  const std::string unit = unitName(name);
  if (auto st = openUnit(**m, unit); !st) {
    return fail("could not access service: " + st.error().text());
  }
  Status sent;
  switch (control) {
    case Cmd::Stop:
    case Cmd::Shutdown:
      sent = (*m)->stopUnit(unit);
      break;
    case Cmd::Pause:
      // The signal leaves the unit "active" for systemd; the change shows only in the status text
      // the service reports, which is why stateOf reads it.
      sent = (*m)->killUnit(unit, SIGUSR1);
      break;
    case Cmd::Continue:
      sent = (*m)->killUnit(unit, SIGUSR2);
      break;
    // Nothing is sent, and the default Status counts as success, so this only waits for the wanted
    // state.
    case Cmd::Interrogate:
      break;
  }
  if (!sent) {
    return fail(fmt::format("could not send control={}: {}", static_cast<uint32_t>(control),
                            sent.error().text()));
  }
  auto status = (*m)->status(unit);
  const auto deadline = env.clock.now() + env.deadline;
  for (;;) {
    if (!status) return fail("could not retrieve service status: " + status.error().text());
    // The state is compared before the time, so the last read still counts. With the defaults of
    // 10,000 ms and 300 ms, and calls that take no time, reads fall at 0, 300 and so on to 9,900
    // and 10,200, where the wait gives up.
    if (stateOf(*status) == wanted) return {};
    if (env.clock.now() > deadline) {
      return fail(fmt::format("timeout waiting for service to go to state={}",
                              static_cast<uint32_t>(wanted)));
    }
    env.clock.sleep(env.interval);
    status = (*m)->status(unit);
  }
}

// ---- systemd over D-Bus -----------------------------------------------------

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// A service unit's object carries both interfaces: ActiveState, LoadState and FragmentPath belong
// to Unit, StatusText to Service.
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";

// Frees the error on every return path; a copy would free the same strings twice. The text prefers
// the message from the bus and falls back to the negative errno that sd-bus returns, so -13 gives
// strerror(13).
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (e.message != nullptr && *e.message != '\0') return e.message;
    return std::strerror(-r);
  }
};

// Holds the reply's reference until the end of the scope. Strings read from the message point into
// it and must be copied before then.
struct Reply {
  sd_bus_message* m = nullptr;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { sd_bus_message_unref(m); }
};

// Owns the bus connection from construction on, hence no copying. Actions go to the manager object
// through call(); reads first resolve the unit's object path with unitPath() and then fetch a
// property.
class SystemdManager final : public ServiceManager {
 public:
  SystemdManager(sd_bus* bus, fs::path unitDir) : bus_(bus), unitDir_(std::move(unitDir)) {}
  SystemdManager(const SystemdManager&) = delete;
  SystemdManager& operator=(const SystemdManager&) = delete;
  ~SystemdManager() override { sd_bus_flush_close_unref(bus_); }

  // The file check comes first and also finds a unit that systemd has not read yet. LoadUnit
  // returns a path even for an unknown name, so the answer lies in LoadState; any value but
  // "not-found", such as "masked", counts as existing.
  Result<bool> unitExists(const std::string& unit) override {
    if (fs::exists(unitDir_ / unit)) return true;
    auto path = unitPath(unit);
    if (!path) return fail(path.error());
    auto load = property(*path, kUnitIface, "LoadState");
    if (!load) return fail(load.error());
    return *load != "not-found";
  }

  // Writes beside the target and renames, so systemd never reads a half-written unit. Both names
  // share a folder because a rename is atomic only within one file system.
  Status createUnit(const std::string& unit, const std::string& text) override {
    const fs::path file = unitDir_ / unit;
    const fs::path tmp = unitDir_ / (unit + ".tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      // Buffered data may fail to reach the disk only at this point, so the stream is closed
      // before it is tested.
      out.close();
      if (!out) return fail(fmt::format("write {}: {}", tmp.string(), std::strerror(errno)));
    }
    std::error_code ec;
    // Sets the mode whatever the process's umask is, and before the rename, so the unit appears
    // under its final name with its final mode.
    fs::permissions(tmp, fs::perms(0644), ec);
    if (!ec) fs::rename(tmp, file, ec);
    if (ec) {
      fs::remove(tmp);
      return fail(fmt::format("write {}: {}", file.string(), ec.message()));
    }
    return reload();
  }

  // Removes only a unit whose file is in unitDir. For one found elsewhere the bus is asked for its
  // location, merely to word the error; if that fails, "another folder" stands.
  Status deleteUnit(const std::string& unit) override {
    const fs::path file = unitDir_ / unit;
    if (!fs::exists(file)) {
      std::string where = "another folder";
      if (auto path = unitPath(unit)) {
        if (auto frag = property(*path, kUnitIface, "FragmentPath"); frag && !frag->empty()) {
          where = *frag;
        }
      }
      return fail(fmt::format("{} comes from {}, not from {}: remove it with what installed it",
                              unit, where, unitDir_.string()));
    }
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return fail(fmt::format("remove {}: {}", file.string(), ec.message()));
    return reload();
  }

  // The mode "replace" lets this job displace a conflicting queued one. The call returns once the
  // job is queued, not when it has finished.
  Status startUnit(const std::string& unit) override {
    return call("StartUnit", "ss", unit.c_str(), "replace");
  }
  Status stopUnit(const std::string& unit) override {
    return call("StopUnit", "ss", unit.c_str(), "replace");
  }
  Status killUnit(const std::string& unit, int signal) override {
    return call("KillUnit", "ssi", unit.c_str(), "main", signal);
  }

  // The two properties are read in separate calls, so the unit may change between them; a poll
  // that catches a mixed pair is corrected by the next.
  Result<UnitStatus> status(const std::string& unit) override {
    auto path = unitPath(unit);
    if (!path) return fail(path.error());
    auto active = property(*path, kUnitIface, "ActiveState");
    if (!active) return fail(active.error());
    auto text = property(*path, kServiceIface, "StatusText");
    if (!text) return fail(text.error());
    return UnitStatus{*active, *text};
  }

 private:
  // The types string is the D-Bus signature of the arguments and must match them, as nothing
  // checks the variadic call at compile time: "ssi" takes two C strings and an int. The reply's
  // content is dropped.
  template <typename... A>
  Status call(const char* method, const char* types, A... args) {
    BusError err;
    Reply reply;
    const int r =
        sd_bus_call_method(bus_, kDest, kPath, kManager, method, &err.e, &reply.m, types, args...);
    if (r < 0) return fail(err.text(r));
    return {};
  }

  Status reload() { return call("Reload", nullptr); }

  // LoadUnit brings the unit into memory if needed, whereas GetUnit would fail for an installed
  // unit that is not loaded.
  Result<std::string> unitPath(const std::string& unit) {
    BusError err;
    Reply reply;
    int r = sd_bus_call_method(bus_, kDest, kPath, kManager, "LoadUnit", &err.e, &reply.m, "s",
                               unit.c_str());
    if (r < 0) return fail(err.text(r));
    const char* path = nullptr;
    r = sd_bus_message_read(reply.m, "o", &path);
    if (r < 0) return fail(std::strerror(-r));
    return std::string(path);
  }

  Result<std::string> property(const std::string& path, const char* iface, const char* name) {
    BusError err;
    char* value = nullptr;
    const int r =
        sd_bus_get_property_string(bus_, kDest, path.c_str(), iface, name, &err.e, &value);
    if (r < 0) return fail(err.text(r));
    // sd-bus allocates the value and the caller frees it, so it is copied first.
    std::string out = value != nullptr ? value : "";
    std::free(value);
    return out;
  }

  sd_bus* bus_;
  fs::path unitDir_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> connectSystemd(const fs::path& unitDir) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) return fail(fmt::format("connect to the service manager: {}", std::strerror(-r)));
  return std::unique_ptr<ServiceManager>(new SystemdManager(bus, unitDir));
}

Result<std::unique_ptr<ServiceManager>> connectSystemdPeer(int fd, const fs::path& unitDir) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // The same socket serves for input and output. Each step runs only if the previous one
  // succeeded, so r keeps the first error for the message.
  if (r >= 0) r = sd_bus_set_fd(bus, fd, fd);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return fail(fmt::format("connect to the service manager: {}", std::strerror(-r)));
  }
  return std::unique_ptr<ServiceManager>(new SystemdManager(bus, unitDir));
}

}  // namespace tolvane::platform::svc
