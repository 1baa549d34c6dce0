// The engine's timer queue on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/EngineTimers.h"
#include "tests/support/FakeClock.h"

namespace {

TEST(TimerQueueTest, OneShotAndRepeatingTimersFireWhenDueAndInOrder) {
  FakeClock clock;
  ScopedClock installed(clock);
  TimerQueue timers;
  std::string fired;
  timers.Schedule(10000, false, [&] { fired += "resume;"; });
  timers.Schedule(30000, true, [&] { fired += "watchdog;"; });
  EXPECT_EQ(timers.MsUntilNextDue(), 10000);

  clock.AdvanceMs(9999);
  EXPECT_EQ(timers.RunDue(), 0);
  clock.AdvanceMs(1);
  EXPECT_EQ(timers.RunDue(), 1);
  EXPECT_EQ(fired, "resume;");
  EXPECT_EQ(timers.Count(), 1u);  // the one-shot is gone

  // A loop that comes late fires a repeating timer once, not once per missed
  // interval, and it is due again one interval later.
  clock.AdvanceMs(75000);
  EXPECT_EQ(timers.RunDue(), 1);
  EXPECT_EQ(timers.MsUntilNextDue(), 30000);
  clock.AdvanceMs(30000);
  EXPECT_EQ(timers.RunDue(), 1);
  EXPECT_EQ(fired, "resume;watchdog;watchdog;");

  // Earliest first, whatever the order of scheduling.
  fired.clear();
  TimerQueue ordered;
  ordered.Schedule(300, false, [&] { fired += "c"; });
  ordered.Schedule(100, false, [&] { fired += "a"; });
  ordered.Schedule(200, false, [&] { fired += "b"; });
  clock.AdvanceMs(1000);
  EXPECT_EQ(ordered.RunDue(), 3);
  EXPECT_EQ(fired, "abc");
  EXPECT_EQ(ordered.MsUntilNextDue(), std::nullopt);
}

TEST(TimerQueueTest, CancelledTimersNeverFireEvenWhenCancelledByAnotherFiringTimer) {
  FakeClock clock;
  ScopedClock installed(clock);
  TimerQueue timers;
  int late_fired = 0, repeats = 0;
  const auto late = timers.Schedule(200, false, [&] { ++late_fired; });
  // Both are due in the same call; the first cancels the second.
  timers.Schedule(100, false, [&] { timers.Cancel(late); });
  // A repeating timer that cancels itself fires once.
  EngineTimers::TimerId self = 0;
  self = timers.Schedule(50, true, [&] {
    ++repeats;
    timers.Cancel(self);
  });
  clock.AdvanceMs(500);
  timers.RunDue();
  clock.AdvanceMs(500);
  timers.RunDue();
  EXPECT_EQ(late_fired, 0);
  EXPECT_EQ(repeats, 1);
  EXPECT_EQ(timers.Count(), 0u);
  timers.Cancel(late);  // cancelling twice, or an ID never used, is harmless
  timers.Cancel(0);
  timers.Cancel(9999);

  // A timer scheduled by a firing timer waits its own interval.
  int chained = 0;
  timers.Schedule(10, false, [&] { timers.Schedule(10, false, [&] { ++chained; }); });
  clock.AdvanceMs(10);
  EXPECT_EQ(timers.RunDue(), 1);
  EXPECT_EQ(chained, 0);
  clock.AdvanceMs(10);
  EXPECT_EQ(timers.RunDue(), 1);
  EXPECT_EQ(chained, 1);
}

}  // namespace
