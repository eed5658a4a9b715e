#pragma once
// settings: the application settings file config/settings.json beside the
// executable, the program's folders beside the executable, and the session
// key that signs the login cookie.
//
// The file is never cached: every caller reads it afresh with ReadConfig,
// which takes no lock. AppConfig::Save holds `Mutex` for writing so that two
// saves never interleave. AppConfig itself is a plain value.

#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tolvane::settings {

// Who may save configuration changes: kSecurityPolicyOpen ("open") or
// kSecurityPolicyLocalhost ("localhost").
using SecurityPolicyType = std::string;
inline constexpr std::string_view kSecurityPolicyOpen = "open";
inline constexpr std::string_view kSecurityPolicyLocalhost = "localhost";

// The default of MetricHost: stored and carried only, never contacted.
inline constexpr std::string_view kDefaultMetricHost = "metrics.tolvane.invalid";

// The headers a proxy on this machine may name the client in (ProxyHeader).
inline constexpr std::string_view kProxyHeaderForwardedFor = "X-Forwarded-For";
inline constexpr std::string_view kProxyHeaderRealIp = "X-Real-Ip";

// The environment variable that carries the protected session key.
inline constexpr const char* kSessionKeyEnv = "TOLVANE_SESSION_KEY";

// The settings record; fields in file order. Member defaults are the file's
// defaults except ClientGUID, which newAppConfig() fills with a new UUID.
struct AppConfig {
  std::string ClientGUID{};
  int64_t PollWorkers = 0;
  int64_t Port = 8143;
  // Open connections the web server takes from one client address; beyond
  // them it answers "busy" (0: no limit). A proxy on this machine is one
  // address for all its clients.
  int64_t MaxConnectionsPerClient = 64;
  SecurityPolicyType SecurityPolicy = std::string(kSecurityPolicyLocalhost);
  int64_t BackupAlertHours = 36;
  int64_t LogBackupAlertMinutes = 90;
  bool EnableProfiler = false;
  bool ErrorReporting = false;
  bool UsageReporting = false;
  std::string MetricHost = std::string(kDefaultMetricHost);
  std::string AdminDomainGroup{};
  // The directory domains whose members may log in to save (lower case).
  std::vector<std::string> DirectoryDomains{};
  // Further names this machine answers to (a DNS alias, a proxy's name):
  // a form post whose Host names none of the machine's own names nor one of
  // these is refused.
  std::vector<std::string> PublicNames{};
  // The one header a proxy on this machine sets to the client's address:
  // kProxyHeaderForwardedFor, kProxyHeaderRealIp, or "" for none.
  std::string ProxyHeader = std::string(kProxyHeaderForwardedFor);
  std::string HomePageURL = "/";
  std::string SessionKey{};  // protected, Base64
  int64_t AGAlertMB = 0;
  int64_t AGWarnMB = 0;
  bool Debug = false;
  bool Trace = false;

  // Validates and writes the record to the settings file (mode 0600) under
  // `Mutex`. Labels: "validate", "executableFolder", "marshal", "writefile".
  Status Save() const;
  // PollWorkers >= 0, SecurityPolicy "open" or "localhost", Port 1..65535,
  // MaxConnectionsPerClient 0..1024, ProxyHeader one of its three values,
  // every directory domain and public name a host name.
  Status Validate() const;
  // DecryptString(SessionKey): the 32 plain key bytes.
  Result<std::string> DecryptSessionKey() const;
};

// A record of defaults with a freshly generated ClientGUID.
AppConfig newAppConfig();

// Guards writing of the settings file.
extern std::shared_mutex Mutex;

// The folder `config` beside the executable, and the two file paths in it.
Result<std::filesystem::path> ConfigDir();
Result<std::filesystem::path> SettingsFilePath();

// Creates the `config` folder beside the executable. Label "makedir".
Status SetupConfigDir();
// Creates the folder `name` beside the executable unless something of that
// name exists. Labels "executableFolder", "mkdir".
Status MakeDir(std::string_view name);

// Reads the settings file, creating it with defaults and a new session key
// when missing; sets TOLVANE_SESSION_KEY after reading an existing file.
// `out` always holds the defaults and whatever was read before a failure.
Status ReadConfig(AppConfig& out);
Result<AppConfig> ReadConfig();

// 32 random bytes, protected, in Base64 stored form.
Result<std::string> newEncryptedSessionKey();
// Base64-decodes a stored protected value and unprotects it. Labels
// "base64.decodestring" or "vaultine.decryptbytes".
Result<std::string> DecryptString(std::string_view text);

// A host name: dot-separated labels of letters, digits and hyphens, at
// most 253 characters.
bool isHostName(std::string_view s);

// The file text of a record (tab-indented, keys in field order).
std::string encodeAppConfig(const AppConfig& c);

}  // namespace tolvane::settings
