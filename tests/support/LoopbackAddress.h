// The IPv4 loopback address, 127.0.0.1, with a port: where the test peers
// bind and send, so that nothing leaves the machine.
#pragma once

#include <netinet/in.h>

#include <cstdint>

sockaddr_in LoopbackAddress(uint16_t port);
