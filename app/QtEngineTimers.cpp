#include "app/QtEngineTimers.h"

#include <QMetaObject>

#include <algorithm>
#include <limits>

QtEngineTimers::QtEngineTimers() {
  m_wake.setSingleShot(true);
  m_wake.setTimerType(Qt::PreciseTimer);
  QObject::connect(&m_wake, &QTimer::timeout, &m_context, [this] { Serve(); });
}

QtEngineTimers::~QtEngineTimers() { m_wake.stop(); }

EngineTimers::TimerId QtEngineTimers::Schedule(u32 interval_ms, bool repeats, std::function<void()> fire) {
  const TimerId id = m_queue.Schedule(interval_ms, repeats, std::move(fire));
  // One request at a time is enough: the loop looks at the whole queue.
  if (!m_rearm_requested.exchange(true)) {
    QMetaObject::invokeMethod(&m_context, [this] { Serve(); }, Qt::QueuedConnection);
  }
  return id;
}

void QtEngineTimers::Cancel(TimerId id) {
  // A cancelled timer may leave the wake-up armed early; it then finds
  // nothing due and re-arms.
  m_queue.Cancel(id);
}

void QtEngineTimers::Serve() {
  m_rearm_requested.store(false);
  m_queue.RunDue();
  const std::optional<i64> next = m_queue.MsUntilNextDue();
  if (!next) {
    m_wake.stop();
    return;
  }
  m_wake.start(static_cast<int>(std::clamp<i64>(*next, 0, std::numeric_limits<int>::max())));
}

std::optional<int> QtEngineTimers::ArmedWaitMs() const {
  if (!m_wake.isActive()) return std::nullopt;
  return m_wake.interval();
}
