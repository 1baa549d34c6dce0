#include "foundation/Rngs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/GlobalSettings.h"
#include "tests/support/FakeClock.h"

namespace {

// The generator is process-wide; each test holds the lock that scrambling
// runs hold, as every user of it must.
class RngsTest : public testing::Test {
 protected:
  std::lock_guard<std::mutex> m_hold{ScramblingLock()};
};

TEST_F(RngsTest, KnownValuesOfTheGenerator) {
  SelectStream(0);
  PutSeed(1);
  for (int i = 0; i < 10000; ++i) Random();
  i32 seed = 0;
  GetSeed(&seed);
  EXPECT_EQ(seed, 399268537);

  SelectStream(1);
  PlantSeeds(1);
  GetSeed(&seed);
  EXPECT_EQ(seed, 22925);
  // Planting leaves the selected stream current and stream 0 at the seed.
  SelectStream(0);
  GetSeed(&seed);
  EXPECT_EQ(seed, 1);
  // Streams wrap at 256.
  SelectStream(257);
  GetSeed(&seed);
  EXPECT_EQ(seed, 22925);
  SelectStream(0);
}

TEST_F(RngsTest, DrawsLieStrictlyBetweenZeroAndOne) {
  SelectStream(0);
  // Seeds next to both ends of the range.
  for (const i32 start : {1, 2147483646, 44488, 123456789}) {
    PutSeed(start);
    for (int i = 0; i < 2000; ++i) {
      const double value = Random();
      ASSERT_GT(value, 0.0);
      ASSERT_LT(value, 1.0);
    }
  }
}

TEST_F(RngsTest, PositiveSeedsAreKeptNegativeOnesComeFromTheClock) {
  SelectStream(0);
  i32 seed = 0;
  PutSeed(2147483646);
  GetSeed(&seed);
  EXPECT_EQ(seed, 2147483646);

  FakeClock clock(1'700'000'000, 5);
  ScopedClock use(clock);
  PutSeed(-1);
  GetSeed(&seed);
  EXPECT_EQ(seed, 1'700'000'000);
}

// The self-test takes the scrambling lock itself.
TEST(RngsSelfTest, PrintsItsVerdict) {
  testing::internal::CaptureStdout();
  TestRandom();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n The implementation of rngs is correct.\n");
  std::lock_guard<std::mutex> hold(ScramblingLock());
  SelectStream(0);
}

TEST(AskForSeedTest, AsksUntilANumberInRange) {
  const std::string prompt = "\nEnter a positive integer seed (9 digits or less) >> ";
  const std::string retry = "\nInput out of range ... try again" + prompt;
  struct Case {
    const char* input;
    i32 seed;
    int retries;
  };
  const Case cases[] = {
      {"42\n", 42, 0},
      {"0\n-5\n2147483647\n7\n", 7, 3},
      {"abc\n\n99 bottles\n", 99, 2},
      {"", 0, 0},          // input ends: no seed
      {"x\n", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    std::string input = c.input;
    // fmemopen refuses an empty buffer; /dev/null is the empty input.
    std::FILE* in = input.empty() ? std::fopen("/dev/null", "r")
                                  : fmemopen(input.data(), input.size(), "r");
    char* said = nullptr;
    size_t said_size = 0;
    std::FILE* out = open_memstream(&said, &said_size);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(AskForSeed(in, out), c.seed);
    std::fclose(in);
    std::fclose(out);
    std::string expected = prompt;
    for (int i = 0; i < c.retries; ++i) expected += retry;
    EXPECT_EQ(std::string(said, said_size), expected);
    std::free(said);
  }
}

}  // namespace
