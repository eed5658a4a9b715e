/*
 * Condenses the fleet's backup-read progress into a snapshot keyed by upper-cased group name,
 * which held() then consults without locking any server. A snapshot does not update itself, so
 * later polls show only in a new of() call.
 */
#include "fleet/backup_hold.h"

#include <mutex>

namespace tolvane {
namespace {

std::string upperText(std::string_view s) {
  std::string out(s);
  // Only a to z change; names differing in the case of other letters stay distinct.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool inGroup(const SqlServer& s, const Database& d) {
  return !d.Host.empty() && upperText(d.Host) != upperText(s.ServerName);
}

BackupHold BackupHold::of(const std::vector<std::shared_ptr<SqlServerWrapper>>& servers,
                          Time programStart, Time now) {
  BackupHold h;
  h.settled_ = now.sub(programStart) >= kBackupSettle;
  // Once settled, no server is locked and the sets stay empty, because held() returns before
  // reading them.
  if (h.settled_) return h;
  for (const auto& w : servers) {
    std::shared_lock lock(w->RWMutex);
    if (!w->BackupsPolled && w->Databases.empty()) h.unknown_ = true;
    for (const auto& [name, d] : w->Databases) {
      if (!inGroup(*w, d)) continue;
      if (w->BackupsPolled)
        h.fed_[upperText(d.Host)].emplace_back(w->MapKey, w->BackupsFed);
      else
        h.hosts_.insert(upperText(d.Host));
    }
  }
  return h;
}

bool BackupHold::held(const SqlServer& s, bool backupsPolled, const Database& d) const {
  if (!backupsPolled) return true;
  if (settled_ || !inGroup(s, d)) return false;
  const std::string host = upperText(d.Host);
  // With another replica's read ended at 10:03, a big poll begun at 10:03 still holds; one begun
  // at 10:04 does not.
  if (unknown_ || hosts_.contains(host)) return true;
  // Its own read comes before its database list in the same poll.
  if (auto it = fed_.find(host); it != fed_.end())
    for (const auto& [key, at] : it->second)
      if (key != s.MapKey && !at.before(s.LastBigPoll)) return true;
  return false;
}

}  // namespace tolvane
