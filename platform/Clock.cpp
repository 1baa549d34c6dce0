#include "platform/Clock.h"

#include <atomic>

namespace {

class SystemClock final : public Clock {
 public:
  timeval Now() override {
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
