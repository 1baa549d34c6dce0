/*
 * Fills the buffer from a splitmix64 stream under the lock, eight bytes per step. A final short
 * step copies only the leading bytes of the word as stored in memory.
 */
#include "tests/support/SeededRandom.h"

#include <cstring>

void SeededRandom::Fill(void* out, size_t length) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto* bytes = static_cast<unsigned char*>(out);
  while (length > 0) {
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    const size_t take = length < sizeof(z) ? length : sizeof(z);
    std::memcpy(bytes, &z, take);
    bytes += take;
    length -= take;
  }
}
