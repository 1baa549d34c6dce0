// One step of a connection manager on real loopback UDP sockets: with no
// viewer links, and with 100 idle ones (each link on a socket of its own,
// still waiting to hear of its viewer, so nothing is sent or read), and with
// 100 idle ones that each also hold an idle TCP proxy link on loopback. An
// idle step ends in one wait of at most 1 ms over every socket, TCP ones
// included, so the three should be about equal. The floor beside them is
// that wait alone: one poll of 1 ms over 101 idle descriptors.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "bench/CountingLink.h"
#include "net/ClientProxySocket.h"
#include "net/ConnectionManager.h"
#include "net/SocketApi.h"
#include "platform/SettingsStore.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ManagerSocket.h"

namespace {

constexpr int kIdleLinks = 100;

// A manager with a common socket and no relay; its links are added by hand.
class IdleEndpoint final : public ConnectionManager {
 public:
  IdleEndpoint() : common(this) {
    const std::vector<u8> key(20, 0x5C);
    m_account_key.Set(key.data(), 20);
    common.Create(0);
    m_common_socket = &common;
  }
  ~IdleEndpoint() override {
    for (int fd : far_ends) close(fd);
    CloseAll();
    if (listener >= 0) close(listener);
  }
  void ConnectToHost(const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) override {}
  void AcceptConnection(const Host&, const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) override {}
  USocket* CreateZipperSocket() override { return nullptr; }

  // A link on a socket of its own, accepted for a viewer whose port the
  // relay has not told yet: it sends nothing while it waits.
  bool AddIdleLink() {
    auto* socket = new ManagerSocket(this);
    v_sockets.push_back(socket);
    if (socket->Create(0) != 0) return false;
    auto* link = new CountingLink(socket, this);
    v_connection.push_back(link);
    links.push_back(link);
    const Address viewer(0x7F000001, 0);
    link->Accept(Host(viewer.GetSockAddr(), viewer.GetSockAddr(), 1));
    return true;
  }

  // Gives the newest link an idle TCP proxy link: a loopback connection
  // whose far end never sends.
  bool AddIdleProxyLink() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0) {
      listener = socket(AF_INET, SOCK_STREAM, 0);
      if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          listen(listener, 128) != 0) {
        return false;
      }
    }
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    const int near = socket(AF_INET, SOCK_STREAM, 0);
    if (near < 0) return false;
    if (connect(near, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(near);
      return false;
    }
    const int far = accept(listener, nullptr, nullptr);
    if (far < 0) {
      close(near);
      return false;
    }
    far_ends.push_back(far);
    CountingLink& link = *links.back();
    link.proxy_link = std::make_unique<ClientProxySocket>();
    link.proxy_link->SetOwner(&link);
    link.proxy_link->Attach(near, address);
    ++proxy_links;
    return true;
  }

  ManagerSocket common;
  // The links, as added (the manager deletes them).
  std::vector<CountingLink*> links;
  size_t proxy_links = 0;
  std::vector<int> far_ends;
  int listener = -1;
};

void RunStep(benchmark::State& state, int links, bool proxy_links = false) {
  SetCurrentSettingsStore(SettingsStore::InMemory());
  SetForcedLocalIp(inet_addr("127.0.0.1"));
  // Time stands still: no link ever reaches a retry or time-out.
  FakeClock clock;
  SetClockForTesting(&clock);
  {
    IdleEndpoint endpoint;
    bool ready = endpoint.common.GetFD() >= 0;
    for (int i = 0; i < links && ready; ++i) {
      ready = endpoint.AddIdleLink() && (!proxy_links || endpoint.AddIdleProxyLink());
    }
    if (!ready) {
      state.SkipWithError("a socket could not be opened");
    } else {
      for (auto _ : state) benchmark::DoNotOptimize(endpoint.Process());
      state.counters["sockets"] = static_cast<double>(endpoint.v_sockets.size() + 1 + endpoint.proxy_links);
    }
  }
  SetClockForTesting(nullptr);
  SetForcedLocalIp(std::nullopt);
  SetCurrentSettingsStore(nullptr);
}

void BM_ManagerStep_NoLinks(benchmark::State& state) { RunStep(state, 0); }
BENCHMARK(BM_ManagerStep_NoLinks)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ManagerStep_100IdleLinks(benchmark::State& state) { RunStep(state, kIdleLinks); }
BENCHMARK(BM_ManagerStep_100IdleLinks)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ManagerStep_100IdleLinksWithProxyLinks(benchmark::State& state) { RunStep(state, kIdleLinks, true); }
BENCHMARK(BM_ManagerStep_100IdleLinksWithProxyLinks)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the one wait an idle step cannot do without, alone.
void BM_Poll1msOver101IdleSockets_Floor(benchmark::State& state) {
  std::vector<pollfd> polled;
  for (int i = 0; i <= kIdleLinks; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    polled.push_back(pollfd{fd, POLLIN, 0});
  }
  for (auto _ : state) benchmark::DoNotOptimize(poll(polled.data(), polled.size(), 1));
  for (const pollfd& entry : polled) close(entry.fd);
}
BENCHMARK(BM_Poll1msOver101IdleSockets_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
