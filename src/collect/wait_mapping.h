#pragma once
// The wait classification table: which display group each wait type's
// milliseconds are summed into, or whether the wait type is left out.
//
// One table exists, WAIT_MAPPINGS. The start-up sequence fills it once: an
// empty map (reset), the built-in base table (setBaseWaitMapping), then the
// administrator's overrides from config/waits.txt (readWaitMapping). After
// that it is only read. Every member takes the table's own reader/writer
// lock; SetWaitGroups holds the read lock for one snapshot's grouping.

#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "collect/waits/ring_waits.h"
#include "util/error.h"

namespace tolvane {

struct WaitMap {
  std::string MappedTo;
  bool Excluded = false;
};

class WaitMapping {
 public:
  // Replaces Mappings with an empty map.
  void reset();
  // Loads the built-in table of 279 wait types in one pass.
  void setBaseWaitMapping();
  // Applies a mapping file from the config folder beside the executable.
  // For "waits.txt" the file is first created with its header when missing.
  Status readWaitMapping(const std::string& name);
  // Number of entries.
  size_t size() const;
  // A copy of one entry; false when the wait type is not listed.
  bool lookup(const std::string& waitType, WaitMap& out) const;
  // A copy of the whole table (pages).
  std::unordered_map<std::string, WaitMap> copy() const;

  // The display group of a wait type: its own name unless listed; the
  // listed group otherwise; the empty name (no group) when excluded or
  // mapped to nothing. The caller holds the read lock (mu).
  WaitName groupOfLocked(WaitName waitType) const;

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, WaitMap> Mappings;

 private:
  // Sets one entry of Mappings and of groups_; the caller holds the write lock.
  void setLocked(std::string waitType, WaitMap map);
  // The groups of the listed wait types by pooled name: one pointer hash
  // per wait of every snapshot instead of a text hash and a copy.
  std::unordered_map<const void*, WaitName> groups_;
};

extern WaitMapping WAIT_MAPPINGS;

// Replaces the snapshot's WaitSummary with the sums of the positive
// WaitTimeDelta values per display group of WAIT_MAPPINGS (read lock held
// for the whole snapshot).
void SetWaitGroups(struct Waits& w);

// Creates config/waits.txt beside the executable, holding only its comment
// header with CR LF line ends, when the file does not exist.
Status checkForUserWaitsFile();

}  // namespace tolvane
