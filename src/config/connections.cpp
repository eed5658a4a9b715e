/*
 * Stores SQL servers and login credentials in one JSON file, with passwords and custom connection
 * strings in encrypted form. Each change takes changeMu, reads the whole file into a Connections
 * value, edits its maps, encrypts new secrets and writes everything back through Save.
 * ReadConnections and Save lock mu separately, so mu is free between the two steps and changeMu is
 * what joins them. Reads return secrets still encrypted unless the function decrypts them on its
 * own copy. At connect time, ConnectionString turns one server entry into the text handed to the
 * driver, fetching its credential when it names one.
 */
#include "config/connections.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "config/corvex/corvex.h"
#include "config/file_health.h"
#include "config/fileio.h"
#include "config/rwlock.h"
#include "config/settings.h"
#include "config/vaultine/vaultine.h"
#include "util/json.h"

namespace tolvane::settings {
namespace {

// Guards the connections file: shared for reads, exclusive for Save; a
// waiting save blocks new reads.
detail::WriterPreferringMutex mu;

// Held by every change from its read of the file to its save, so two
// changes made at the same moment both land. Taken before `mu`, never while
// holding it.
std::mutex changeMu;

// Both counters go up before the file is touched, so failed attempts count too. Relaxed order is
// enough because no other data depends on them.
std::atomic<std::uint64_t> fileReads = 0;
std::atomic<std::uint64_t> fileSaves = 0;

// Builds the message from the JSON type found and the type wanted: an array under "servers" gives
// "json: cannot unmarshal array into Go value of type map[string]*settings.SQLServer".
Error typeError(const nlohmann::json& v, std::string_view want) {
  return Error(
      fmt::format("json: cannot unmarshal {} into Go value of type {}", v.type_name(), want));
}

// Reads a UUID member; a missing or null member keeps `out`.
Status getUUID(const nlohmann::json& obj, std::string_view k, std::string& out) {
  // On any failure `out` keeps its value, because it is assigned only after the text has parsed as
  // a UUID; what is stored is the parser's result, not the raw text.
  std::string text;
  const auto* v = json::find(obj, k);
  if (v == nullptr || v->is_null()) return {};
  auto st = json::get(obj, k, text);
  if (!st) return st;
  auto id = parseUUID(text);
  if (!id) return fail(id.error());
  out = *id;
  return {};
}

// Each step runs only while `st` is good, so the first bad member ends the decoding and its error
// is the one returned; `c` may then be partly filled.
Status decodeCredential(const nlohmann::json& j, SQLCredential& c) {
  Status st = getUUID(j, "credentialKey", c.CredentialKey);
  if (st) st = json::get(j, "name", c.Name);
  if (st) st = json::get(j, "login", c.Login);
  if (st) st = json::get(j, "password", c.Password);
  return st;
}

// Same chain as decodeCredential. Only serverKey goes through the UUID parser; credentialKey is
// taken as plain text here. Password and connectionString stay in their stored, encrypted form.
Status decodeServer(const nlohmann::json& j, SQLServer& s) {
  Status st = getUUID(j, "serverKey", s.ServerKey);
  if (st) st = json::get(j, "FQDN", s.FQDN);
  if (st) st = json::get(j, "friendlyName", s.FriendlyName);
  if (st) st = json::get(j, "trustedConnection", s.TrustedConnection);
  if (st) st = json::get(j, "credentialKey", s.CredentialKey);
  if (st) st = json::get(j, "login", s.Login);
  if (st) st = json::get(j, "password", s.Password);
  if (st) st = json::get(j, "tags", s.Tags);
  if (st) st = json::get(j, "connectionString", s.CustomConnectionString);
  return st;
}

// Decodes the entries of one map member ("credentials" or "servers") into
// `out`. Null entries carry nothing and are dropped.
template <typename Entry, typename Decode>
Status decodeMap(const nlohmann::json& doc, std::string_view k, std::map<std::string, Entry>& out,
                 std::string_view typeName, Decode decode) {
  // An absent or null member is a valid empty map, so a file without "credentials" still loads. A
  // single malformed entry fails the whole decode rather than being skipped.
  const auto* m = json::find(doc, k);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_object()) return fail(typeError(*m, fmt::format("map[string]*{}", typeName)));
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_object()) return fail(typeError(it.value(), typeName));
    Entry e;
    auto st = decode(it.value(), e);
    if (!st) return st;
    out[it.key()] = std::move(e);
  }
  return {};
}

// The write of Save without the lock; labels "executableFolder", "marshal",
// "writefile".
Status writeConnections(const Connections& c) {
  // Takes no lock itself, so the caller must already hold `mu`. Fields are written exactly as they
  // stand: any secret has to be in its stored form before this point.
  auto path = ConnectionsFilePath();
  if (!path) return fail(wrap("executableFolder", path.error()));
  const std::string body = encodeConnections(c);
  fileSaves.fetch_add(1, std::memory_order_relaxed);
  auto st = detail::writeConfigFile(*path, kConnectionsFileName, body);
  if (!st) return fail(wrap("writefile", st.error()));
  return {};
}

// Replaces a non-empty plain field by its stored form.
Status protectField(std::string& field) {
  // Empty means "not set" to configureConnection and encodeConnections, so an empty field stays
  // empty instead of being encrypted. Call it once per plain value; a second call would encrypt
  // the stored form again.
  if (field.empty()) return {};
  auto enc = vaultine::Encrypt(field);
  if (!enc) return fail(enc.error());
  field = std::move(*enc);
  return {};
}

// Replaces a non-empty stored field by its plain form.
Status unprotectField(std::string& field) {
  if (field.empty()) return {};
  auto dec = vaultine::Decrypt(field);
  if (!dec) return fail(dec.error());
  field = std::move(*dec);
  return {};
}

// The secret fields of a server entry (password and custom connection
// string) to and from their stored form.
Status protectSecrets(SQLServer& s) {
  // Run this after configureConnection, which tests and clears the plain fields. If the second
  // field fails, the password has already been replaced, so the entry should not be used further.
  auto st = protectField(s.Password);
  if (st) st = protectField(s.CustomConnectionString);
  return st;
}

// Whether a server of `c` logs in with the credential `key`.
bool credentialUsed(const Connections& c, const std::string& key) {
  // Scans every server entry and compares against the reference it holds, so the answer is only as
  // fresh as `c`.
  for (const auto& [k, s] : c.SQLServers) {
    if (s.CredentialKey == key) return true;
  }
  return false;
}

}  // namespace

namespace detail {

// A JSON null document counts as empty settings. Credentials are decoded before servers, and an
// error can leave `c` partly filled, so callers must discard it on failure.
Status decodeConnections(std::string_view text, Connections& c) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return {};
  if (!doc->is_object()) return fail(typeError(*doc, "settings.Connections"));
  auto st =
      decodeMap(*doc, "credentials", c.SQLCredentials, "settings.SQLCredential", decodeCredential);
  if (!st) return st;
  return decodeMap(*doc, "servers", c.SQLServers, "settings.SQLServer", decodeServer);
}

}  // namespace detail

// Counterpart of protectSecrets, working in place. Apply it to a copy meant for use, not to an
// entry that will be saved, since saving does not encrypt.
Status DecryptSecrets(SQLServer& s) {
  auto st = unprotectField(s.Password);
  if (st) st = unprotectField(s.CustomConnectionString);
  return st;
}

// The error is built on the first call and shared afterwards, so it does not depend on the
// initialisation order of globals in other source files.
const Error& ErrNotFound() {
  static const Error e("Not Found");
  return e;
}

// Map iteration gives ascending key order, so equal settings produce equal text. "credentials" is
// left out when empty while "servers" is always written; empty optional server fields are omitted,
// and decoding leaves a missing UUID or map at its default.
std::string encodeConnections(const Connections& c) {
  JsonWriter w("\t");
  w.beginObject();
  if (!c.SQLCredentials.empty()) {
    w.key("credentials").beginObject();
    for (const auto& [k, cred] : c.SQLCredentials) {
      w.key(k)
          .beginObject()
          .field("credentialKey", cred.CredentialKey)
          .field("name", cred.Name)
          .field("login", cred.Login)
          .field("password", cred.Password)
          .endObject();
    }
    w.endObject();
  }
  w.key("servers").beginObject();
  for (const auto& [k, s] : c.SQLServers) {
    w.key(k).beginObject();
    w.field("serverKey", s.ServerKey).field("FQDN", s.FQDN);
    if (!s.FriendlyName.empty()) w.field("friendlyName", s.FriendlyName);
    w.field("trustedConnection", s.TrustedConnection);
    if (!s.CredentialKey.empty()) w.field("credentialKey", s.CredentialKey);
    if (!s.Login.empty()) w.field("login", s.Login);
    if (!s.Password.empty()) w.field("password", s.Password);
    if (!s.Tags.empty()) w.key("tags").value(s.Tags);
    if (!s.CustomConnectionString.empty()) w.field("connectionString", s.CustomConnectionString);
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

Connections newConnections() { return Connections{}; }

Result<std::filesystem::path> ConnectionsFilePath() {
  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  return *dir / kConnectionsFileName;
}

Result<Connections> ReadConnections() {
  std::shared_lock lock(mu);
  Connections c = newConnections();
  auto path = ConnectionsFilePath();
  if (!path) return fail(wrap("executableFolder", path.error()));
  struct stat st {};
  // Only a file that does not exist is replaced by an empty one. Any other stat failure, such as
  // denied access, goes on to the normal read, so existing settings are not overwritten with
  // nothing.
  if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) {
    // Save cannot be used here: it would lock `mu` exclusively while this thread still holds it
    // shared, and would wait for itself.
    auto ok = writeConnections(c);
    if (!ok) return fail(wrap("save", ok.error()));
    return c;
  }
  fileReads.fetch_add(1, std::memory_order_relaxed);
  auto ok = detail::readConfigFile(*path, kConnectionsFileName, [&](std::string_view text) {
    // Starts from an empty value on each call, so entries from a text that failed part-way cannot
    // mix with those of another text if the reader calls this again.
    c = newConnections();
    auto st = detail::decodeConnections(text, c);
    return st ? st : fail(wrap("unmarshal", st.error()));
  });
  if (!ok) return fail(ok.error());
  return c;
}

// One secret that cannot be decrypted fails the whole call. The result holds plain secrets and
// must not be passed to Save, which would write them to the file unencrypted.
Result<Connections> ReadConnectionsDecrypted() {
  auto c = ReadConnections();
  if (!c) return fail(wrap("ReadConnections", c.error()));
  for (auto& [k, cred] : c->SQLCredentials) {
    auto st = unprotectField(cred.Password);
    if (!st) return fail(wrap("Decrypt", st.error()));
  }
  for (auto& [k, s] : c->SQLServers) {
    auto st = DecryptSecrets(s);
    if (!st) return fail(wrap("Decrypt", st.error()));
  }
  return c;
}

// Replaces the whole file with this value. The lock covers only the write, so code that read the
// entries first must hold changeMu from that read on, or it could undo another change.
Status Connections::Save() const {
  std::unique_lock lock(mu);
  auto st = writeConnections(*this);
  if (!st) return fail(wrap("save", st.error()));
  return {};
}

// --- credentials ---

Result<std::string> AddSQLCredential(std::string_view name, std::string_view login,
                                     std::string_view password) {
  std::lock_guard change(changeMu);
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  SQLCredential cred;
  cred.CredentialKey = newUUID();
  cred.Name = std::string(name);
  cred.Login = std::string(login);
  auto enc = vaultine::Encrypt(password);
  if (!enc) return fail(wrap("encrypt", enc.error()));
  cred.Password = std::move(*enc);
  // The key is copied before the credential is moved into the map, because it is needed again as
  // the return value.
  const std::string key = cred.Key();
  c->SQLCredentials[key] = std::move(cred);
  auto st = c->Save();
  if (!st) return fail(wrap("save", st.error()));
  return key;
}

Status SaveSQLCredential(const SQLCredential& in) {
  if (in.Name.empty()) return fail("name must have a value");
  if (in.Login.empty()) return fail("Login must have a value");
  std::lock_guard change(changeMu);
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  auto it = c->SQLCredentials.find(in.Key());
  if (it == c->SQLCredentials.end()) return fail(ErrNotFound());
  it->second.Login = in.Login;
  it->second.Name = in.Name;
  // An empty password means "keep the stored one", so a form can save a new name or login without
  // knowing the secret.
  if (!in.Password.empty()) {
    auto enc = vaultine::Encrypt(in.Password);
    if (!enc) return fail(wrap("encrypt", enc.error()));
    it->second.Password = std::move(*enc);
  }
  auto st = c->Save();
  if (!st) return fail(wrap("save", st.error()));
  return {};
}

Status DeleteSQLCredential(std::string_view key) {
  std::lock_guard change(changeMu);
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  auto it = c->SQLCredentials.find(std::string(key));
  // Deleting an unknown key succeeds without writing the file, so repeating a delete does no harm.
  if (it == c->SQLCredentials.end()) return {};
  // The entries already read tell whether a server still logs in with it.
  if (credentialUsed(*c, it->second.Key())) return fail("Credential is used");
  c->SQLCredentials.erase(it);
  auto st = c->Save();
  if (!st) return fail(wrap("save", st.error()));
  return {};
}

// Reads the file afresh and does not take changeMu, so the answer may be outdated once returned.
// DeleteSQLCredential therefore checks its own copy under that lock.
Result<bool> SQLCredential::IsUsed() const {
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  return credentialUsed(*c, Key());
}

// Reads the file on every call and decrypts only the requested entry; for many lookups
// credentialsOf avoids the repeated reads.
Result<SQLCredential> GetSQLCredential(std::string_view key) {
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  auto it = c->SQLCredentials.find(std::string(key));
  if (it == c->SQLCredentials.end()) return fail(ErrNotFound());
  SQLCredential cred = std::move(it->second);
  auto dec = vaultine::Decrypt(cred.Password);
  if (!dec) return fail(wrap("decrypt", dec.error()));
  cred.Password = std::move(*dec);
  return cred;
}

// Returns a lookup over a snapshot of the credentials: later changes to the file are not seen. The
// store is shared, so copies of the lambda use the same cache, and it lives as long as the last
// copy.
CredentialGetter credentialsOf(const Connections& c) {
  struct Store {
    std::mutex mu;
    std::map<std::string, SQLCredential, std::less<>> creds;
    std::map<std::string, Result<SQLCredential>, std::less<>> plain;
  };
  auto store = std::make_shared<Store>();
  for (const auto& [k, cred] : c.SQLCredentials) store->creds.emplace(k, cred);
  return [store](std::string_view key) -> Result<SQLCredential> {
    // Held through the decryption, so threads asking for the same key at once cause one
    // decryption; the others wait and find the cached result.
    std::lock_guard lock(store->mu);
    if (auto done = store->plain.find(key); done != store->plain.end()) return done->second;
    auto it = store->creds.find(key);
    if (it == store->creds.end()) return fail(ErrNotFound());
    Result<SQLCredential> out = it->second;
    if (auto dec = vaultine::Decrypt(out->Password); !dec) {
      out = fail(wrap("decrypt", dec.error()));
    } else {
      out->Password = std::move(*dec);
    }
    // Failures are cached as well as successes, so a password that cannot be decrypted is tried
    // once per snapshot. Unknown keys return earlier and are not cached.
    store->plain.emplace(std::string(key), out);
    return out;
  };
}

// --- servers ---

namespace {

// Why a new entry cannot be stored in `c`, or nothing: it needs one way to
// log in and a credential that exists.
Status checkNewServer(const Connections& c, SQLServer& s) {
  // Comes first because it may clear CredentialKey: a trusted server that still carries an old key
  // passes, as the key is gone before the lookup below. It changes `s`, so the caller stores the
  // tidied entry.
  auto st = s.configureConnection();
  if (!st) return fail(wrap("configureConnection", st.error()));
  if (!s.CredentialKey.empty() && !c.SQLCredentials.contains(s.CredentialKey)) {
    return fail("invalid credential");
  }
  return {};
}

}  // namespace

Result<std::string> AddSQLServer(SQLServer s) {
  std::lock_guard change(changeMu);
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  s.ServerKey = newUUID();
  auto st = checkNewServer(*c, s);
  if (!st) return fail(st.error());
  st = protectSecrets(s);
  if (!st) return fail(wrap("encrypt", st.error()));
  const std::string key = s.Key();
  c->SQLServers[key] = std::move(s);
  st = c->Save();
  if (!st) return fail(wrap("save", st.error()));
  return key;
}

// Reads and writes the file once for the whole batch. Results line up with the input: of three
// servers where the second has no way to log in, the result is key, error, key, and the other two
// are saved.
Result<std::vector<Result<std::string>>> AddSQLServers(std::vector<SQLServer> batch) {
  std::vector<Result<std::string>> out;
  if (batch.empty()) return out;
  out.reserve(batch.size());
  std::lock_guard change(changeMu);
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  for (auto& s : batch) {
    s.ServerKey = newUUID();
    if (auto st = checkNewServer(*c, s); !st) {
      out.emplace_back(std::unexpected(st.error()));
      continue;
    }
    // Unlike a rejected entry, an encryption failure ends the whole batch. Nothing has been
    // written yet, so entries accepted earlier are not stored either.
    if (auto st = protectSecrets(s); !st) return fail(wrap("encrypt", st.error()));
    std::string key = s.Key();
    c->SQLServers[key] = std::move(s);
    out.emplace_back(std::move(key));
  }
  auto st = c->Save();
  if (!st) return fail(wrap("save", st.error()));
  return out;
}

Status SaveSQLServer(std::string_view key, SQLServer& s) {
  std::lock_guard change(changeMu);
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  if (!c->SQLServers.contains(std::string(key))) return fail(ErrNotFound());
  // The entry's own key must match the map key it is stored under; otherwise the server would be
  // listed under one key and report another.
  if (s.Key() != key) {
    return fail(fmt::format("server key mismatch: {} is saved under {}", s.Key(), key));
  }
  auto st = s.configureConnection();
  if (!st) return fail(wrap("configureConnection", st.error()));
  // Works on the caller's object: after this, `s` holds encrypted secrets and cleared login
  // fields, even if the save then fails. An empty password is stored as empty, not filled in from
  // the old entry.
  st = protectSecrets(s);
  if (!st) return fail(wrap("encrypt", st.error()));
  c->SQLServers[std::string(key)] = s;
  st = c->Save();
  if (!st) return fail(wrap("save", st.error()));
  return {};
}

Status DeleteSQLServer(std::string_view key) {
  std::lock_guard change(changeMu);
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  // Nothing erased means nothing to write, so an unknown key returns success and leaves the file
  // alone.
  if (c->SQLServers.erase(std::string(key)) == 0) return {};
  auto st = c->Save();
  if (!st) return fail(wrap("save", st.error()));
  return {};
}

detail::FileCounts detail::connectionsFileCounts() {
  // The two loads are separate, so a save or read running at the same time may show in one number
  // and not yet in the other.
  return {fileReads.load(std::memory_order_relaxed), fileSaves.load(std::memory_order_relaxed)};
}

Result<SQLServer> GetSQLServer(std::string_view key) {
  auto c = ReadConnections();
  if (!c) return fail(wrap("readconnections", c.error()));
  auto it = c->SQLServers.find(std::string(key));
  if (it == c->SQLServers.end()) return fail(ErrNotFound());
  SQLServer s = std::move(it->second);
  auto st = DecryptSecrets(s);
  if (!st) return fail(wrap("decrypt", st.error()));
  return s;
}

std::string SQLServer::LinkName() const {
  if (!FQDN.empty()) return FQDN;
  if (!FriendlyName.empty()) return FriendlyName;
  return Key();
}

// Keeps one login method and clears the fields of the rest, in the order trusted, custom string,
// credential, login with password. An entry with both a credential key and a login keeps the key
// and loses login and password. A login without a password, and nothing else, fails with the
// fields unchanged.
Status SQLServer::configureConnection() {
  if (TrustedConnection) {
    CustomConnectionString.clear();
    CredentialKey.clear();
    Login.clear();
    Password.clear();
  } else if (!CustomConnectionString.empty()) {
    CredentialKey.clear();
    Login.clear();
    Password.clear();
  } else if (!CredentialKey.empty()) {
    CustomConnectionString.clear();
    Login.clear();
    Password.clear();
  } else if (!Login.empty() && !Password.empty()) {
    CustomConnectionString.clear();
    CredentialKey.clear();
  } else {
    return fail("no way to log in");
  }
  return {};
}

// Expects decrypted secrets, as GetSQLServer returns them, since the password and custom string
// are used as they stand.
Result<std::string> SQLServer::ConnectionString(const CredentialGetter& getCredential) const {
  corvex::Connection cx;
  cx.Server = FQDN;
  cx.AppName = std::string(kAppName);
  if (TrustedConnection) {
    cx.Trusted = true;
  } else if (!CustomConnectionString.empty()) {
    // A custom string is returned verbatim; the server and application name set above are not
    // added to it.
    return CustomConnectionString;
  } else if (!Login.empty()) {
    cx.User = Login;
    cx.Password = Password;
  } else if (!CredentialKey.empty()) {
    // With no getter supplied, the credential is read from the file and decrypted on each call; a
    // getter from credentialsOf answers from its snapshot.
    auto cred = getCredential ? getCredential(CredentialKey) : GetSQLCredential(CredentialKey);
    if (!cred) return fail(wrap("getsqlcredential", cred.error()));
    cx.User = cred->Login;
    cx.Password = cred->Password;
  } else {
    return fail(fmt::format("can't determine connection string ({})", Key()));
  }
  auto s = cx.ConnectionString();
  if (!s) return fail(wrap("connectionString", s.error()));
  return s;
}

}  // namespace tolvane::settings
