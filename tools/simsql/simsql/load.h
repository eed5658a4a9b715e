#pragma once
// How busy a simulated instance is at a given moment: a load of 1 on average,
// made of a daily curve on the instance's local clock (quietest before dawn,
// busiest around midday, a plateau in the evening), noise from minute to minute, and now and then a
// burst of a few minutes (a heavy report, an index rebuild). Everything is
// drawn from the seed, so one seed always gives the same days.
//
// Every rate of the model (batches, file I/O, waits, CPU) is a mean rate times
// the load of its own channel: the channels share the daily shape and the
// instance's bursts, each with its own peak hour, noise and burst strength.
// A counter growing at such a rate is the mean rate times `seconds(start,
// now)`, the load integrated exactly, so two readings of any counter differ
// by exactly what the model ran in between.
//
// A plain value; the functions are pure.

#include <cstdint>

#include "util/time.h"

namespace tolvane::simsql {

struct Load {
  uint64_t seed = 1;
  uint64_t channel = 0;  // any number; each gives other noise and another peak hour
  int utcOffsetMinutes = 0;
  bool lively = true;  // false: the load is 1 at all times

  // The load integrated over [from, to], in seconds of mean load: to - from
  // when not lively. Never less for a later `to`; positive for to > from.
  double seconds(Time from, Time to) const;
  // The mean load over [from, to] (to > from).
  double mean(Time from, Time to) const;
};

}  // namespace tolvane::simsql
