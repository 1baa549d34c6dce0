// A clock that moves only when a test says so. Safe to read from any thread.
#pragma once

#include <mutex>

#include "platform/Clock.h"

class FakeClock final : public Clock {
 public:
  explicit FakeClock(long seconds = 1'000'000, long micros = 0);
  timeval Now() override;
  void Set(long seconds, long micros);
  void AdvanceMs(long ms);

 private:
  std::mutex m_lock;
  timeval m_now{};
};

// The seconds of a UTC calendar time (month and day from 1), for clocks set
// to a known date whatever the machine's time zone.
long UtcSeconds(int year, int month, int day, int hour, int minute, int second = 0);

// Installs a clock for the life of a scope and restores the system clock.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { SetClockForTesting(&clock); }
  ~ScopedClock() { SetClockForTesting(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};
