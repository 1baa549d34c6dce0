#include "engine/CameraDelegate.h"

#include "engine/Camera.h"
#include "engine/FrameStore.h"
#include "foundation/ThreadData.h"

MediaPacket CapturedPcmPacket(const CapturedAudioFormat& format, const u8* bytes, u32 length) {
  return MediaPacket(bytes, length, MediaPacket::kTypePcm, format.sample_rate, format.channels,
                     format.bits_per_channel, format.frames_per_packet, format.format_flags, format.bytes_per_packet,
                     format.bytes_per_frame);
}

CameraDelegate::CameraDelegate(int index, Camera& parent, EngineTimers& timers)
    : m_index(index), m_watchdogs(timers, [&parent](u64 run) -> std::function<void()> {
        // The timer holds the camera weakly: one that fires after the camera
        // is gone finds nothing to do.
        return [camera = parent.weak_from_this(), run] {
          if (auto alive = camera.lock()) alive->OnWatchdogTimer(run);
        };
      }) {}

void CameraDelegate::OnVideoFrame(const VideoFrame& frame, i64) {
  // A frame is a sign of life as soon as it arrives, before its processing
  // (motion detection, recording) has run.
  m_watchdogs.Restart(false);
  ProcessFrame(static_cast<u32>(m_index), &frame, nullptr);
}

void CameraDelegate::OnAudioBuffer(const CapturedAudioFormat& format, const u8* bytes, u32 length) {
  m_watchdogs.Restart(true);
  QueueAudioPacket(m_index, CapturedPcmPacket(format, bytes, length));
}
