#include "simsql/load.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tolvane::simsql {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kMinuteNs = 60 * kSecondNs;
constexpr int64_t kDayNs = 86400 * kSecondNs;
constexpr double kDay = 86400;

// The daily curve: 1 + kDaily * cos(one wave a day, at the peak hour) +
// kShoulder * cos(two waves a day, three hours earlier), which with the peak
// at 14:00 is lowest near 04:00 (0.44), highest near 12:00 (1.56) and flat
// around 1 in the evening.
constexpr double kDaily = 0.45;
constexpr double kShoulder = 0.2;
// Minute noise: the load of minute k moves by kNoise * (v(k) - v(k-1)), v
// drawn in [0, 1), so the load never drops below 0.44 - 0.25.
constexpr double kNoise = 0.25;
// Bursts: in each three-hour slot, with this chance, 5 to 20 minutes at 1 to
// 4 extra (times the channel's strength, 0.5 to 1.5).
constexpr int64_t kSlotNs = 3 * 3600 * kSecondNs;
constexpr double kBurstChance = 0.3;

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// 0..1 from the seed, a stream and an index.
double unit(uint64_t seed, uint64_t stream, int64_t index) {
  uint64_t h = mix(mix(seed * 0x9e3779b97f4a7c15ULL + stream) + static_cast<uint64_t>(index));
  return static_cast<double>(h >> 11) / 9007199254740992.0;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Streams of the seed; a channel's own streams are offset by its number.
constexpr uint64_t kBurstStream = 0xB0;
constexpr uint64_t kChannelStream = 0x1000;

struct Burst {
  int64_t beginNs = 0, endNs = 0;  // local clock
  double height = 0;
};

// The burst of a three-hour slot, if any (height 0: none).
Burst burstOf(uint64_t seed, int64_t slot) {
  Burst b;
  if (unit(seed, kBurstStream, slot) >= kBurstChance) return b;
  const int64_t minutes = static_cast<int64_t>(160 * unit(seed, kBurstStream + 1, slot));
  b.beginNs = slot * kSlotNs + minutes * kMinuteNs;
  b.endNs =
      b.beginNs + (5 + static_cast<int64_t>(16 * unit(seed, kBurstStream + 2, slot))) * kMinuteNs;
  b.height = 1 + 3 * unit(seed, kBurstStream + 3, slot);
  return b;
}

}  // namespace

double Load::seconds(Time from, Time to) const {
  if (!to.after(from)) return 0;
  if (!lively) return static_cast<double>(to.sub(from).count()) / 1e9;
  const int64_t offsetNs = int64_t{utcOffsetMinutes} * kMinuteNs;
  const int64_t a = from.unixNanos() + offsetNs, b = to.unixNanos() + offsetNs;
  // Seconds are counted from the local midnight before `from`, which keeps
  // the figures exact in doubles.
  const int64_t origin = floorDiv(a, kDayNs) * kDayNs;
  auto sec = [&](int64_t ns) { return static_cast<double>(ns - origin) / 1e9; };
  const uint64_t stream = kChannelStream + channel * 0x100;

  // The daily curve, integrated in closed form.
  const double peak = (14 + 4 * (unit(seed, stream, 0) - 0.5)) * 3600;
  const double w = 2 * std::numbers::pi / kDay;
  auto daily = [&](double x) {
    return x + kDaily / w * std::sin(w * (x - peak)) +
           kShoulder / (2 * w) * std::sin(2 * w * (x - peak + 3 * 3600));
  };
  // The noise: its integral up to a moment is the blend of the two values
  // around it (the noise's running total stays small).
  auto noise = [&](int64_t ns) {
    const int64_t k = floorDiv(ns, kMinuteNs);
    const double s = static_cast<double>(ns - k * kMinuteNs) / 1e9;
    return kNoise * ((60 - s) * unit(seed, stream + 1, k - 1) + s * unit(seed, stream + 1, k));
  };
  double bursts = 0;
  for (int64_t slot = floorDiv(a, kSlotNs); slot <= floorDiv(b, kSlotNs); ++slot) {
    const Burst burst = burstOf(seed, slot);
    const int64_t lo = std::max(a, burst.beginNs), hi = std::min(b, burst.endNs);
    if (burst.height > 0 && hi > lo) bursts += burst.height * static_cast<double>(hi - lo) / 1e9;
  }
  const double strength = 0.5 + unit(seed, stream, 2);
  const double total = daily(sec(b)) - daily(sec(a)) + noise(b) - noise(a) + strength * bursts;
  return std::max(0.0, total);
}

double Load::mean(Time from, Time to) const {
  const double span = static_cast<double>(to.sub(from).count()) / 1e9;
  return span > 0 ? seconds(from, to) / span : 1;
}

}  // namespace tolvane::simsql
