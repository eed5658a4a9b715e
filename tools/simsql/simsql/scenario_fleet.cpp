// Scenario files for fleets: per-instance overrides, the catalog keys and
// statements made to fail.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "simsql/catalog.h"
#include "simsql/scenario.h"

namespace tolvane::simsql {
namespace {

// Gives every identity of a fleet of more than one the same list of names.
void shareFleetNames(std::vector<Identity>& ids) {
  // A lone instance keeps fleetNames null, which is how it is told apart from a fleet member.
  if (ids.size() < 2) return;
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(ids.size());
  for (const Identity& id : ids) names->push_back(id.serverName);
  for (Identity& id : ids) id.fleetNames = names;
}

}  // namespace

Status applyCatalogScenario(const nlohmann::json& j, Identity& id) {
  auto spec = parseCatalog(j);
  if (!spec) return fail(spec.error());
  // Without catalog keys the identity keeps the catalog it already had.
  if (*spec) id.catalog = std::make_shared<const CatalogSpec>(std::move(**spec));
  try {
    if (j.contains("failStatements")) {
      // Replaces the list as a whole; statements from an earlier call are not kept.
      id.failStatements = j["failStatements"].get<std::vector<std::string>>();
    }
  } catch (const std::exception& e) {
    return fail(std::string("scenario file: ") + e.what());
  }
  return {};
}

// Suffixes count from 1 and fleetIndex from 0: base "SIM" with seed 1 and count 3 gives SIM001 to
// SIM003 with seeds 1 to 3. A single instance keeps the base name and seed.
std::vector<Identity> fleetIdentities(const Identity& base, int count) {
  std::vector<Identity> out;
  for (int i = 0; i < count; ++i) {
    Identity id = base;
    if (count > 1) {
      id.serverName = fmt::format("{}{:03d}", base.serverName, i + 1);
      // An empty physical name stays empty, so that Scenario later fills it with the final server
      // name, including an override from the file.
      if (!base.physicalName.empty())
        id.physicalName = fmt::format("{}{:03d}", base.physicalName, i + 1);
      id.seed = base.seed + static_cast<uint64_t>(i);
    }
    out.push_back(std::move(id));
  }
  for (int i = 0; i < count; ++i) out[static_cast<size_t>(i)].fleetIndex = i;
  shareFleetNames(out);
  return out;
}

Result<std::vector<Identity>> readFleetScenarioFile(const std::string& path, int count,
                                                    std::string& login, std::string& password) {
  std::ifstream in(path);
  if (!in) return fail("cannot open scenario file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (!j.is_object()) return fail("scenario file: not a JSON object");
    nlohmann::json instances = j.value("instances", nlohmann::json::array());
    // Removed so that the merged objects built below hold the fleet-wide keys without the list of
    // overrides.
    j.erase("instances");
    if (!instances.is_array()) return fail("scenario file: \"instances\" is not an array");
    Identity base;
    if (auto st = applyScenario(j, base, login, password); !st) return fail(st.error());
    std::vector<Identity> ids = fleetIdentities(base, count);
    // Entries beyond the fleet size are ignored, and instances without an entry stay as
    // fleetIdentities() made them.
    for (size_t i = 0; i < ids.size() && i < instances.size(); ++i) {
      // The fleet shares one login, so credentials inside an entry are read and dropped.
      std::string ignoredLogin, ignoredPassword;
      if (auto st = applyScenario(instances[i], ids[i], ignoredLogin, ignoredPassword); !st) {
        return fail(wrap(fmt::format("instance {}", i + 1), st.error()));
      }
      // Catalog keys of the instance replace those of the whole fleet one by one.
      nlohmann::json merged = j;
      // Replacement is by whole top-level key: an entry with its own "failStatements" loses the
      // fleet's list, one without it keeps that list.
      merged.update(instances[i]);
      if (auto st = applyCatalogScenario(merged, ids[i]); !st) {
        return fail(wrap(fmt::format("instance {}", i + 1), st.error()));
      }
    }
    // Overrides may have changed server names, so the list made in fleetIdentities() is rebuilt
    // from the final ones.
    shareFleetNames(ids);
    return ids;
  } catch (const std::exception& e) {
    return fail(std::string("scenario file: ") + e.what());
  }
}

}  // namespace tolvane::simsql
