#include "platform/Clock.h"

#include <atomic>

namespace {

// Intervals are measured on the time since boot, which never goes back when
// the time of day is set and goes on while the computer sleeps: after a
// resume, what fell due meanwhile (a relay ping, a viewer's time-out) is due
// at once. The offset is added because that clock starts near zero: code
// that keeps a zero time for "never" then sees it as long past, as it did
// when its times were times of day.
constexpr time_t kMonotonicOriginSeconds = 1'000'000'000;

class SystemClock final : public Clock {
 public:
  timeval Now() override {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    timeval result{};
    result.tv_sec = now.tv_sec + kMonotonicOriginSeconds;
    result.tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return result;
  }
  timeval WallNow() override {
    timeval now{};
    gettimeofday(&now, nullptr);
    return now;
  }
};

SystemClock g_system_clock;
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& CurrentClock() {
  Clock* installed = g_clock.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_system_clock;
}

void SetClockForTesting(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

timeval Now() { return CurrentClock().Now(); }

timeval WallNow() { return CurrentClock().WallNow(); }
