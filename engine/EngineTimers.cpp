#include "engine/EngineTimers.h"

#include <algorithm>

#include "platform/Clock.h"

namespace {

i64 NowMs() {
  const timeval now = Now();
  return static_cast<i64>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

}  // namespace

EngineTimers::TimerId TimerQueue::Schedule(u32 interval_ms, bool repeats,
                                           std::function<void()> fire) {
  interval_ms = std::max<u32>(interval_ms, 1);
  const i64 due = NowMs() + interval_ms;
  std::lock_guard<std::mutex> hold(m_lock);
  const TimerId id = m_next_id++;
  m_timers.emplace(id, Timer{due, interval_ms, repeats,
                             std::make_shared<std::function<void()>>(std::move(fire))});
  return id;
}

void TimerQueue::Cancel(TimerId id) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_timers.erase(id);
}

int TimerQueue::RunDue() {
  const i64 now = NowMs();
  int fired = 0;
  // One timer at a time, the lock left while it fires: a timer may schedule
  // or cancel others, and one cancelled meanwhile must not fire.
  for (;;) {
    std::shared_ptr<std::function<void()>> fire;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      auto next = m_timers.end();
      for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
        if (it->second.due_ms <= now && (next == m_timers.end() || it->second.due_ms < next->second.due_ms)) {
          next = it;
        }
      }
      if (next == m_timers.end()) break;
      fire = next->second.fire;
      if (next->second.repeats) {
        // Due again one interval from now: a late loop does not fire a burst,
        // and no timer fires twice in one call.
        next->second.due_ms = now + next->second.interval_ms;
      } else {
        m_timers.erase(next);
      }
    }
    (*fire)();
    ++fired;
  }
  return fired;
}

std::optional<i64> TimerQueue::MsUntilNextDue() {
  const i64 now = NowMs();
  std::lock_guard<std::mutex> hold(m_lock);
  std::optional<i64> earliest;
  for (const auto& [id, timer] : m_timers) {
    const i64 wait = std::max<i64>(timer.due_ms - now, 0);
    if (!earliest || wait < *earliest) earliest = wait;
  }
  return earliest;
}

size_t TimerQueue::Count() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_timers.size();
}
