#include "engine/CameraDelegate.h"

#include "engine/Camera.h"
#include "engine/FrameStore.h"
#include "foundation/MediaPacket.h"
#include "foundation/ThreadData.h"

CameraDelegate::CameraDelegate(int index, Camera& parent, EngineTimers& timers)
    : m_index(index), m_camera(parent), m_timers(timers) {}

CameraDelegate::~CameraDelegate() { StopWatchdogTimers(); }

void CameraDelegate::OnVideoFrame(const VideoFrame& frame, i64) {
  // A frame is a sign of life as soon as it arrives, before its processing
  // (motion detection, recording) has run.
  RestartWatchdogTimer(false);
  ProcessFrame(static_cast<u32>(m_index), &frame, nullptr);
}

void CameraDelegate::OnAudioBuffer(const CapturedAudioFormat& format, const u8* bytes, u32 length) {
  RestartWatchdogTimer(true);
  const MediaPacket packet(bytes, length, MediaPacket::kTypePcm, format.sample_rate, format.channels,
                           format.bits_per_channel, format.frames_per_packet, format.format_flags,
                           format.bytes_per_packet, format.bytes_per_frame);
  QueueAudioPacket(m_index, packet);
}

EngineTimers::TimerId CameraDelegate::ScheduleWatchdog() {
  // The timer holds the camera weakly: one that fires after the camera is
  // gone finds nothing to do.
  return m_timers.Schedule(kWatchdogIntervalMs, true,
                           [camera = m_camera.weak_from_this(), run = m_run] {
                             if (auto alive = camera.lock()) alive->OnWatchdogTimer(run);
                           });
}

void CameraDelegate::StartWatchdogTimers(bool with_audio, u64 run) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_timers.Cancel(m_video_watchdog_timer);
  m_timers.Cancel(m_audio_watchdog_timer);
  m_run = run;
  m_video_watchdog_timer = ScheduleWatchdog();
  m_audio_watchdog_timer = with_audio ? ScheduleWatchdog() : 0;
}

void CameraDelegate::RestartWatchdogTimer(bool audio) {
  std::lock_guard<std::mutex> hold(m_lock);
  EngineTimers::TimerId& timer = audio ? m_audio_watchdog_timer : m_video_watchdog_timer;
  if (timer == 0) return;
  m_timers.Cancel(timer);
  timer = ScheduleWatchdog();
}

void CameraDelegate::StopWatchdogTimers() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_timers.Cancel(m_video_watchdog_timer);
  m_timers.Cancel(m_audio_watchdog_timer);
  m_video_watchdog_timer = 0;
  m_audio_watchdog_timer = 0;
}
