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

// Installs a clock for the life of a scope and restores the system clock.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock) { SetClockForTesting(&clock); }
  ~ScopedClock() { SetClockForTesting(nullptr); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};
