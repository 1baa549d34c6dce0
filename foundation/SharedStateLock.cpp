#include "foundation/SharedStateLock.h"

std::mutex& SharedStateLock() {
  // Intentionally leaked: threads that are still ending at exit may hold it.
  static std::mutex* lock = new std::mutex;
  return *lock;
}
