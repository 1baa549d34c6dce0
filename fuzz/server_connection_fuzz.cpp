// Arbitrary datagrams from the relay servers' Addresses into the camera's
// relay connection, between ticks of its timers. Every op, count and length
// must be read within the datagram; whatever is handed to the manager must
// be whole.
//
// Input: byte 0 sets the switches (bit 0 keep-alives, bit 1 the viewer's
// side, bit 2 the porter class by setting); then records of
// [kind][length, 2 bytes][bytes]: kind 0 or 1 a datagram from the first or
// second server behind this session's key and nonce (the bytes start at the
// op), 2 a datagram from the first server as is, 3 time passes (length x
// 10 ms) and the manager takes a step, 4 a push run is scheduled and this
// side's address forgotten.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzSources.h"
#include "foundation/CameraSettings.h"
#include "net/ConnectionManager.h"
#include "net/ProxyInfo.h"
#include "net/RelayServers.h"
#include "net/ServerConnection.h"
#include "net/SocketApi.h"
#include "net/USocket.h"
#include "platform/Clock.h"
#include "platform/RandomSource.h"
#include "platform/SettingsStore.h"

namespace {

// A socket layer that takes every datagram and delivers nothing.
class SinkSockets final : public SocketApi {
 public:
  int OpenDatagram() override { return m_next_fd++; }
  int Bind(int, u16) override { return 0; }
  int GetLocalAddress(int fd, sockaddr_in* out) override {
    *out = Address(0x7F000001, static_cast<u16>(12000 + fd % 1000)).GetSockAddr();
    return 0;
  }
  void CloseDescriptor(int) override {}
  int Wait(int, bool want_write, int, SocketEvents* events) override {
    *events = SocketEvents{};
    events->writable = want_write;
    return want_write ? 1 : 0;
  }
  i64 SendTo(int, const void*, u32 length, const sockaddr_in&) override { return length; }
  i64 Receive(int, void*, u32, sockaddr_in*, u32*) override { return -EAGAIN; }
  int TakeError(int) override { return 0; }
  std::vector<InterfaceEntry> ListInterfaces() override { return {}; }
  bool Resolve(const char*, u32*) override { return false; }

 private:
  int m_next_fd = 100;
};

class Socket final : public USocket {
 public:
  void OnReadable() override {}
};

// Every announcement's proxies and token must be whole.
void CheckAnnouncement(const std::vector<ProxyInfo>* proxies, const ByteBuffer* token) {
  if (token != nullptr && token->Size() != ServerConnection::kTokenSize) std::abort();
  if (proxies == nullptr) return;
  for (const ProxyInfo& proxy : *proxies) {
    if (proxy.m_key.Size() != ProxyInfo::kKeySize || proxy.m_private > 1) std::abort();
  }
}

class Manager final : public ConnectionManager {
 public:
  explicit Manager(u8 source_mode) {
    m_account_key.Set(std::vector<u8>(20, 0x11).data(), 20);
    m_alt_account_hash.Set(std::vector<u8>(20, 0x22).data(), 20);
    socket.Create(0);
    m_common_socket = &socket;
    relay = std::make_unique<ServerConnection>(&socket, this, source_mode);
    m_server = relay.get();
  }
  ~Manager() override { CloseAll(); }
  void ConnectToHost(const Host&, const std::vector<ProxyInfo>* proxies, const ByteBuffer* token) override {
    CheckAnnouncement(proxies, token);
  }
  void AcceptConnection(const Host&, const Host&, const std::vector<ProxyInfo>* proxies,
                        const ByteBuffer* token) override {
    CheckAnnouncement(proxies, token);
  }
  bool OnUnlistedConnectResponse(const Host&, const ByteBuffer* token) override {
    CheckAnnouncement(nullptr, token);
    return false;
  }
  USocket* CreateZipperSocket() override { return nullptr; }
  bool GetIdlePublicProxy(u32* port, ByteBuffer* key) const override {
    *port = 12000;
    key->Set(std::vector<u8>(20, 0x33).data(), 20);
    return true;
  }

  Socket socket;
  std::unique_ptr<ServerConnection> relay;
};

const Address kFirst(0x7F000001, 12613);
const Address kSecond(0x7F000001, 12623);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SinkSockets sockets;
  static StepClock clock;
  // The session nonce is known: every random byte is 0x5A.
  static SequenceRandom random(0, 0x5A);
  SetSocketApiForTesting(&sockets);
  SetClockForTesting(&clock);
  SetRandomForTesting(&random);
  clock.now = timeval{1000000, 0};
  if (size < 1) return 0;
  const u8 switches = data[0];
  ++data;
  --size;

  SetCurrentSettingsStore(SettingsStore::InMemory());
  SettingsStore& store = *CurrentSettingsStore();
  store.Set("RelayServers", SettingsValue::Array{kFirst.ToString(), kSecond.ToString()});
  store.Set("SendServerKeepAlives", (switches & 1) != 0);
  store.Set("UseOriginalProtocol", (switches & 4) != 0);
  CameraSettings camera(0);
  camera.Description = "Fuzzed camera";
  camera.MotionEventsFolder = "/nonexistent/tavi-fuzz";  // never the user's folders
  camera.Save(0);
  ResetRelayServerAddressesForTesting();

  Manager manager((switches & 2) != 0 ? 0 : 1);
  manager.Process();
  std::vector<u8> datagram;
  while (size >= 3) {
    const u8 kind = data[0] % 5;
    const size_t length = std::min<size_t>(size - 3, static_cast<size_t>(data[1]) << 8 | data[2]);
    const u8* bytes = data + 3;
    data += 3 + length;
    size -= 3 + length;
    switch (kind) {
      case 0:
      case 1:
        datagram.assign(20, 0x11);
        datagram.insert(datagram.end(), 20, 0x5A);
        datagram.insert(datagram.end(), bytes, bytes + length);
        manager.OnPacket(kind == 0 ? kFirst : kSecond, datagram.data(), static_cast<u32>(datagram.size()),
                         &manager.socket);
        break;
      case 2:
        manager.relay->OnReceive(kFirst, bytes, static_cast<u32>(length));
        break;
      case 3:
        clock.AdvanceMs(static_cast<long>(length) * 10);
        manager.Process();
        break;
      default:
        manager.relay->SchedulePushNotification();
        manager.relay->ResetLocalHost();
        break;
    }
  }
  manager.Process();
  return 0;
}
