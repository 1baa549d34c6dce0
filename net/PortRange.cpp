/*
 * Picks the port for a caller's bind callback from the configured or default range, and falls back
 * to a port of the system's choosing.
 */
#include "net/PortRange.h"

#include <algorithm>

#include "foundation/GlobalSettings.h"
#include "platform/RandomSource.h"

bool IsUsablePort(long port) { return port >= 1 && port <= 65535; }

bool BindByPortRange(const std::function<bool(u16 port)>& bind) {
  long start = kDefaultFirstPort;
  long end = kDefaultLastPort;
  if (IsPortRangeSet()) {
    // Only ports that exist are tried, however wide a hand-edited range is.
    start = std::max<long>(GetPortRangeStart(), 1);
    end = std::min<long>(GetPortRangeEnd(), 65535);
  }
  // A range whose end lies below its start gives a count of 0 or less and goes straight to
  // bind(0). The default 12000 to 12100 gives 101.
  const long count = end - start + 1;
  if (count > 0) {
    for (long i = 0; i < count; ++i) {
      // Random picks may repeat, so the ordered pass below still reaches every port of the range.
      const long port = static_cast<long>(CurrentRandom().Uniform(static_cast<u32>(count))) + start;
      if (bind(static_cast<u16>(port))) return true;
    }
    for (long port = start; port <= end; ++port) {
      if (bind(static_cast<u16>(port))) return true;
    }
  }
  return bind(0);
}
