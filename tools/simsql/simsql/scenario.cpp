/*
 * Computes the figures of a simulated instance from its seed and uptime, and holds the identity
 * and clock they depend on. Scenario copies identity, start time and simulated time into a State
 * under its mutex, and the State methods then work on that copy without locking. They store
 * nothing between calls, so the same snapshot gives the same numbers again. The JSON functions
 * fill an Identity before a Scenario is built from it.
 */
#include "simsql/scenario.h"

#include "simsql/activity.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tolvane::simsql {
namespace {

// Machine boot precedes the instance start by ten minutes.
constexpr int64_t kBootLeadMs = 10 * 60 * 1000;
constexpr int64_t kMinuteMs = 60 * 1000;

// Both multipliers are odd, so no step loses information and different inputs give different
// outputs. Nearby keys such as k and k + 1 therefore end up with unrelated values; zero maps to
// zero.
uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The cast to unsigned char keeps the hash the same whether plain char is signed or not.
uint64_t hashText(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// 0..1 from a seed and a key.
double unit(uint64_t seed, uint64_t key) {
  // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53, so the
  // result can be 0 but stays below 1.
  return static_cast<double>(mix(seed * 0x9e3779b97f4a7c15ULL + key) >> 11) / 9007199254740992.0;
}

// A steadily growing counter: rate per second with a gentle wobble that never
// makes it go down.
int64_t growing(double ratePerSecond, double seconds, double phase) {
  // The slope is rate * (1 + 0.05 * sin(seconds / 600 + phase)), between 95% and 105% of the rate,
  // so the value cannot fall. Subtracting the phase term makes it start at 0 for any phase. A
  // wobble factor above 600 instead of 30 would let the counter run backwards.
  double v = ratePerSecond * seconds +
             30.0 * ratePerSecond * (1.0 - std::cos(seconds / 600.0 + phase)) -
             30.0 * ratePerSecond * (1.0 - std::cos(phase));
  return std::max<int64_t>(0, static_cast<int64_t>(v));
}

}  // namespace

int64_t State::uptimeSeconds() const {
  return std::max<int64_t>(0, now.sub(start).count() / 1'000'000'000);
}

int64_t State::msTicks() const {
  return kBootLeadMs + std::max<int64_t>(0, now.sub(start).count() / 1'000'000);
}

// The small numbers passed to unit() are keys: one per figure keeps the figures independent, and
// changing a key changes the values that existing seeds produce.
int64_t State::batchRequests() const {
  double rate = 40 + 400 * unit(id.seed, 1);
  double s = static_cast<double>(now.sub(start).count()) / 1e9;
  return growing(rate, std::max(0.0, s), unit(id.seed, 2) * 6);
}

int64_t State::bytesRead() const {
  double rate = 1e6 + 20e6 * unit(id.seed, 3);
  double s = static_cast<double>(now.sub(start).count()) / 1e9;
  return 52'428'800 + growing(rate, std::max(0.0, s), unit(id.seed, 4) * 6);
}

int64_t State::bytesWritten() const {
  double rate = 2e5 + 5e6 * unit(id.seed, 5);
  double s = static_cast<double>(now.sub(start).count()) / 1e9;
  return 10'485'760 + growing(rate, std::max(0.0, s), unit(id.seed, 6) * 6);
}

// Follows uptime until the seeded ceiling of 1800 to 21799 seconds, then swings by up to two
// minutes around it. Unlike the counters it can go down. Just after a start the sum is 0, which
// the lower bound lifts to 1.
int64_t State::pageLifeExpectancy() const {
  int64_t ceiling = 1800 + static_cast<int64_t>(20000 * unit(id.seed, 7));
  int64_t up = uptimeSeconds();
  int64_t wobble = static_cast<int64_t>(120 * std::sin(static_cast<double>(up) / 900.0));
  return std::max<int64_t>(1, std::min(up, ceiling) + wobble);
}

// Starts at 256 MiB and grows by 2 MiB per second up to the cap. With the default identity the cap
// is 28672 * 1024 = 29360128 KB, less than 90% of physical memory, and is reached after 14208
// seconds, just under four hours.
int64_t State::sqlMemoryKB() const {
  int64_t cap = std::min(id.maxServerMemoryMB * 1024, id.physicalMemoryKB * 9 / 10);
  int64_t base = std::min<int64_t>(cap, 262144);
  return std::min(cap, base + uptimeSeconds() * 2048);
}

std::vector<CpuRecord> State::cpuRecords(int max) const {
  // A record each minute after start; the ring buffer keeps 256.
  int64_t upMs = std::max<int64_t>(0, now.sub(start).count() / 1'000'000);
  // Record k belongs to the k-th full minute after the start, so there is none in the first
  // minute. At 5 min 30 s, newest is 5 and k runs from 1 to 5; after three days with max 60 it
  // runs from 4261 to 4320.
  int64_t newest = upMs / kMinuteMs;
  int64_t count = std::min<int64_t>({newest, 256, max});
  std::vector<CpuRecord> out;
  out.reserve(count);
  for (int64_t k = newest - count + 1; k <= newest; ++k) {
    double wave = 0.5 + 0.5 * std::sin(static_cast<double>(k) / 7.0 + unit(id.seed, 8) * 6);
    // The values depend on k and the seed, not on the time of the call, so a record reads the same
    // each time it is returned. The wave repeats about every 44 minutes.
    int sql = static_cast<int>(5 + 45 * unit(id.seed, 9) * wave + 10 * unit(id.seed, 1000 + k));
    int other = static_cast<int>(1 + 12 * unit(id.seed, 50000 + k));
    sql = std::clamp(sql, 0, 100);
    int idle = std::clamp(100 - sql - other, 0, 100);
    out.push_back(
        CpuRecord{kBootLeadMs + k * kMinuteMs, start.add(std::chrono::minutes(k)), sql, idle});
  }
  return out;
}

std::vector<std::pair<std::string_view, int64_t>> State::waits() const {
  const auto& names = waitTypeNames();
  double s = std::max(0.0, static_cast<double>(now.sub(start).count()) / 1e9);
  std::vector<std::pair<std::string_view, int64_t>> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    // Keyed by the name rather than its position, so adding or reordering wait types leaves the
    // figures of the others unchanged.
    uint64_t key = hashText(name);
    double u = unit(id.seed, key);
    // About one in six wait types never waits; a few wait a lot.
    double rate = u < 0.17 ? 0.0 : std::pow(10.0, 4.0 * unit(id.seed, key + 1)) / 10.0;
    out.emplace_back(name, growing(rate, s, unit(id.seed, key + 2) * 6));
  }
  return out;
}

Scenario::Scenario(Identity id)
    : id_(std::move(id)), start_(Time::now().add(-std::chrono::seconds(id_.uptimeSeconds))) {
  // Filled in once, here, so a later rename() changes the server name and leaves the physical name
  // as it was.
  if (id_.physicalName.empty()) id_.physicalName = id_.serverName;
}

State Scenario::state() const {
  std::lock_guard lock(mu_);
  return State{id_, start_, Time::now().add(offset_)};
}

Identity Scenario::identity() const {
  std::lock_guard lock(mu_);
  return id_;
}

// Includes the offset so that uptime starts at zero on the simulated clock; with the bare system
// time, an instance advanced by two minutes would restart with two minutes of uptime.
void Scenario::restart() {
  std::lock_guard lock(mu_);
  start_ = Time::now().add(offset_);
}

void Scenario::rename(std::string serverName) {
  std::lock_guard lock(mu_);
  id_.serverName = std::move(serverName);
}

void Scenario::advance(Duration d) {
  std::lock_guard lock(mu_);
  offset_ += d;
}

void Scenario::setActivity(std::shared_ptr<const ActivityScenario> activity) {
  std::lock_guard lock(mu_);
  id_.activity = std::move(activity);
}

Time Scenario::now() const {
  std::lock_guard lock(mu_);
  return Time::now().add(offset_);
}

// Keys are applied one after another, so on failure the identity, login and password may already
// hold some of the new values. A key that is present with the wrong JSON type, null included,
// throws and comes back as an error.
Status applyScenario(const nlohmann::json& j, Identity& id, std::string& login,
                     std::string& password) {
  try {
    if (!j.is_object()) return fail("scenario file: not a JSON object");
    auto get = [&](const char* key, auto& out) {
      if (j.contains(key)) out = j.at(key).get<std::remove_reference_t<decltype(out)>>();
    };
    get("serverName", id.serverName);
    get("domain", id.domain);
    get("physicalName", id.physicalName);
    get("productVersion", id.productVersion);
    get("productLevel", id.productLevel);
    get("productUpdateLevel", id.productUpdateLevel);
    get("edition", id.edition);
    get("editionId", id.editionId);
    get("cpuCount", id.cpuCount);
    get("physicalMemoryKB", id.physicalMemoryKB);
    get("maxServerMemoryMB", id.maxServerMemoryMB);
    get("utcOffsetMinutes", id.utcOffsetMinutes);
    get("seed", id.seed);
    get("uptimeSeconds", id.uptimeSeconds);
    get("login", login);
    get("password", password);
    if (j.contains("activity")) {
      auto a = readActivityScenario(j.at("activity"));
      if (!a) return fail(wrap("scenario file: activity", a.error()));
      id.activity = std::make_shared<const ActivityScenario>(std::move(*a));
    }
  } catch (const std::exception& e) {
    return fail(std::string("scenario file: ") + e.what());
  }
  return applyCatalogScenario(j, id);
}

Result<Identity> readScenarioFile(const std::string& path, std::string& login,
                                  std::string& password) {
  std::ifstream in(path);
  if (!in) return fail("cannot open scenario file " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  Identity id;
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (auto st = applyScenario(j, id, login, password); !st) return fail(st.error());
  } catch (const std::exception& e) {
    return fail(std::string("scenario file: ") + e.what());
  }
  return id;
}

}  // namespace tolvane::simsql
