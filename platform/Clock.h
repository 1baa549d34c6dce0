// The clocks behind every time-out and every time shown. Code asks
// CurrentClock() for the time; tests install a fake so that timers fire
// exactly when told.
//
// Now() only moves forward: every interval, time-out and pacing is measured
// on it, so that setting the time of day back or forward (a correction of a
// clock that ran ahead, another system on the same machine) stops or hurries
// no timer. WallNow() is the time of day, for what people read: event folder
// and frame names, the schedule, times sent to viewers.
#pragma once

#include <sys/time.h>

#include <ctime>

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds and microseconds on a clock that never steps. Its origin means
  // nothing, except that it lies far from zero, so that a zero time still
  // reads as "long ago".
  virtual timeval Now() = 0;
  // The time of day, seconds and microseconds since the epoch. A clock with
  // only one timeline (a simple fake) gives the same as Now().
  virtual timeval WallNow() { return Now(); }
};

// The process clock: the system's clocks unless a test installed another.
Clock& CurrentClock();
// Installs a clock for the whole process (null restores the system clock).
// The clock must outlive every use; tests install it before starting threads.
void SetClockForTesting(Clock* clock);

// Shorthand for CurrentClock().Now(): for intervals and time-outs.
timeval Now();
// Shorthand for CurrentClock().WallNow(): for the time of day.
timeval WallNow();
