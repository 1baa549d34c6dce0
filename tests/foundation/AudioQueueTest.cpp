/*
 * Checks that audio packets are queued per camera and that loud sound raises the indicator and
 * push notifications only as the camera's stored settings allow. Each test runs on a fake clock, a
 * fresh temporary settings store and a recorder of posted messages. SetUp clears all
 * sound-detection state, selects camera 0, drains every camera's queue and reinitialises the
 * per-thread data, so no test sees packets or flags left by another. Tests store the camera first,
 * then queue packets while advancing the clock, then take the pending flag and the queued packets.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/CameraSettings.h"
#include "foundation/SoundDetection.h"
#include "foundation/ThreadData.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/TempSettings.h"

namespace {

// Builds a packet from 16-bit samples; the byte count is the sample count times two, since each
// i16 takes two bytes. The other constructor arguments are the same for every packet in these
// tests.
MediaPacket Samples(std::vector<i16> samples) {
  return MediaPacket(samples.data(), static_cast<u32>(samples.size() * 2), 0, 8000, 1, 16, 1, 12, 0, 0);
}

// With the default sensitivity the tests treat a peak of 30000 as loud and a peak of 100 as quiet.
const MediaPacket kLoud = Samples({0, 30000});
const MediaPacket kQuiet = Samples({0, 100});

class AudioQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSoundDetectionForTesting();
    SetSelectedCamera(0);
    // Taking a camera's packets empties its queue, so queues left by an earlier test start empty
    // here.
    for (int camera = 0; camera < kMaxCameras; ++camera) TakeQueuedPackets(camera);
    InitThreadData();
  }
  void TearDown() override { ResetSoundDetectionForTesting(); }

  // Saves the same record at every index from 0 to index, because Save only replaces or appends,
  // so the camera at index must have all earlier ones stored.
  void StoreCamera(u32 index, bool detectSound, bool pushSound, i32 sensitivity = 16895) {
    CameraSettings settings(-1);
    settings.MotionEventsFolder = m_settings.Folder();
    settings.DetectSound = detectSound;
    settings.SoundSensitivity = sensitivity;
    settings.SendSoundDetectionPushNotifications = pushSound;
    for (u32 i = 0; i <= index; ++i) ASSERT_TRUE(settings.Save(i));
  }

  TempSettings m_settings;
  FakeClock m_clock;
  ScopedClock m_scoped{m_clock};
  ScopedPosts m_posts;
};

TEST_F(AudioQueueTest, SoundNotificationsAreRaisedSixSecondsAfterAStartAndThenEvery61Seconds) {
  StoreCamera(2, true, true);
  std::vector<int> raisedAt;
  for (int second = 0; second <= 130; ++second) {
    ASSERT_TRUE(QueueAudioPacket(2, kLoud));
    // Taking the flag clears it, so each raise is counted once: starting at second 6, then 6 + 61
    // = 67, then 67 + 61 = 128; the next raise would come at 189, past the loop's end.
    if (TakeSoundNotificationPending(2) == 1) raisedAt.push_back(second);
    m_clock.AdvanceMs(1000);
  }
  EXPECT_EQ(raisedAt, (std::vector<int>{6, 67, 128}));

  // Every packet was queued, in order.
  const std::vector<MediaPacket> queued = TakeQueuedPackets(2);
  // Seconds 0 to 130 inclusive make 131 packets, and the last one carries sequence number 130.
  ASSERT_EQ(queued.size(), 131u);
  EXPECT_EQ(queued.back().seq, 130u);
  EXPECT_EQ(queued.back().data.ToHex(), kLoud.data.ToHex());
  EXPECT_TRUE(m_posts->Posts().empty());  // camera 2 is not the selected camera
}

TEST_F(AudioQueueTest, NoNotificationWithoutLoudSoundOrWithTheSwitchesOff) {
  const struct {
    const char* name;
    bool detectSound;
    bool pushSound;
    const MediaPacket& packet;
  } cases[] = {
      {"push notifications off", true, false, kLoud},
      {"sound detection off", false, true, kLoud},
      {"quiet sound", true, true, kQuiet},
  };
  for (const auto& c : cases) {
    StoreCamera(1, c.detectSound, c.pushSound);
    // Resets per-camera state between cases, so loud packets from an earlier case cannot leave a
    // notification pending.
    InitThreadData();
    for (int second = 0; second < 70; ++second) {
      QueueAudioPacket(1, c.packet);
      m_clock.AdvanceMs(1000);
    }
    EXPECT_EQ(TakeSoundNotificationPending(1), 0) << c.name;
    EXPECT_EQ(TakeQueuedPackets(1).size(), 70u) << c.name;
  }
  // Camera indices outside 0 to 15 are refused.
  EXPECT_FALSE(QueueAudioPacket(16, kLoud));
  EXPECT_FALSE(QueueAudioPacket(-1, kLoud));
}

TEST_F(AudioQueueTest, DetectSoundReadsTheCamerasSettings) {
  StoreCamera(0, false, false);
  EXPECT_FALSE(DetectSound(0, kLoud));
  EXPECT_TRUE(m_posts->Posts().empty());

  StoreCamera(0, true, false, 33790 - 200);  // loud from a magnitude of 200
  EXPECT_FALSE(DetectSound(0, Samples({199})));
  EXPECT_TRUE(DetectSound(0, Samples({-200})));
  // Queued sound of the selected camera drives the indicator as well.
  m_clock.AdvanceMs(600);
  QueueAudioPacket(0, kQuiet);
  EXPECT_EQ(m_posts->Posts(), (std::vector<std::string>{"SoundDetected 1", "SoundDetected 0"}));
}

}  // namespace
