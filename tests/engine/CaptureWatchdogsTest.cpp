// The watchdogs of a capture run on a fake clock: each source's own silence
// fires its watchdog with the run it was armed for, and a stopped or
// unarmed watchdog is not brought back by a late frame.
#include <gtest/gtest.h>

#include <string>

#include "engine/CaptureWatchdogs.h"
#include "tests/support/FakeClock.h"

namespace {

TEST(CaptureWatchdogsTest, EachSourcePushesItsOwnWatchdogAndAFiringNamesItsRun) {
  FakeClock clock;
  ScopedClock installed(clock);
  TimerQueue timers;
  std::string fired;
  CaptureWatchdogs watchdogs(timers, [&fired](u64 run) -> std::function<void()> {
    return [&fired, run] { fired += std::to_string(run) + ";"; };
  });

  // Without sound only the video watchdog is armed, and pushing the sound
  // one arms nothing.
  watchdogs.Start(false, 4);
  EXPECT_TRUE(watchdogs.HasVideo());
  EXPECT_FALSE(watchdogs.HasAudio());
  watchdogs.Restart(true);
  EXPECT_EQ(timers.Count(), 1u);

  // A new arming replaces the old; a frame at 20 s moves only the video one.
  watchdogs.Start(true, 5);
  EXPECT_EQ(timers.Count(), 2u);
  clock.AdvanceMs(20000);
  watchdogs.Restart(false);
  clock.AdvanceMs(10000);
  EXPECT_EQ(timers.RunDue(), 1);
  EXPECT_EQ(fired, "5;");
  clock.AdvanceMs(20000);
  EXPECT_EQ(timers.RunDue(), 1);
  EXPECT_EQ(fired, "5;5;");

  // Once stopped, nothing fires and a late buffer arms nothing again.
  watchdogs.Stop();
  watchdogs.Restart(false);
  watchdogs.Restart(true);
  EXPECT_FALSE(watchdogs.HasVideo());
  EXPECT_FALSE(watchdogs.HasAudio());
  EXPECT_EQ(timers.Count(), 0u);
  clock.AdvanceMs(60000);
  EXPECT_EQ(timers.RunDue(), 0);
  EXPECT_EQ(fired, "5;5;");
}

}  // namespace
