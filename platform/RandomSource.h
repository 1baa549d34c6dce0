// Randomness for nonces, proxy keys, port tries and key pairs. The process
// source reads the operating system (getrandom); tests install a seeded one.
#pragma once

#include <cstddef>
#include <cstdint>

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void Fill(void* out, size_t length) = 0;

  uint32_t NextU32();
  // A value in [0, bound) without modulo bias; 0 when bound is 0.
  uint32_t Uniform(uint32_t bound);
};

RandomSource& CurrentRandom();
// Installs a source for the whole process (null restores the system source).
void SetRandomForTesting(RandomSource* source);
