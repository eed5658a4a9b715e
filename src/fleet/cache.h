#pragma once
// Cache files and the warm start. After every big poll a server's whole
// record is written to cache/server.<map key>.json beside the executable;
// when the server is added again at start-up its record starts from that
// file if its last big poll is at most an hour old. The wait history comes
// back from the wait event files: readConnections replays their lines of
// the last 60 minutes into each server's wait ring.
//
// Thread safety: writeCache expects the caller to hold the holder's read
// lock; the other functions take the locks they need.

#include <cstdint>
#include <string>

#include "fleet/server_list.h"
#include "fleet/sql_server.h"
#include "util/error.h"
#include "util/time.h"

namespace tolvane {

// Writes the record as the whole content of its cache file (compact JSON,
// no connection string, no wait ring); a failed write is counted
// (util/write_errors.h, "cache"). Caller holds w's read lock.
Status writeCache(const SqlServer& s);
// Deletes the cache file of the server `key` and its swap sibling (a server
// leaving the list); a file that is not there is no error.
Status removeCache(const std::string& key);
// The record to start from for a server being added: the cached one, or an
// empty record (missing, unreadable, undecodable or older than an hour).
SqlServer GetCachedServer(const std::string& key);

struct ReplayCounts {
  int64_t read = 0;
  int64_t used = 0;
};
// Replays the wait event lines of `cacheDir` into the wait rings of the
// servers in `list`, skipping lines more than 60 minutes before the start
// and lines written since the start (the running polls' own snapshots), for
// at most `limit`. Logs the "Waits: Read: ..." line.
ReplayCounts replayWaits(ServerList& list, const std::string& cacheDir,
                         Duration limit = std::chrono::seconds(10));

// The connections step of the start-up: every configured server is added to
// `list` (its cache file loaded), the wait events of `cacheDir` are replayed,
// and only then is `startPoll` called for each added server. An entry that
// cannot be added (a secret that cannot be unprotected, no connection
// string) is logged with its key and the reason and skipped; the others and
// the replay go on.
Status readConnections(ServerList& list, const PollStarter& startPoll, const std::string& cacheDir,
                       Duration replayLimit = std::chrono::seconds(10));
// The same for `servers`, startPollTask and the cache folder beside the
// executable.
Status readConnections();

}  // namespace tolvane
