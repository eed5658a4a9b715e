/*
 * Reads the availability groups that one instance is primary for, keeps the latest report of
 * groups in a process-wide table and rates a group for display. GetAGList filters the group rows
 * by primary name, then readReplicas picks a group's replicas out of a second result, which is
 * queried at most once per call. Table holds shared, constant records, so readers work on a copied
 * map after the lock is released. classify combines the age test of IsHealthyAt with the sums from
 * queueMB.
 */
#include "collect/hadr/hadr.h"

#include <mutex>

#include "collect/hadr/statements.h"
#include "db/db.h"

namespace tolvane::hadr {
namespace {

// NULL becomes the empty text. A failed read leaves `out` as it was.
Status readText(const db::Row& row, size_t i, std::string& out) {
  std::optional<std::string> v;
  if (auto st = row.read(i, v); !st) return st;
  out = v.value_or(std::string());
  return {};
}

// The replicas of `ag` among the rows of kGroupReplicasQuery.
Status readReplicas(const db::Rows& rows, AG& ag) {
  // Zero-based: six text columns and four numbers come before the group id in kGroupReplicasQuery,
  // so a change to its select list must be matched here and in the reads below.
  constexpr size_t kGroupColumn = 10;
  for (const db::Row& row : rows) {
    std::string group;
    if (auto st = readText(row, kGroupColumn, group); !st)
      return std::unexpected(wrap("scan ag details", st.error()));
    if (group != ag.GUID) continue;
    Replica r;
    Status st = readText(row, 0, r.Name);
    // Each read runs only while the earlier ones succeeded, so `st` still holds the first error at
    // the check below.
    if (st) st = readText(row, 1, r.AvailabilityMode);
    if (st) st = readText(row, 2, r.Failover);
    if (st) st = readText(row, 3, r.Role);
    if (st) st = readText(row, 4, r.State);
    if (st) st = readText(row, 5, r.Health);
    if (st) st = row.read(6, r.SendQueue);
    if (st) st = row.read(7, r.SendRate);
    if (st) st = row.read(8, r.RedoQueue);
    if (st) st = row.read(9, r.RedoRate);
    if (!st) return std::unexpected(wrap("scan ag details", st.error()));
    // Derived from the group's primary name, not from the Role column.
    r.IsPrimary = r.Name == ag.PrimaryReplica;
    r.IsHealthy = r.State == "CONNECTED" && r.Health == "HEALTHY";
    ag.Replicas.push_back(std::move(r));
  }
  return {};
}

}  // namespace

bool AG::IsHealthyAt(Time now) const { return isHealthy && now.sub(PollTime) < kHealthyFor; }

AGList GetAGList(db::DB& db, std::string_view serverName) {
  AGList out;
  auto rows = db.query(kGroupsQuery);
  if (!rows) {
    out.err = wrap("query-ag", rows.error());
    return out;
  }
  // The replicas of every group, read at the first group this instance is
  // primary for.
  std::optional<db::Rows> replicas;
  for (const db::Row& row : *rows) {
    AG ag;
    ag.PollTime = Time::now();
    Status st = readText(row, 0, ag.Name);
    if (st) st = readText(row, 1, ag.PrimaryReplica);
    if (st) st = readText(row, 2, ag.State);
    if (st) st = readText(row, 3, ag.Health);
    if (st) st = readText(row, 4, ag.GUID);
    if (!st) {
      out.err = wrap("query-ag-scan", st.error());
      return out;
    }
    // Skipping before the replicas are fetched spares an instance with no primary group the second
    // query.
    if (ag.PrimaryReplica != serverName) continue;
    ag.isHealthy = ag.Health == "HEALTHY";
    if (!replicas) {
      auto got = db.query(kGroupReplicasQuery);
      if (!got) {
        out.err = wrap("ag-get-nodes", wrap("query ag details", got.error()));
        return out;
      }
      replicas = std::move(*got);
    }
    if (auto rs = readReplicas(*replicas, ag); !rs) {
      out.err = wrap("ag-get-nodes", rs.error());
      return out;
    }
    // The id is copied out first because `ag` is moved from in the next call.
    std::string id = ag.GUID;
    out.groups.insert_or_assign(std::move(id), std::move(ag));
  }
  return out;
}

void Table::store(const std::map<std::string, AG>& groups) {
  // The records are copied before the lock is taken, so readers wait only while pointers are
  // replaced.
  Entries fresh;
  for (const auto& [id, ag] : groups) fresh.emplace(id, std::make_shared<const AG>(ag));
  std::unique_lock lock(mu_);
  for (auto& [id, ag] : fresh) AGs_.insert_or_assign(id, std::move(ag));
}

Table::Entries Table::entries() const {
  std::shared_lock lock(mu_);
  return AGs_;
}

Table& availabilityGroups() {
  static Table table;
  return table;
}

std::pair<int64_t, int64_t> queueMB(const AG& ag) {
  int64_t send = 0, redo = 0;
  for (const Replica& r : ag.Replicas) {
    send += r.SendQueue;
    redo += r.RedoQueue;
  }
  // Dividing after summing keeps partial megabytes: two queues of 600 KB give 1 MB, where dividing
  // each first would give 0.
  return {send / 1024, redo / 1024};
}

Level classify(const AG& ag, int64_t warnMB, int64_t alertMB, Time now) {
  const auto [send, redo] = queueMB(ag);
  auto over = [&](int64_t limit) { return limit != 0 && (send > limit || redo > limit); };
  // Alert is tested first, so it wins when both limits are passed, and an unhealthy or stale group
  // alerts even with both limits at 0.
  if (!ag.IsHealthyAt(now) || over(alertMB)) return Level::Alert;
  if (over(warnMB)) return Level::Warning;
  return Level::Normal;
}

}  // namespace tolvane::hadr
