// The time and randomness of the fuzz targets: a clock that stands still at
// 1,000,000 s until the target moves it, and random bytes of a fixed
// sequence, so that whatever an input does reproduces exactly.
#pragma once

#include <sys/time.h>

#include <cstddef>

#include "platform/Clock.h"
#include "platform/RandomSource.h"

class StepClock final : public Clock {
 public:
  timeval Now() override { return now; }
  void AdvanceMs(long ms) {
    const long long micros = now.tv_usec + ms * 1000LL;
    now.tv_sec += static_cast<time_t>(micros / 1000000);
    now.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  }
  timeval now{1000000, 0};
};

// Byte k of the sequence is (first + k) * multiplier + offset, cut to 8 bits;
// a multiplier of 0 gives offset in every byte.
class SequenceRandom final : public RandomSource {
 public:
  SequenceRandom(unsigned multiplier, unsigned offset, unsigned first = 0)
      : m_multiplier(multiplier), m_offset(offset), m_next(first) {}
  void Fill(void* out, size_t length) override {
    auto* bytes = static_cast<unsigned char*>(out);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(m_next++ * m_multiplier + m_offset);
  }

 private:
  const unsigned m_multiplier;
  const unsigned m_offset;
  unsigned m_next;
};
