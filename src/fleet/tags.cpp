/*
 * Derives each server's tags from its settings and polled values, and publishes a map from tag to
 * servers. ServerList::mapTags folds one server after another into a private map, then hands the
 * finished map to globalTagList. The lock there guards just the pointer, and a reader's own
 * reference keeps an older map alive after a swap.
 */
#include "fleet/tags.h"

#include <mutex>

#include "fleet/server_list.h"

namespace tolvane {

tagList globalTagList;

std::shared_ptr<const tagMap> tagList::getTags() const {
  std::shared_lock lock(RWMutex);
  return Tags;
}

void tagList::setTags(std::shared_ptr<const tagMap> m) {
  std::unique_lock lock(RWMutex);
  Tags = std::move(m);
}

Result<std::vector<std::string>> parseTags(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    // For "a,,b" the commas at 1 and 2 give "a", "" and "b", and the empty part is dropped. The
    // last part has no comma after it, which ends the loop.
    const size_t comma = text.find(',', start);
    const auto part = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (const auto tag = trimSpace(part); !tag.empty()) out.emplace_back(tag);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string editionTag(int64_t id) {
  switch (id) {
    case 284895786:
      return "edition-bizint";
    case 610778273:
      return "edition-enterprise-eval";
    case 1293598313:
      return "edition-web";
    case 1674378470:
      return "edition-azure";
    case 1804890536:
      return "edition-enterprise-cal";
    case 1872460670:
      return "edition-enterprise-core";
    case -2117995310:
      return "edition-developer";
    case -1592396055:
      return "edition-express";
    case -1534726760:
      return "edition-standard";
    case -133711905:
      return "edition-express-advsvcs";
    default:
      return "edition-unknown";
  }
}

std::vector<std::string> serverTags(const SqlServer& s) {
  std::vector<std::string> tags = s.Tags;
  if (!s.Domain.empty()) tags.push_back("domain-" + s.Domain);
  tags.push_back(editionTag(s.EditionID));
  // Fifteen characters reach the end of a four-digit year: "SQL Server 2008 R2" becomes
  // "SQL-Server-2008". Shorter text gives no version tag.
  if (s.VersionString.size() >= 15) {
    std::string v = s.VersionString.substr(0, 15);
    for (auto& c : v) {
      if (c == ' ') c = '-';
    }
    tags.push_back(std::move(v));
  }
  return tags;
}

void addServerTags(tagMap& m, const std::string& mapKey, const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    // Lowering the key merges "Prod" and "prod" into one entry.
    const std::string key = lowerASCII(t);
    auto it = m.find(key);
    if (it != m.end()) {
      it->second.Servers[mapKey] = true;
      continue;
    }
    tag entry;
    entry.AsEntered = key;
    entry.URLSlug = key;
    entry.Servers[mapKey] = true;
    // The prefix alone decides, so a user tag "domain-manual" counts as generated too.
    entry.IsGenerated =
        key.starts_with("edition-") || key.starts_with("domain-") || key.starts_with("sql-server-");
    m.emplace(key, std::move(entry));
  }
}

void ServerList::mapTags() const {
  auto m = std::make_shared<tagMap>();
  for (const auto& w : Pointers()) {
    std::vector<std::string> tags;
    std::string mapKey;
    {
      // Copying under the lock lets it go before the map work starts.
      std::shared_lock lock(w->RWMutex);
      tags = serverTags(*w);
      mapKey = w->MapKey;
    }
    addServerTags(*m, mapKey, tags);
  }
  globalTagList.setTags(std::move(m));
}

}  // namespace tolvane
