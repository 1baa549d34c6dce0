// The engine's timers (capture watchdogs, the resume after a watchdog stop).
// The engine only schedules and cancels; the application's event loop serves
// them by calling TimerQueue::RunDue, and fires them on its own thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Types.h"

class EngineTimers {
 public:
  using TimerId = u64;  // 0 names no timer

  virtual ~EngineTimers() = default;
  // fire runs on the loop's thread once interval_ms have passed, and again
  // every interval_ms when repeats is set, until the timer is cancelled. An
  // interval below 1 ms counts as 1 ms.
  virtual TimerId Schedule(u32 interval_ms, bool repeats, std::function<void()> fire) = 0;
  // Once this returns, the timer does not fire again; a call that had already
  // begun on the loop's thread runs to its end. Safe from any thread, and with
  // an ID that has fired or was cancelled already.
  virtual void Cancel(TimerId id) = 0;
};

// Timers kept in order of their due time on the process clock (Now()).
// Schedule and Cancel may be called from any thread, also from a firing timer.
class TimerQueue final : public EngineTimers {
 public:
  TimerId Schedule(u32 interval_ms, bool repeats, std::function<void()> fire) override;
  void Cancel(TimerId id) override;

  // Fires every timer that is due now, earliest first, each at most once per
  // call; a repeating timer is due again one interval after this call.
  // Returns how many fired.
  int RunDue();
  // Milliseconds until the next timer is due (0 when one is due already), or
  // nothing when no timer is scheduled: how long the loop may wait.
  std::optional<i64> MsUntilNextDue();
  size_t Count();

 private:
  struct Timer {
    i64 due_ms;
    u32 interval_ms;
    bool repeats;
    std::shared_ptr<std::function<void()>> fire;
  };
  std::mutex m_lock;
  std::map<TimerId, Timer> m_timers;
  TimerId m_next_id = 1;
};
