// RateSamples: the short histories of bytes moved that the datagram and
// stream sockets keep, one sample each way for every 100 ms or more, so that
// their owners can tell the rate a link runs at. Each socket keeps its own
// number of samples and works out its rate from them in its own way.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <vector>

#include "foundation/Types.h"

struct RateSample {
  i32 ms = 0;
  i32 bytes = 0;
};

// A sample is taken once at least this many milliseconds have passed since
// the last one.
constexpr i32 kRateSampleSpacingMs = 100;

// When a sample is due at now: the milliseconds since last_sample, which
// moves to now. 0 while none is due.
i32 TakeRateSamplePeriod(const timeval& now, timeval& last_sample);

// Closes one sample: the bytes counted over ms join samples and the count
// starts again at 0. The oldest samples go while more than limit are kept.
void CloseRateSample(std::vector<RateSample>& samples, size_t limit, i32 ms, i32& counted);
