#include "tests/support/FakeClock.h"

#include <ctime>

FakeClock::FakeClock(long seconds, long micros) { Set(seconds, micros); }

timeval FakeClock::Now() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_now;
}

void FakeClock::Set(long seconds, long micros) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_now.tv_sec = seconds;
  m_now.tv_usec = micros;
}

void FakeClock::AdvanceMs(long ms) {
  std::lock_guard<std::mutex> hold(m_lock);
  long long micros = static_cast<long long>(m_now.tv_usec) + ms * 1000LL;
  long long seconds = m_now.tv_sec + micros / 1'000'000;
  micros %= 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  m_now.tv_sec = static_cast<time_t>(seconds);
  m_now.tv_usec = static_cast<suseconds_t>(micros);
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
