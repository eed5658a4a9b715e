#pragma once
// settings: the connections file config/connections.json beside the
// executable — the configured SQL Server instances (SQLServer) and the
// shared SQL logins (SQLCredential). Passwords and custom connection strings
// are kept in the file only in protected form (vaultine).
//
// Nothing is cached: every operation reads the file afresh and writes it
// back whole, atomically (a failed write leaves the old file whole). A
// process-wide reader/writer lock guards the file: reads share it,
// Connections::Save takes it exclusively. Each change operation (add, save,
// delete) holds one further lock from its read to its save, so concurrent
// changes never lose one another. The records are plain values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/uuid.h"
#include "util/error.h"

namespace tolvane::settings {

// "Not Found": a key names no entry. Compare with is().
const Error& ErrNotFound();

// The name given to the monitored instances in every connection string.
inline constexpr std::string_view kAppName = "Tolvane";

// A shared SQL login.
struct SQLCredential {
  std::string CredentialKey = std::string(kNilUUID);  // canonical UUID text
  std::string Name{};
  std::string Login{};
  std::string Password{};  // protected in the file; plain after Get/Decrypted reads

  // The canonical text of CredentialKey.
  std::string Key() const { return CredentialKey; }
  // Whether any configured server refers to this credential.
  Result<bool> IsUsed() const;
};

// A stored credential by key, with its password in plain.
using CredentialGetter = std::function<Result<SQLCredential>(std::string_view key)>;

// One monitored instance as configured.
struct SQLServer {
  std::string ServerKey = std::string(kNilUUID);  // canonical UUID text
  std::string FQDN{};                             // host, host\instance or host,port
  std::string FriendlyName{};
  bool TrustedConnection = false;
  std::string CredentialKey{};
  std::string Login{};
  std::string Password{};  // protected in the file
  std::vector<std::string> Tags{};
  std::string CustomConnectionString{};  // protected in the file

  // The canonical text of ServerKey: the server's map key everywhere.
  std::string Key() const { return ServerKey; }
  // FQDN, else FriendlyName, else the key text.
  std::string LinkName() const;
  // The ODBC connection string for polling (application name "Tolvane",
  // best installed driver). Expects plain secrets. A credential is looked
  // up with `getCredential`, by default GetSQLCredential (one read of the
  // file per call).
  Result<std::string> ConnectionString(const CredentialGetter& getCredential = {}) const;
  // Keeps exactly one way to log in: trusted, custom connection string,
  // credential, then login with password; the other ways are emptied.
  Status configureConnection();
};

// The whole file. std::map keeps the keys in ascending byte order.
struct Connections {
  std::map<std::string, SQLCredential> SQLCredentials{};  // "credentials"
  std::map<std::string, SQLServer> SQLServers{};          // "servers"

  // Writes the file (mode 0600). Label "save" around "executableFolder",
  // "marshal" or "writefile".
  Status Save() const;
};

// An empty record.
Connections newConnections();

// config/connections.json beside the executable.
Result<std::filesystem::path> ConnectionsFilePath();

// The file as stored (protected fields protected); creates an empty file
// when there is none.
Result<Connections> ReadConnections();
// The same with every non-empty protected field in plain.
Result<Connections> ReadConnectionsDecrypted();

// Unprotects a stored entry's non-empty password and custom connection
// string in place.
Status DecryptSecrets(SQLServer& s);

Result<std::string> AddSQLCredential(std::string_view name, std::string_view login,
                                     std::string_view password);
// Updates the stored credential with c's key; an empty password keeps the
// stored one.
Status SaveSQLCredential(const SQLCredential& c);
Status DeleteSQLCredential(std::string_view key);
// With the password in plain.
Result<SQLCredential> GetSQLCredential(std::string_view key);
// A getter over the credentials of `c` as read (passwords protected), for
// building many connection strings from one read of the file: each password
// is unprotected once, at its first use. Same errors as GetSQLCredential.
// The getter keeps its own copy of the credentials; thread-safe.
CredentialGetter credentialsOf(const Connections& c);

// `s` carries plain secrets; it gets a new key. Returns the key text.
Result<std::string> AddSQLServer(SQLServer s);
// Adds many servers with one read and one save of the file, under the same
// change lock as AddSQLServer. Each entry carries plain secrets and gets a
// new key; the answer holds, in the order of `batch`, either that key or why
// the entry was refused (the same checks and texts as AddSQLServer). A
// refused entry is left out and the others are added. A failure to read,
// protect or save fails the whole batch and leaves the file as it was. An
// empty batch neither reads nor writes the file.
Result<std::vector<Result<std::string>>> AddSQLServers(std::vector<SQLServer> batch);
// `s` carries plain secrets; its protected fields are replaced by their
// stored forms. A record whose own key differs from `key` is refused
// ("server key mismatch: ...").
Status SaveSQLServer(std::string_view key, SQLServer& s);
Status DeleteSQLServer(std::string_view key);
// With password and custom connection string in plain.
Result<SQLServer> GetSQLServer(std::string_view key);

// The file text of a record (tab-indented, keys in field order).
std::string encodeConnections(const Connections& c);

namespace detail {
// How many times this process has read and written the connections file
// (read: ReadConnections found and read the file; save: the file was
// written). For tests that check how often an operation touches the file.
struct FileCounts {
  std::uint64_t reads = 0;
  std::uint64_t saves = 0;
};
FileCounts connectionsFileCounts();
}  // namespace detail

}  // namespace tolvane::settings
