// The watchdogs of a capture device's run: one for its pictures and, with a
// microphone, one for its sound. Each fires once its source has been silent
// for kWatchdogIntervalMs, and again every interval while it stays silent;
// every frame or sound buffer pushes its own watchdog ahead. Each arming
// carries its owner's run number into the firing, so that the owner can tell
// a watchdog of an earlier run. The capture threads push them ahead; their
// owner arms and stops them, and they fire on the timers' thread.
#pragma once

#include <functional>
#include <mutex>

#include "engine/EngineTimers.h"

// A watchdog fires once its source has been silent this long.
constexpr u32 kWatchdogIntervalMs = 30000;

class CaptureWatchdogs {
 public:
  // What a watchdog armed for run does when it fires. Asked afresh at every
  // scheduling, so that it can hold what is current then.
  using FireFor = std::function<std::function<void()>(u64 run)>;

  CaptureWatchdogs(EngineTimers& timers, FireFor fire_for);
  ~CaptureWatchdogs();  // stops both
  CaptureWatchdogs(const CaptureWatchdogs&) = delete;
  CaptureWatchdogs& operator=(const CaptureWatchdogs&) = delete;

  // Arms the video watchdog and, with_audio, the sound watchdog, for run;
  // whatever was armed before is stopped.
  void Start(bool with_audio, u64 run);
  // Pushes the sound (audio) or video watchdog kWatchdogIntervalMs into the
  // future, when that watchdog is armed.
  void Restart(bool audio);
  void Stop();
  bool HasVideo();
  bool HasAudio();

 private:
  // A watchdog of the current run; m_lock is held.
  EngineTimers::TimerId Schedule();

  EngineTimers& m_timers;
  const FireFor m_fire_for;
  std::mutex m_lock;  // guards the timers and the run below
  EngineTimers::TimerId m_video_watchdog_timer = 0;
  EngineTimers::TimerId m_audio_watchdog_timer = 0;
  u64 m_run = 0;
};
