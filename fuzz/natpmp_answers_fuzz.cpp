// Arbitrary datagrams from a NAT-PMP gateway into the real libnatpmp session
// of the port mapper's library layer, while it waits for a mapping answer:
// short, long, of any kind and result. The gateway is a socket on a
// loopback address; nothing leaves the machine. Whatever arrives, a read
// must give an answer of a known kind, no answer yet, or an error.
//
// Input: records [length byte][bytes], each one datagram from the gateway,
// at most eight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/AutoConfigRouter.h"

namespace {

struct Gateway {
  int fd = -1;
  std::string address;
};

// Port 5351 of a loopback address away from 127.0.0.1, picked from the
// process id so that programs running side by side do not meet.
Gateway BindGateway() {
  Gateway gateway;
  const unsigned pid = static_cast<unsigned>(getpid());
  for (unsigned attempt = 0; attempt < 32; ++attempt) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5351);
    local.sin_addr.s_addr = htonl((127u << 24) | ((65 + ((pid >> 16) & 0x3f)) << 16) | (((pid >> 8) & 0xff) << 8) |
                                  (1 + ((pid & 0xff) + 41 * attempt) % 254));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
      gateway.fd = fd;
      gateway.address = text;
      return gateway;
    }
    close(fd);
  }
  return gateway;
}

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Gateway gateway = BindGateway();
  if (gateway.fd < 0) return 0;
  // Requests left over from an earlier input.
  uint8_t scratch[64];
  while (recv(gateway.fd, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) {
  }

  // A description URL instead of discovery: UPnP is never asked here.
  std::unique_ptr<RouterLibrary> library =
      MakeSystemRouterLibrary(RouterEndpoints{"http://127.0.0.1:9/rootDesc.xml", gateway.address});
  if (library->InitNatPmp() < 0 || library->SendNewPortMappingRequest(RouterLibrary::kNatPmpUdp, 12000, 12000, 5) < 0) {
    library->CloseNatPmp();
    return 0;
  }
  pollfd entry{gateway.fd, POLLIN, 0};
  sockaddr_in client{};
  socklen_t client_length = sizeof(client);
  if (poll(&entry, 1, 1000) <= 0 ||
      recvfrom(gateway.fd, scratch, sizeof(scratch), 0, reinterpret_cast<sockaddr*>(&client), &client_length) < 0) {
    library->CloseNatPmp();
    return 0;
  }

  size_t at = 0;
  for (int datagram = 0; datagram < 8 && at < size; ++datagram) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    sendto(gateway.fd, data + at + 1, length, 0, reinterpret_cast<sockaddr*>(&client), client_length);
    at += 1 + length;
  }

  // Loopback datagrams are queued by the time sendto returns.
  for (int read = 0; read < 16 && library->WaitReadable(); ++read) {
    NatPmpResponse response;
    const int result = library->ReadNatPmpResponse(response);
    if (result == 0) Check(response.type <= 2);
    if (result != 0 && result != RouterLibrary::kNatPmpTryAgain) break;
  }
  library->CloseNatPmp();
  return 0;
}
