#include "net/RelayServers.h"

#include <arpa/inet.h>

#include <mutex>

#include "foundation/GlobalSettings.h"
#include "net/NetLog.h"
#include "net/SocketApi.h"

namespace {

// Held while the settings are read and the names resolved, so that two
// cameras starting together resolve once between them.
std::mutex g_lock;
Address g_servers[2];

// A dotted address as it stands, else the first IPv4 address of the name.
// ip in host order.
bool ResolveIPv4(const std::string& host, u32* ip) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
    *ip = ntohl(address.s_addr);
    return true;
  }
  u32 resolved = 0;
  if (!CurrentSocketApi().Resolve(host.c_str(), &resolved)) return false;
  *ip = ntohl(resolved);
  return true;
}

}  // namespace

RelayServerAddresses GetRelayServerAddresses() {
  std::lock_guard<std::mutex> hold(g_lock);
  RelayServerAddresses result;
  if (g_servers[0].IsEmpty() || g_servers[1].IsEmpty()) {
    const auto endpoints = GetRelayServers(&result.problem);
    if (!endpoints) return result;
    for (int i = 0; i < 2; ++i) {
      if (!g_servers[i].IsEmpty()) continue;
      const RelayServerEndpoint& endpoint = (*endpoints)[i];
      u32 ip = 0;
      if (ResolveIPv4(endpoint.host, &ip)) {
        g_servers[i] = Address(ip, endpoint.port);
      } else {
        NetLog(1, "Could not resolve relay server %s; trying again at the next ping", endpoint.host.c_str());
      }
    }
  }
  result.configured = true;
  result.servers[0] = g_servers[0];
  result.servers[1] = g_servers[1];
  return result;
}

void ResetRelayServerAddressesForTesting() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_servers[0].Clear();
  g_servers[1].Clear();
}
