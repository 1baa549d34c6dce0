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
  }
  EXPECT_GT(Now().tv_sec, 1'600'000'000);  // the system clock again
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
