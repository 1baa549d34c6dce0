#include <gtest/gtest.h>

#include <set>

#include "foundation/Utilities.h"
#include "platform/Clock.h"
#include "platform/RandomSource.h"
#include "tests/support/FakeClock.h"
#include "tests/support/SeededRandom.h"

namespace {

TEST(ClockTest, FakeClockIsInstalledAndRemoved) {
  FakeClock fake(100, 500000);
  {
    ScopedClock installed(fake);
    const timeval start = Now();
    EXPECT_EQ(start.tv_sec, 100);
    fake.AdvanceMs(750);
    EXPECT_EQ(ElapsedMs(Now(), start), 750);
    fake.AdvanceMs(-1500);
    EXPECT_EQ(ElapsedMs(Now(), start), -750);
    EXPECT_GE(Now().tv_usec, 0);

    // The time of day moves with the clock and can be stepped alone.
    EXPECT_EQ(ElapsedMs(WallNow(), Now()), 0);
    fake.StepWallMs(-3'600'000);
    EXPECT_EQ(ElapsedMs(WallNow(), Now()), -3'600'000);
    EXPECT_EQ(ElapsedMs(Now(), start), -750);
    fake.AdvanceMs(1000);
    EXPECT_EQ(ElapsedMs(WallNow(), start), 250 - 3'600'000);
  }
  // The system's clocks again: the time of day, and a steady clock apart
  // from it, far from zero so that a zero time reads as long ago.
  const timeval wall = WallNow();
  EXPECT_GT(wall.tv_sec, 1'600'000'000);
  const timeval steady = Now();
  EXPECT_GT(steady.tv_sec, 100'000'000);
  const i32 apart = ElapsedMs(wall, steady);
  EXPECT_TRUE(apart > 86'400'000 || apart < -86'400'000) << "intervals are not measured on the time of day";
  EXPECT_GE(ElapsedMs(Now(), steady), 0);
}

TEST(RandomTest, SeededSourceRepeatsAndSystemSourceVaries) {
  SeededRandom a(42), b(42);
  u8 x[37], y[37];
  a.Fill(x, sizeof(x));
  b.Fill(y, sizeof(y));
  EXPECT_EQ(ToHexString(x, 37), ToHexString(y, 37));

  std::set<uint32_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(CurrentRandom().NextU32());
  EXPECT_GT(seen.size(), 8u);

  {
    ScopedRandom installed(a);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(CurrentRandom().Uniform(7), 7u);
    EXPECT_EQ(CurrentRandom().Uniform(0), 0u);
  }
}

}  // namespace
