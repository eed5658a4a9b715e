#pragma once
// Which databases' backup alerts are not yet believed. The backup table
// starts empty with each process, so a database's alert means something
// only once the instance's own backup history has been read into it
// (SqlServerWrapper::BackupsPolled). A database of an availability group
// reads the entry its group's replicas share, which a backup taken on any of
// them feeds: its alert waits until every replica in the list has read its
// history once and the database's own instance has read its database list
// (which sets the alert) since, or at most kBackupSettle after the start of
// the process (a
// replica that cannot be reached would hold it for ever). The replicas are
// the servers whose database lists (from their last poll or the cache file)
// name the group; while a server of the list has neither read its backups
// nor a database list (a cold start), it may be a replica of any group, and
// every group's databases wait. The metrics and the alert rules both ask
// here, so they agree.
//
// Thread safety: of() takes each holder's read lock in turn; the result is
// a plain value.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fleet/sql_server.h"
#include "util/time.h"

namespace tolvane {

// Two backup polls' worth: every reachable replica has read its history by
// then.
inline constexpr Duration kBackupSettle = std::chrono::minutes(10);

class BackupHold {
 public:
  // From the servers of the list, at `now`, for a process started at
  // `programStart`.
  static BackupHold of(const std::vector<std::shared_ptr<SqlServerWrapper>>& servers,
                       Time programStart, Time now);
  // Whether the backup alert of database `d` of server `s` is held: its
  // backups are unread (`backupsPolled` false), or, within the settle time,
  // it is in a group another replica of which has not read its own yet, or
  // read them after the big poll of `s` that set the alert began
  // (s.LastBigPoll).
  bool held(const SqlServer& s, bool backupsPolled, const Database& d) const;

 private:
  bool settled_ = false;
  bool unknown_ = false;         // a server not read yet has no database list
  std::set<std::string> hosts_;  // upper case: groups with a replica not yet read
  // Upper-case group: each replica that has read its backups (map key) and
  // when that read ended.
  std::map<std::string, std::vector<std::pair<std::string, Time>>> fed_;
};

// Whether a database of server `s` is in an availability group (its host is
// the group's name, not the instance's).
bool inGroup(const SqlServer& s, const Database& d);

}  // namespace tolvane
