// A deterministic random source for tests (splitmix64 from a seed).
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/RandomSource.h"

// Every Fill advances one shared state under the mutex, so a seed repeats its bytes only for the
// same order of calls.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(uint64_t seed) : m_state(seed) {}
  void Fill(void* out, size_t length) override;

 private:
  std::mutex m_lock;
  uint64_t m_state;
};

class ScopedRandom {
 public:
  // The destructor installs nullptr rather than whatever source was installed before this one.
  explicit ScopedRandom(RandomSource& source) { SetRandomForTesting(&source); }
  ~ScopedRandom() { SetRandomForTesting(nullptr); }
  ScopedRandom(const ScopedRandom&) = delete;
  ScopedRandom& operator=(const ScopedRandom&) = delete;
};
