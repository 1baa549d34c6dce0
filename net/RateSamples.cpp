/*
 * Times and stores byte-count samples. The caller passes a period from TakeRateSamplePeriod to
 * CloseRateSample, which trims the history to its limit.
 */
#include "net/RateSamples.h"

#include "foundation/Utilities.h"

i32 TakeRateSamplePeriod(const timeval& now, timeval& last_sample) {
  const i32 ms = ElapsedMs(now, last_sample);
  if (ms < kRateSampleSpacingMs) return 0;
  last_sample = now;
  return ms;
}

void CloseRateSample(std::vector<RateSample>& samples, size_t limit, i32 ms, i32& counted) {
  samples.push_back(RateSample{ms, counted});
  counted = 0;
  while (samples.size() > limit) samples.erase(samples.begin());
}
