/*
 * A test clock whose steady time moves only through Set and AdvanceMs, with the time of day held
 * as a millisecond offset from it; one mutex guards every read and change.
 */
#include "tests/support/FakeClock.h"

#include <ctime>

namespace {

// Carries whole seconds out of the microseconds, and a negative remainder borrows a second: 5 s
// 200000 µs minus 300 ms gives -100000 µs, then 4 s 900000 µs.
timeval AddMs(timeval time, long long ms) {
  long long micros = static_cast<long long>(time.tv_usec) + ms * 1000LL;
  long long seconds = time.tv_sec + micros / 1'000'000;
  micros %= 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_usec = static_cast<suseconds_t>(micros);
  return time;
}

}  // namespace

FakeClock::FakeClock(long seconds, long micros) { Set(seconds, micros); }

timeval FakeClock::Now() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_now;
}

timeval FakeClock::WallNow() {
  std::lock_guard<std::mutex> hold(m_lock);
  return AddMs(m_now, m_wall_offset_ms);
}

void FakeClock::Set(long seconds, long micros) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_now.tv_sec = seconds;
  m_now.tv_usec = micros;
  // Also clears any wall step, so both timelines agree again.
  m_wall_offset_ms = 0;
}

void FakeClock::AdvanceMs(long ms) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_now = AddMs(m_now, ms);
}

void FakeClock::StepWallMs(long ms) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_wall_offset_ms += ms;
}

std::vector<long> TimesDone(FakeClock& clock, long wall_step_ms, long run_ms, long tick_ms,
                            const std::function<int()>& step) {
  std::vector<long> times;
  clock.StepWallMs(wall_step_ms);
  // With run_ms 100 and tick_ms 30, step runs at 30, 60 and 90.
  for (long at = tick_ms; at <= run_ms; at += tick_ms) {
    clock.AdvanceMs(tick_ms);
    for (int done = step(); done > 0; --done) times.push_back(at);
  }
  clock.StepWallMs(-wall_step_ms);
  return times;
}

long UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return static_cast<long>(timegm(&when));
}
