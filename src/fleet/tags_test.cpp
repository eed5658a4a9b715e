/*
 * Checks tag splitting, the tags derived from one server, and the map rebuilt when a server list
 * changes. The first two tests are tables of input and expected result. The last one goes through
 * the process-wide globalTagList, so it reads whatever map was published last and depends on its
 * steps running in the order written.
 */
#include "fleet/tags.h"

#include <gtest/gtest.h>

#include "config/connections.h"
#include "fleet/server_list.h"

namespace tolvane {
namespace {

settings::SQLServer entry(std::string name, std::vector<std::string> tags) {
  settings::SQLServer e;
  e.FriendlyName = std::move(name);
  e.Tags = std::move(tags);
  e.CustomConnectionString = "Driver={X};Server=h";
  return e;
}

// A tagMap iterates in key order, so expected lists must be sorted.
std::vector<std::string> keysOf(const tagMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(Tags, ParseTags) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Empty parts are dropped: an empty tag has no page to link to.
  for (const auto& c : std::vector<Case>{{"", {}},
                                         {"a", {"a"}},
                                         {" a , b ,c", {"a", "b", "c"}},
                                         {"a,,b", {"a", "b"}},
                                         {" , ,", {}},
                                         {"\tProd\t,", {"Prod"}}}) {
    SCOPED_TRACE(c.in);
    auto got = parseTags(c.in);
    // Must stop here on an error, since the next line dereferences the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Tags, GeneratedTags) {
  struct Case {
    std::string domain;
    int64_t edition;
    std::string version;
    std::vector<std::string> want;
  };
  // Tags keep their case at this stage ("domain-CORP"), as lowering happens when they enter the
  // map. "SQL Server Unknown" is cut after 15 characters to "SQL-Server-Unkn"; "SQL Server 16.0"
  // is exactly 15 and stays whole.
  for (const auto& c : std::vector<Case>{
           {"", 0, "", {"edition-unknown"}},
           {"CORP",
            -2117995310,
            "SQL Server 2008 R2",
            {"domain-CORP", "edition-developer", "SQL-Server-2008"}},
           {"", 12345, "SQL Server Unknown", {"edition-unknown", "SQL-Server-Unkn"}},
           {"", -1534726760, "SQL Server 16.0", {"edition-standard", "SQL-Server-16.0"}},
           {"", 1674378470, "SQL Server 7.0", {"edition-azure"}},  // shorter than 15
       }) {
    SCOPED_TRACE(c.version);
    SqlServer s;
    s.Domain = c.domain;
    s.EditionID = c.edition;
    s.VersionString = c.version;
    EXPECT_EQ(serverTags(s), c.want);
  }
}

TEST(Tags, MapTagsFromServerList) {
  ServerList list;
  const PollStarter none;
  ASSERT_TRUE(list.AddFromSettings("k1", entry("one", {"Prod", "domain-manual"}), none));
  ASSERT_TRUE(list.AddFromSettings("k2", entry("two", {"prod"}), none));
  ASSERT_TRUE(list.AddFromSettings("k3", entry("three", {"only3"}), none));
  // Keeping this pointer lets the end of the test compare the old map with the rebuilt one.
  auto m = globalTagList.getTags();
  EXPECT_EQ(keysOf(*m),
            (std::vector<std::string>{"domain-manual", "edition-unknown", "only3", "prod"}));
  const tag& prod = m->at("prod");
  EXPECT_EQ(prod.AsEntered, "prod");
  EXPECT_EQ(prod.URLSlug, "prod");
  // k1 entered "Prod" and k2 "prod"; both land under one key.
  EXPECT_EQ(prod.Servers.size(), 2u);
  EXPECT_FALSE(prod.IsGenerated);
  EXPECT_TRUE(m->at("domain-manual").IsGenerated);
  EXPECT_TRUE(m->at("edition-unknown").IsGenerated);
  // Nothing has been polled yet, so all three servers fall back to the unknown edition.
  EXPECT_EQ(m->at("edition-unknown").Servers.size(), 3u);

  {
    auto [w, found] = list.GetWrapper("k2");
    ASSERT_TRUE(found);
    // The scope must end before Delete: the rebuild takes a shared lock on this same mutex and
    // could not get it while this thread holds it exclusively.
    std::unique_lock lock(w->RWMutex);
    w->Domain = "CORP";
    w->EditionID = -2117995310;
    w->VersionString = "SQL Server 2008 R2";
  }
  // Writing the fields above does not touch the published map; the new domain and edition show up
  // through this rebuild.
  ASSERT_TRUE(list.Delete("k3"));  // rebuilds
  auto after = globalTagList.getTags();
  EXPECT_FALSE(after->contains("only3"));
  EXPECT_TRUE(after->contains("domain-corp"));
  EXPECT_TRUE(after->contains("edition-developer"));
  EXPECT_TRUE(after->at("sql-server-2008").IsGenerated);
  // The map published before is unchanged.
  EXPECT_TRUE(m->contains("only3"));
  EXPECT_FALSE(m->contains("domain-corp"));
}

}  // namespace
}  // namespace tolvane
