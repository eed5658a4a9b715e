#pragma once
// Tags group servers for the fleet pages: user tags from the configuration
// and tags generated from what polling learns (domain, edition, version).
//
// The global tag list publishes an immutable map: a rebuild (mapTags of the
// server list) makes a new map and swaps it in, so readers may keep and walk
// the map they got without holding any lock. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/sql_server.h"
#include "util/error.h"

namespace tolvane {

struct tag {
  std::string AsEntered;                // the tag in lower case
  std::string URLSlug;                  // the tag in lower case, for links
  std::map<std::string, bool> Servers;  // map keys of the servers carrying it
  bool IsGenerated = false;
  bool operator==(const tag&) const = default;
};

// Tag key (lower case) -> tag.
using tagMap = std::map<std::string, tag>;

class tagList {
 public:
  tagList() : Tags(std::make_shared<const tagMap>()) {}
  // The published map (never changed after publication).
  std::shared_ptr<const tagMap> getTags() const;
  // Publishes a new map.
  void setTags(std::shared_ptr<const tagMap> m);

 private:
  mutable std::shared_mutex RWMutex;
  std::shared_ptr<const tagMap> Tags;
};

extern tagList globalTagList;

// Splits a comma-separated tag text, trimming white space around each part.
// Empty parts are dropped. The error is always absent.
Result<std::vector<std::string>> parseTags(std::string_view text);

// The edition tag of an EditionID ("edition-unknown" for any unlisted id).
std::string editionTag(int64_t editionID);
// A server's tags in order: user tags, then the domain, edition and version
// tags.
std::vector<std::string> serverTags(const SqlServer& s);
// Adds one server's tags to a map under construction.
void addServerTags(tagMap& m, const std::string& mapKey, const std::vector<std::string>& tags);

}  // namespace tolvane
