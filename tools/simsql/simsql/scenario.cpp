/*
 * Turns a seed, a start time and a clock into the figures a simulated instance reports, and reads
 * the JSON that sets them up. A State is a snapshot: its methods recompute each figure from the
 * identity, `start` and `now`, keeping nothing between calls, so equal snapshots give equal
 * answers. Scenario owns the live identity, start and clock offset behind one mutex and hands out
 * copies. The JSON functions fill an Identity, which a Scenario is then built from.
 */
#include "simsql/scenario.h"

#include "simsql/activity.h"
#include "simsql/load.h"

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

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Fixed arithmetic rather than std::hash, whose values may differ between libraries: the result
// picks a wait type's rate and channel, which must repeat for a seed.
uint64_t hashText(std::string_view s) {
  uint64_t h = 1469598103934665603ULL;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// 0..1 from a seed and a key.
double unit(uint64_t seed, uint64_t key) {
  // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53, so the
  // result can reach 0 but never 1.
  return static_cast<double>(mix(seed * 0x9e3779b97f4a7c15ULL + key) >> 11) / 9007199254740992.0;
}

// Load channels (simsql/load.h): one per rate, eight shared by the wait types.
constexpr uint64_t kBatchChannel = 1;
constexpr uint64_t kReadChannel = 2;
constexpr uint64_t kReadStallChannel = 3;
constexpr uint64_t kWriteChannel = 4;
constexpr uint64_t kWriteStallChannel = 5;
constexpr uint64_t kCpuChannel = 6;
// The wait types take channels 16 to 23, clear of the single-rate channels above; sharing one
// would make two rates move in step.
constexpr uint64_t kWaitChannels = 16;
constexpr int kWaitChannelCount = 8;

Load loadOf(const State& s, uint64_t channel) {
  return Load{s.id.seed, channel, s.id.utcOffsetMinutes, s.id.lively};
}

// A counter at `ratePerSecond` on average, grown since the instance started.
int64_t grown(const State& s, double ratePerSecond, uint64_t channel) {
  // Computed from the start each time, so the fraction cut off here never accumulates from one
  // reading to the next.
  return static_cast<int64_t>(ratePerSecond * loadOf(s, channel).seconds(s.start, s.now));
}

}  // namespace

int64_t State::uptimeSeconds() const {
  return std::max<int64_t>(0, now.sub(start).count() / 1'000'000'000);
}

int64_t State::msTicks() const {
  return kBootLeadMs + std::max<int64_t>(0, now.sub(start).count() / 1'000'000);
}

int64_t State::batchRequests() const {
  return grown(*this, 40 + 400 * unit(id.seed, 1), kBatchChannel);
}

// Rates pinned by the scenario win over the seeded ones and ignore the load, even on a lively
// instance. Operations and their bytes share a channel, which keeps the mean transfer size steady,
// while stalls have their own, so latency varies.
FileIo State::fileIo() const {
  const bool pinned = id.activity && id.activity->fileStats;
  const FileStatsRates r = pinned ? *id.activity->fileStats : defaultFileStatsRates(id.seed);
  // msTicks() counts from machine boot; without the lead taken off, the counters would start ten
  // minutes ahead.
  const int64_t ms = msTicks() - kBootLeadMs;
  auto at = [&](int64_t perSecond, uint64_t channel) {
    // Multiplies before dividing to keep part seconds: 600 reads per second over 1500 ms gives
    // 900.
    if (pinned || !id.lively) return perSecond * ms / 1000;  // exact and constant
    return grown(*this, static_cast<double>(perSecond), channel);
  };
  return FileIo{at(r.reads, kReadChannel),
                at(r.readBytes, kReadChannel),
                at(r.readStallMs, kReadStallChannel),
                at(r.writes, kWriteChannel),
                at(r.writeBytes, kWriteChannel),
                at(r.writeStallMs, kWriteStallChannel)};
}

// Climbs a second per second up to a seeded ceiling of 1800 to 21799, with a slow swing of up to
// 120 either way. The floor of 1 matters right after a start.
int64_t State::pageLifeExpectancy() const {
  int64_t ceiling = 1800 + static_cast<int64_t>(20000 * unit(id.seed, 7));
  int64_t up = uptimeSeconds();
  int64_t wobble = static_cast<int64_t>(120 * std::sin(static_cast<double>(up) / 900.0));
  return std::max<int64_t>(1, std::min(up, ceiling) + wobble);
}

int64_t State::sqlMemoryKB() const {
  int64_t cap = std::min(id.maxServerMemoryMB * 1024, id.physicalMemoryKB * 9 / 10);
  int64_t base = std::min<int64_t>(cap, 262144);
  // Grows 2 MB a second from 256 MB to the cap. With the default identity the cap is 29360128 KB,
  // reached after 14208 seconds.
  return std::min(cap, base + uptimeSeconds() * 2048);
}

std::vector<CpuRecord> State::cpuRecords(int max) const {
  // A record each minute after start; the ring buffer keeps 256.
  int64_t upMs = std::max<int64_t>(0, now.sub(start).count() / 1'000'000);
  int64_t newest = upMs / kMinuteMs;
  // With 5 minutes up and `max` 3, records 3, 4 and 5 are returned; in the first minute there are
  // none.
  int64_t count = std::min<int64_t>({newest, 256, max});
  std::vector<CpuRecord> out;
  out.reserve(count);
  // Record k covers the minute before it: a seeded level times the load.
  const Load load = loadOf(*this, kCpuChannel);
  const double level = 5 + 30 * unit(id.seed, 9);
  for (int64_t k = newest - count + 1; k <= newest; ++k) {
    const Time at = start.add(std::chrono::minutes(k));
    int sql =
        static_cast<int>(std::lround(level * load.mean(at.add(-std::chrono::minutes(1)), at)));
    // Keyed by the record's own number, so a record reads the same in every later snapshot; a
    // constant key when not lively keeps the figure flat.
    int other = static_cast<int>(1 + 12 * unit(id.seed, 50000 + (id.lively ? k : 0)));
    sql = std::clamp(sql, 0, 100);
    int idle = std::clamp(100 - sql - other, 0, 100);
    out.push_back(CpuRecord{kBootLeadMs + k * kMinuteMs, at, sql, idle});
  }
  return out;
}

std::vector<std::pair<std::string_view, int64_t>> State::waits() const {
  const auto& names = waitTypeNames();
  // Integrated once per channel, not per wait type, since the integral walks every burst slot
  // since the start.
  double loadSeconds[kWaitChannelCount];
  for (int c = 0; c < kWaitChannelCount; ++c)
    loadSeconds[c] = loadOf(*this, kWaitChannels + c).seconds(start, now);
  std::vector<std::pair<std::string_view, int64_t>> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    uint64_t key = hashText(name);
    double u = unit(id.seed, key);
    // About one in six wait types never waits; a few wait a lot.
    double rate = u < 0.17 ? 0.0 : std::pow(10.0, 4.0 * unit(id.seed, key + 1)) / 10.0;
    out.emplace_back(name, static_cast<int64_t>(rate * loadSeconds[key % kWaitChannelCount]));
  }
  return out;
}

// `start_` reads `id_`, not the moved-from parameter, which relies on `id_` being declared first
// in the class.
Scenario::Scenario(Identity id)
    : id_(std::move(id)), start_(Time::now().add(-std::chrono::seconds(id_.uptimeSeconds))) {
  // Fixed here, so a later rename() leaves the physical name alone.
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

void Scenario::restart() {
  std::lock_guard lock(mu_);
  // Includes the offset because state() does; otherwise uptime after a restart would begin at the
  // time already advanced.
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

// Snapshots already taken keep the old activity alive through their own pointer. Null returns to
// generated figures.
void Scenario::setActivity(std::shared_ptr<const ActivityScenario> activity) {
  std::lock_guard lock(mu_);
  id_.activity = std::move(activity);
}

Time Scenario::now() const {
  std::lock_guard lock(mu_);
  return Time::now().add(offset_);
}

// Keys are written straight into the outputs, so a failure partway, such as a value of the wrong
// type, leaves the earlier ones applied.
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
    get("lively", id.lively);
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
