/*
 * Checks sound detection on 16-bit PCM packets. A packet is loud when its largest sample magnitude
 * reaches a threshold set by the sensitivity. Only packets of the selected camera switch the
 * posted SoundDetected indicator. The indicator turns on at the first loud packet, and turns off
 * at the first quiet packet of the selected camera that comes more than 500 ms after the last loud
 * packet of any camera. The fixture resets the detector state, selects camera 0, and installs a
 * fake clock and a recording sink.
 */
#include "foundation/SoundDetection.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "foundation/ThreadData.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordingPosts.h"

namespace {

// Host-order 16-bit samples.
MediaPacket Samples(std::vector<i16> samples) {
  return MediaPacket(samples.data(), static_cast<u32>(samples.size() * 2), 0, 8000, 1, 16, 1, 12, 0, 0);
}

const MediaPacket kLoud = Samples({0, 30000, -5});
const MediaPacket kQuiet = Samples({0, 100, -100});
constexpr i32 kSensitivity = 16895;  // loud from a magnitude of 16895

class SoundDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSoundDetectionForTesting();
    SetSelectedCamera(0);
  }
  void TearDown() override { ResetSoundDetectionForTesting(); }

  bool Detect(int camera, const MediaPacket& packet) {
    return DetectSoundWithSettings(camera, packet, true, kSensitivity);
  }

  FakeClock m_clock;
  ScopedClock m_scoped{m_clock};
  ScopedPosts m_posts;
};

TEST_F(SoundDetectionTest, LoudWhenThePeakReachesTheThreshold) {
  // The cases fit a threshold of 33790 minus the sensitivity: 16895 gives 16895, 1022 gives 32768,
  // 1021 gives 32769, and 33790 gives 0, which an empty packet's peak of 0 reaches.
  const struct {
    const char* name;
    MediaPacket packet;
    i32 sensitivity;
    bool loud;
  } cases[] = {
      {"just below", Samples({16894, -16894}), kSensitivity, false},
      {"at the threshold", Samples({0, 16895}), kSensitivity, true},
      {"negative peak", Samples({-16895}), kSensitivity, true},
      {"-32768 counts as 32768", Samples({-32768}), 1022, true},
      {"32767 short of 32768", Samples({32767}), 1022, false},
      {"threshold above any sample", Samples({-32768, 32767}), 1021, false},
      {"empty packet has peak 0", MediaPacket(), 33790, true},
      {"empty packet, threshold 1", MediaPacket(), 33789, false},
      {"lowest sensitivity never loud", Samples({-32768}), INT_MIN, false},
      {"highest sensitivity always loud", MediaPacket(), INT_MAX, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectSoundWithSettings(3, c.packet, true, c.sensitivity), c.loud) << c.name;
    // With detection off, the result is false whatever the samples are.
    EXPECT_FALSE(DetectSoundWithSettings(3, c.packet, false, c.sensitivity)) << c.name;
  }

  // A last odd byte is not a whole sample and is left out (threshold 128).
  const u8 odd[3] = {0x00, 0x00, 0x80};
  EXPECT_FALSE(DetectSoundWithSettings(3, MediaPacket(odd, 3, 0, 8000, 1, 16, 1, 12, 0, 0), true, 33662));
  EXPECT_TRUE(DetectSoundWithSettings(3, Samples({0, 128}), true, 33662));
  EXPECT_TRUE(m_posts->Posts().empty());  // camera 3 is not selected
}

TEST_F(SoundDetectionTest, IndicatorOfTheSelectedCamera) {
  EXPECT_TRUE(Detect(0, kLoud));
  EXPECT_TRUE(Detect(0, kLoud));  // already on: no second post
  EXPECT_EQ(m_posts->Take(), (std::vector<std::string>{"SoundDetected 1"}));

  // Loud packets arrive at 0 and, on camera 5, at 400. A quiet packet on camera 0 at 900 is only
  // 500 ms after the last loud one, so the release waits until 901.
  m_clock.AdvanceMs(400);
  EXPECT_TRUE(Detect(5, kLoud));  // another camera's sound delays the release
  m_clock.AdvanceMs(500);
  EXPECT_FALSE(Detect(0, kQuiet));  // 500 ms after the last loud packet
  EXPECT_TRUE(m_posts->Posts().empty());
  m_clock.AdvanceMs(1);
  EXPECT_FALSE(Detect(5, kQuiet));  // only the selected camera's packets release it
  EXPECT_TRUE(m_posts->Posts().empty());
  EXPECT_FALSE(Detect(0, kQuiet));  // 501 ms
  EXPECT_EQ(m_posts->Take(), (std::vector<std::string>{"SoundDetected 0"}));
  EXPECT_FALSE(Detect(0, kQuiet));
  EXPECT_TRUE(m_posts->Posts().empty());

  // Sound of a camera that is not selected shows nothing.
  EXPECT_TRUE(Detect(5, kLoud));
  EXPECT_TRUE(m_posts->Posts().empty());
}

TEST_F(SoundDetectionTest, SwitchingDetectionOffLeavesTheIndicatorAsItIs) {
  EXPECT_TRUE(Detect(0, kLoud));
  m_posts->Take();
  m_clock.AdvanceMs(2000);
  // Detection off neither releases the indicator nor counts as a quiet packet; the next enabled
  // quiet packet, 2000 ms on, does release it.
  EXPECT_FALSE(DetectSoundWithSettings(0, kQuiet, false, kSensitivity));
  EXPECT_TRUE(m_posts->Posts().empty());
  EXPECT_FALSE(Detect(0, kQuiet));
  EXPECT_EQ(m_posts->Take(), (std::vector<std::string>{"SoundDetected 0"}));
}

}  // namespace
