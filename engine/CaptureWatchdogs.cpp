/*
 * Keeps the two watchdog timer IDs and the run number under one lock. Each arming cancels the old
 * timer and schedules a fresh repeating one, whose callback fire_for builds for the current run.
 */
#include "engine/CaptureWatchdogs.h"

CaptureWatchdogs::CaptureWatchdogs(EngineTimers& timers, FireFor fire_for)
    : m_timers(timers), m_fire_for(std::move(fire_for)) {}

CaptureWatchdogs::~CaptureWatchdogs() { Stop(); }

EngineTimers::TimerId CaptureWatchdogs::Schedule() {
  return m_timers.Schedule(kWatchdogIntervalMs, true, m_fire_for(m_run));
}

void CaptureWatchdogs::Start(bool with_audio, u64 run) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_timers.Cancel(m_video_watchdog_timer);
  m_timers.Cancel(m_audio_watchdog_timer);
  m_run = run;
  m_video_watchdog_timer = Schedule();
  // 0 marks the sound watchdog as unarmed, so Restart(true) leaves it alone and HasAudio returns
  // false.
  m_audio_watchdog_timer = with_audio ? Schedule() : 0;
}

void CaptureWatchdogs::Restart(bool audio) {
  std::lock_guard<std::mutex> hold(m_lock);
  EngineTimers::TimerId& timer = audio ? m_audio_watchdog_timer : m_video_watchdog_timer;
  // A frame that arrives after Stop does not re-arm a watchdog.
  if (timer == 0) return;
  m_timers.Cancel(timer);
  // A new timer ID replaces the old one, and fire_for is asked again for m_run.
  timer = Schedule();
}

void CaptureWatchdogs::Stop() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_timers.Cancel(m_video_watchdog_timer);
  m_timers.Cancel(m_audio_watchdog_timer);
  m_video_watchdog_timer = 0;
  m_audio_watchdog_timer = 0;
}

bool CaptureWatchdogs::HasVideo() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_video_watchdog_timer != 0;
}

bool CaptureWatchdogs::HasAudio() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_audio_watchdog_timer != 0;
}
