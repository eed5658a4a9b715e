/*
 * Adds, updates, removes and copies out monitored servers kept in a map of shared holders. An add
 * builds the holder first, inserts it under the list lock and only then starts its poll; a delete
 * takes the holder out of the map before it signals the poll to stop. After each such change the
 * sorted keys and the tag list are rebuilt, because both derive from the holders. Readers copy the
 * pointers under the list lock, release it and then copy the records, so waiting for one holder
 * does not block the list.
 */
#include "fleet/server_list.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <mutex>
#include <set>

#include "collect/sortedmap.h"
#include "config/connections.h"
#include "db/db.h"
#include "fleet/cache.h"
#include "util/log.h"

namespace tolvane {

ServerList servers;

namespace {

Error keyNotFound(const std::string& key) { return Error(fmt::format("key not found: {}", key)); }

}  // namespace

// Zero padding makes text order agree with number order: 20 and 100 become "000020" and "000100",
// while unpadded "100" would sort before "20".
std::string sortText(int sortPriority, std::string_view displayName) {
  std::string p = fmt::format("{:06d}", sortPriority);
  // Keeps the last six characters so the prefix has a fixed width: 1234567 becomes "234567".
  if (p.size() > 6) p = p.substr(p.size() - 6);
  // std::tolower is undefined for negative values other than EOF, which a signed char can hold,
  // hence the unsigned cast.
  for (char c : displayName)
    p.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return p;
}

namespace {

// A new holder for `entry` under `key`, not yet in any list.
Result<std::shared_ptr<SqlServerWrapper>> makeHolder(
    const std::string& key, const settings::SQLServer& entry, const CacheLoader& cached,
    const settings::CredentialGetter& getCredential) {
  std::optional<SqlServer> record;
  if (cached) record = cached(key);
  // The cached record is only a base: the configured name, address and tags are written over it,
  // so an edited entry wins over cached values.
  auto w = std::make_shared<SqlServerWrapper>(record ? std::move(*record) : SqlServer{});
  w->FriendlyName = entry.FriendlyName;
  w->FQDN = entry.FQDN;
  w->Tags = entry.Tags;
  w->BackupMessage = std::string(kBackupsNotPolled);
  w->MapKey = key;
  if (auto st = w->SetConectionString(key, entry, getCredential); !st) {
    return fail(wrap("setconnectionstring", st.error()));
  }
  // Metrics exists as an (empty) map already; clear the last error.
  w->LastPollError.clear();

  db::Options opts;
  opts.maxLifetime = std::chrono::seconds(15);
  w->Connections = db::ConnectionPool::create(1);
  auto handle = db::DB::open(w->ConnectionString, opts, w->Connections);
  // A failed open is logged but does not refuse the server; the holder still joins the list,
  // without a handle in DB.
  if (!handle) {
    spdlog::error("Error opening database connection: {}", handle.error().text());
  } else {
    w->DB = std::move(*handle);
  }
  w->stop = std::make_shared<StopQueue>();
  return w;
}

Error keyExists(const std::string& key) {
  return Error(fmt::format("key already exists: {}", key));
}

}  // namespace

Status ServerList::AddFromSettings(const std::string& key, const settings::SQLServer& entry,
                                   const PollStarter& startPoll, const CacheLoader& cached) {
  return AddManyFromSettings({{key, entry}}, startPoll, cached).front();
}

// Holders are built without the list lock, then inserted together under it. A null slot in `made`
// marks a refused entry for the later passes. With keys a, a, b on an empty list, both a's pass
// the first check, the second fails at emplace, and b is still added.
std::vector<Status> ServerList::AddManyFromSettings(
    const std::vector<std::pair<std::string, settings::SQLServer>>& entries,
    const PollStarter& startPoll, const CacheLoader& cached,
    const settings::CredentialGetter& getCredential) {
  std::vector<Status> out(entries.size());
  std::vector<std::shared_ptr<SqlServerWrapper>> made(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, entry] = entries[i];
    {
      // Spares building a holder for a key already present. The lock is gone before the insert, so
      // only emplace decides.
      std::shared_lock lock(RWMutex);
      if (Servers.contains(key)) {
        out[i] = fail(keyExists(key));
        continue;
      }
    }
    auto w = makeHolder(key, entry, cached, getCredential);
    if (!w) {
      out[i] = fail(w.error());
      continue;
    }
    made[i] = std::move(*w);
  }
  bool any = false;
  {
    std::unique_lock lock(RWMutex);
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!made[i]) continue;
      // Also refuses the second of two equal keys in one batch.
      if (!Servers.emplace(entries[i].first, made[i]).second) {
        out[i] = fail(keyExists(entries[i].first));
        made[i].reset();
        continue;
      }
      any = true;
    }
  }
  if (!any) return out;
  SortKeys();
  mapTags();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& w = made[i];
    if (!w) continue;
    // Runs after the insert and with no lock held, so the starter may itself use the list.
    if (startPoll) startPoll(w);
    std::string name;
    {
      std::shared_lock lock(w->RWMutex);
      name = w->DisplayName();
    }
    WinLogln(fmt::format("Adding: {} ({})", name, entries[i].first));
  }
  return out;
}

Status ServerList::UpdateFromSettings(const std::string& key, const settings::SQLServer& entry) {
  // The shared pointer keeps the holder alive even if the key is deleted meanwhile.
  auto [w, found] = GetWrapper(key);
  if (!found) return fail(keyNotFound(key));
  {
    std::unique_lock lock(w->RWMutex);
    w->FriendlyName = entry.FriendlyName;
    w->FQDN = entry.FQDN;  // names and slugs follow the new address at once
    w->Tags = entry.Tags;
  }
  // Not reported: the server keeps polling with its previous connection.
  (void)w->SetConectionString(key, entry);
  // A new name or address can change the display name, and with it the position in the order.
  SortKeys();
  mapTags();
  WinLogln(fmt::format("Updating: {} ({})", w->CloneSqlServer().DisplayName(), key));
  return {};
}

Status ServerList::Delete(const std::string& key) {
  std::shared_ptr<SqlServerWrapper> w;
  {
    std::unique_lock lock(RWMutex);
    auto it = Servers.find(key);
    if (it == Servers.end()) return fail(keyNotFound(key));
    w = it->second;
    Servers.erase(it);
  }
  SortKeys();
  mapTags();
  std::shared_ptr<StopQueue> stop;
  std::shared_ptr<db::ConnectionPool> kept;
  {
    // A poll still running records nothing, its cache file included
    // (a poll whose number changed is given up, fleet/poll.cpp).
    std::unique_lock lock(w->RWMutex);
    ++w->PollGeneration;
    // Copied out so that the signal and the close run without the holder's lock.
    stop = w->stop;
    kept = w->Connections;
  }
  if (stop) stop->send();
  // The kept connection is closed now, not after the poll in progress.
  if (kept) kept->close();
  WinLogln(fmt::format("Deleting: {} ({})", w->CloneSqlServer().DisplayName(), key));
  // Comes after the generation change; removed earlier, the file could be written again by a
  // running poll. A failure here is only logged, and the delete still succeeds.
  if (auto st = removeCache(key); !st) WinLogln(wrap("Deleting: " + key, st.error()));
  return {};
}

std::vector<std::string> ServerList::Keys() const {
  std::shared_lock lock(RWMutex);
  std::vector<std::string> keys;
  keys.reserve(Servers.size());
  for (const auto& [k, v] : Servers) keys.push_back(k);
  return keys;
}

std::vector<std::shared_ptr<SqlServerWrapper>> ServerList::Pointers() const {
  std::shared_lock lock(RWMutex);
  std::vector<std::shared_ptr<SqlServerWrapper>> out;
  out.reserve(Servers.size());
  for (const auto& [k, v] : Servers) out.push_back(v);
  return out;
}

// Works on a copy of the pointers and takes the list lock again only to store the result, so no
// two locks overlap.
void ServerList::SortKeys() {
  sortedMapString sm;
  for (const auto& w : Pointers()) {
    std::shared_lock lock(w->RWMutex);
    sm.BaseMap[w->MapKey] = sortText(w->SortPriority, w->DisplayName());
  }
  sm.SortedKeys.reserve(sm.BaseMap.size());
  for (const auto& [k, v] : sm.BaseMap) sm.SortedKeys.push_back(k);
  sm.Sort();
  std::unique_lock lock(RWMutex);
  SortedKeys = std::move(sm.SortedKeys);
}

// A key in this copy may already be gone from Servers, so check the flag that GetWrapper or the
// clone calls return.
std::vector<std::string> ServerList::sortedKeys() const {
  std::shared_lock lock(RWMutex);
  return SortedKeys;
}

std::pair<std::shared_ptr<SqlServerWrapper>, bool> ServerList::GetWrapper(
    const std::string& key) const {
  std::shared_lock lock(RWMutex);
  auto it = Servers.find(key);
  if (it == Servers.end()) return {nullptr, false};
  return {it->second, true};
}

std::pair<SqlServer, bool> ServerList::CloneOne(const std::string& key) const {
  auto [w, found] = GetWrapper(key);
  if (!found) return {SqlServer{}, false};
  return {w->CloneSqlServer(), true};
}

// Records are copied one after another, so they need not all show the same moment.
std::vector<SqlServer> ServerList::CloneAll() const {
  const auto holders = Pointers();
  std::vector<SqlServer> out;
  out.reserve(holders.size());
  for (const auto& w : holders) out.push_back(w->CloneSqlServer());
  return out;
}

std::pair<SqlServer, bool> ServerList::CloneOneSummary(const std::string& key) const {
  auto [w, found] = GetWrapper(key);
  if (!found) return {SqlServer{}, false};
  return {w->CloneSummary(), true};
}

std::vector<SqlServer> ServerList::CloneAllSummaries() const {
  const auto holders = Pointers();
  std::vector<SqlServer> out;
  out.reserve(holders.size());
  for (const auto& w : holders) out.push_back(w->CloneSummary());
  return out;
}

std::vector<SqlServer> ServerList::CloneUnique() const {
  std::vector<SqlServer> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& w : Pointers()) {
    std::pair<std::string, std::string> id;
    {
      std::shared_lock lock(w->RWMutex);
      id = {w->Domain, w->ServerName};
    }
    // Pointers come in map key order, so the lowest key wins: if "a" and "b" share a domain and
    // server name, only "a" is returned. Records with both names empty count as equal too.
    if (!seen.insert(id).second) continue;
    out.push_back(w->CloneSqlServer());
  }
  return out;
}

}  // namespace tolvane
