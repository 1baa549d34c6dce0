#include "net/PortRange.h"

#include "foundation/GlobalSettings.h"
#include "platform/RandomSource.h"

namespace {

bool IsUsablePort(long port) { return port >= 1 && port <= 65535; }

}  // namespace

bool BindByPortRange(const std::function<bool(u16 port)>& bind) {
  long start = kDefaultFirstPort;
  long end = kDefaultLastPort;
  if (IsPortRangeSet()) {
    start = GetPortRangeStart();
    end = GetPortRangeEnd();
  }
  const long count = end - start + 1;
  if (count > 0) {
    for (long i = 0; i < count; ++i) {
      const long port = static_cast<long>(CurrentRandom().Uniform(static_cast<u32>(count))) + start;
      if (IsUsablePort(port) && bind(static_cast<u16>(port))) return true;
    }
    for (long port = start; port <= end; ++port) {
      if (IsUsablePort(port) && bind(static_cast<u16>(port))) return true;
    }
  }
  return bind(0);
}
