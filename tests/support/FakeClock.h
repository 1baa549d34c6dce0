// A clock that moves only when a test says so. Safe to read from any thread.
// Set and AdvanceMs move both timelines together; StepWallMs moves only the
// time of day, as when the system's clock is set back or forward.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/Clock.h"

class FakeClock final : public Clock {
 public:
  explicit FakeClock(long seconds = 1'000'000, long micros = 0);
  timeval Now() override;
  timeval WallNow() override;
  void Set(long seconds, long micros);
  void AdvanceMs(long ms);
  void StepWallMs(long ms);

 private:
  std::mutex m_lock;
  timeval m_now{};
  long long m_wall_offset_ms = 0;  // time of day minus Now()
};

// Steps clock's time of day by wall_step_ms, then runs step() every tick_ms
// of the steady clock for run_ms and returns the times (ms from the start,
// once for each thing step() reports done) of what a timer user did; the
// time of day is stepped back again at the end. Runs with different steps
// must give the same times.
std::vector<long> TimesDone(FakeClock& clock, long wall_step_ms, long run_ms, long tick_ms,
                            const std::function<int()>& step);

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
