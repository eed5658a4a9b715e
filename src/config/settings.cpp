/*
 * Turns the settings record into JSON text and back, checks its values and keeps it in a file
 * beside the executable. ReadConfig creates a missing file from defaults and a new session key;
 * otherwise the text passes decodeAppConfig and then Validate before it counts as read, and a
 * record without a session key is given one and saved. Save validates again under Mutex before it
 * encodes and writes. The record and the environment carry the session key only in its protected
 * Base64 form; DecryptString gets the plain bytes back. Errors gain a label at each level,
 * outermost first.
 */
#include "config/settings.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/file_health.h"
#include "config/fileio.h"
#include "config/uuid.h"
#include "config/vaultine/vaultine.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/paths.h"

namespace tolvane::settings {

// Not recursive: Save takes it exclusively and ReadConfig may call Save, so a thread that holds it
// must call neither.
std::shared_mutex Mutex;

namespace {

constexpr size_t kSessionKeySize = 32;

}  // namespace

namespace detail {

// Changes only what the text supplies, so the caller passes a record already filled with defaults.
// Ranges are not checked here: a port of 0 decodes and is left for Validate to refuse. After a
// failure the fields read before it keep their new values.
Status decodeAppConfig(std::string_view text, AppConfig& c) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  const nlohmann::json& j = *doc;
  // A document that is just null succeeds and leaves the record as it was; an empty text is a
  // parse error instead.
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return fail(fmt::format("json: cannot unmarshal {} into Go value of type settings.AppConfig",
                            j.type_name()));
  }
  Status st;
  // The first failure sticks: once st holds an error the remaining calls do nothing, so the error
  // returned is that of the earliest bad field in the order below.
  auto read = [&](std::string_view k, auto& field) {
    if (st) st = json::get(j, k, field);
  };
  read("clientguid", c.ClientGUID);
  read("pollWorkers", c.PollWorkers);
  read("port", c.Port);
  read("maxConnectionsPerClient", c.MaxConnectionsPerClient);
  read("securityPolicy", c.SecurityPolicy);
  read("backupAlertHours", c.BackupAlertHours);
  read("logBackupAlertMinutes", c.LogBackupAlertMinutes);
  read("enableProfiler", c.EnableProfiler);
  read("errorReporting", c.ErrorReporting);
  read("usageReporting", c.UsageReporting);
  read("metricHost", c.MetricHost);
  read("adminDomainGroup", c.AdminDomainGroup);
  read("directoryDomains", c.DirectoryDomains);
  read("publicNames", c.PublicNames);
  read("proxyHeader", c.ProxyHeader);
  read("homePageURL", c.HomePageURL);
  read("sessionKey", c.SessionKey);
  read("ag_alert_mb", c.AGAlertMB);
  read("ag_warn_mb", c.AGWarnMB);
  read("log_debug", c.Debug);
  read("log_trace", c.Trace);
  return st;
}

}  // namespace detail

std::string encodeAppConfig(const AppConfig& c) {
  // The keys must match those in decodeAppConfig, or a saved value would be lost at the next read.
  // No newline follows the closing brace.
  JsonWriter w("\t");
  w.beginObject()
      .field("clientguid", c.ClientGUID)
      .field("pollWorkers", c.PollWorkers)
      .field("port", c.Port)
      .field("maxConnectionsPerClient", c.MaxConnectionsPerClient)
      .field("securityPolicy", c.SecurityPolicy)
      .field("backupAlertHours", c.BackupAlertHours)
      .field("logBackupAlertMinutes", c.LogBackupAlertMinutes)
      .field("enableProfiler", c.EnableProfiler)
      .field("errorReporting", c.ErrorReporting)
      .field("usageReporting", c.UsageReporting)
      .field("metricHost", c.MetricHost)
      .field("adminDomainGroup", c.AdminDomainGroup)
      .field("directoryDomains", c.DirectoryDomains)
      .field("publicNames", c.PublicNames)
      .field("proxyHeader", c.ProxyHeader)
      .field("homePageURL", c.HomePageURL)
      .field("sessionKey", c.SessionKey)
      .field("ag_alert_mb", c.AGAlertMB)
      .field("ag_warn_mb", c.AGWarnMB)
      .field("log_debug", c.Debug)
      .field("log_trace", c.Trace)
      .endObject();
  return w.take();
}

AppConfig newAppConfig() {
  AppConfig c;
  c.ClientGUID = newUUID();
  return c;
}

Result<std::filesystem::path> ConfigDir() {
  auto dir = exeDir();
  if (!dir) return fail(dir.error());
  return *dir / "config";
}

Result<std::filesystem::path> SettingsFilePath() {
  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  return *dir / kSettingsFileName;
}

Status SetupConfigDir() {
  auto st = MakeDir("config");
  if (!st) return fail(wrap("makedir", st.error()));
  return {};
}

Status MakeDir(std::string_view name) {
  auto dir = exeDir();
  if (!dir) return fail(wrap("executableFolder", dir.error()));
  // Only the last path component is created, so the parent must already exist.
  const auto p = *dir / name;
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return {};
  // Folders get the execute (search) bit wherever they get read permission.
  if (::mkdir(p.c_str(), 0750) != 0) {
    return fail(wrap("mkdir", Error("mkdir " + p.string() + ": " + std::strerror(errno))));
  }
  return {};
}

// Checks run in a fixed order and the first failure is returned: with PollWorkers -1 and Port 0
// the message is about PollWorkers.
Status AppConfig::Validate() const {
  if (PollWorkers < 0) return fail("pollworks can't be negative");
  if (SecurityPolicy != kSecurityPolicyOpen && SecurityPolicy != kSecurityPolicyLocalhost) {
    return fail("security policy must be: open or localhost.  Found: " + SecurityPolicy);
  }
  if (Port < 1 || Port > 65535) return fail(fmt::format("invalid port: {}", Port));
  if (MaxConnectionsPerClient < 0 || MaxConnectionsPerClient > 1024)
    return fail(fmt::format("connections per client must be 0 (no limit) to 1024: {}",
                            MaxConnectionsPerClient));
  if (!ProxyHeader.empty() && ProxyHeader != kProxyHeaderForwardedFor &&
      ProxyHeader != kProxyHeaderRealIp) {
    return fail(fmt::format("proxy header must be {}, {} or empty.  Found: {}",
                            kProxyHeaderForwardedFor, kProxyHeaderRealIp, ProxyHeader));
  }
  for (const auto* list : {&DirectoryDomains, &PublicNames}) {
    for (const auto& name : *list) {
      // The debug format puts the name in quotes and escapes it, so a..b is reported as "a..b" is
      // not a host name.
      if (!isHostName(name)) return fail(fmt::format("{:?} is not a host name", name));
    }
  }
  return {};
}

bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  // Length of the label being read. A dot that arrives while it is 0 means an empty label: in a..b
  // the second dot fails here, as does a leading dot.
  size_t label = 0;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (label == 0 && c == '-') return false;
      if (++label > 63) return false;
    } else {
      return false;
    }
    prev = c;
  }
  // The last label has no dot after it to trigger the checks above, so they are repeated here:
  // "a." ends with label 0 and "a-" with prev '-', and both are refused.
  return label > 0 && prev != '-';
}

Status AppConfig::Save() const {
  // Taken before validation and held until the write returns, so the steps of two saves cannot
  // mix.
  std::unique_lock lock(Mutex);
  auto ok = Validate();
  if (!ok) return fail(wrap("validate", ok.error()));
  auto path = SettingsFilePath();
  if (!path) return fail(wrap("executableFolder", path.error()));
  const std::string body = encodeAppConfig(*this);
  ok = detail::writeConfigFile(*path, kSettingsFileName, body);
  if (!ok) return fail(wrap("writefile", ok.error()));
  return {};
}

Result<std::string> newEncryptedSessionKey() {
  std::string key(kSessionKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kSessionKeySize) != 1) {
    return fail(wrap("rand.read", Error("random source failed")));
  }
  auto blob = vaultine::EncryptBytes(key);
  // Wipes the plain key before the result is looked at, so it is cleared on failure as well as on
  // success.
  OPENSSL_cleanse(key.data(), key.size());
  if (!blob) return fail(wrap("vaultine.encryptbytes", blob.error()));
  return encodeBase64(*blob);
}

Result<std::string> DecryptString(std::string_view text) {
  auto blob = decodeBase64(text);
  if (!blob) return fail(wrap("base64.decodestring", blob.error()));
  auto plain = vaultine::DecryptBytes(*blob);
  if (!plain) return fail(wrap("vaultine.decryptbytes", plain.error()));
  return plain;
}

Result<std::string> AppConfig::DecryptSessionKey() const { return DecryptString(SessionKey); }

Status ReadConfig(AppConfig& c) {
  c = newAppConfig();
  auto path = SettingsFilePath();
  if (!path) return fail(wrap("executableFolder", path.error()));

  struct stat st {};
  // Only a missing file, or a missing folder on the way to it, counts as a first start. Other stat
  // failures go on to readConfigFile, so that an existing file is not replaced by defaults.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    auto key = newEncryptedSessionKey();
    if (!key) return fail(wrap("newencryptedsessionkey", key.error()));
    c.SessionKey = *key;
    // A failed first write is not fatal: the next read tries again.
    (void)c.Save();
    return {};
  }

  auto ok = detail::readConfigFile(*path, kSettingsFileName, [&](std::string_view text) -> Status {
    // Starts from fresh defaults for each text tried, so values left by a text that failed halfway
    // cannot mix into the next one, such as the last good copy.
    c = newAppConfig();
    if (auto st = detail::decodeAppConfig(text, c); !st) return fail(wrap("unmarshal", st.error()));
    // Validating inside the callback makes an out-of-range value count as a failed read, just like
    // broken JSON.
    if (auto st = c.Validate(); !st) return fail(wrap("validateconfig", st.error()));
    return {};
  });
  if (!ok) return ok;

  if (c.SessionKey.empty()) {
    spdlog::debug("generating session key...");
    auto key = newEncryptedSessionKey();
    if (!key) return fail(wrap("newsessionkey", key.error()));
    c.SessionKey = *key;
    // Unlike the first write above, a failure here is returned to the caller, and the environment
    // variable is then left as it was.
    ok = c.Save();
    if (!ok) return fail(wrap("a.save", ok.error()));
  }
  ::setenv(kSessionKeyEnv, c.SessionKey.c_str(), 1);
  return {};
}

Result<AppConfig> ReadConfig() {
  AppConfig c;
  auto ok = ReadConfig(c);
  if (!ok) return fail(ok.error());
  return c;
}

}  // namespace tolvane::settings
