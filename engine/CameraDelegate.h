// The receiver of a local camera's capture: each frame goes to the frame
// store, each sound buffer to the camera's queue as a media packet, and both
// keep the camera's watchdogs from firing. A watchdog fires after 30 s
// without frames (or, with a microphone, without sound) and has the camera
// restarted.
#pragma once

#include <mutex>

#include "engine/EngineTimers.h"
#include "platform/CaptureSession.h"

class Camera;

// A watchdog fires once its source has been silent this long.
constexpr u32 kWatchdogIntervalMs = 30000;

class CameraDelegate final : public CaptureReceiver {
 public:
  // parent owns the delegate and outlives it.
  CameraDelegate(int index, Camera& parent, EngineTimers& timers);
  ~CameraDelegate() override;
  CameraDelegate(const CameraDelegate&) = delete;
  CameraDelegate& operator=(const CameraDelegate&) = delete;

  // Capture callbacks, on the capture threads.
  void OnVideoFrame(const VideoFrame& frame, i64 timestamp_ns) override;
  void OnAudioBuffer(const CapturedAudioFormat& format, const u8* bytes, u32 length) override;

  // Arms the video watchdog and, with_audio, the sound watchdog, for the
  // camera's start named by run (a watchdog of an older start does nothing).
  void StartWatchdogTimers(bool with_audio, u64 run);
  // Pushes the sound (audio) or video watchdog 30 s into the future, when
  // that watchdog is armed.
  void RestartWatchdogTimer(bool audio);
  void StopWatchdogTimers();

 private:
  EngineTimers::TimerId ScheduleWatchdog();

  const int m_index;
  Camera& m_camera;
  EngineTimers& m_timers;
  std::mutex m_lock;  // guards the timers below
  EngineTimers::TimerId m_video_watchdog_timer = 0;
  EngineTimers::TimerId m_audio_watchdog_timer = 0;
  u64 m_run = 0;
};
