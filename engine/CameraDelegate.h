// The receiver of a local camera's capture: each frame goes to the frame
// store, each sound buffer to the camera's queue as a media packet, and both
// keep the camera's watchdogs from firing. A watchdog fires after 30 s
// without frames (or, with a microphone, without sound) and has the camera
// restarted.
#pragma once

#include "engine/CaptureWatchdogs.h"
#include "engine/EngineTimers.h"
#include "foundation/MediaPacket.h"
#include "platform/CaptureSession.h"

class Camera;

// The media packet of a captured sound buffer: its samples as they were
// captured, described by the capture's format.
MediaPacket CapturedPcmPacket(const CapturedAudioFormat& format, const u8* bytes, u32 length);

class CameraDelegate final : public CaptureReceiver {
 public:
  // parent owns the delegate and outlives it.
  CameraDelegate(int index, Camera& parent, EngineTimers& timers);
  ~CameraDelegate() override = default;  // the watchdogs stop with it
  CameraDelegate(const CameraDelegate&) = delete;
  CameraDelegate& operator=(const CameraDelegate&) = delete;

  // Capture callbacks, on the capture threads.
  void OnVideoFrame(const VideoFrame& frame, i64 timestamp_ns) override;
  void OnAudioBuffer(const CapturedAudioFormat& format, const u8* bytes, u32 length) override;

  // Arms the video watchdog and, with_audio, the sound watchdog, for the
  // camera's start named by run (a watchdog of an older start does nothing).
  void StartWatchdogTimers(bool with_audio, u64 run) { m_watchdogs.Start(with_audio, run); }
  void StopWatchdogTimers() { m_watchdogs.Stop(); }

 private:
  const int m_index;
  CaptureWatchdogs m_watchdogs;
};
