#include "platform/Clock.h"

#include <atomic>

namespace {

// Added to the system's monotonic clock, which starts near zero at boot:
// code that keeps a zero time for "never" then sees it as long past, as it
// did when its times were times of day.
constexpr time_t kMonotonicOriginSeconds = 1'000'000'000;

class SystemClock final : public Clock {
 public:
  timeval Now() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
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
