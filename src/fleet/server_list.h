#pragma once
// The registry of monitored servers while the program runs: one holder per
// configured server, found by its map key, and the keys in display order.
//
// Lock order: the list's lock and a holder's lock are never held together
// here (look up under the list's lock, release it, then lock the holder).
// Pages never read live holders directly: they take copies (CloneOne,
// CloneAll, CloneUnique). Thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/sql_server.h"
#include "util/error.h"

namespace tolvane {

// Starts the poll task of a newly added server (provided by the poll cycle).
using PollStarter = std::function<void(const std::shared_ptr<SqlServerWrapper>&)>;
// The cached record of a key, or nullopt when there is none.
using CacheLoader = std::function<std::optional<SqlServer>(const std::string& key)>;

// Status text of a newly added server.
inline constexpr std::string_view kBackupsNotPolled = "Backups haven't polled yet";

class ServerList {
 public:
  mutable std::shared_mutex RWMutex;
  std::map<std::string, std::shared_ptr<SqlServerWrapper>> Servers;
  std::vector<std::string> SortedKeys;

  // Adds a server from its configured entry under `key` and starts polling
  // it. The record starts as the cached one when `cached` gives one. A
  // connection string that cannot be built fails the add (wrapped with
  // "setconnectionstring"); nothing is added then. A key already in the
  // list is refused.
  Status AddFromSettings(const std::string& key, const settings::SQLServer& entry,
                         const PollStarter& startPoll, const CacheLoader& cached = {});
  // Adds many servers at once (start-up): each entry exactly as
  // AddFromSettings adds it, but the display order and the tag list are
  // rebuilt once after all of them, not once per server. One status per
  // entry, in order; a refused entry leaves the others in. Credentials are
  // looked up with `getCredential` (settings::credentialsOf the file as read
  // by the caller), by default one read of the file per entry that uses one.
  std::vector<Status> AddManyFromSettings(
      const std::vector<std::pair<std::string, settings::SQLServer>>& entries,
      const PollStarter& startPoll, const CacheLoader& cached = {},
      const settings::CredentialGetter& getCredential = {});
  // Applies an edited entry: name, address, tags and connection string (a connection
  // string that cannot be built keeps the old one). "key not found: <key>".
  Status UpdateFromSettings(const std::string& key, const settings::SQLServer& entry);
  // Removes a server, signals its poll task, closes its kept connection
  // at once and deletes its cache file (a poll still running records
  // nothing, so the file does not come back). "key not found: <key>".
  Status Delete(const std::string& key);

  std::vector<std::string> Keys() const;
  // Recomputes SortedKeys: new servers, then failing, then healthy ones,
  // each alphabetical by display name ignoring case, ties by map key.
  void SortKeys();
  // A copy of SortedKeys.
  std::vector<std::string> sortedKeys() const;
  std::vector<std::shared_ptr<SqlServerWrapper>> Pointers() const;
  std::pair<SqlServer, bool> CloneOne(const std::string& key) const;
  std::vector<SqlServer> CloneAll() const;
  // CloneOne and CloneAll for pages that show only the newest values:
  // copies without the histories (SqlServerWrapper::CloneSummary).
  std::pair<SqlServer, bool> CloneOneSummary(const std::string& key) const;
  std::vector<SqlServer> CloneAllSummaries() const;
  // At most one record per (Domain, ServerName).
  std::vector<SqlServer> CloneUnique() const;
  std::pair<std::shared_ptr<SqlServerWrapper>, bool> GetWrapper(const std::string& key) const;

  // Rebuilds the global tag list from this list (tags.cpp).
  void mapTags() const;
};

// The server list of the process.
extern ServerList servers;

// Sort text of a holder's record: SortPriority as six digits, then the
// display name in lower case.
std::string sortText(int sortPriority, std::string_view displayName);

}  // namespace tolvane
