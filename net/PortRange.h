// PortRange: the rule by which the camera's UDP sockets take their port, so
// that a router whose owner forwarded a range of ports to this machine lets
// viewers and the relay servers' probes through. The range is the configured
// one while "PortRangeSet" is on, else kDefaultFirstPort to kDefaultLastPort.
#pragma once

#include <functional>

#include "foundation/Types.h"

// The range when none is configured; the router step tries the same ports.
constexpr int kDefaultFirstPort = 12000;
constexpr int kDefaultLastPort = 12100;

// A port number a socket can be bound or sent to (1 to 65535).
bool IsUsablePort(long port);

// Binds through bind (true when the socket took the port): as many random
// ports of the range as the range holds, then every port of it in order,
// and when none was taken (or the range is empty) any port the system
// gives (0). Returns whether the socket ended up bound at all.
bool BindByPortRange(const std::function<bool(u16 port)>& bind);
