// 200 KB reliable messages between two peer links over loopback, each on a
// real UDP socket, next to a raw UDP blast of the same bytes in 1024-byte
// datagrams through two sockets (the floor). Two figures for the links: on
// the wall clock, where the receiver's once-a-second gap reports pace every
// window after the first, and on a clock that skips the idle waits, which
// shows what the protocol itself costs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/CountingLink.h"
#include "net/ClientConnection.h"
#include "net/ConnectionManager.h"
#include "net/RelayConnection.h"
#include "net/SocketApi.h"
#include "net/USocket.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"
#include "tests/support/ManagerSocket.h"

namespace {

constexpr u32 kMessageBytes = 200 * 1000;

// The system's time plus an offset that the idle-skipping run moves on.
class SkippingClock final : public Clock {
 public:
  timeval Now() override {
    timeval now;
    gettimeofday(&now, nullptr);
    long long micros = now.tv_usec + skipped_ms * 1000LL;
    now.tv_sec += static_cast<time_t>(micros / 1000000);
    now.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return now;
  }
  long long skipped_ms = 0;
};

class Relay final : public RelayConnection {
 public:
  explicit Relay(USocket* socket) : RelayConnection(socket) {}
  void Process() override {}
  void OnQueueEmpty() override {}
  bool OnReceive(const Address&, const u8*, u32) override { return false; }
  const Host& GetLocalHost() const override { return m_local; }
  u32 InitHeader(u8* buffer, u8 op, USocket*) override {
    std::memset(buffer, 0, 49);
    buffer[48] = op;
    return 49;
  }

 private:
  Host m_local;
};

class Endpoint final : public ConnectionManager {
 public:
  Endpoint() : socket(this), relay(&socket) {
    const std::vector<u8> key(20, 0x5C), proof(20, 0xC5);
    m_account_key.Set(key.data(), 20);
    m_alt_account_hash.Set(proof.data(), 20);
    socket.Create(0);
    m_common_socket = &socket;
    m_server = &relay;
  }
  ~Endpoint() override { CloseAll(); }
  void ConnectToHost(const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) override {}
  void AcceptConnection(const Host&, const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) override {}
  USocket* CreateZipperSocket() override { return nullptr; }
  Host Self(u32 npat) const {
    return Host(socket.GetLocalAddress().GetSockAddr(), socket.GetLocalAddress().GetSockAddr(), npat);
  }
  CountingLink* Add() {
    auto* link = new CountingLink(&socket, this);
    v_connection.push_back(link);
    return link;
  }

  ManagerSocket socket;
  Relay relay;
};

// Two endpoints on loopback with a connected link between them.
struct Pair {
  Pair() {
    SetCurrentSettingsStore(SettingsStore::InMemory());
    SetForcedLocalIp(inet_addr("127.0.0.1"));
    SetClockForTesting(&clock);
    camera = std::make_unique<Endpoint>();
    viewer = std::make_unique<Endpoint>();
    sender = camera->Add();
    receiver = viewer->Add();
    sender->Accept(viewer->Self(1));
    receiver->Connect(camera->Self(255));
    for (int i = 0; i < 10000 && !(sender->IsConnectedNow() && receiver->IsConnectedNow()); ++i) {
      clock.skipped_ms += 100;  // the first SYN waits a second: skip it
      Step();
    }
  }
  ~Pair() {
    camera.reset();
    viewer.reset();
    SetClockForTesting(nullptr);
    SetForcedLocalIp(std::nullopt);
    SetCurrentSettingsStore(nullptr);
  }
  int Step() { return camera->Process() | viewer->Process(); }
  bool Connected() const { return sender->IsConnectedNow() && receiver->IsConnectedNow(); }

  SkippingClock clock;
  std::unique_ptr<Endpoint> camera, viewer;
  CountingLink* sender = nullptr;
  CountingLink* receiver = nullptr;
};

void RunMessages(benchmark::State& state, bool skip_idle) {
  Pair pair;
  if (!pair.Connected()) {
    state.SkipWithError("the link did not come up");
    return;
  }
  std::vector<u8> message(kMessageBytes);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 31);
  const ByteBuffer buffer(message.data(), kMessageBytes);
  for (auto _ : state) {
    const u64 before = pair.receiver->messages;
    pair.sender->SendMessage(buffer);
    for (long steps = 0; pair.receiver->messages == before; ++steps) {
      if (pair.Step() == 0 && skip_idle) pair.clock.skipped_ms += 1001;
      if (steps > 10'000'000) {
        state.SkipWithError("the message did not arrive");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageBytes));
}

void BM_PeerLink200KMessages_WallClock(benchmark::State& state) { RunMessages(state, false); }
BENCHMARK(BM_PeerLink200KMessages_WallClock)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PeerLink200KMessages_IdleSkipped(benchmark::State& state) { RunMessages(state, true); }
BENCHMARK(BM_PeerLink200KMessages_IdleSkipped)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same 200 KB as 1024-byte datagrams from one loopback socket
// to another, received whole, with no protocol at all.
void BM_RawUdpBlast200K_Floor(benchmark::State& state) {
  const auto open = [](sockaddr_in* bound) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(*bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(bound), &size);
    const int room = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    return fd;
  };
  sockaddr_in from{}, to{};
  const int sender = open(&from);
  const int receiver = open(&to);
  std::vector<u8> message(kMessageBytes, 0x3C);
  u8 buffer[2048];
  for (auto _ : state) {
    size_t received = 0;
    for (size_t at = 0; at < message.size(); at += 1024) {
      const size_t length = std::min<size_t>(1024, message.size() - at);
      sendto(sender, message.data() + at, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      // Drain as we go so a small receive buffer never drops a datagram.
      ssize_t got;
      while ((got = recv(receiver, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) received += static_cast<size_t>(got);
    }
    while (received < message.size()) {
      const ssize_t got = recv(receiver, buffer, sizeof(buffer), 0);
      if (got <= 0) break;
      received += static_cast<size_t>(got);
    }
    benchmark::DoNotOptimize(received);
  }
  close(sender);
  close(receiver);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kMessageBytes));
}
BENCHMARK(BM_RawUdpBlast200K_Floor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
