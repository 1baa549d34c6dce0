// The engine's timers when the time of day is set back or forward (a
// correction of a clock that ran ahead, another system on the same
// machine): timers, the pacing of motion and sound notifications and the
// gap that ends a motion event run on the steady clock; motion event names
// and the time a viewer is told follow the time of day.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EngineTimers.h"
#include "foundation/SoundDetection.h"
#include "platform/ImageOps.h"
#include "tests/engine/ViewerLinkFixture.h"

namespace {

constexpr long kHourMs = 3600L * 1000;
// Each run with a step is compared with the run without one.
constexpr long kWallSteps[] = {-kHourMs, kHourMs};

// A dark 640 x 480 frame with a bright square at x.
VideoFrame SquareAt(i32 x) {
  Image picture = MakeSolidImage(640, 480, 30, 30, 30);
  FillRect(picture, PixelRect{x, 200, 64, 64}, 230, 230, 230);
  return VideoFrame(picture);
}

MediaPacket LoudSamples() {
  const i16 samples[] = {0, 30000};
  return MediaPacket(samples, sizeof(samples), 0, 8000, 1, 16, 1, 12, 0, 0);
}

using ClockStep = ViewerLinkFixture;

TEST_F(ClockStep, NoEngineTimerFollowsTheTimeOfDay) {
  SaveCamera(0, [](CameraSettings& s) {
    s.SendMotionDetectionPushNotifications = true;
    s.DetectSound = true;
    s.SendSoundDetectionPushNotifications = true;
  });
  const VideoFrame frames[] = {SquareAt(100), SquareAt(400)};
  const MediaPacket loud = LoudSamples();
  struct Case {
    const char* name;
    std::function<void()> start;
    std::function<int()> step;  // one second's work; how many fired
    long run_ms;
    size_t count;
  };
  std::unique_ptr<TimerQueue> timers;
  int timer_fired = 0;
  int frame = 0;
  const Case cases[] = {
      {"a repeating engine timer",
       [&] {
         timers = std::make_unique<TimerQueue>();
         timers->Schedule(3000, true, [&] { ++timer_fired; });
       },
       [&] {
         const int before = timer_fired;
         timers->RunDue();
         return timer_fired - before;
       },
       10000, 3},
      {"motion push notifications at most once a minute",
       [&] {
         ResetFrameStoreForTesting();  // the detector as at start
         TakePushNotificationPending(0);
       },
       [&] {
         ProcessFrame(0, &frames[++frame % 2], nullptr);
         return static_cast<int>(TakePushNotificationPending(0));
       },
       130000, 3},
      {"sound push notifications at most once every 61 s",
       [&] {
         ResetSoundDetectionForTesting();
         InitThreadData();
       },
       [&] {
         QueueAudioPacket(0, loud);
         TakeQueuedPackets(0);
         return static_cast<int>(TakeSoundNotificationPending(0));
       },
       130000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](long wall_step_ms) {
      c.start();
      return TimesDone(m_clock, wall_step_ms, c.run_ms, 1000, c.step);
    };
    const std::vector<long> steady = run(0);
    EXPECT_EQ(steady.size(), c.count) << ::testing::PrintToString(steady);
    for (const long step : kWallSteps) EXPECT_EQ(run(step), steady) << "time of day stepped by " << step << " ms";
  }
  ResetSoundDetectionForTesting();
}

// The names are the time of day, whichever way it went; the 30 s gap that
// starts a new event is not.
TEST_F(ClockStep, MotionEventNamesFollowTheTimeOfDayAndTheirGapsDoNot) {
  SaveCamera(0, [](CameraSettings& s) { s.RecordMotionEvents = true; });
  const VideoFrame left = SquareAt(100), right = SquareAt(400);
  const auto feed = [&](const VideoFrame& frame, long advance_ms) {
    m_clock.AdvanceMs(advance_ms);
    ProcessFrame(0, &frame, nullptr);
  };
  feed(left, 500);
  feed(right, 1500);  // 05:06:09.250: a new event
  m_clock.StepWallMs(-kHourMs);
  feed(left, 10000);  // 10 s on, an hour back: the same event
  m_clock.StepWallMs(2 * kHourMs);
  feed(right, 10000);  // 10 s on, an hour ahead: still the same event
  feed(left, 31000);   // 31 s on: a new one
  const std::string root = GetMotionEventsFolder(0);
  EXPECT_EQ(Names(root), (std::vector<std::string>{"2011-03-04_05.06.09", "2011-03-04_06.07.00"}));
  EXPECT_EQ(Names(root + "/2011-03-04_05.06.09"),
            (std::vector<std::string>{"2011-03-04_04.06.19.250.jpg", "2011-03-04_05.06.09.250.jpg",
                                      "2011-03-04_06.06.29.250.jpg"}));
  EXPECT_EQ(Names(root + "/2011-03-04_06.07.00"), (std::vector<std::string>{"2011-03-04_06.07.00.250.jpg"}));
}

TEST_F(ClockStep, AViewerIsToldTheTimeOfDay) {
  StartCamera();
  m_clock.StepWallMs(-kHourMs);
  std::optional<Reply> opening;
  Connect(&opening);
  ASSERT_TRUE(opening.has_value());
  const auto info = MessagingViewer::ParseCameraInfo(opening->message);
  ASSERT_TRUE(info.has_value());
  EXPECT_NEAR(static_cast<double>(info->time), static_cast<double>(m_clock.WallNow().tv_sec), 10.0);
  EXPECT_NEAR(static_cast<double>(info->time), static_cast<double>(kStartSeconds - 3600), 60.0);
}

}  // namespace
