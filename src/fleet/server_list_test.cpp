/*
 * Checks the server list through its public methods: adding singly and in batches, display order,
 * update, delete and the copies handed to readers. The fixture stands in for the poll cycle: its
 * poll starter only records the holders it is given, and set() writes to a live holder under its
 * lock as a poll would. No poll task runs, so records change only when a test changes them. The
 * tag list is global to the process, so tests that look at it depend on the latest rebuild.
 */
#include "fleet/server_list.h"

#include <gtest/gtest.h>

#include "config/connections.h"
#include "config/test_support.h"
#include "fleet/tags.h"

namespace tolvane {
namespace {

// The custom connection string is used as it stands, so adding such an entry needs no stored
// credentials.
settings::SQLServer entry(std::string friendly, std::vector<std::string> tags = {}) {
  settings::SQLServer e;
  e.FriendlyName = std::move(friendly);
  e.FQDN = "host\\inst";
  e.Tags = std::move(tags);
  e.CustomConnectionString = "Driver={SQL Server};Server=host;Pwd=x";
  return e;
}

class ServerListTest : public ::testing::Test {
 protected:
  // The assertion inside ends only this helper, not the calling test, so a test goes on after a
  // failed add.
  void add(const std::string& key, settings::SQLServer e, const CacheLoader& cached = {}) {
    auto st = list.AddFromSettings(
        key, e, [this](const auto& w) { started.push_back(w); }, cached);
    ASSERT_TRUE(st) << st.error().text();
  }
  // Changes the record only. The display order stays as it was until the test calls SortKeys.
  void set(const std::string& key, const std::function<void(SqlServer&)>& f) {
    auto [w, found] = list.GetWrapper(key);
    ASSERT_TRUE(found);
    std::unique_lock lock(w->RWMutex);
    f(*w);
  }
  ServerList list;
  // These pointers share ownership, so a holder can still be inspected after Delete has taken it
  // out of the list.
  std::vector<std::shared_ptr<SqlServerWrapper>> started;
};

TEST_F(ServerListTest, AddFillsTheRecordAndStartsPolling) {
  // Each of the three fields meets a different fate: ServerName survives, LastPollError is cleared
  // and FriendlyName is replaced by the configured "First".
  SqlServer cachedRecord;
  cachedRecord.ServerName = "CACHED";
  cachedRecord.LastPollError = "old error";
  cachedRecord.FriendlyName = "old";
  add("k1", entry("First", {"Prod"}), [&](const std::string& key) -> std::optional<SqlServer> {
    if (key == "k1") return cachedRecord;
    return std::nullopt;
  });
  ASSERT_EQ(started.size(), 1u);
  auto [s, found] = list.CloneOne("k1");
  ASSERT_TRUE(found);
  EXPECT_EQ(s.MapKey, "k1");
  EXPECT_EQ(s.FriendlyName, "First");
  EXPECT_EQ(s.ServerName, "CACHED");
  EXPECT_EQ(s.FQDN, "host\\inst");
  EXPECT_EQ(s.Tags, std::vector<std::string>{"Prod"});
  EXPECT_EQ(s.BackupMessage, "Backups haven't polled yet");
  EXPECT_EQ(s.ConnectionType, "odbc");
  EXPECT_EQ(s.ConnectionString, "Driver={SQL Server};Server=host;Pwd=x");
  EXPECT_TRUE(s.LastPollError.empty());
  EXPECT_NE(started[0]->DB, nullptr);
  EXPECT_EQ(list.sortedKeys(), std::vector<std::string>{"k1"});
  // The add itself rebuilt the global tags, and "Prod" is found there under its lower-case form.
  EXPECT_TRUE(globalTagList.getTags()->contains("prod"));

  // A duplicate key and an entry without any way to log in add nothing.
  EXPECT_FALSE(list.AddFromSettings("k1", entry("Again"), {}));
  settings::SQLServer bad;
  // With an address but no custom string, trusted connection or credential, no connection string
  // can be built.
  bad.FQDN = "h";
  auto st = list.AddFromSettings("k2", bad, [this](const auto& w) { started.push_back(w); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("setconnectionstring: connectionString: "))
      << st.error().text();
  // An entry without an address: the builder's error carries its label once.
  testing::installOdbcDrivers({"SQL Server"});
  // A trusted connection now supplies the login, so the failure moves on to the empty address.
  bad.TrustedConnection = true;
  bad.FQDN.clear();
  st = list.AddFromSettings("k3", bad, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "setconnectionstring: connectionString: invalid server");
  // The three refused adds left no trace: one key is listed and one poll was started.
  EXPECT_EQ(list.Keys().size(), 1u);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(ServerListTest, SortKeysOrdersNewFailingHealthy) {
  // Added in reverse of the expected order, so the first check cannot pass on insertion order
  // alone.
  add("kb", entry("beta"));
  add("ka", entry("Alpha"));
  EXPECT_EQ(list.sortedKeys(), (std::vector<std::string>{"ka", "kb"}));
  add("kh", entry("healthy"));
  add("kf", entry("zz-failing"));
  add("kn", entry("new"));
  add("kn2", entry("NEW"));  // same name: tie broken by map key
  set("kh", [](SqlServer& s) { s.SortPriority = kSortPriorityHealthy; });
  set("ka", [](SqlServer& s) { s.SortPriority = kSortPriorityHealthy; });
  set("kb", [](SqlServer& s) { s.SortPriority = kSortPriorityHealthy; });
  set("kf", [](SqlServer& s) { s.SortPriority = kSortPriorityFailed; });
  // The priorities were written straight to the holders, so the stored order is stale until this
  // call.
  list.SortKeys();
  // "zz-failing" comes before "alpha" because priority is compared before the name. "new" and
  // "NEW" give the same sort text, so kn precedes kn2 by key.
  EXPECT_EQ(list.sortedKeys(), (std::vector<std::string>{"kn", "kn2", "kf", "ka", "kb", "kh"}));
  EXPECT_EQ(sortText(7, "AbC"), "000007abc");
  EXPECT_EQ(sortText(12345678, "x"), "345678x");
}

TEST_F(ServerListTest, AddManyGivesTheSameListAsAddingOneByOne) {
  struct Row {
    std::string key;
    std::string friendly;
    std::vector<std::string> tags;
    int sortPriority = 0;  // of the cached record
    std::string domain;    // of the cached record
    bool bad = false;      // no way to log in
  };
  // The rows mix the cases that could make the two ways differ: tags that differ only in case,
  // domains "CORP" and "corp", an empty friendly name, a row that cannot log in (k8) and a
  // repeated key (k2).
  const std::vector<Row> rows = {
      {"k7", "beta", {"Prod", "web"}, 0, "", false},
      {"k2", "Alpha", {"prod"}, kSortPriorityHealthy, "CORP", false},
      {"k5", "alpha", {"PROD", "domain-x"}, kSortPriorityHealthy, "", false},
      {"k1", "", {}, kSortPriorityFailed, "corp", false},
      {"k9", "zeta", {"edition-web", "Web"}, kSortPriorityFailed, "", false},
      {"k3", "Alpha", {}, 0, "", false},
      {"k8", "gamma", {"dev"}, 0, "", true},
      {"k2", "duplicate", {"dup"}, 0, "", false},
      {"k4", "delta", {"dev", "Dev"}, kSortPriorityHealthy, "LAB", false},
  };
  std::vector<std::pair<std::string, settings::SQLServer>> entries;
  std::map<std::string, SqlServer> cache;
  for (const auto& r : rows) {
    settings::SQLServer e = entry(r.friendly, r.tags);
    if (r.bad) e.CustomConnectionString.clear();
    entries.emplace_back(r.key, e);
    // Keeps the values of the first k2 row. Without this the duplicate row would reset the cached
    // priority to 0 and move k2 among the new servers.
    if (cache.contains(r.key)) continue;
    SqlServer c;
    c.SortPriority = r.sortPriority;
    c.Domain = r.domain;
    c.ServerName = "SRV-" + r.key;
    c.EditionID = -2117995310;
    c.VersionString = "SQL Server 2019";
    cache[r.key] = c;
  }
  const CacheLoader cached = [&](const std::string& key) -> std::optional<SqlServer> {
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    return std::nullopt;
  };

  std::vector<std::string> oneErrors;
  for (const auto& [key, e] : entries) {
    auto st = list.AddFromSettings(
        key, e, [this](const auto& w) { started.push_back(w); }, cached);
    // Success is stored as an empty text, so results of both runs can be compared entry by entry.
    oneErrors.push_back(st ? "" : st.error().text());
  }
  // Copied by value now, because the batch run below replaces the global tags.
  const auto oneTags = *globalTagList.getTags();
  std::vector<std::string> oneStarted;
  for (const auto& w : started) oneStarted.push_back(w->MapKey);

  globalTagList.setTags(std::make_shared<const tagMap>());  // the batch must rebuild it
  ServerList many;
  std::vector<std::string> manyStarted;
  const auto statuses = many.AddManyFromSettings(
      entries, [&](const auto& w) { manyStarted.push_back(w->MapKey); }, cached);
  const auto manyTags = *globalTagList.getTags();
  ASSERT_EQ(statuses.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(statuses[i] ? "" : statuses[i].error().text(), oneErrors[i]) << "entry " << i;
  }
  // Index 6 is the k8 row without a login and index 7 is the second k2 row.
  EXPECT_EQ(oneErrors[6].substr(0, 20), "setconnectionstring:");
  EXPECT_EQ(oneErrors[7], "key already exists: k2");

  EXPECT_EQ(many.Keys(), list.Keys());
  EXPECT_EQ(many.sortedKeys(), list.sortedKeys());
  // New servers come first (k3 "alpha", k7 "beta"), then the failing k1 and k9, then the healthy
  // ones. There k2 and k5 both sort as "alpha" and fall back to their keys, before k4 "delta".
  EXPECT_EQ(many.sortedKeys(),
            (std::vector<std::string>{"k3", "k7", "k1", "k9", "k2", "k5", "k4"}));
  // Polls start in entry order, which here is neither key order nor display order: k7, k2, k5, k1,
  // k9, k3, k4.
  EXPECT_EQ(manyStarted, oneStarted);
  EXPECT_EQ(manyTags, oneTags);
  // prod, web, dev, edition-web, domain-x, domain-corp, domain-lab,
  // edition-developer, sql-server-2019
  EXPECT_EQ(manyTags.size(), 9u);
  // The three are k7 with "Prod", k2 with "prod" and k5 with "PROD".
  EXPECT_EQ(manyTags.at("prod").Servers.size(), 3u);
  // Domains "CORP" of k2 and "corp" of k1 fall under one tag.
  EXPECT_EQ(manyTags.at("domain-corp").Servers.size(), 2u);
  // Only the refused second k2 row carried this tag.
  EXPECT_FALSE(manyTags.contains("dup"));
  for (const auto& key : many.Keys()) {
    auto a = list.CloneOne(key).first;
    auto b = many.CloneOne(key).first;
    EXPECT_EQ(b.FriendlyName, a.FriendlyName) << key;
    EXPECT_EQ(b.Tags, a.Tags) << key;
    EXPECT_EQ(b.ServerName, "SRV-" + key);
    EXPECT_EQ(b.ConnectionString, a.ConnectionString) << key;
    EXPECT_EQ(b.BackupMessage, a.BackupMessage) << key;
  }
  // A batch whose every entry is refused changes nothing.
  const auto none = many.AddManyFromSettings({entries[0], entries[6]}, {});
  // The first entry, k7, is already listed; the second, k8, still has no login.
  EXPECT_FALSE(none[0]);
  EXPECT_FALSE(none[1]);
  // Nine rows less the bad one and the duplicate.
  EXPECT_EQ(many.Keys().size(), 7u);
}

TEST_F(ServerListTest, UpdateAndDelete) {
  add("k1", entry("One", {"t1"}));
  auto e = entry("Renamed", {"t2"});
  e.FQDN = "other";
  e.CustomConnectionString = "Driver={X};Server=other";
  ASSERT_TRUE(list.UpdateFromSettings("k1", e));
  auto [s, found] = list.CloneOne("k1");
  EXPECT_EQ(s.FriendlyName, "Renamed");
  EXPECT_EQ(s.Tags, std::vector<std::string>{"t2"});
  EXPECT_EQ(s.FQDN, "other");
  EXPECT_EQ(s.ConnectionString, "Driver={X};Server=other");
  // A connection string that cannot be built keeps the old one.
  settings::SQLServer bad;
  // Has a name but neither address nor login, so the update succeeds while its connection string
  // cannot be built.
  bad.FriendlyName = "Bad";
  ASSERT_TRUE(list.UpdateFromSettings("k1", bad));
  EXPECT_EQ(list.CloneOne("k1").first.ConnectionString, "Driver={X};Server=other");
  EXPECT_EQ(list.UpdateFromSettings("nope", e).error().text(), "key not found: nope");

  // Taken before the delete, since the list gives no access to the holder afterwards.
  auto w = started.at(0);
  ASSERT_TRUE(list.Delete("k1"));
  // No poll task reads the queue here, so the stop signal is still waiting in it.
  EXPECT_TRUE(w->stop->tryReceive());
  EXPECT_TRUE(list.CloneAll().empty());
  EXPECT_FALSE(list.CloneOne("k1").second);
  EXPECT_TRUE(list.sortedKeys().empty());
  auto again = list.Delete("k1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "key not found: k1");
}

TEST_F(ServerListTest, CloneOneIsIsolatedFromThePoller) {
  add("k1", entry("One"));
  // Taken before the writes below, which must not show up in it.
  SqlServer copy = list.CloneOne("k1").first;
  set("k1", [](SqlServer& s) {
    s.CPUUsage.Enqueue(cpuring::CPU{Time::fromUnix(1), 10, 20});
    s.Metrics["ple"].V2.Enqueue(metricvaluering::MetricValue{});
    s.LastPollError = "boom";
  });
  EXPECT_EQ(copy.CPUUsage.Len(), 0);
  EXPECT_TRUE(copy.Metrics.empty());
  EXPECT_TRUE(copy.LastPollError.empty());
  // A fresh copy does see the new value, which proves that the write reached the live record.
  EXPECT_EQ(list.CloneOne("k1").first.CPUUsage.Len(), 1);
}

TEST_F(ServerListTest, CloneUniqueKeepsOnePerInstance) {
  add("k1", entry("a"));
  add("k2", entry("b"));
  add("k3", entry("c"));
  add("k4", entry("d"));
  // None polled yet: all share the empty pair.
  EXPECT_EQ(list.CloneUnique().size(), 1u);
  set("k1", [](SqlServer& s) {
    s.Domain = "CORP";
    s.ServerName = "SQL01";
  });
  set("k2", [](SqlServer& s) {
    s.Domain = "CORP";
    s.ServerName = "SQL01";
  });
  const auto unique = list.CloneUnique();
  // k1 and k2 share one pair, k3 and k4 still share the empty one.
  EXPECT_EQ(unique.size(), 2u);
  int sql01 = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& s : unique) sql01 += s.ServerName == "SQL01";
  EXPECT_EQ(sql01, 1);
  EXPECT_EQ(list.CloneAll().size(), 4u);
  EXPECT_EQ(list.Pointers().size(), 4u);
}

}  // namespace
}  // namespace tolvane
