// QtEngineTimers: the engine's timers (capture watchdogs, resumes) served by
// the Qt event loop. Timers are kept in a TimerQueue; one single-shot Qt
// timer is armed for the earliest of them and, when it fires, runs what is
// due and arms itself again. Scheduling from another thread asks the loop to
// re-arm, so a new earlier timer is never missed.
#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <optional>

#include "engine/EngineTimers.h"

class QtEngineTimers final : public EngineTimers {
 public:
  QtEngineTimers();
  ~QtEngineTimers() override;

  TimerId Schedule(u32 interval_ms, bool repeats, std::function<void()> fire) override;
  void Cancel(TimerId id) override;

  // On the loop's thread: fires what is due and arms the wake-up for the
  // next timer.
  void Serve();
  // The wait the Qt timer was armed with last; nothing while no timer is
  // scheduled.
  std::optional<int> ArmedWaitMs() const;

 private:
  TimerQueue m_queue;
  QObject m_context;  // lives on the loop's thread; re-arm requests go to it
  QTimer m_wake;
  std::atomic<bool> m_rearm_requested{false};
};
