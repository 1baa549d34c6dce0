/*
 * Keeps one process-wide factory behind a mutex. CreatePortMapper copies it under the lock and
 * calls the copy after the lock is released, so a slow factory never holds up
 * SetPortMapperFactory.
 */
#include "net/PortMapper.h"

#include <mutex>
#include <utility>

namespace {

std::mutex& FactoryLock() {
  static std::mutex lock;
  return lock;
}

PortMapperFactory& Factory() {
  static PortMapperFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<PortMapper> CreatePortMapper() {
  PortMapperFactory factory;
  {
    std::lock_guard<std::mutex> hold(FactoryLock());
    factory = Factory();
  }
  return factory ? factory() : nullptr;
}

void SetPortMapperFactory(PortMapperFactory factory) {
  std::lock_guard<std::mutex> hold(FactoryLock());
  Factory() = std::move(factory);
}
