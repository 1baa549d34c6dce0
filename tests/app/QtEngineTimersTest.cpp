// The engine's timers served by the Qt event loop: a timer scheduled from
// any thread arms the loop's wake-up, fires when the clock says so, and a
// cancelled one never fires.
#include <gtest/gtest.h>

#include <thread>

#include "app/QtEngineTimers.h"
#include "tests/app/AppFixture.h"
#include "tests/support/FakeClock.h"

namespace {

TEST(QtEngineTimers, ScheduledFromAnyThreadFiresWhenDueAndNotAfterCancel) {
  FakeClock clock;
  ScopedClock scoped(clock);
  QtEngineTimers timers;
  int once = 0, repeating = 0;

  std::thread worker([&] { timers.Schedule(5000, false, [&] { ++once; }); });
  worker.join();
  EXPECT_FALSE(timers.ArmedWaitMs().has_value());  // the loop has not looked yet
  ProcessQtEvents();
  EXPECT_EQ(timers.ArmedWaitMs(), 5000);

  clock.AdvanceMs(4999);
  timers.Serve();
  EXPECT_EQ(once, 0);
  EXPECT_EQ(timers.ArmedWaitMs(), 1);
  clock.AdvanceMs(1);
  timers.Serve();
  EXPECT_EQ(once, 1);
  EXPECT_FALSE(timers.ArmedWaitMs().has_value());

  const auto id = timers.Schedule(1000, true, [&] { ++repeating; });
  ProcessQtEvents();
  EXPECT_EQ(timers.ArmedWaitMs(), 1000);
  clock.AdvanceMs(1000);
  timers.Serve();
  EXPECT_EQ(repeating, 1);
  EXPECT_EQ(timers.ArmedWaitMs(), 1000);
  timers.Cancel(id);
  clock.AdvanceMs(1000);
  timers.Serve();
  EXPECT_EQ(repeating, 1);
  EXPECT_FALSE(timers.ArmedWaitMs().has_value());
  EXPECT_EQ(once, 1);
}

}  // namespace
