// Local cameras end to end inside the engine: the camera manager starts test
// sources through the real capture pipeline, frames reach the frame store and
// sound the camera's queue, and the watchdog stops and resumes a silent
// camera on a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/Camera.h"
#include "engine/CameraManager.h"
#include "engine/EngineTimers.h"
#include "engine/FrameStore.h"
#include "foundation/CameraSettings.h"
#include "foundation/ThreadData.h"
#include "platform/CaptureDevice.h"
#include "tests/support/FakeClock.h"
#include "tests/support/RecordingPosts.h"
#include "tests/support/TempSettings.h"

namespace {

using namespace std::chrono_literals;

TEST(PixelBufferSizeTest, KeepsTheAspectAtLeast640By480AndTrustsASavedSizeOver160By120) {
  struct Case {
    i32 device_w, device_h, saved_w, saved_h;
    float width, height;
    bool save;
  };
  const Case cases[] = {
      {640, 480, 0, 0, 640, 480, true},                  // 4:3
      {320, 240, 0, 0, 640, 480, true},                  // small 4:3 grows
      {1280, 720, 0, 0, 853.3333f, 480, true},           // 16:9
      {1280, 1024, 0, 0, 640, 512, true},                // 5:4
      {480, 640, 0, 0, 640, 853.3333f, true},            // portrait
      {160, 120, 1280, 720, 853.3333f, 480, false},      // the saved size instead
      {160, 120, 0, 0, 640, 480, false},                 // nothing saved
      {160, 120, 1280, 0, 640, 480, false},              // half a size is none
      {160, 120, -1280, -720, 640, 480, false},          // nor is a negative one
      {0, 0, 1280, 720, 640, 480, false},                // the device names none
      {161, 120, 1280, 720, 644, 480, true},             // only exactly 160 x 120
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.device_w << "x" << c.device_h << " saved " << c.saved_w
                                    << "x" << c.saved_h);
    bool save = !c.save;
    const PixelBufferSize size =
        RequestedPixelBufferSize(c.device_w, c.device_h, c.saved_w, c.saved_h, &save);
    EXPECT_NEAR(size.width, c.width, 0.01);
    EXPECT_NEAR(size.height, c.height, 0.01);
    EXPECT_EQ(save, c.save);
  }
}

// Worker-thread bodies that count their runs, so tests can see a camera's
// threads start, end, and never run twice at once.
class ThreadProbe {
 public:
  CameraThreadBodies Bodies() {
    return {Body(m_trimming), Body(m_connection)};
  }
  struct Counts {
    std::atomic<int> starts{0};
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
  };
  Counts m_trimming, m_connection;

  // Threads start on their own time: wait (bounded) until both kinds have
  // started n times.
  bool WaitForStarts(int n) {
    for (int i = 0; i < 10000 && (m_trimming.starts < n || m_connection.starts < n); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return m_trimming.starts >= n && m_connection.starts >= n;
  }

 private:
  static CameraThreadBody Body(Counts& counts) {
    return [&counts](const CameraThreadContext& context) {
      ++counts.starts;
      const int now = ++counts.running;
      int seen = counts.max_running.load();
      while (now > seen && !counts.max_running.compare_exchange_weak(seen, now)) {
      }
      // The stop request is polled, as the real threads do; bounded.
      for (int i = 0; i < 20000 && !context.ShouldStop(); ++i) std::this_thread::sleep_for(1ms);
      --counts.running;
    };
  }
};

class CaptureEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetFrameStoreForTesting();
    TakeQueuedPackets(0);
  }
  void TearDown() override {
    unsetenv(kTestCaptureSourcesVariable);
    ResetFrameStoreForTesting();
  }

  static void SetSources(const char* sources) { setenv(kTestCaptureSourcesVariable, sources, 1); }

  // Makes camera index a local camera of the given devices.
  static void Configure(u32 index, const std::string& video, const std::string& audio = "",
                        i32 saved_w = 0, i32 saved_h = 0) {
    while (GetNumCameras() <= index) ASSERT_GE(AddCamera(), 0);
    CameraSettings settings(static_cast<int>(index));
    settings.Load(index);
    settings.Type = 0;
    settings.LastVideoID = video;
    settings.LastAudioID = audio;
    settings.Width = saved_w;
    settings.Height = saved_h;
    settings.RecordMotionEvents = false;
    ASSERT_TRUE(settings.Save(index));
  }

  // Waits (bounded) until the camera's frame store holds a captured frame
  // other than previous. Holding previous keeps its buffer from being reused,
  // so a different address is a different frame.
  static VideoFrame WaitForFrame(u32 camera, const VideoFrame& previous = VideoFrame()) {
    for (int i = 0; i < 2000; ++i) {
      VideoFrame frame = RetainCurrentVideoFrame(camera);
      if (frame.IsValid() && frame.BaseAddress() != previous.BaseAddress()) return frame;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  // Camera 0 falls silent after last: its watchdog stops it after 30 s and
  // starts it again 10 s later; the frame it then captures.
  VideoFrame RestartAfterSilence(CameraManager& manager, const VideoFrame& last) {
    m_clock.AdvanceMs(30000);
    EXPECT_EQ(m_timers.RunDue(), 1);  // the watchdog stops the camera
    EXPECT_FALSE(manager.Cameras()[0]->IsCapturingVideo());
    m_clock.AdvanceMs(10000);
    EXPECT_EQ(m_timers.RunDue(), 1);  // and starts it again
    return WaitForFrame(0, last);
  }

  TempSettings m_settings;
  FakeClock m_clock;
  ScopedClock m_installed{m_clock};
  TimerQueue m_timers;
};

TEST_F(CaptureEngineTest, FramesReachTheFrameStoreAtTheSizeTheRuleGives) {
  SetSources("video:standard:320x240,video:wide:1280x720,video:tiny:160x120");
  Configure(0, "test:standard");
  Configure(1, "test:wide");
  Configure(2, "test:tiny", "", 1280, 720);
  CameraManager manager(m_timers);
  manager.StartAll();
  ASSERT_EQ(manager.Cameras().size(), 3u);

  const struct {
    u32 camera;
    i32 width, height;
  } expected[] = {{0, 640, 480}, {1, 853, 480}, {2, 853, 480}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.camera);
    const VideoFrame frame = WaitForFrame(e.camera);
    ASSERT_TRUE(frame.IsValid());
    EXPECT_EQ(frame.CleanRect().width, e.width);
    EXPECT_EQ(frame.CleanRect().height, e.height);
    EXPECT_TRUE(manager.Cameras()[e.camera]->IsCapturingVideo());
  }
  // A video watchdog for each camera, no sound watchdog.
  EXPECT_EQ(m_timers.Count(), 3u);
  manager.StopAll();
  EXPECT_EQ(m_timers.Count(), 0u);

  // The device's size was saved, except the 160 x 120 stand-in's.
  CameraSettings wide(1), tiny(2);
  wide.Load(1);
  tiny.Load(2);
  EXPECT_EQ(wide.Width, 1280);
  EXPECT_EQ(wide.Height, 720);
  EXPECT_EQ(tiny.Width, 1280);
  EXPECT_EQ(tiny.Height, 720);
}

TEST_F(CaptureEngineTest, FramesReachTheFrameStoreAtMostFifteenTimesASecond) {
  // A source of 30 pictures a second, on its own real-time clock.
  SetSources("video:fast:320x240");
  Configure(0, "test:fast");
  ASSERT_TRUE(SetSelectedCamera(0));  // every frame stored for camera 0 is posted
  ScopedPosts posts;
  auto stored = [&] {
    size_t frames = 0;
    for (const std::string& post : posts->Take()) frames += post == "ReceivedVideoFrame" ? 1 : 0;
    return frames;
  };
  CameraManager manager(m_timers);
  manager.StartAll();
  size_t frames = 0;
  for (int i = 0; i < 3000 && frames == 0; ++i) {
    frames = stored();
    if (frames == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(frames, 0u) << "frames arrive";

  // Counted from a frame already stored: each later one was captured at
  // least 1/15 s after the one before, and by the end of the count. A loaded
  // machine gives fewer frames, never more; the extra second covers how long
  // the first of them may have taken to arrive.
  const auto start = std::chrono::steady_clock::now();
  frames = 0;
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() - start < 3s; ++i) {
    std::this_thread::sleep_for(10ms);
    frames += stored();
  }
  frames += stored();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  manager.StopAll();
  EXPECT_GT(frames, 0u);
  EXPECT_LE(static_cast<double>(frames), 15 * (seconds + 1)) << "in " << seconds << " s";
}

TEST_F(CaptureEngineTest, SoundReachesTheCameraQueueAsPcmPacketsWithItsFormat) {
  SetSources("video:cam:320x240,audio:mic:44100x2");
  Configure(0, "test:cam", "test:mic");
  CameraManager manager(m_timers);
  manager.StartAll();
  EXPECT_EQ(m_timers.Count(), 2u);  // video and sound watchdogs

  std::vector<MediaPacket> packets;
  for (int i = 0; i < 2000 && packets.size() < 3; ++i) {
    for (auto& packet : TakeQueuedPackets(0)) packets.push_back(std::move(packet));
    std::this_thread::sleep_for(10ms);
  }
  manager.StopAll();
  ASSERT_GE(packets.size(), 3u);
  for (size_t i = 0; i < packets.size(); ++i) {
    const MediaPacket& p = packets[i];
    EXPECT_EQ(p.type, MediaPacket::kTypePcm);
    EXPECT_EQ(p.sampleRate, 44100u);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.bitsPerChannel, 16);
    EXPECT_EQ(p.framesPerPacket, 1u);
    EXPECT_EQ(p.formatFlags, 12u);
    EXPECT_EQ(p.bytesPerFrame, 4u);
    EXPECT_EQ(p.bytesPerPacket, 4u);
    EXPECT_GT(p.data.Size(), 0u);
    EXPECT_EQ(p.data.Size() % 4, 0u);
    EXPECT_EQ(p.seq, packets[0].seq + i);  // numbered in order by the queue
  }
}

TEST_F(CaptureEngineTest, AnAbsentDeviceStartsNoCaptureAndNoWatchdogButTheThreadsRun) {
  SetSources("video:cam:320x240");
  Configure(0, "test:unplugged");
  Configure(1, "test:cam");  // a network camera: threads only
  {
    CameraSettings network(1);
    network.Load(1);
    network.Type = 1;
    ASSERT_TRUE(network.Save(1));
  }
  ThreadProbe probe;
  CameraManager manager(m_timers, probe.Bodies());
  manager.StartAll();
  EXPECT_TRUE(probe.WaitForStarts(2));
  EXPECT_EQ(probe.m_trimming.starts, 2);
  EXPECT_EQ(probe.m_connection.starts, 2);
  EXPECT_EQ(m_timers.Count(), 0u);
  EXPECT_FALSE(manager.Cameras()[0]->IsCapturingVideo());
  EXPECT_FALSE(manager.Cameras()[1]->IsCapturingVideo());
  EXPECT_EQ(GetKillThread(0), 0);
  // Making another camera leaves the shared state of the running ones alone.
  SetNumConnected(0, 4);
  auto another = std::make_shared<Camera>(2, m_timers, CameraThreadBodies{});
  EXPECT_EQ(GetNumConnected(0), 4u);
  another.reset();

  manager.StopAll();
  EXPECT_EQ(probe.m_trimming.running, 0);
  EXPECT_EQ(probe.m_connection.running, 0);
  EXPECT_EQ(GetKillThread(0), 1);
  EXPECT_EQ(GetKillThread(1), 1);
  EXPECT_FALSE(RetainCurrentVideoFrame(0).IsValid());
}

// A camera that delivers one picture and then nothing: 30 s later the
// watchdog stops it and its threads, and 10 s after that it starts again
// with a new pipeline, which delivers again.
TEST_F(CaptureEngineTest, ASilentCameraIsStoppedAfter30SecondsAndStartedAgain10SecondsLater) {
  SetSources("video:still:320x240:once");
  Configure(0, "test:still");
  ThreadProbe probe;
  CameraManager manager(m_timers, probe.Bodies());
  manager.StartAll();
  const VideoFrame first = WaitForFrame(0);
  ASSERT_TRUE(first.IsValid());
  ASSERT_TRUE(probe.WaitForStarts(1));
  Camera& camera = *manager.Cameras()[0];

  m_clock.AdvanceMs(29999);
  EXPECT_EQ(m_timers.RunDue(), 0);
  EXPECT_TRUE(camera.IsCapturingVideo());
  m_clock.AdvanceMs(1);
  EXPECT_EQ(m_timers.RunDue(), 1);
  EXPECT_FALSE(camera.IsCapturingVideo());
  EXPECT_EQ(GetKillThread(0), 1);
  EXPECT_EQ(probe.m_connection.running, 0);
  EXPECT_EQ(probe.m_trimming.running, 0);
  EXPECT_EQ(m_timers.Count(), 1u);  // the resume alone

  m_clock.AdvanceMs(9999);
  EXPECT_EQ(m_timers.RunDue(), 0);
  m_clock.AdvanceMs(1);
  EXPECT_EQ(m_timers.RunDue(), 1);
  EXPECT_TRUE(camera.IsCapturingVideo());
  EXPECT_EQ(GetKillThread(0), 0);
  EXPECT_TRUE(WaitForFrame(0, first).IsValid());
  EXPECT_EQ(m_timers.Count(), 1u);  // a new watchdog
  EXPECT_TRUE(probe.WaitForStarts(2));
  EXPECT_EQ(probe.m_connection.starts, 2);
  EXPECT_EQ(probe.m_trimming.starts, 2);
  EXPECT_EQ(probe.m_connection.max_running, 1);
  EXPECT_EQ(probe.m_trimming.max_running, 1);
  manager.StopAll();
}

// Descriptors the process holds open now.
size_t OpenDescriptors() {
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it) {
    ++count;
  }
  return count;
}

// A device that stays silent is restarted every 40 s for as long as it
// stays so: each restart must free the pipeline before it and find the
// device without asking every back-end again, or the process runs out of
// descriptors within hours.
TEST_F(CaptureEngineTest, RestartsOfASilentCameraLeaveNoPipelineOrDescriptorBehind) {
  SetSources("video:still:320x240:once,audio:mic:8000x1:once");
  Configure(0, "test:still", "test:mic");
  CameraManager manager(m_timers);
  manager.StartAll();
  VideoFrame last = WaitForFrame(0);
  ASSERT_TRUE(last.IsValid());
  last = RestartAfterSilence(manager, last);
  ASSERT_TRUE(last.IsValid());
  const size_t descriptors = OpenDescriptors();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    last = RestartAfterSilence(manager, last);
    ASSERT_TRUE(last.IsValid());
    EXPECT_EQ(LiveCapturePipelines(), 1u);
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  manager.StopAll();
}

// A camera whose microphone is gone for good (a computer without sound
// server) restarts without asking the back-ends for it again: the look that
// found it missing was a probe already.
TEST_F(CaptureEngineTest, RestartsWithAMissingMicrophoneProbeTheDevicesOnce) {
  ScriptedCaptureDevices devices;
  SetSources("video:still:320x240:once");
  Configure(0, "test:still", "audio:pulse:gone");
  CameraManager manager(m_timers);
  manager.StartAll();
  VideoFrame last = WaitForFrame(0);
  ASSERT_TRUE(last.IsValid());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    last = RestartAfterSilence(manager, last);
    ASSERT_TRUE(last.IsValid());
  }
  manager.StopAll();
  EXPECT_EQ(devices.Probes(), 1);
}

// The message about a missing video device names the devices present from
// the look just made, without probing again.
TEST_F(CaptureEngineTest, TheMessageAboutAMissingCameraNamesTheDevicesAlreadyListed) {
  ScriptedCaptureDevices devices;
  devices.SetDevices({{"video:v4l2:/dev/video2", "Door camera", CaptureMediaType::kVideo},
                      {"audio:pulse:mic", "Door microphone", CaptureMediaType::kAudio}});
  SetSources("video:cam:320x240");
  Configure(0, "video:v4l2:/dev/video0");
  CameraManager manager(m_timers);
  testing::internal::CaptureStderr();
  manager.StartAll();
  manager.StopAll();
  manager.StartAll();
  manager.StopAll();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("camera 0 has no capture device: the video device \"video:v4l2:/dev/video0\" it looked "
                         "for is not present; video devices present: \"video:v4l2:/dev/video2\" (Door camera), "
                         "\"test:cam\" (Test video source cam)\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(devices.Probes(), 1);
}

TEST_F(CaptureEngineTest, SilentSoundStopsTheCameraEvenWhileFramesArrive) {
  SetSources("video:cam:320x240,audio:mic:8000x1:once");
  Configure(0, "test:cam", "test:mic");
  CameraManager manager(m_timers);
  manager.StartAll();
  // The one sound buffer has held off the sound watchdog once it is queued.
  bool queued = false;
  for (int i = 0; i < 2000 && !queued; ++i) {
    queued = !TakeQueuedPackets(0).empty();
    if (!queued) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(queued);
  const VideoFrame before = WaitForFrame(0);
  ASSERT_TRUE(before.IsValid());
  m_clock.AdvanceMs(20000);
  EXPECT_EQ(m_timers.RunDue(), 0);
  // A frame after this point pushes the video watchdog to 50 s; the sound
  // watchdog stays due at 30 s.
  ASSERT_TRUE(WaitForFrame(0, before).IsValid());
  m_clock.AdvanceMs(10000);
  EXPECT_EQ(m_timers.RunDue(), 1);
  EXPECT_FALSE(manager.Cameras()[0]->IsCapturingVideo());
  EXPECT_EQ(GetKillThread(0), 1);
  EXPECT_EQ(m_timers.Count(), 1u);  // the resume alone
  manager.StopAll();
}

TEST_F(CaptureEngineTest, StoppingCancelsAPendingResumeAndAFastRestartLeavesOneOfEverything) {
  SetSources("video:still:320x240:once");
  Configure(0, "test:still");
  ThreadProbe probe;
  CameraManager manager(m_timers, probe.Bodies());
  manager.StartAll();
  ASSERT_TRUE(WaitForFrame(0).IsValid());
  ASSERT_TRUE(probe.WaitForStarts(1));
  m_clock.AdvanceMs(30000);
  ASSERT_EQ(m_timers.RunDue(), 1);  // watchdog stop; the resume is pending
  ASSERT_EQ(m_timers.Count(), 1u);

  manager.StopAll();
  EXPECT_EQ(m_timers.Count(), 0u);
  m_clock.AdvanceMs(10000);
  EXPECT_EQ(m_timers.RunDue(), 0);
  EXPECT_EQ(GetKillThread(0), 1);  // nothing started the camera again
  EXPECT_EQ(probe.m_connection.starts, 1);

  // Stop and start in quick succession, then once more for good.
  for (int i = 0; i < 3; ++i) {
    manager.StartAll();
    manager.StopAll();
  }
  manager.StartAll();
  ASSERT_EQ(manager.Cameras().size(), 1u);
  EXPECT_TRUE(manager.Cameras()[0]->IsCapturingVideo());
  EXPECT_EQ(m_timers.Count(), 1u);  // one watchdog
  EXPECT_EQ(probe.m_connection.max_running, 1);
  EXPECT_EQ(probe.m_trimming.max_running, 1);
  manager.StopAll();
  EXPECT_EQ(probe.m_connection.running, 0);
}

// A camera object of an earlier start can outlive it (a timer that fired
// just then holds it). Its end must leave the threads of the camera that
// now runs under the same index alone.
TEST_F(CaptureEngineTest, AnEarlierCameraGoingAwayLeavesTheThreadsOfItsSuccessorRunning) {
  Configure(0, "test:unplugged");
  ThreadProbe probe;
  CameraManager manager(m_timers, probe.Bodies());
  // Both threads of the n-th start are at work.
  auto running = [&](int n) {
    auto up = [n](const ThreadProbe::Counts& counts) { return counts.starts == n && counts.running == 1; };
    for (int i = 0; i < 2000 && !(up(probe.m_connection) && up(probe.m_trimming)); ++i) {
      std::this_thread::sleep_for(1ms);
    }
    return up(probe.m_connection) && up(probe.m_trimming);
  };
  manager.StartAll();
  ASSERT_TRUE(running(1));
  std::shared_ptr<Camera> earlier = manager.Cameras()[0];
  manager.StopAll();
  manager.StartAll();
  ASSERT_TRUE(running(2));

  earlier->Stop();  // a late stop of the stopped camera
  EXPECT_EQ(probe.m_connection.running, 1);
  earlier.reset();
  EXPECT_EQ(probe.m_connection.running, 1);
  EXPECT_EQ(probe.m_trimming.running, 1);
  manager.StopAll();
  EXPECT_EQ(probe.m_connection.running, 0);
  EXPECT_EQ(probe.m_trimming.running, 0);
}

}  // namespace

// Sixteen network cameras, the threads of every other one slow to notice a
// stop (as a connection thread still inside a name lookup or router
// discovery is): one stop of all waits for all of them against one deadline
// and then leaves the slow ones to end on their own. A real wait cannot be
// avoided here (the threads are real); the bounds are generous: at least the
// deadline, since slow threads are waited for until it, and far less than
// the 32 s that waits of each camera in turn (2 s for each of the 8 slow
// cameras' two threads) would take.
TEST_F(CaptureEngineTest, StoppingAllCamerasWaitsForThemAllAgainstOneDeadline) {
  constexpr int kCameras = 16;
  for (u32 index = 0; index < kCameras; ++index) {
    Configure(index, "test:cam");
    CameraSettings network(static_cast<int>(index));
    network.Load(index);
    network.Type = 1;
    ASSERT_TRUE(network.Save(index));
  }
  struct Counts {
    std::atomic<int> starts{0};
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
  };
  struct State {
    Counts threads[kCameras][2];
    std::atomic<bool> slow_may_end{false};
  };
  auto state = std::make_shared<State>();
  auto body = [state](int kind) {
    return [state, kind](const CameraThreadContext& context) {
      Counts& counts = state->threads[context.Camera()][kind];
      ++counts.starts;
      const int now = ++counts.running;
      int seen = counts.max_running.load();
      while (now > seen && !counts.max_running.compare_exchange_weak(seen, now)) {
      }
      const bool slow = context.Camera() % 2 == 1;
      for (int i = 0; i < 30000 && !(context.ShouldStop() && (!slow || state->slow_may_end)); ++i) {
        std::this_thread::sleep_for(1ms);
      }
      --counts.running;
    };
  };
  auto all = [&](auto condition) {
    for (int i = 0; i < 10000; ++i) {
      bool met = true;
      for (int camera = 0; camera < kCameras; ++camera) {
        for (int kind = 0; kind < 2; ++kind) met = met && condition(camera, state->threads[camera][kind]);
      }
      if (met) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  CameraManager manager(m_timers, CameraThreadBodies{body(0), body(1)});
  manager.StartAll();
  ASSERT_EQ(manager.Cameras().size(), static_cast<size_t>(kCameras));
  ASSERT_TRUE(all([](int, const Counts& c) { return c.starts == 1 && c.running == 1; }));

  const auto before = std::chrono::steady_clock::now();
  manager.StopAll();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(kThreadStopWaitMs));
  EXPECT_LT(took, std::chrono::milliseconds(kThreadStopWaitMs) + 8s);
  for (int camera = 0; camera < kCameras; ++camera) {
    SCOPED_TRACE(camera);
    EXPECT_EQ(GetKillThread(camera), 1);
    for (int kind = 0; kind < 2; ++kind) EXPECT_EQ(state->threads[camera][kind].running, camera % 2);
  }

  // Started again while the slow threads are still ending: those cameras'
  // new threads wait for them, the others start at once.
  manager.StartAll();
  ASSERT_TRUE(all([](int camera, const Counts& c) { return camera % 2 == 1 || c.starts == 2; }));
  for (int camera = 1; camera < kCameras; camera += 2) {
    for (int kind = 0; kind < 2; ++kind) EXPECT_EQ(state->threads[camera][kind].starts, 1);
  }
  state->slow_may_end = true;
  ASSERT_TRUE(all([](int, const Counts& c) { return c.starts == 2 && c.running == 1; }));
  manager.StopAll();
  EXPECT_TRUE(all([](int, const Counts& c) { return c.running == 0 && c.max_running == 1; }));
}
