/*
 * Keeps one process-wide random source. A system instance fills buffers from getrandom, and
 * CurrentRandom returns an installed source when one is set, else that system instance. NextU32
 * and Uniform build on Fill, so any subclass gets them.
 */
#include "platform/RandomSource.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

class SystemRandom final : public RandomSource {
 public:
  void Fill(void* out, size_t length) override {
    auto* bytes = static_cast<unsigned char*>(out);
    while (length > 0) {
      // getrandom may return fewer bytes than asked, so the loop advances by what it got until
      // length reaches zero.
      const ssize_t got = getrandom(bytes, length, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Without the kernel's random source nothing secret can be made.
        std::abort();
      }
      bytes += got;
      length -= static_cast<size_t>(got);
    }
  }
};

SystemRandom g_system_random;
std::atomic<RandomSource*> g_random{nullptr};

}  // namespace

uint32_t RandomSource::NextU32() {
  uint32_t value;
  Fill(&value, sizeof(value));
  return value;
}

uint32_t RandomSource::Uniform(uint32_t bound) {
  if (bound == 0) return 0;
  // Reject the top slice that would make some results more likely.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  uint32_t value;
  // With bound 3, UINT32_MAX % 3 is 0, so limit is UINT32_MAX and only that value is redrawn; the
  // 4294967295 kept values split evenly over 0, 1 and 2.
  do {
    value = NextU32();
  } while (value >= limit);
  return value % bound;
}

RandomSource& CurrentRandom() {
  RandomSource* installed = g_random.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : g_system_random;
}

void SetRandomForTesting(RandomSource* source) { g_random.store(source, std::memory_order_release); }
