// Arbitrary datagrams into a peer connection in every state: the handshake
// states, a connected link idle, sending or receiving a message, proxy-only,
// the outgoing states and closed. Every datagram, length and timer must be
// handled within bounds, and no message larger than the cap may be taken.
//
// Input: byte 0 picks the state, byte 1 the NAT classes; then records of
// [kind][length, 2 bytes][bytes]: kind 0 a datagram from the peer (its
// header is added, the bytes start at the op), 1 a datagram as is, 2 time
// passes (length x 10 ms) and the manager takes a step, 3 this side sends a
// message of length bytes.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzSources.h"
#include "net/ClientConnection.h"
#include "net/ConnectionManager.h"
#include "net/RelayConnection.h"
#include "net/SocketApi.h"
#include "net/USocket.h"
#include "platform/Clock.h"
#include "platform/SettingsStore.h"

namespace {

// A socket layer that takes every datagram and delivers nothing.
class SinkSockets final : public SocketApi {
 public:
  // The socket layer hands out the one fixed descriptor 100, and Receive always returns
  // would-block, so datagrams reach the manager only through the OnPacket calls the target makes
  // itself.
  int OpenDatagram() override { return 100; }
  int Bind(int, u16) override { return 0; }
  int GetLocalAddress(int, sockaddr_in* out) override {
    *out = Address(0x7F000001, 12000).GetSockAddr();
    return 0;
  }
  void CloseDescriptor(int) override {}
  // It reports the socket writable exactly when writing is wanted and never readable; the return
  // value counts the ready events (0 or 1).
  int Wait(int, bool want_write, int, SocketEvents* events) override {
    *events = SocketEvents{};
    events->writable = want_write;
    return want_write ? 1 : 0;
  }
  i64 SendTo(int, const void* data, u32 length, const sockaddr_in&) override {
    const u8* bytes = static_cast<const u8*>(data);
    // Byte 28 is the op, after the 20-byte key and 8-byte address. A request of 57 bytes is kept
    // so that state 4 can answer it: 28 + op 1 + length 4 + id 20 + 4 = 57.
    if (length == 57 && bytes[28] == ClientConnection::OP_SEND_MSG_REQUEST) last_request.assign(bytes, bytes + length);
    return length;
  }
  std::vector<u8> last_request;
  i64 Receive(int, void*, u32, sockaddr_in*, u32*) override { return -EAGAIN; }
  int TakeError(int) override { return 0; }
  std::vector<InterfaceEntry> ListInterfaces() override { return {}; }
  bool Resolve(const char*, u32*) override { return false; }
};

class Socket final : public USocket {
 public:
  void OnReadable() override {}
};

class Relay final : public RelayConnection {
 public:
  Relay(USocket* socket, ConnectionManager* manager) : RelayConnection(socket), m_manager(manager) {
    m_remote = Host(Address(0x7F000001, 12613).GetSockAddr());
  }
  void Process() override {}
  void OnQueueEmpty() override {}
  // It returns true only for datagrams from the remote address set in the constructor.
  bool OnReceive(const Address& from, const u8*, u32) override { return from.Equals(m_remote.GetExternal()); }
  const Host& GetLocalHost() const override { return local; }
  // The header is 49 bytes: the account key in bytes 0-19, zeros through byte 47, and the op in
  // byte 48.
  u32 InitHeader(u8* buffer, u8 op, USocket*) override {
    std::memset(buffer, 0, 49);
    std::memcpy(buffer, m_manager->m_account_key.Data(), 20);
    buffer[48] = op;
    return 49;
  }
  Host local;

 private:
  ConnectionManager* m_manager;
};

class Link final : public ClientConnection {
 public:
  using ClientConnection::ClientConnection;
  void RequestServerConnect(USocket*, const Host&, i32) override {}
  void OnOutgoingConnectResult(bool ok) override {
    if (!ok) Close();
  }
  void OnConnectResult(bool ok) override {
    if (!ok) Close();
  }
  void OnClosing() override { Close(); }
  void OnMessage(ByteBuffer message) override {
    // This is the property under test. No message handed up may be empty or longer than
    // kMaxMessageLength.
    if (message.Size() == 0 || message.Size() > kMaxMessageLength) std::abort();
  }
  void OnRawMessage(ByteBuffer data) override {
    if (data.Size() > kMaxDatagram) std::abort();
  }
};

class Manager final : public ConnectionManager {
 public:
  // The alternate hash of 20 bytes 0x22 matches the 20 bytes the SYN body carries. The common
  // socket and the relay are in place before any connection is made.
  Manager() {
    m_account_key.Set(std::vector<u8>(20, 0x11).data(), 20);
    m_alt_account_hash.Set(std::vector<u8>(20, 0x22).data(), 20);
    socket.Create(0);
    m_common_socket = &socket;
    relay = std::make_unique<Relay>(&socket, this);
    m_server = relay.get();
  }
  ~Manager() override { CloseAll(); }
  void ConnectToHost(const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) override {}
  void AcceptConnection(const Host&, const Host&, const std::vector<ProxyInfo>*, const ByteBuffer*) override {}
  USocket* CreateZipperSocket() override {
    auto* extra = new Socket;
    extra->Create(0);
    v_sockets.push_back(extra);
    return extra;
  }
  Socket socket;
  std::unique_ptr<Relay> relay;
};

const Address kPeerExternal(0x7F000001, 7000);
const Address kPeerInternal(0x0A000002, 7000);

// The datagram is the account key (20 bytes), then the serialized internal address (8 bytes), then
// the body, so the body's op lands at offset 28, as the 57-byte check expects.
std::vector<u8> FromPeer(const Manager& manager, const u8* body, size_t length) {
  std::vector<u8> datagram(manager.m_account_key.Data(), manager.m_account_key.Data() + 20);
  u8 address[8];
  kPeerInternal.Serialize(address);
  datagram.insert(datagram.end(), address, address + 8);
  datagram.insert(datagram.end(), body, body + length);
  return datagram;
}

void Deliver(Manager& manager, const std::vector<u8>& datagram) {
  manager.OnPacket(kPeerExternal, datagram.data(), static_cast<u32>(datagram.size()), &manager.socket);
}

// The value is written big-endian, so 3000 becomes 00 00 0B B8.
void Put32(std::vector<u8>* out, u32 v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<u8>(v >> s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SinkSockets sockets;
  static StepClock clock;
  // The fake sockets and clock are installed again on every run, and the clock is reset, so each
  // input starts at the same time.
  SetSocketApiForTesting(&sockets);
  SetClockForTesting(&clock);
  SetCurrentSettingsStore(SettingsStore::InMemory());
  clock.now = timeval{1000000, 0};

  if (size < 2) return 0;
  const u8 state = data[0] % 11;
  const u8 classes = data[1];
  data += 2;
  size -= 2;

  Manager manager;
  // Bits 0-1 give the local NAT type. Bit 2 makes the peer's type 255; otherwise bits 3-4 give it.
  // For example, classes 0x1A gives local 2 and peer (0x1A >> 3) & 3 = 3.
  manager.relay->local.SetNPATType(classes & 3);
  const u32 peer_type = (classes & 4) != 0 ? 255u : ((classes >> 3) & 3);
  const Host peer(kPeerExternal.GetSockAddr(), kPeerInternal.GetSockAddr(), peer_type);
  auto* link = new Link(&manager.socket, &manager);
  manager.v_connection.push_back(link);

  const std::vector<u8> syn_body = [] {
    std::vector<u8> body{ClientConnection::OP_SYN};
    body.insert(body.end(), 20, 0x22);
    return body;
  }();
  const u8 ack = ClientConnection::OP_ACK;
  // The states build on one another. 0-6 and 10 accept, 1-5 then receive the SYN, 2-5 the ACK, and
  // 3-4 send a 5000-byte message.
  if (state <= 6 || state == 10) link->Accept(peer);
  if (state >= 1 && state <= 5) Deliver(manager, FromPeer(manager, syn_body.data(), syn_body.size()));
  if (state >= 2 && state <= 5) Deliver(manager, FromPeer(manager, &ack, 1));
  if (state == 3 || state == 4) link->SendMessage(ByteBuffer(std::vector<u8>(5000, 0x33).data(), 5000));
  if (state == 4) {
    // The peer's first report, naming the request that went out: the chunks
    // start to flow.
    sockets.last_request.clear();
    // The step sends the message request, which SendTo captures.
    manager.Process();
    if (sockets.last_request.size() == 57) {
      std::vector<u8> report{ClientConnection::OP_GAP_REPORT};
      // The report names the request by its 20-byte id, which sits after the op and the 4-byte
      // length, and it carries a count of 0.
      report.insert(report.end(), sockets.last_request.begin() + 33, sockets.last_request.begin() + 53);
      Put32(&report, 0);
      Deliver(manager, FromPeer(manager, report.data(), report.size()));
    }
  }
  if (state == 5) {
    // The peer announces a 3000-byte message with id 20 bytes 0x44 and a final field of 1.
    std::vector<u8> request{ClientConnection::OP_SEND_MSG_REQUEST};
    Put32(&request, 3000);
    request.insert(request.end(), 20, 0x44);
    Put32(&request, 1);
    Deliver(manager, FromPeer(manager, request.data(), request.size()));
  }
  if (state == 6) link->SetProxyOnly();
  if (state == 7) link->Connect(peer);
  if (state == 8 || state == 9) {
    // States 8 and 9 dial a peer of type 1. State 9 then raises the local type to 3 and takes a
    // response naming the fuzzed peer type.
    link->Connect(Host(kPeerExternal.GetSockAddr(), kPeerInternal.GetSockAddr(), 1));
    if (state == 9) {
      manager.relay->local.SetNPATType(3);
      link->OnConnectResponse(peer);
    }
  }
  if (state == 10) link->Close();

  int steps = 0;
  // Each record has a 3-byte header, and at most 2000 records run, so timers and sends cannot loop
  // forever.
  while (size >= 3 && steps < 2000) {
    ++steps;
    // Only the low two bits choose the kind, so every byte value maps to one of the four kinds.
    const u8 kind = data[0] & 3;
    size_t length = (static_cast<size_t>(data[1]) << 8) | data[2];
    data += 3;
    size -= 3;
    if (kind == 2) {
      // A 16-bit length moves the clock up to 655,350 ms in one step.
      clock.AdvanceMs(static_cast<long>(length) * 10);
      manager.Process();
      continue;
    }
    if (kind == 3) {
      if (length > 0 && !manager.v_connection.empty()) {
        manager.v_connection[0]->SendMessage(ByteBuffer(std::vector<u8>(length, 0x55).data(), static_cast<u32>(length)));
      }
      continue;
    }
    // A socket never hands on more than its buffer holds.
    length = std::min(length, size);
    // A peer datagram is cut to kMaxDatagram - 28 so that, with the 28-byte header added, it still
    // fits. The input still advances by the full length.
    const size_t datagram = std::min<size_t>(length, kind == 0 ? USocket::kMaxDatagram - 28 : USocket::kMaxDatagram);
    if (kind == 0) {
      Deliver(manager, FromPeer(manager, data, datagram));
    } else {
      manager.OnPacket(kPeerExternal, data, static_cast<u32>(datagram), &manager.socket);
    }
    data += length;
    size -= length;
  }
  // A final step lets any timers still due run before the manager is destroyed.
  manager.Process();
  return 0;
}
