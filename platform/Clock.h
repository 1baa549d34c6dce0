// The time of day behind every time-out. Code asks CurrentClock() for the
// time; tests install a fake so that timers fire exactly when told.
#pragma once

#include <sys/time.h>

#include <ctime>

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time of day, seconds and microseconds.
  virtual timeval Now() = 0;
};

// The process clock: the system's time of day unless a test installed another.
Clock& CurrentClock();
// Installs a clock for the whole process (null restores the system clock).
// The clock must outlive every use; tests install it before starting threads.
void SetClockForTesting(Clock* clock);

// Shorthand for CurrentClock().Now().
timeval Now();
