/*
 * Builds the catalog of a simulated SQL Server instance: its databases, backup history, snapshots,
 * availability groups and mirroring. catalogOf returns the catalog pinned in the identity if there
 * is one, and otherwise runs seeded, which draws sizes, names and schedules from hashes of the
 * seed. Facts that several instances must agree on, such as group ids and the mirroring GUID, are
 * hashed from fleet names instead, so instances match without talking to each other. parseCatalog
 * fills the same structs from scenario JSON. The rest converts GUID text and names the mirroring
 * codes.
 */
#include "simsql/catalog.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tolvane::simsql {
namespace {

constexpr double kDayMinutes = 1440;

// Each step can be undone (XOR with a shifted copy, multiplication by an odd number), so different
// inputs give different outputs. Zero maps to zero.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The cast to unsigned char keeps bytes above 0x7F from being sign-extended, so the hash is the
// same whether char is signed or not. Changing this function changes each derived GUID.
uint64_t hashText(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// 0..1 from a seed and a key.
double unit(uint64_t seed, uint64_t key) {
  // The shift keeps the top 53 bits and the divisor is 2^53, so the result is exact and stays
  // below 1. Callers rely on that when they multiply by an array size to get an index.
  return static_cast<double>(mix(seed * 0x9e3779b97f4a7c15ULL + key) >> 11) / 9007199254740992.0;
}

// A GUID text derived from a name.
std::string guidOf(std::string_view name) {
  // Two chained hashes supply the digits. The fixed 4 and the 0x8000 bit set the version and
  // variant fields of a random-style GUID. The same name gives the same GUID, which lets separate
  // instances report one id.
  const uint64_t a = mix(hashText(name));
  const uint64_t b = mix(a ^ 0x5bd1e995);
  return fmt::format("{:08X}-{:04X}-4{:03X}-{:04X}-{:012X}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     0x8000 | (b >> 48 & 0x3fff), b & 0xffffffffffffULL);
}

double minutesOf(Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }

// Minutes since the newest run of a schedule (every `period` minutes, at
// `phase` into the period) that has finished by now.
double sinceRun(Time now, double period, double phase) {
  // Runs are counted from the Unix epoch, so a daily phase of 60 means 01:00 UTC. The inner fmod
  // is negative when t is before the phase; adding the period and reducing again brings it into 0
  // to period. With t = 30, phase 60 and period 1440: -30, then 1410 minutes since the last run.
  const double t = minutesOf(now.sub(Time::fromUnix(0)));
  return std::fmod(std::fmod(t - phase, period) + period, period);
}

std::string stamp(Time at) {
  // Without the floor to whole seconds, %S would also print a fraction. The text is 15 characters
  // long, and the snapshot names cut it to 13 to drop the seconds.
  return fmt::format("{:%Y%m%d_%H%M%S}", std::chrono::floor<std::chrono::seconds>(at.sys()));
}

// Must hold at least the 20 names seeded can ask for, without repeats. None may equal a fixed
// database name used further down, such as Orders, Tickets or Ledger, or an instance could list a
// name twice.
const char* const kUserNames[] = {"Sales",     "Inventory", "HR",      "Payroll",   "CRM",
                                  "Reporting", "Warehouse", "Billing", "Shipping",  "Audit",
                                  "Logistics", "Marketing", "Support", "Analytics", "Finance",
                                  "Catalog",   "Portal",    "Archive", "Staging",   "Identity",
                                  "Pricing",   "Forecasts", "Claims",  "Contracts"};
// The repeated first entry weights the draw: three of six slots, so about half of the databases
// get it.
const char* const kCollations[] = {"SQL_Latin1_General_CP1_CI_AS", "SQL_Latin1_General_CP1_CI_AS",
                                   "SQL_Latin1_General_CP1_CI_AS", "Latin1_General_CI_AS",
                                   "Latin1_General_100_CI_AS_SC",  "Finnish_Swedish_CI_AS"};

// A version without a dot is read whole, and text that isn't a number gives 0, which seeded turns
// into compatibility level 100.
int majorOf(const Identity& id) {
  return std::atoi(id.productVersion.substr(0, id.productVersion.find('.')).c_str());
}

// Availability group `n` of a fleet of `names`: instances 1+2, 3+4, ...
// each form a group (the first of the pair primary); the first group also
// has the third instance as an asynchronous secondary; the second group lags
// behind and is unhealthy.
SimGroup fleetGroup(const std::vector<std::string>& names, size_t n, Time now) {
  // Needs 2n + 1 to be a valid index into names; candidateGroups checks this for an instance's own
  // pair.
  const size_t k = 2 * n;
  SimGroup g;
  g.name = fmt::format("AG{:02d}", n + 1);
  // Hashing the fleet's first name together with the group name gives each member the same id and
  // keeps AG01 of two differently named fleets apart.
  g.id = guidOf(names.front() + *g.name);
  g.primary = names[k];
  // Swings between 0 and 1 about every 44 minutes (2 pi times 7), so queue sizes move with the
  // clock but are equal on all instances asked at the same time.
  const double wobble = 0.5 + 0.5 * std::sin(minutesOf(now.sub(Time::fromUnix(0))) / 7.0);
  SimReplica p{.server = names[k]};
  SimReplica s{.server = names[k + 1],
               .sendQueueKB = static_cast<int64_t>(40 * wobble),
               .sendRateKBs = 900,
               .redoQueueKB = static_cast<int64_t>(120 * wobble),
               .redoRateKBs = 2400};
  // The lagging pair: 150 MB or more waits to be sent at 35 KB/s, so 153600 / 35 is about 73
  // minutes of backlog, while redo needs at least 81920 / 120, about 11 minutes.
  if (n == 1) {
    g.health = "PARTIALLY_HEALTHY";
    s.availabilityMode = "ASYNCHRONOUS_COMMIT";
    s.failover = "MANUAL";
    s.health = "NOT_HEALTHY";
    s.sendQueueKB = 150 * 1024 + static_cast<int64_t>(30 * 1024 * wobble);
    s.sendRateKBs = 35;
    s.redoQueueKB = 80 * 1024 + static_cast<int64_t>(10 * 1024 * wobble);
    s.redoRateKBs = 120;
  }
  g.replicas = {p, s};
  if (n == 0 && names.size() >= 3) {
    g.replicas.push_back(SimReplica{.server = names[2],
                                    .availabilityMode = "ASYNCHRONOUS_COMMIT",
                                    .failover = "MANUAL",
                                    .sendQueueKB = 2048 + static_cast<int64_t>(900 * wobble),
                                    .sendRateKBs = 600,
                                    .redoQueueKB = 512,
                                    .redoRateKBs = 1800});
  }
  // Sorted by server name, so the first replica need not be the primary; use g.primary to find it.
  std::sort(g.replicas.begin(), g.replicas.end(),
            [](const SimReplica& a, const SimReplica& b) { return a.server < b.server; });
  return g;
}

// The numbers of the groups the instance at `index` can be a replica of, in
// order: the first group (the third instance is in it) and its pair's.
std::vector<size_t> candidateGroups(size_t index, size_t fleetSize) {
  // In a fleet of five, index 0 and 1 give {0}, 2 gives {0, 1}, 3 gives {1}, and 4 gives nothing
  // because it has no partner. Index 2 can't get a duplicate, since its own pair is group 1.
  std::vector<size_t> out;
  if (index == 2) out.push_back(0);
  if (2 * (index / 2) + 1 < fleetSize) out.push_back(index / 2);
  return out;
}

// The first row belongs to group 0 and the second to all later groups; nullptr pads the shorter
// row and is skipped by the reader.
const char* const kGroupDatabases[][2] = {{"Orders", "Payments"}, {"Tickets", nullptr}};

// Each drawn attribute has its own key range (300 + i for size, 500 + i for recovery, and so on),
// spaced wider than the database count. A new attribute needs an unused range; reusing one would
// tie two attributes together. Ids are handed out in creation order through nextId, so moving a
// block renumbers the databases after it.
CatalogSpec seeded(const State& s) {
  const Identity& id = s.id;
  const uint64_t seed = id.seed;
  CatalogSpec c;
  const int major = majorOf(id);
  // Major version 16 gives level 160. Versions below 9, including an unreadable one, give 100.
  const int compat = major >= 9 ? major * 10 : 100;
  const std::string& me = id.serverName;
  // The time in the file name is the start of the backup, now minus its age, so the path agrees
  // with the row's ageMinutes.
  auto device = [&](std::string_view db, std::string_view kind, double age, std::string_view ext) {
    return fmt::format("\\\\backup01\\sql\\{}\\{}\\{}_{}_{}.{}", me, db, db, kind,
                       stamp(s.now.add(-std::chrono::duration_cast<Duration>(
                           std::chrono::duration<double, std::ratio<60>>(age)))),
                       ext);
  };
  // The type is the letter stored in the history, while kind is the word used in the file name.
  // The server stays empty here, which stands for the instance's own name.
  auto addBackup = [&](std::string_view db, std::string type, double age, std::string_view kind,
                       std::string_view ext, std::string server = {}) {
    c.backups.push_back(SimBackup{std::string(db), std::move(type), age, device(db, kind, age, ext),
                                  std::move(server)});
  };

  // System databases.
  int nextId = 1;
  // The order fixes the ids 1 to 4 that SQL Server gives these databases, and the test takes ids
  // above 4 for user databases.
  for (const auto& [name, recovery, dataKB, logKB] :
       {std::tuple{"master", "SIMPLE", 6144, 2048}, std::tuple{"tempdb", "SIMPLE", 8 * 8192, 8192},
        std::tuple{"model", "SIMPLE", 8192, 8192}, std::tuple{"msdb", "SIMPLE", 40960, 10240}}) {
    SimDatabase d;
    d.id = nextId++;
    d.name = name;
    d.recovery = recovery;
    d.dataKB = dataKB;
    d.logKB = logKB;
    d.compatibility = compat;
    // SQL Server recreates tempdb at every start, so its age is the uptime in days.
    d.createdDaysAgo =
        std::string_view(name) == "tempdb" ? static_cast<double>(id.uptimeSeconds) / 86400.0 : 900;
    c.databases.push_back(d);
    // SQL Server doesn't allow backups of tempdb. The others get a daily full between 01:00 and
    // 01:37 UTC.
    if (d.name != "tempdb") {
      addBackup(d.name, "D", sinceRun(s.now, kDayMinutes, 60 + 37 * unit(seed, nextId)), "FULL",
                "bak");
    }
  }

  // User databases: 3 to 20, names from a seeded permutation.
  const int userCount = 3 + static_cast<int>(18 * unit(seed, 100)) % 18;
  std::vector<int> order(std::size(kUserNames));
  std::iota(order.begin(), order.end(), 0);
  // A Fisher-Yates shuffle from the end. As unit stays below 1, the drawn position is at most i,
  // and taking the first userCount entries can't repeat a name.
  for (size_t i = order.size() - 1; i > 0; --i) {
    std::swap(order[i],
              order[static_cast<size_t>(unit(seed, 200 + i) * static_cast<double>(i + 1))]);
  }
  const int index = id.fleetIndex;
  // On even instances the last user database was never backed up; -1 matches no position. With at
  // least three user databases, this position can't collide with the overdue ones at 0 and 1.
  const int neverAt = index % 2 == 0 ? userCount - 1 : -1;
  const int fullOverdueAt = index % 3 != 2 ? 0 : -1;
  for (int i = 0; i < userCount; ++i) {
    SimDatabase d;
    d.id = nextId++;
    d.name = kUserNames[order[static_cast<size_t>(i)]];
    const double u = unit(seed, 300 + static_cast<uint64_t>(i));
    // The exponent is drawn evenly, so small databases are as likely as large ones per order of
    // magnitude; u = 0.5 gives 10^6.55 KB, about 3.4 GB. Dividing and multiplying by 8 rounds down
    // to whole 8 KB pages.
    d.dataKB = static_cast<int64_t>(std::pow(10.0, 4.8 + 3.5 * u)) / 8 * 8;  // 64 MB .. 200 GB
    // A quarter to an eleventh of the data size, in whole pages and at least 8 MB. For 63096 KB
    // and divisor 11 the result would be 5736, so 8192 is used.
    d.logKB = std::max<int64_t>(
        8192, d.dataKB / (4 + static_cast<int64_t>(8 * unit(seed, 400 + i))) / 8 * 8);
    const double r = unit(seed, 500 + static_cast<uint64_t>(i));
    d.recovery = r < 0.6 ? "FULL" : r < 0.7 ? "BULK_LOGGED" : "SIMPLE";
    // About a quarter of the databases stay one to three levels behind the server, as after an
    // upgrade: 150, 140 or 130 on a 160 server. The floor is 100.
    d.compatibility =
        unit(seed, 600 + i) < 0.75
            ? compat
            : std::max(100, compat - 10 * (1 + static_cast<int>(3 * unit(seed, 700 + i))));
    d.collation = kCollations[static_cast<size_t>(unit(seed, 800 + i) * std::size(kCollations))];
    d.createdDaysAgo = 30 + 1900 * unit(seed, 900 + i);
    if (i == neverAt) {
      d.createdDaysAgo = 2;  // new, never backed up
      // The continue skips the push at the end of the loop, so the database has to be added here.
      c.databases.push_back(d);
      continue;
    }
    const bool big = d.dataKB > 50LL * 1024 * 1024;
    const double fullPhase = 60 + 240 * unit(seed, 1000 + i);
    // Tested before the size, so a large database in this position gets no recent differential
    // that would hide the overdue full. The age runs from three to four days and still follows the
    // daily schedule.
    if (i == fullOverdueAt) {
      addBackup(d.name, "D", 3 * kDayMinutes + sinceRun(s.now, kDayMinutes, fullPhase), "FULL",
                "bak");
    } else if (big) {  // weekly full, daily differential
      addBackup(d.name, "D", sinceRun(s.now, 7 * kDayMinutes, fullPhase), "FULL", "bak");
      // Thirty minutes after the time of day of the weekly full. A full can be almost seven days
      // old, and this row is what keeps the database protected in between.
      addBackup(d.name, "I", sinceRun(s.now, kDayMinutes, fullPhase + 30), "DIFF", "bak");
    } else {
      addBackup(d.name, "D", sinceRun(s.now, kDayMinutes, fullPhase), "FULL", "bak");
    }
    // Databases in simple recovery have no log backups. The second user database on odd instances
    // has its newest one 240 to 255 minutes ago; elsewhere it is under 15.
    if (d.recovery != "SIMPLE") {
      const double logAge = index % 2 == 1 && i == 1
                                ? 4 * 60 + sinceRun(s.now, 15, 7)
                                : sinceRun(s.now, 15, 3 + 10 * unit(seed, 1100 + i));
      addBackup(d.name, "L", logAge, "LOG", "trn");
    }
    c.databases.push_back(d);
  }

  // A database being restored, and one taken offline.
  if (index % 5 == 1) {
    SimDatabase d{.id = nextId++,
                  .name = "Sales_restore",
                  .dataKB = 2 * 1024 * 1024,
                  .logKB = 512 * 1024,
                  .state = "RESTORING",
                  .createdDaysAgo = 0.1};
    c.databases.push_back(d);
  }
  if (index % 5 == 0) {
    SimDatabase d{.id = nextId++,
                  .name = "Legacy",
                  .dataKB = 900 * 1024,
                  .logKB = 100 * 1024,
                  .state = "OFFLINE",
                  .recovery = "SIMPLE",
                  .createdDaysAgo = 2400};
    d.compatibility = 100;
    c.databases.push_back(d);
  }

  // Availability groups: the group databases exist on every replica; their
  // backups run on the first secondary.
  static const std::vector<std::string> kAlone;
  const std::vector<std::string>& names = id.fleetNames ? *id.fleetNames : kAlone;
  for (size_t n : candidateGroups(static_cast<size_t>(index), names.size())) {
    SimGroup g = fleetGroup(names, n, s.now);
    // Candidates are chosen by position, membership is decided by name, and only groups this
    // instance belongs to are reported.
    if (!g.hasReplica(me)) continue;
    // The first secondary: the instance after the primary.
    const std::string& backupReplica = names[2 * n + 1];
    for (const char* dbName : kGroupDatabases[std::min<size_t>(n, 1)]) {
      if (!dbName) continue;
      SimDatabase d{.id = nextId++,
                    .name = dbName,
                    .dataKB = 12 * 1024 * 1024,
                    .logKB = 2 * 1024 * 1024,
                    .createdDaysAgo = 700};
      d.group = *g.name;
      c.databases.push_back(d);
      // One instance's history never tells the whole story of a group database: current rows exist
      // only on the first secondary, the primary has a single full of fixed age (14700 minutes),
      // and a third replica has none.
      if (me == backupReplica) {
        addBackup(dbName, "D", sinceRun(s.now, kDayMinutes, 90), "FULL", "bak");
        addBackup(dbName, "L", sinceRun(s.now, 15, 5), "LOG", "trn");
      } else if (me == g.primary) {
        addBackup(dbName, "D", 10 * kDayMinutes + 300, "FULL", "bak");  // before the group
      }
    }
    // Moved only now, because the loop above still reads the group's name and primary.
    c.groups.push_back(std::move(g));
  }

  // One mirroring pair: principal on the last instance, mirror on the one
  // before it.
  if (names.size() >= 2) {
    const std::string& principal = names.back();
    const std::string& mirror = names[names.size() - 2];
    if (me == principal || me == mirror) {
      SimMirroring m;
      // Built from the principal's name on both sides, so the two partners report the same GUID.
      m.guid = guidOf(principal + "/Ledger");
      m.role = me == principal ? 1 : 2;
      m.partner = fmt::format("TCP://{}.simlab.local:5022", me == principal ? mirror : principal);
      m.sendQueueKB = me == principal ? static_cast<int64_t>(64 * unit(seed, 1200)) : 0;
      SimDatabase d{.id = nextId++,
                    .name = "Ledger",
                    .dataKB = 3 * 1024 * 1024,
                    .logKB = 768 * 1024,
                    .state = me == principal ? "ONLINE" : "RESTORING",
                    .createdDaysAgo = 1200};
      d.mirroring = m;
      c.databases.push_back(d);
      // Only the principal has backups, as a mirror is in the restoring state and can't be backed
      // up.
      if (me == principal) {
        addBackup("Ledger", "D", sinceRun(s.now, kDayMinutes, 200), "FULL", "bak");
        addBackup("Ledger", "L", sinceRun(s.now, 15, 11), "LOG", "trn");
      }
    }
  }

  // Snapshots on every other instance.
  if (index % 2 == 0 && userCount > 0) {
    const std::string source = kUserNames[order[0]];
    for (int k = 0; k < 1 + static_cast<int>(2 * unit(seed, 1300)); ++k) {
      // The first snapshot is 2 to 7 hours old and the second 22 to 27, so their names differ even
      // though they are cut to the minute.
      const double hours = 2 + 20 * k + 5 * unit(seed, 1400 + k);
      SimDatabase d;
      d.id = nextId++;
      d.name = fmt::format("{}_snap_{}", source,
                           stamp(s.now.add(-std::chrono::duration_cast<Duration>(
                                     std::chrono::duration<double, std::ratio<3600>>(hours))))
                               .substr(0, 13));
      d.snapshotOf = source;
      d.createdDaysAgo = hours / 24;
      // At 2048 bytes per second, a five hour old snapshot reports 36,864,000 bytes.
      d.snapshotBytes = static_cast<int64_t>(hours * 3600 * 2048);  // grows with time
      c.databases.push_back(d);
    }
  }

  // Roughly two weeks of history per database with backups.
  int64_t rows = 0;
  // The backups list holds only the newest row of each kind, so the size is estimated apart from
  // it: 14 rows per full or differential and 14 * 96 = 1344 per log schedule, one each quarter of
  // an hour.
  for (const SimBackup& b : c.backups) rows += b.type == "L" ? 14 * 96 : 14;
  c.historyRows = rows;
  return c;
}

// A missing or null key leaves the default of the struct in place. A value of the wrong type
// throws, which parseCatalog turns into an error.
template <typename T>
void get(const nlohmann::json& j, const char* key, T& out) {
  if (j.contains(key) && !j.at(key).is_null()) out = j.at(key).get<T>();
}

}  // namespace

bool SimGroup::hasReplica(std::string_view server) const {
  return std::any_of(replicas.begin(), replicas.end(),
                     [&](const SimReplica& r) { return r.server == server; });
}

CatalogSpec catalogOf(const State& s) {
  // A pinned catalog is returned as it is; its ages don't grow when s.now moves on.
  if (s.id.catalog) return *s.id.catalog;
  return seeded(s);
}

Result<std::optional<CatalogSpec>> parseCatalog(const nlohmann::json& j) {
  // One key is enough to pin the catalog. An empty "databases" list therefore yields an instance
  // without databases, not the seeded ones.
  if (!j.contains("databases") && !j.contains("backups") && !j.contains("backupHistoryRows") &&
      !j.contains("availabilityGroups")) {
    return std::optional<CatalogSpec>();
  }
  CatalogSpec c;
  try {
    int nextId = 1;
    for (const auto& x : j.value("databases", nlohmann::json::array())) {
      SimDatabase d;
      d.id = x.value("id", 0);
      get(x, "name", d.name);
      get(x, "dataKB", d.dataKB);
      get(x, "logKB", d.logKB);
      get(x, "state", d.state);
      get(x, "recovery", d.recovery);
      // Handled apart from get because null has a meaning of its own here: a missing key keeps the
      // default, while null makes the column NULL. The collation below works the same way.
      if (x.contains("compatibility")) {
        d.compatibility = x["compatibility"].is_null()
                              ? std::nullopt
                              : std::optional<int>(x["compatibility"].get<int>());
      }
      if (x.contains("collation")) {
        d.collation = x["collation"].is_null()
                          ? std::nullopt
                          : std::optional<std::string>(x["collation"].get<std::string>());
      }
      get(x, "createdDaysAgo", d.createdDaysAgo);
      get(x, "group", d.group);
      get(x, "snapshotOf", d.snapshotOf);
      get(x, "snapshotBytes", d.snapshotBytes);
      if (x.contains("mirroring")) {
        const auto& m = x["mirroring"];
        SimMirroring mm;
        get(m, "guid", mm.guid);
        get(m, "role", mm.role);
        get(m, "state", mm.state);
        get(m, "safety", mm.safety);
        get(m, "partner", mm.partner);
        get(m, "witness", mm.witness);
        get(m, "witnessState", mm.witnessState);
        get(m, "sendQueueKB", mm.sendQueueKB);
        get(m, "redoQueueKB", mm.redoQueueKB);
        d.mirroring = mm;
      }
      // An id of 0 counts as not given. Entries with no id, id 10 and no id become 1, 10 and 11.
      // Explicit ids are taken as they are, without a check for duplicates.
      if (d.id == 0) d.id = nextId;
      nextId = std::max(nextId, d.id) + 1;
      c.databases.push_back(std::move(d));
    }
    for (const auto& x : j.value("backups", nlohmann::json::array())) {
      SimBackup b;
      get(x, "database", b.database);
      get(x, "type", b.type);
      get(x, "ageMinutes", b.ageMinutes);
      get(x, "device", b.device);
      get(x, "serverName", b.serverName);
      c.backups.push_back(std::move(b));
    }
    if (j.contains("backupHistoryRows")) c.historyRows = j["backupHistoryRows"].get<int64_t>();
    for (const auto& x : j.value("availabilityGroups", nlohmann::json::array())) {
      SimGroup g;
      if (x.contains("name") && !x["name"].is_null()) g.name = x["name"].get<std::string>();
      get(x, "id", g.id);
      get(x, "primary", g.primary);
      get(x, "recoveryHealth", g.recoveryHealth);
      get(x, "health", g.health);
      for (const auto& y : x.value("replicas", nlohmann::json::array())) {
        SimReplica r;
        get(y, "server", r.server);
        get(y, "availabilityMode", r.availabilityMode);
        get(y, "failover", r.failover);
        get(y, "connected", r.connected);
        get(y, "health", r.health);
        get(y, "sendQueueKB", r.sendQueueKB);
        get(y, "sendRateKBs", r.sendRateKBs);
        get(y, "redoQueueKB", r.redoQueueKB);
        get(y, "redoRateKBs", r.redoRateKBs);
        g.replicas.push_back(std::move(r));
      }
      // Derived from name and primary, so scenarios that describe the same group without an id
      // agree on one.
      if (g.id.empty()) g.id = guidOf(g.name.value_or("(NULL)") + g.primary);
      c.groups.push_back(std::move(g));
    }
  } catch (const std::exception& e) {
    // One bad value rejects the whole catalog; nothing read so far is returned.
    return fail(std::string("scenario catalog: ") + e.what());
  }
  return std::optional<CatalogSpec>(std::move(c));
}

std::optional<Guid> parseGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  Guid g{};
  size_t k = 0;
  // Hex digits are read in pairs and hyphens singly. The groups have even lengths, so a pair never
  // spans a hyphen position, and the 32 digits fill exactly 16 bytes. Bytes keep the order of the
  // text, with no swapping in the first three groups; formatGuid depends on that.
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i]);
    const int lo = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    g[k++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return g;
}

std::string formatGuid(const Guid& g) {
  std::string out;
  for (size_t i = 0; i < g.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", g[i]);
  }
  return out;
}

// Codes 4 and 6 share one text, so the text can't be mapped back to a code. An unknown code gives
// an empty string, here and in the functions below.
std::string mirroringStateDesc(int state) {
  switch (state) {
    case 0:
      return "SUSPENDED";
    case 1:
      return "DISCONNECTED";
    case 2:
      return "SYNCHRONIZING";
    case 3:
      return "PENDING_FAILOVER";
    case 4:
      return "SYNCHRONIZED";
    case 5:
      return "UNSYNCHRONIZED";
    case 6:
      return "SYNCHRONIZED";
    default:
      return "";
  }
}

std::string mirroringRoleDesc(int role) {
  return role == 1 ? "PRINCIPAL" : role == 2 ? "MIRROR" : "";
}

std::string mirroringSafetyDesc(int safety) {
  return safety == 0 ? "UNKNOWN" : safety == 1 ? "OFF" : safety == 2 ? "FULL" : "";
}

std::string witnessStateDesc(int state) {
  return state == 0 ? "UNKNOWN" : state == 1 ? "CONNECTED" : state == 2 ? "DISCONNECTED" : "";
}

}  // namespace tolvane::simsql
