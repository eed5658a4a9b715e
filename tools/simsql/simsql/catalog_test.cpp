// The seeded catalog of a default fleet and the database statements'
// answers, read straight from the registry's handlers.
#include "simsql/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "simsql/registry.h"

namespace tolvane::simsql {
namespace {

// This text is the key for the registry lookup further down, so it has to keep matching a
// registered statement.
constexpr const char* kGroups =
    "SELECT COALESCE(ag.[name], '(NULL)') AS [name], COALESCE(ags.primary_replica, '(NULL)') AS "
    "primary_replica, COALESCE(primary_recovery_health_desc, '(NULL)') AS "
    "primary_recovery_health_desc, COALESCE(synchronization_health_desc, '(NULL)') AS "
    "synchronization_health_desc, COALESCE(ag.group_id , '(NULL)') AS group_id FROM "
    "sys.availability_groups ag JOIN sys.dm_hadr_availability_group_states ags ON ags.group_id "
    "= ag.group_id";

// All states share one now, since schedules and queue sizes depend on it; the instances start 72
// hours earlier.
std::vector<State> fleetStates(int n, Time now) {
  Identity base;
  std::vector<State> out;
  for (Identity& id : fleetIdentities(base, n)) {
    out.push_back(State{id, now.add(-std::chrono::hours(72)), now});
  }
  return out;
}

// Five instances are enough for each special case: the offline database at index 0, the restore at
// index 1, two availability groups over the first four, and mirroring between the last two. Facts
// seen by several instances are collected across the loop and compared afterwards.
TEST(Catalog, SeededFleetIsPlausibleAndConsistent) {
  const Time now = Time::now();
  const auto states = fleetStates(5, now);
  int restoring = 0, offline = 0, snapshots = 0, principals = 0, mirrors = 0;
  std::map<std::string, std::set<std::string>> groupMembers;  // id -> servers seeing it
  std::map<std::string, std::string> primaries;
  int overdue = 0, protectedDbs = 0;
  for (const State& s : states) {
    SCOPED_TRACE(s.id.serverName);
    const CatalogSpec c = catalogOf(s);
    EXPECT_EQ(catalogOf(s).databases.size(), c.databases.size()) << "deterministic";
    int user = 0;
    std::set<std::string> names;
    for (const SimDatabase& d : c.databases) {
      EXPECT_TRUE(names.insert(d.name).second) << "duplicate " << d.name;
      // Snapshots have no backup rows, so they must not reach the protection check, where they
      // would count as overdue.
      if (!d.snapshotOf.empty()) {
        ++snapshots;
        continue;
      }
      if (d.id > 4 && d.group.empty() && !d.mirroring) ++user;
      restoring += d.state == "RESTORING";
      offline += d.state == "OFFLINE";
      if (d.mirroring) (d.mirroring->role == 1 ? principals : mirrors)++;
      EXPECT_GE(d.dataKB, 1024);
      // Protected: a full backup within a day (and a log backup within an
      // hour unless simple recovery).
      if (d.name == "tempdb" || d.state != "ONLINE" || !d.group.empty()) continue;
      // The huge start value stands for no backup at all and fails both limits below.
      double full = 1e12, log = 1e12;
      for (const SimBackup& b : c.backups) {
        if (b.database != d.name) continue;
        // A differential counts like a full here, because databases above 50 GB take a full only
        // once a week.
        if (b.type == "D" || b.type == "I") full = std::min(full, b.ageMinutes);
        if (b.type == "L") log = std::min(log, b.ageMinutes);
      }
      const bool ok = full < 1440 && (d.recovery == "SIMPLE" || log < 60);
      (ok ? protectedDbs : overdue)++;
    }
    EXPECT_GE(user, 3);
    EXPECT_LE(user, 22);  // 3 to 20, plus a restoring or offline one
    for (const SimGroup& g : c.groups) {
      groupMembers[g.id].insert(s.id.serverName);
      primaries[g.id] = g.primary;
      EXPECT_TRUE(g.hasReplica(s.id.serverName));
    }
  }
  // Sales_restore is one; the mirror's copy of Ledger is the other.
  EXPECT_GE(restoring, 2) << "a restore and the mirror";
  EXPECT_GE(offline, 1);
  EXPECT_GE(snapshots, 1);
  EXPECT_EQ(principals, 1);
  EXPECT_EQ(mirrors, 1);
  EXPECT_GT(protectedDbs, 3 * overdue) << "mostly protected";
  EXPECT_GE(overdue, 2);
  // Each instance works out the group ids alone. If two of them disagreed, the map would hold more
  // than two entries.
  ASSERT_EQ(groupMembers.size(), 2u);
  for (const auto& [id, members] : groupMembers) {
    EXPECT_GE(members.size(), 2u);
    EXPECT_LE(members.size(), 3u);
    EXPECT_TRUE(members.contains(primaries[id]));
  }

  // The group statement on the primary of the first group: both groups it
  // takes part in, with their primaries.
  const Handler* h = defaultRegistry().find(kGroups);
  ASSERT_NE(h, nullptr);
  std::vector<Cell> none;
  Reply r = (*h)(Call{states[0], none, kGroups});
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.results.size(), 1u);
  // The first instance is a replica of the first group only, so one row is expected.
  ASSERT_EQ(r.results[0].rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(r.results[0].rows[0][1]), states[0].id.serverName);
  EXPECT_EQ(r.results[0].columns[4].type, SqlType::UniqueIdentifier);
}

// Only now changes between the two states, so the seeded choices stay the same and differences
// come from the schedules. Twenty-five hours is longer than the daily period, so at least one new
// full must fall in between.
TEST(Catalog, BackupsMoveWithTheClock) {
  const Time now = Time::now();
  const State early = fleetStates(1, now)[0];
  State later = early;
  later.now = now.add(std::chrono::hours(25));
  // Without a matching row the result stays at 1e12, which fails the check against 1440.
  auto newestFull = [](const CatalogSpec& c, const std::string& db) {
    double age = 1e12;
    for (const SimBackup& b : c.backups) {
      if (b.database == db && b.type == "D") age = std::min(age, b.ageMinutes);
    }
    return age;
  };
  const CatalogSpec a = catalogOf(early);
  const CatalogSpec b = catalogOf(later);
  // Ages can't show which backup is newer, as both are under a day and either may be the larger.
  // Turning them into absolute start times makes them comparable.
  auto start = [](const State& s, double ageMinutes) {
    return s.now.add(-std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::ratio<60>>(ageMinutes)));
  };
  // A day later a newer full backup of master has been taken, and it is
  // again less than a day old.
  EXPECT_LT(newestFull(a, "master"), 1440);
  EXPECT_LT(newestFull(b, "master"), 1440);
  EXPECT_GT(start(later, newestFull(b, "master")), start(early, newestFull(a, "master")));
}

// Covers lower case with braces, then three rejected texts: one digit short (35 characters), a
// wrong separator at position 8, and a last digit that isn't hex.
TEST(Catalog, GuidText) {
  auto g = parseGuid("{6f9619ff-8b86-d011-b42d-00c04fc964ff}");
  ASSERT_TRUE(g);
  EXPECT_EQ(formatGuid(*g), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  EXPECT_FALSE(parseGuid("6F9619FF-8B86-D011-B42D-00C04FC964F"));
  EXPECT_FALSE(parseGuid("6F9619FF+8B86-D011-B42D-00C04FC964FF"));
  EXPECT_FALSE(parseGuid("6F9619FF-8B86-D011-B42D-00C04FC964FG"));
}

}  // namespace
}  // namespace tolvane::simsql
